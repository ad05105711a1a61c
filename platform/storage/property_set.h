// The serialized OLE property set format: a property set stream with one or two sections,
// each holding typed property values, the code page property and the dictionary of names.
// Parsing checks every offset, count and length against the stream, so a malformed stream is
// refused with STG_E_INVALIDHEADER at open time; values stay in their serialized form until
// they are read.
#pragma once

#include <map>

#include "storage_internal.h"

namespace kp::stg {

constexpr uint16_t kCodePageUnicode = 1200;
// Longest property name, in UTF-16 units without the terminating NUL.
constexpr size_t kMaxPropertyNameChars = 255;
// Deepest nesting of VT_VECTOR | VT_VARIANT values read or written.
constexpr int kMaxNestedVectors = 32;

struct StoredValue {
  std::vector<uint8_t> bytes;  // type, padding and value, padded to a multiple of 4
  bool needsVersion1 = false;
  VARTYPE Type() const { return Get16(bytes.data()); }
};

struct Section {
  FMTID fmtid{};
  uint16_t codepage = kCodePageUnicode;
  bool hasCodepage = true;
  std::map<PROPID, StoredValue> props;  // every property but the dictionary and the code page
  std::map<PROPID, std::u16string> names;
  bool hasDictionary = false;
};

struct PropertySetImage {
  uint16_t version = 0;
  uint32_t osVersion = 0x00020006;  // Win32, 6.0: the system kind and version the writer claims
  CLSID clsid{};
  std::vector<Section> sections;
};

HRESULT ParsePropertySet(const uint8_t* data, size_t size, PropertySetImage* out);
HRESULT SerializePropertySet(const PropertySetImage& img, std::vector<uint8_t>* out);

bool IsIndirectType(VARTYPE vt);
// Encodes a value held directly in the set (not VT_STREAM / VT_STORAGE).
HRESULT EncodeValue(const PROPVARIANT& v, uint16_t codepage, StoredValue* out);
// Encodes the element name of an indirect value.
HRESULT EncodeIndirect(VARTYPE vt, const std::u16string& name, uint16_t codepage, StoredValue* out);
// Decodes a stored value. Indirect values give their type in out->vt and the element name in
// *indirectName, with no interface yet.
HRESULT DecodeValue(const StoredValue& v, uint16_t codepage, PROPVARIANT* out, std::u16string* indirectName);

// Text in a code page to UTF-16 and back (CP_ACP for VT_LPSTR in memory).
bool CodePageToWide(uint32_t cp, const char* s, size_t n, std::u16string* out);
bool WideToCodePage(uint32_t cp, const char16_t* s, size_t n, std::string* out);

}  // namespace kp::stg
