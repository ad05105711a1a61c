// The `GUID` family: host objects that each own the 16 bytes of one identifier at a fixed address
// (outside the collected heap, so that the address can go straight to system COM calls), with its
// registry text (`GUIDString`), its address (`GUIDPtr`) and byte-wise comparison (`IsEqual`).
// The subclasses only name the kind of identifier; `OLEGUID` and the constant IID classes build
// the identifiers of the system's own interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>
#include <objbase.h>

#include "kordal/base/finalised_block.h"

namespace kordal {

class GuidObject : public host::Object {
 public:
  GuidObject() = default;

  // The constructor `Init`: a pointer to 16 bytes, a GUID object, a text as the only argument,
  // or up to eleven numbers (Data1, Data2, Data3, Data4[0..7]); no argument gives all zero.
  void Init(host::Args args);
  // C++ callers: allocate the block and copy value into it.
  void InitValue(const GUID& value);

  GUID* Ptr() const { return block_.get(); }
  std::string GetGUIDString();
  void SetGUIDString(const host::Usual& text);
  void SetGUIDPtr(const host::Usual& ptr);
  bool IsEqual(const host::Usual& other) const;
  void Axit();

  int32_t hresult = 0;  // host field `HRESULT`: status of the last text conversion

 private:
  bool Allocate();
  FinalisedBlock<GUID> block_;
};

// Marker subclasses (each a host class of that name, base `GUID`).
class ClsidObject : public GuidObject {};
class IidObject : public GuidObject {};
class OleGuidObject : public GuidObject {
 public:
  // {data1-data2-data3-C000-000000000046}; omitted parts count as 0.
  void InitOle(const host::Usual& data1, const host::Usual& data2, const host::Usual& data3);
};
class NullGuidObject : public GuidObject {};
class FmtidObject : public GuidObject {};
class CatIdObject : public GuidObject {};

// A new instance of a GUID-family class (by name) holding value; nil if it cannot be made.
host::Usual NewGuidObject(std::string_view className, const GUID& value);
// The GUID an argument names: a GUID object's value or the 16 bytes a PTR points at.
const GUID* GuidOf(const host::Usual& v);

}  // namespace kordal
