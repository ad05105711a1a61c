// Host functions for the HRESULT helpers: SUCCEEDED, FAILED, SCODE_SEVERITY, SCODE_CODE,
// SCODE_FACILITY, MAKE_SCODE, GetScode, KordalResultFromScode and the code builders
// KordalRaiseError, KordalRaiseWarning, KordalErrorCodes (which raise nothing).
#include "kordal/base/scode.h"

#include <host/late_binding.h>
#include <host/symbol.h>

namespace kordal {

// Keeps the 32-bit pattern and reads it as an HRESULT, so 0x80004005 becomes a negative value.
HRESULT HresultArg(const host::Usual& v) { return static_cast<HRESULT>(DwordArg(v)); }

// Dereferences a by-reference argument first; anything non-numeric gives 0. Only the low 32 bits
// of the 64-bit value are kept: -1 gives 0xFFFFFFFF and 0x100000001 gives 1.
uint32_t DwordArg(const host::Usual& v) {
  const host::Usual& d = v.Deref();
  if (!d.IsNumeric()) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(d.ToInt64()));
}

namespace {

using host::Args;
using host::Object;
using host::Usual;

// Hands codes back to the host as signed 32-bit values, so codes with the top bit set come out
// negative.
Usual Long(HRESULT hr) { return Usual(static_cast<int32_t>(hr)); }

}  // namespace

void RegisterScodeFunctions() {
  host::RegisterFunction(host::Sym("SUCCEEDED"), [](Object&, Args a) { return Usual(Succeeded(HresultArg(a[0]))); });
  host::RegisterFunction(host::Sym("FAILED"), [](Object&, Args a) { return Usual(Failed(HresultArg(a[0]))); });
  host::RegisterFunction(host::Sym("SCODE_SEVERITY"),
                         [](Object&, Args a) { return Usual(ScodeSeverity(HresultArg(a[0]))); });
  host::RegisterFunction(host::Sym("SCODE_CODE"), [](Object&, Args a) { return Usual(ScodeCode(HresultArg(a[0]))); });
  host::RegisterFunction(host::Sym("SCODE_FACILITY"),
                         [](Object&, Args a) { return Usual(ScodeFacility(HresultArg(a[0]))); });
  host::RegisterFunction(host::Sym("MAKE_SCODE"), [](Object&, Args a) {
    return Long(MakeScode(DwordArg(a[0]), DwordArg(a[1]), DwordArg(a[2])));
  });
  host::RegisterFunction(host::Sym("GetScode"), [](Object&, Args a) { return Long(GetScode(HresultArg(a[0]))); });
  host::RegisterFunction(host::Sym("KordalResultFromScode"),
                         [](Object&, Args a) { return Long(ResultFromScode(HresultArg(a[0]))); });
  // Builds a code with severity 1 from argument 0 as the facility and argument 1 as the code, and
  // only returns it. `KordalRaiseError` and `KordalErrorCodes` share this builder.
  auto error = [](Object&, Args a) { return Long(MakeScode(1, DwordArg(a[0]), DwordArg(a[1]))); };
  host::RegisterFunction(host::Sym("KordalRaiseError"), error);
  host::RegisterFunction(host::Sym("KordalErrorCodes"), error);
  // Same as the error builder, but with severity 0.
  host::RegisterFunction(host::Sym("KordalRaiseWarning"),
                         [](Object&, Args a) { return Long(MakeScode(0, DwordArg(a[0]), DwordArg(a[1]))); });
}

}  // namespace kordal
