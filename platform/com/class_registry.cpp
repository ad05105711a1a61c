// Class objects registered in this process: CoRegisterClassObject, CoRevokeClassObject and
// CoResumeClassObjects, and the lookup activation makes before it looks at the registry.
// The table holds one reference on each registered object until it is revoked.
#include <atomic>
#include <mutex>
#include <vector>

#include "com_internal.h"
#include "base/entry_guard.h"

namespace {

struct Registration {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;
  DWORD context;
  DWORD flags;
  bool suspended;
  bool used;  // a single-use registration has served its one client
};

struct ClassTable {
  std::mutex lock;
  std::vector<Registration> entries;
  DWORD nextCookie = 1;  // 0 is never a valid cookie
};

// Never destroyed: registered objects may live in libraries already gone at process exit.
ClassTable& Table() {
  static ClassTable* table = new ClassTable;
  return *table;
}

constexpr DWORD kServerContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// What a registration serves: multiple-use registration for local servers serves
// in-process clients too; REGCLS_MULTI_SEPARATE keeps each context apart.
DWORD EffectiveContext(DWORD context, DWORD flags) {
  if ((flags & REGCLS_MULTIPLEUSE) && (context & CLSCTX_LOCAL_SERVER)) context |= CLSCTX_INPROC_SERVER;
  return context;
}

}  // namespace

namespace kp::com {

HRESULT FindRegisteredClassObject(REFCLSID clsid, DWORD context, IUnknown** classObject) {
  *classObject = nullptr;
  ClassTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (Registration& entry : table.entries) {
    if (entry.suspended || entry.used || entry.clsid != clsid) continue;
    if ((EffectiveContext(entry.context, entry.flags) & context) == 0) continue;
    if ((entry.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) entry.used = true;
    entry.object->AddRef();
    *classObject = entry.object;
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace kp::com

WINOLEAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                LPDWORD lpdwRegister) {
  return kp::Guarded([&]() -> HRESULT {
    if (lpdwRegister) *lpdwRegister = 0;
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return hr;
    if (!pUnk || !lpdwRegister || (dwClsContext & kServerContexts) == 0) return E_INVALIDARG;
    if (flags & ~static_cast<DWORD>(REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED | REGCLS_SURROGATE))
      return E_INVALIDARG;
    ClassTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Registration entry{table.nextCookie, rclsid, pUnk, dwClsContext, flags, (flags & REGCLS_SUSPENDED) != 0, false};
    table.entries.push_back(entry);
    pUnk->AddRef();
    *lpdwRegister = table.nextCookie++;
    if (table.nextCookie == 0) table.nextCookie = 1;
    return S_OK;
  });
}

WINOLEAPI CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* released = nullptr;
  {
    ClassTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
      if (it->cookie != dwRegister) continue;
      released = it->object;
      table.entries.erase(it);
      break;
    }
  }
  if (!released) return CO_E_OBJNOTREG;
  // Outside the lock: the object's last Release may call back into COM.
  released->Release();
  return S_OK;
}

WINOLEAPI CoResumeClassObjects(void) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (Registration& entry : table.entries) entry.suspended = false;
  return S_OK;
}
