// The library's error object, `KordalOLEBaseError`: a host `Error` that carries the parts of a
// failed HRESULT and the system's (or the caller's) message text for it. `KordalGenComError`
// raises one through the thread's current error handler; `KordalErrorMessage` gives the one-line
// text of any error that the server-side Invoke hands to its COM caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <host/error.h>
#include <host/usual.h>
#include <winerror.h>

namespace kordal {

inline constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x80000002u);

class KordalOLEBaseError : public host::Error {
 public:
  KordalOLEBaseError() = default;
  // The constructor `Init`. hr: non-numeric counts as 0. source: PTR module handle, STRING
  // message text, or anything else (the program's own table). inserts: an array of insert
  // values or anything else. methodSelf: an OBJECT, anything else gives the null object.
  void Init(const host::Usual& hr, const host::Usual& source = host::Usual(),
            const host::Usual& inserts = host::Usual(), const host::Usual& methodSelf = host::Usual());

  uint32_t dwSeverity = 0;
  uint32_t dwFacility = 0;
  uint32_t dwSCode = 0;
  int32_t hresult = 0;  // the host field `HRESULT`

  // The name of dwFacility ("FACILITY_WIN32", "<Custom Facility>", ...).
  std::string_view Facility() const;
};

std::string_view FacilityName(uint32_t facility);

// Raises the library error for hr; when the handler returns, so does this (its value is the
// handler's and means nothing to the caller).
host::Usual KordalGenComError(HRESULT hr);

// The one-line text of an error object; "" for a value that is not an Error.
std::string KordalErrorMessage(const host::Usual& error);
std::string KordalErrorMessage(const host::Error& e);

}  // namespace kordal
