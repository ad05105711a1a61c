// `COMComponent`: one server module as a whole — the classes it serves, the one count of locks
// and external connections that decides when a local server may end, and its start-up and
// shut-down.
//
// Contract:
// - The lock count never goes below zero: a release at 0 is a no-op that answers 0, so one
//   client's extra release cannot end a server that others still use.
// - The end of a local server is signalled at most once per component (one WM_QUIT in the
//   apartment model, one SetEvent of the shutdown event in the free-threaded model); a second
//   `ShutDown` cleans up again but signals nothing.
// - Lock order (see class_factory.h): the component takes lock 2 only for its own state and the
//   table walks; it never holds lock 2 while it creates objects (lock 1 and lock 8 are taken by
//   creation) or while it disconnects or releases objects (a final release takes lock 8 after
//   leaving lock 2). Walks therefore read the tables under lock 2 and act on the copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <host/array.h>
#include <host/object.h>
#include <host/usual.h>
#include <objbase.h>

namespace kordal {

class COMComponent : public host::Object {
 public:
  // The constructor `Init`: local-server flag (non-logical counts as true), class pairs (an array
  // of {CLSID text, class symbol}; anything else counts as empty). Reads the command line.
  void Init(const host::Usual& localServer, const host::Usual& classPairs);

  HRESULT StartUp(bool registerFlag, bool instantiate, const host::Usual& parseClass);
  HRESULT InstantiateAllCOMClassObjects(const host::Usual& parseClass);
  HRESULT RegisterAllCOMClassObjects();
  HRESULT UnRegisterAllCOMClassObjects();
  HRESULT InstantiateAllCOMObjects();
  HRESULT LockAllCOMObjects(bool lock);
  HRESULT ReleaseAllCOMObjects();
  void ReleaseAllCOMClassObjects();
  HRESULT RevokeAllActiveCOMObjects();
  void DisconnectAllObjects();
  void CleanUp();
  void ShutDown();
  uint32_t AddExternalConnection();
  uint32_t ReleaseExternalConnection();
  uint32_t LockCount() const noexcept { return lockCount_.load(std::memory_order_acquire); }
  bool Interactive() const noexcept { return !startedByCOM_.load(std::memory_order_acquire); }
  void SetInteractive(const host::Usual& v);
  bool IsLocalServer() const noexcept { return isLocalServer_; }
  bool Instantiated() const noexcept { return instantiated_; }
  bool QuitSignalled() const noexcept { return quitSignalled_.load(std::memory_order_acquire); }

  // The class object for an identifier (text in any case, GUID object or pointer); nil if none.
  host::Usual GetCOMClassObject(const host::Usual& id);
  host::Usual GetCOMObject(const host::Usual& id);
  // The class symbol of the first pair whose CLSID text equals text (case ignored); null if none.
  host::Symbol GetCOMObjectClassName(std::string_view text) const;
  HRESULT AddCOMObjectDef(const host::Usual& def);

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  host::Array definitions_ = host::Array::New(0);
  std::atomic<bool> startedByCOM_{false};
  std::atomic<uint32_t> lockCount_{0};
  bool instantiated_ = false;
  bool register_ = false;
  bool isLocalServer_ = true;
  std::atomic<bool> quitSignalled_{false};
  std::atomic<DWORD> loopThread_{0};                              // the thread that ran StartUp (its message loop)
  std::vector<std::pair<std::string, host::Symbol>> classPairs_;  // CLSID text upper-cased
};

// Whether a command line asks for automation: any of "/AUTOMATION", "-AUTOMATION",
// "/PROXYAUTOMATION", "-PROXYAUTOMATION" anywhere in it, case ignored.
bool CommandLineAsksForAutomation(std::string_view commandLine);

// `COMComponentInfo`: {class-object table, object table}.
host::Usual COMComponentInfo();

void RegisterComponent();

}  // namespace kordal
