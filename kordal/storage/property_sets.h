// Property sets: host values to PROPVARIANTs and back, the client-side wrappers `IPropertySetStorage`
// and `IPropertyStorage`, and the moves of a whole property collection into one property set and
// out of it (by property name, with optional dirty-flag companions).
//
// PROPVARIANT as this library builds it (24 bytes here; type word at 0, payload at 8):
//
//   | host value                   | vt                       | payload at offset 8              |
//   |------------------------------|--------------------------|----------------------------------|
//   | STRING                       | VT_BSTR (8)              | BSTR (SysAllocString allocator)  |
//   | LONG                         | VT_I4 (3)                | int32                            |
//   | FLOAT                        | VT_R8 (5)                | double                           |
//   | DATE                         | VT_DATE (7)              | double: day number - 2415019     |
//   | LOGIC                        | VT_BOOL (11)             | int16: -1 true, 0 false          |
//   | ARRAY of n elements          | VT_VECTOR|VT_VARIANT     | ULONG n at 8, PROPVARIANT* at 16 |
//   |                              |   (0x100C)               |   (block from CoTaskMemAlloc)    |
//   | nil                          | VT_FILETIME (64)         | zero                             |
//   | nested PropertyCollection    | VT_STORAGE (67)          | null: the set makes a sub-storage|
//
// Contract:
// - Everything built here is released by PropVariantClear: vector blocks come from the COM task
//   allocator, strings are BSTRs. A conversion that stops half-way leaves a PROPVARIANT that
//   PropVariantClear releases completely (unfilled slots are the nil marker).
// - An array met a second time while converting one value (the same array object, at any place)
//   is not converted again: its vector has the same length and every slot is the nil marker. So
//   an array that holds itself ends, and every slot stays a valid PROPVARIANT.
// - Arrays nest at most kMaxPropVariantNesting deep, both ways; deeper values are refused
//   (DISP_E_BADVARTYPE when writing, STG_E_INVALIDPARAMETER when reading), never followed.
// - A vector read from a property set with a count but no elements is refused
//   (STG_E_INVALIDPARAMETER); counts are taken as given otherwise, since the elements are there.
// - One ReadMultiple or WriteMultiple call moves at most kMaxPropertyPairs pairs, and all its
//   names in UTF-16 (each 2 x length + 2 bytes) must fit kPropertyNameBufferBytes: more names
//   give E_FAIL before anything is written or removed.
// - Dirty-flag companions are named character 255 + the property's name. They are matched to
//   their properties by name when read (not by their place in key order, which a collation may
//   change); with flags, a property whose own name begins with character 255 is refused
//   (STG_E_INVALIDNAME), as it could not be told from a companion.
// - WritePropertiesOf and ReadPropertiesOf raise nothing: a value raised inside is their HRESULT
//   (numeric value, library error code, else E_FAIL). Every PROPVARIANT is cleared and every
//   block freed on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>
#include <objidl.h>
#include <propidl.h>
#include <objbase.h>

#include "kordal/objects/com_interface.h"

namespace kordal {

class Property;
class PropertyCollection;

// At most this many PROPSPEC/PROPVARIANT pairs per ReadMultiple or WriteMultiple.
inline constexpr uint32_t kMaxPropertyPairs = 1000;
// The UTF-16 names of one call share a buffer of this many bytes.
inline constexpr size_t kPropertyNameBufferBytes = 33000;
// Arrays nested deeper than this are not converted (either way).
inline constexpr uint32_t kMaxPropVariantNesting = 64;
// A host DATE is a day number; a PROPVARIANT date counts days from 30 December 1899.
inline constexpr int32_t kPropVariantDateBase = 2415019;
// The first identifier the property set gives to new named properties.
inline constexpr PROPID kFirstNamedPropid = 2;
// The vector type of converted arrays.
inline constexpr VARTYPE kVariantVector = VT_VECTOR | VT_VARIANT;

// The arrays met so far in one conversion, by identity.
using VisitedArrays = std::unordered_set<const void*>;

// `Usual2PropVariant` over a PROPVARIANT the caller has initialised (zeroed). A value it cannot
// store raises DISP_E_BADVARTYPE through KordalGenComError; when the handler returns, the answer
// is false and *target holds what was built so far (valid for PropVariantClear).
bool Usual2PropVariant(const host::Usual& value, PROPVARIANT* target, VisitedArrays* visited);
// The same without raising: S_OK, or DISP_E_BADVARTYPE (and what was built so far in *target).
HRESULT UsualToPropVariant(const host::Usual& value, PROPVARIANT* target, VisitedArrays* visited);

// `PropVariant2Usual` without raising: S_OK converted, S_FALSE a type it does not convert (*value
// nil), STG_E_INVALIDPARAMETER a malformed vector, 0x80000002 when memory ran out.
HRESULT PropVariantToUsual(const PROPVARIANT& source, host::Usual* value);
// The host function's rule: true when converted; a malformed vector raises its code.
bool PropVariant2Usual(const PROPVARIANT* source, host::Usual* value);

// `ReleasePropVariant`: clears a PROPVARIANT held in a block from MemAlloc, then frees the block.
void ReleasePropVariant(PROPVARIANT* p) noexcept;

// Writes every property of the collection (key order) into the set, with the dirty-flag companion
// of each when dirtyFlags; a property whose value is a PropertyCollection is written as an empty
// VT_STORAGE and handed back in *nested (in the same order) for the caller to fill.
HRESULT WritePropertiesOf(IPropertyStorage* properties, const PropertyCollection& collection, bool dirtyFlags,
                          std::vector<host::Ref<Property>>* nested);
// Reads the properties named by target's entries (key order) and puts them back into target as
// new `Property` objects; with flagsStored the second half of the entries are the dirty-flag
// companions of the first half. The names of properties read as storages go to *nestedNames
// (when given). target's entries are removed before the read: a failed read leaves it empty.
HRESULT ReadPropertiesOf(IPropertyStorage* properties, PropertyCollection& target, bool flagsStored,
                         std::vector<std::string>* nestedNames);

// IPropertyStorage::ReadPropertyNames / WritePropertyNames by ANSI names. *names has one text per
// identifier ("" for each on failure). WritePropertyNamesOf needs as many names as identifiers
// (STG_E_INVALIDPARAMETER otherwise, nothing called).
HRESULT ReadPropertyNamesOf(IPropertyStorage* properties, const std::vector<PROPID>& ids,
                            std::vector<std::string>* names);
HRESULT WritePropertyNamesOf(IPropertyStorage* properties, const std::vector<PROPID>& ids,
                             const std::vector<std::string>& names);

// ---- wrapper classes (C++ side) ----------------------------------------------------------------

class PropertySetStorageWrapper : public IUnknown_ {
 public:
  IPropertySetStorage* Raw() const noexcept { return static_cast<IPropertySetStorage*>(InterfacePtr()); }
};
class PropertyStorageWrapper : public IUnknown_ {
 public:
  IPropertyStorage* Raw() const noexcept { return static_cast<IPropertyStorage*>(InterfacePtr()); }
};

// The host classes and functions of this file (run by RegisterStorage before the interface table
// entries are made).
void RegisterPropertySets();

}  // namespace kordal
