// The one guard of the platform's HRESULT entry points: no C++ exception leaves them. A failed
// allocation answers E_OUTOFMEMORY and any other exception E_UNEXPECTED, unless the caller names
// the code that its function documents for that case.
//
//   STDAPI Foo(...) {
//     return kp::Guarded([&]() -> HRESULT { ...; return S_OK; });
//   }
#pragma once

#include <new>

#include "winerror.h"

namespace kp {

template <class F>
HRESULT Guarded(F&& body, HRESULT unknown = E_UNEXPECTED) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return unknown;
  }
}

}  // namespace kp
