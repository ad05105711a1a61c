// `KordalSetup`, `KordalInitialize` with the free-threaded shutdown signal and its monitor
// thread, `KordalUnInitialize`, `KordalLibCleanUp`, `KordalQuit`, the task allocator wrapper
// `IMalloc` and `QuenCoGetMalloc`, and their host classes and functions.
#include "kordal/server/library_start.h"

#include <atomic>
#include <mutex>

#include <host/builder.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/memory.h>
#include <host/process.h>
#include <objbase.h>

#include "kordal/base/globals.h"
#include "kordal/base/library_locks.h"
#include "kordal/base/ole_error.h"
#include "kordal/base/scode.h"
#include "kordal/com_objects.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_interface.h"
#include "kordal/objects/object_table.h"
#include "kordal/server/class_factory.h"

namespace kordal {
namespace {

// The interface classes `KordalSetup` registers by name, in this order; a failed registration goes
// to `KordalGenComError` with its HRESULT.
constexpr const char* kStandardInterfaces[] = {"IUnknown", "IDispatch",           "IEnumVARIANT",     "IClassFactory",
                                               "IMalloc",  "IExternalConnection", "IParseDisplayName"};
// The message id the monitor thread posts to the thread that called `KordalInitialize`, to end
// that thread's message loop.
constexpr UINT kWmQuit = 0x0012;

// Exchanged to true by the first `KordalSetup`, so any later call returns before doing anything.
std::atomic<bool> gSetupDone{false};
// Makes sure the unload hook is registered only once, however many `KordalInitialize` calls
// succeed.
std::once_flag gExitProcOnce;

// The client-side wrapper of an IMalloc pointer.
class IMallocWrapper : public IUnknown_ {
 public:
  // Answers null when the wrapper holds no interface pointer, instead of calling through it.
  void* Alloc(uint32_t bytes) const {
    void* p = InterfacePtr();
    return p == nullptr ? nullptr : static_cast<IMalloc*>(p)->Alloc(bytes);
  }
  void Free(void* block) const {
    if (void* p = InterfacePtr(); p != nullptr) static_cast<IMalloc*>(p)->Free(block);
  }
};

// If an event is still pending, it is reused and S_OK is answered. Otherwise the event is
// published in the global before the monitor starts. A failure answers the raw Win32 code, not an
// HRESULT: code 5 comes back as 5, and `KordalInitialize` turns it into HRESULT_FROM_WIN32(5).
// E_FAIL is answered when no code is set.
HRESULT PrepareFreeThreadedShutDown() {
  if (Globals().ghComponentShutDownEvent.load(std::memory_order_acquire) != nullptr) return S_OK;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<HRESULT>(error) : E_FAIL;
  }
  Globals().ghComponentShutDownEvent.store(event, std::memory_order_release);
  const DWORD loopThread = GetCurrentThreadId();
  bool started = false;
  host::Boundary([&] {
    host::Thread t = host::StartThread(
        [event, loopThread](host::Usual) {
          WaitForSingleObject(event, INFINITE);
          CloseHandle(event);
          // Clears the global only while it still holds this monitor's event, so a different event
          // stored meanwhile is left alone.
          void* expected = event;
          Globals().ghComponentShutDownEvent.compare_exchange_strong(expected, nullptr);
          PostThreadMessageA(loopThread, kWmQuit, 0, 0);
        },
        host::Usual());
    // A thread that is not joinable never started; a started one is detached so it outlives this
    // scope.
    started = t.Joinable();
    if (started) t.Detach();
  });
  // Undoes the preparation, so the global is nil again and a later `KordalInitialize` can retry.
  if (!started) {
    CloseHandle(event);
    Globals().ghComponentShutDownEvent.store(nullptr, std::memory_order_release);
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<HRESULT>(error) : E_FAIL;
  }
  return S_OK;
}

// `__ResetCOMObjectTables`: every class object gives back its interfaces' and its own table
// reference (last entry first); then both tables are emptied without releasing the objects.
void ResetCOMObjectTables() {
  // Class objects give back their own table reference only after every interface reference has
  // been released.
  std::vector<host::Usual> classObjects;
  // Positions run from the size down to 1, so an empty table skips the loop; positions that answer
  // nothing are skipped.
  for (uint32_t i = ClassObjectTableSize(); i >= 1; --i) {
    ClassObjectInfo info;
    if (!ClassObjectAtPosition(i, &info)) continue;
    if (auto* c = host::ObjectAs<COMObject>(info.classObject); c != nullptr)
      for (const auto& iface : c->Interfaces()) InterfaceRelease(*iface);
    classObjects.push_back(info.classObject);
  }
  for (const host::Usual& o : classObjects)
    if (auto* c = host::ObjectAs<COMObject>(o); c != nullptr && c->IsValid()) InterfaceRelease(*c);
  // Both tables are emptied without any further release.
  ClearObjectTables();
}

}  // namespace

bool KordalSetupDone() noexcept { return gSetupDone.load(std::memory_order_acquire); }

