// Activation: CoGetClassObject, CoCreateInstance and CoCreateInstanceEx. Class objects
// registered in this process are found first, then the in-process server the registry
// names. Only the local machine can be reached: a COSERVERINFO naming another machine fails
// as Windows fails when that machine does not answer.
#include <unistd.h>

#include <cstring>
#include <string>

#include "com_internal.h"
#include "kpguids.h"
#include "base/entry_guard.h"

namespace {

constexpr DWORD kServerContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr HRESULT kMachineUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether a server name means this machine: empty, ".", "localhost", a loopback address, or
// this host's own name (with or without leading "\\").
bool IsLocalMachine(const char16_t* name) {
  // The name is narrowed, lowercased and stripped of leading backslashes, so "\\\\Box" becomes
  // "box". It matches a host named "box" and also a host named "box.lan", through the part before
  // the first dot.
  std::string text = Lower(kp::com::Narrow(name));
  while (!text.empty() && text.front() == '\\') text.erase(0, 1);
  if (text.empty() || text == "." || text == "localhost" || text == "127.0.0.1" || text == "::1" || text == "[::1]")
    return true;
  char host[256] = {};
  // The buffer is zeroed and one byte is kept back, so a name that gethostname truncates still
  // ends in a terminator.
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string self = Lower(host);
    if (text == self) return true;
    size_t dot = self.find('.');
    if (dot != std::string::npos && text == self.substr(0, dot)) return true;
  }
  return false;
}

// A null COSERVERINFO or a null name means this machine; any other name that is not local gets
// RPC_S_SERVER_UNAVAILABLE as an HRESULT.
HRESULT CheckServerInfo(const COSERVERINFO* info) {
  if (info && info->pwszName && !IsLocalMachine(info->pwszName)) return kMachineUnavailable;
  return S_OK;
}

// Looks first among class objects registered in this process, then at the in-process server, then
// at a LocalServer32 key. A registered object that fails QueryInterface returns that failure and
// does not fall through to the registry. Its table reference is dropped after the query, so the
// caller holds only the reference QueryInterface added.
HRESULT GetClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** ppv) {
  *ppv = nullptr;
  IUnknown* registered = nullptr;
  if (SUCCEEDED(kp::com::FindRegisteredClassObject(clsid, context, &registered))) {
    void* result = nullptr;
    HRESULT hr = registered->QueryInterface(riid, &result);
    registered->Release();
    if (FAILED(hr)) return hr;
    *ppv = result;
    return hr;
  }
  // Only REGDB_E_CLASSNOTREG lets the search go on; any other failure of the in-process server is
  // returned as it is.
  if (context & CLSCTX_INPROC_SERVER) {
    HRESULT hr = kp::com::GetInprocServerClassObject(clsid, riid, ppv);
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  // Local server programs are not started on this platform: a class that only a local
  // server provides fails as a server that could not be started.
  if ((context & CLSCTX_LOCAL_SERVER) &&
      kp::com::ClassesRootKeyExists("CLSID\\" + kp::com::GuidText(clsid) + "\\LocalServer32"))
    return CO_E_SERVER_EXEC_FAILURE;
  return REGDB_E_CLASSNOTREG;
}

// The factory is released as soon as CreateInstance returns. A factory that reports success but
// gives back a null object is answered with E_NOINTERFACE.
HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  IClassFactory* factory = nullptr;
  HRESULT hr = GetClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  void* result = nullptr;
  hr = factory->CreateInstance(outer, riid, &result);
  factory->Release();
  if (FAILED(hr)) return hr;
  if (!result) return E_NOINTERFACE;
  *ppv = result;
  return hr;
}

}  // namespace

// A null ppv gets E_INVALIDARG here but E_POINTER in CoCreateInstance. pvReserved is read as a
// COSERVERINFO.
WINOLEAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv) {
  return kp::Guarded([&]() -> HRESULT {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return hr;
    // A context holding none of the four server bits is rejected before any lookup.
    if ((dwClsContext & kServerContexts) == 0) return E_INVALIDARG;
    hr = CheckServerInfo(static_cast<const COSERVERINFO*>(pvReserved));
    if (FAILED(hr)) return hr;
    return GetClassObject(rclsid, dwClsContext, riid, ppv);
  });
}

WINOLEAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  return kp::Guarded([&]() -> HRESULT {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return hr;
    if ((dwClsContext & kServerContexts) == 0) return E_INVALIDARG;
    return CreateInstance(rclsid, pUnkOuter, dwClsContext, riid, ppv);
  });
}

WINOLEAPI CoCreateInstanceEx(REFCLSID Clsid, IUnknown* punkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                             DWORD dwCount, MULTI_QI* pResults) {
  return kp::Guarded([&]() -> HRESULT {
    // Every pIID is checked before any work starts. Each result begins as a null pointer with
    // E_NOINTERFACE, so an early return leaves no stale pointers.
    if (dwCount == 0 || !pResults) return E_INVALIDARG;
    for (DWORD i = 0; i < dwCount; ++i) {
      if (!pResults[i].pIID) return E_INVALIDARG;
      pResults[i].pItf = nullptr;
      pResults[i].hr = E_NOINTERFACE;
    }
    // Stamps the same failure code on every entry, so the caller sees the reason in each one.
    auto failAll = [&](HRESULT hr) {
      for (DWORD i = 0; i < dwCount; ++i) pResults[i].hr = hr;
      return hr;
    };
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return failAll(hr);
    if ((dwClsCtx & kServerContexts) == 0) return failAll(E_INVALIDARG);
    hr = CheckServerInfo(pServerInfo);
    if (FAILED(hr)) return failAll(hr);

    IUnknown* object = nullptr;
    // The object is created once, as IUnknown, and then queried for each requested IID. It is
    // released afterwards, so each result keeps only its own reference.
    hr = CreateInstance(Clsid, punkOuter, dwClsCtx, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return failAll(hr);
    DWORD obtained = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
      void* itf = nullptr;
      HRESULT qi = object->QueryInterface(*pResults[i].pIID, &itf);
      pResults[i].hr = qi;
      if (SUCCEEDED(qi) && itf) {
        pResults[i].pItf = static_cast<IUnknown*>(itf);
        ++obtained;
      } else if (SUCCEEDED(qi)) {
        pResults[i].hr = E_NOINTERFACE;
      }
    }
    object->Release();
    // If 3 interfaces are asked for and 2 are obtained, the answer is CO_S_NOTALLINTERFACES; if
    // none are obtained, it is E_NOINTERFACE.
    if (obtained == dwCount) return S_OK;
    return obtained == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
  });
}
