// External locks: CoLockObjectExternal keeps one strong reference on an object for as long as
// it holds locks on it (and tells the object's IExternalConnection, when it has one);
// CoDisconnectObject gives every such lock back. There are no remote clients on this
// platform, so disconnecting has nothing else to cut and answers S_OK.
#include <map>
#include <mutex>

#include "com_internal.h"
#include "kpguids.h"
#include "base/entry_guard.h"

namespace {

struct ExternalLock {
  ULONG locks = 0;  // 0 with the reference still held: unlocked without last-unlock-releases
};

struct LockTable {
  std::mutex lock;
  std::map<IUnknown*, ExternalLock> objects;  // by identity (QueryInterface for IUnknown)
};

LockTable& Locks() {
  static LockTable* table = new LockTable;  // never destroyed: may outlive the objects' libraries
  return *table;
}

IUnknown* Identity(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) return nullptr;
  return identity;
}

void TellConnection(IUnknown* object, bool add, ULONG times, BOOL lastReleaseCloses) {
  if (times == 0) return;
  IExternalConnection* connection = nullptr;
  if (FAILED(object->QueryInterface(IID_IExternalConnection, reinterpret_cast<void**>(&connection))) || !connection)
    return;
  for (ULONG i = 0; i < times; ++i) {
    if (add)
      connection->AddConnection(EXTCONN_STRONG, 0);
    else
      connection->ReleaseConnection(EXTCONN_STRONG, 0, lastReleaseCloses);
  }
  connection->Release();
}

}  // namespace

WINOLEAPI CoLockObjectExternal(LPUNKNOWN pUnk, BOOL fLock, BOOL fLastUnlockReleases) {
  return kp::Guarded([&]() -> HRESULT {
    if (!pUnk) return E_INVALIDARG;
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return hr;
    IUnknown* identity = Identity(pUnk);
    if (!identity) return E_UNEXPECTED;
    LockTable& table = Locks();
    if (fLock) {
      bool alreadyHeld;
      {
        std::lock_guard<std::mutex> guard(table.lock);
        auto [entry, inserted] = table.objects.try_emplace(identity);
        alreadyHeld = !inserted;
        ++entry->second.locks;
      }
      TellConnection(identity, true, 1, FALSE);
      // The identity reference is the lock's strong reference unless one is held already.
      if (alreadyHeld) identity->Release();
      return S_OK;
    }
    bool releaseHeld = false;
    bool wasLocked = false;
    {
      std::lock_guard<std::mutex> guard(table.lock);
      auto entry = table.objects.find(identity);
      if (entry != table.objects.end() && entry->second.locks > 0) {
        wasLocked = true;
        if (--entry->second.locks == 0 && fLastUnlockReleases) {
          table.objects.erase(entry);
          releaseHeld = true;
        }
      }
    }
    if (wasLocked) TellConnection(identity, false, 1, fLastUnlockReleases);
    identity->Release();  // the reference Identity() took
    if (releaseHeld) identity->Release();
    return S_OK;
  });
}

WINOLEAPI CoDisconnectObject(LPUNKNOWN pUnk, DWORD) {
  return kp::Guarded([&]() -> HRESULT {
    if (!pUnk) return E_INVALIDARG;
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return hr;
    IUnknown* identity = Identity(pUnk);
    if (!identity) return E_UNEXPECTED;
    ULONG outstanding = 0;
    bool held = false;
    {
      LockTable& table = Locks();
      std::lock_guard<std::mutex> guard(table.lock);
      auto entry = table.objects.find(identity);
      if (entry != table.objects.end()) {
        held = true;
        outstanding = entry->second.locks;
        table.objects.erase(entry);
      }
    }
    TellConnection(identity, false, outstanding, FALSE);
    identity->Release();
    if (held) identity->Release();
    return S_OK;
  });
}
