// An in-process server whose entry points fail: DllGetClassObject answers
// CLASS_E_CLASSNOTAVAILABLE after writing a garbage pointer to its out-argument (the COM
// runtime must not look at it), DllRegisterServer answers E_ACCESSDENIED.
#include <cstdint>

#include "objbase.h"

STDAPI DllGetClassObject(REFCLSID, REFIID, LPVOID* ppv) {
  if (ppv) *ppv = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF));
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow(void) { return S_OK; }

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer(void) { return E_ACCESSDENIED; }
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) { return E_ACCESSDENIED; }
