// Apartments: CoInitialize(Ex) / CoUninitialize counted per thread, CoBuildVersion and the
// apartment check the other COM calls make. There is no message-based marshalling on this
// platform, so an apartment is only a per-thread mode and count; a thread that never
// initialised COM is still served while some thread of the process holds the multithreaded
// apartment, as Windows does with its implicit MTA.
#include <atomic>

#include "com_internal.h"

namespace {

// Threads currently inside the multithreaded apartment.
std::atomic<long> g_mtaThreads{0};

struct ThreadApartment {
  ULONG count = 0;
  DWORD model = COINIT_MULTITHREADED;
  // A thread that ends without balancing its CoInitializeEx leaves the MTA all the same.
  ~ThreadApartment() {
    if (count > 0 && model == COINIT_MULTITHREADED) g_mtaThreads.fetch_sub(1, std::memory_order_acq_rel);
  }
};

thread_local ThreadApartment t_apartment;

constexpr DWORD kKnownCoInitFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
// CoBuildVersion's high word is the major version every OLE client checks for.
constexpr DWORD kComMajorVersion = 23;
constexpr DWORD kComMinorVersion = 0;

}  // namespace

namespace kp::com {

HRESULT RequireApartment() {
  if (t_apartment.count > 0 || g_mtaThreads.load(std::memory_order_acquire) > 0) return S_OK;
  return CO_E_NOTINITIALIZED;
}

}  // namespace kp::com

WINOLEAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr || (dwCoInit & ~kKnownCoInitFlags) != 0) return E_INVALIDARG;
  DWORD model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  ThreadApartment& apartment = t_apartment;
  if (apartment.count > 0) {
    if (apartment.model != model) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.model = model;
  apartment.count = 1;
  if (model == COINIT_MULTITHREADED) g_mtaThreads.fetch_add(1, std::memory_order_acq_rel);
  return S_OK;
}

WINOLEAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

WINOLEAPI_(void) CoUninitialize(void) {
  ThreadApartment& apartment = t_apartment;
  if (apartment.count == 0) return;  // unbalanced call: Windows ignores it as well
  if (--apartment.count == 0 && apartment.model == COINIT_MULTITHREADED)
    g_mtaThreads.fetch_sub(1, std::memory_order_acq_rel);
}

WINOLEAPI_(DWORD) CoBuildVersion(void) { return (kComMajorVersion << 16) | kComMinorVersion; }
