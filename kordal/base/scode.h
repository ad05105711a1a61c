// The small HRESULT functions of the library: success tests, the parts of a status code and the
// composition of one. The library's own facility number for FACILITY_NULL is 11: SCODE_FACILITY
// reports a zero facility as 11 and MAKE_SCODE turns 11 back into 0. The host functions of the
// same names are declared when the library loads.
#pragma once

#include <cstdint>

#include <host/usual.h>
#include <winerror.h>

namespace kordal {

inline constexpr uint32_t kLibraryNullFacility = 11;

inline bool Succeeded(HRESULT hr) { return hr >= 0; }
inline bool Failed(HRESULT hr) { return hr < 0; }
inline uint32_t ScodeSeverity(HRESULT hr) { return static_cast<uint32_t>(hr) >> 31; }
inline uint32_t ScodeCode(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }
inline uint32_t ScodeFacility(HRESULT hr) {
  const uint32_t f = (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu;
  return f == 0 ? kLibraryNullFacility : f;
}
inline HRESULT MakeScode(uint32_t severity, uint32_t facility, uint32_t code) {
  if (facility == kLibraryNullFacility) facility = 0;
  return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
inline HRESULT GetScode(HRESULT hr) { return static_cast<HRESULT>(static_cast<uint32_t>(hr) & 0x800FFFFFu); }
inline HRESULT ResultFromScode(HRESULT hr) { return GetScode(hr); }

// An HRESULT argument of a host call: numeric values by their low 32 bits (a code above
// 0x7FFFFFFF arrives as FLOAT), anything else 0.
HRESULT HresultArg(const host::Usual& v);
// A 32-bit unsigned argument the same way.
uint32_t DwordArg(const host::Usual& v);

}  // namespace kordal