void KordalSetup() {
  if (gSetupDone.exchange(true)) return;
  InitializeLibraryLocks();
  host::Usual allocator;
  // The result is stored even on failure, in which case it is nil.
  const HRESULT hr = QuenCoGetMalloc(MEMCTX_TASK, &allocator);
  Globals().sgoTaskIMalloc = allocator;
  if (FAILED(hr)) KordalGenComError(hr);
  for (const char* name : kStandardInterfaces) {
    const HRESULT r = KordalRegisterCOMInterface(host::Sym(name));
    if (FAILED(r)) KordalGenComError(r);
  }
}

HRESULT KordalInitialize(const host::Usual& threadingModel) {
  if (!threadingModel.IsNumeric()) {
    KordalGenComError(E_INVALIDARG);
    return E_INVALIDARG;
  }
  const double m = threadingModel.ToDouble();
  // The major build number sits in the high 16 bits of `CoBuildVersion`; a mismatch raises an
  // error.
  if ((CoBuildVersion() >> 16) != kCoBuildMajor) KordalGenComError(CO_E_WRONGOSFORAPP);
  HRESULT hr = S_OK;
  // 0 leaves COM untouched; 1 or 2.5 choose the apartment model; 3 or 7 choose the free-threaded
  // model.
  if (m == 0) {
    hr = S_OK;
  } else if (m >= 3) {
    hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Set even when `CoInitializeEx` failed.
    Globals().glIsFreeThreaded.store(true, std::memory_order_release);
    if (SUCCEEDED(hr)) {
      const HRESULT prepared = PrepareFreeThreadedShutDown();
      // A negative value is already an HRESULT; a non-negative Win32 code is wrapped.
      if (prepared != S_OK) hr = prepared < 0 ? prepared : HRESULT_FROM_WIN32(static_cast<DWORD>(prepared));
    }
  } else {
    hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  if (SUCCEEDED(hr)) {
    std::call_once(gExitProcOnce, [] { host::AtUnload([] { KordalUnInitialize(); }); });
  } else {
    KordalGenComError(hr);
  }
  return hr;
}

void KordalUnInitialize() noexcept {
  // The exchange lets only the first call delete the locks.
  if (Globals().glPunt.exchange(true)) return;
  DeleteLibraryLocks();
}

void KordalLibCleanUp() noexcept {
  host::Boundary([] {
    // The global is cleared before the release, so nothing reads a wrapper whose reference is
    // gone. The tables are reset and a collection is forced before the locks go in
    // `KordalUnInitialize`.
    host::Usual allocator = Globals().sgoTaskIMalloc;
    Globals().sgoTaskIMalloc = host::Usual();
    if (auto* m = host::ObjectAs<IUnknown_>(allocator); m != nullptr) m->HostRelease();
    ResetInterfaceSymbols();
    ResetCOMObjectTables();
    host::CollectForced();
  });
  KordalUnInitialize();
}

// Undoes only the COM initialisation; it neither resets tables nor deletes locks.
void KordalQuit() noexcept { CoUninitialize(); }

HRESULT KordalInitialize(int32_t threadingModel) noexcept {
  HRESULT hr = E_FAIL;
  // `hr` keeps E_FAIL if the boundary body does not complete.
  host::Boundary([&] { hr = KordalInitialize(host::Usual(threadingModel)); });
  return hr;
}

// `*wrapper` is reset first, so failure, or success with a null pointer, leaves it nil.
HRESULT QuenCoGetMalloc(DWORD context, host::Usual* wrapper) {
  *wrapper = host::Usual();
  IMalloc* m = nullptr;
  const HRESULT hr = CoGetMalloc(context, &m);
  if (FAILED(hr) || m == nullptr) return hr;
  host::Usual arg = host::Usual::Ptr(m);
  *wrapper = host::CreateInstance(host::Sym("IMalloc"), host::Args(&arg, 1));
  return hr;
}

host::Usual KordalTaskIMalloc() { return Globals().sgoTaskIMalloc; }

void RegisterLibraryStart() {
  host::ClassDef<IMallocWrapper>("IMalloc", "IUnknown_")
      .Method("Alloc", [](IMallocWrapper& m, uint32_t bytes) { return m.Alloc(bytes); })
      .Method("Free", [](IMallocWrapper& m, void* block) { m.Free(block); });
  host::Def("KordalSetup", [](host::Args) { KordalSetup(); });
  // The HRESULT is dropped here; host code learns of a failure through the error
  // `KordalInitialize` raises.
  host::Def("KordalInitialize", [](host::Args a) { KordalInitialize(a.At(0)); });
  host::Def("KordalUnInitialize", [](host::Args) { KordalUnInitialize(); });
  host::Def("KordalLibCleanUp", [](host::Args) { KordalLibCleanUp(); });
  host::Def("KordalQuit", [](host::Args) { KordalQuit(); });
  host::Def("__ResetCOMObjectTables", [](host::Args) { ResetCOMObjectTables(); });
  host::Def("KordalTaskIMalloc", [](host::Args) { return KordalTaskIMalloc(); });
  // Argument 1 is set to the new wrapper, or nil; the HRESULT is answered as an int32.
  host::Def("QuenCoGetMalloc", [](host::Args a) {
    host::Usual w;
    const HRESULT hr = QuenCoGetMalloc(DwordArg(a.At(0)), &w);
    a.Set(1, w);
    return static_cast<int32_t>(hr);
  });
}

}  // namespace kordal
