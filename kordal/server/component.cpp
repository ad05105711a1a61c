// `COMComponent`: construction from the command line, start-up, the walks over the class-object
// and object tables, the shared lock count, shut-down, and the host class and `COMComponentInfo`.
#include "kordal/server/component.h"

#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/process.h>
#include <host/text.h>
#include <objbase.h>
#include <winbase.h>

#include "kordal/base/globals.h"
#include "kordal/base/library_locks.h"
#include "kordal/base/ole_error.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/guid_functions.h"
#include "kordal/objects/object_table.h"
#include "kordal/server/class_factory.h"

namespace kordal {
namespace {

constexpr UINT kWmQuit = 0x0012;
constexpr std::string_view kAutomationSwitches[] = {"/AUTOMATION", "-AUTOMATION", "/PROXYAUTOMATION",
                                                    "-PROXYAUTOMATION"};

// The identifier an argument names: a CLSID text (braced, any case), a GUID object or a pointer.
bool IdentifierOf(const host::Usual& id, GUID* out) {
  // Each byte of the text becomes one UTF-16 unit, so only ASCII text widens faithfully. Any
  // failure from CLSIDFromString means the text names no identifier.
  if (id.IsString()) {
    const std::string text(id.GetString());
    std::u16string wide(text.begin(), text.end());
    return SUCCEEDED(CLSIDFromString(wide.c_str(), out));
  }
  // Covers GUID objects and pointers. Anything else answers false and leaves *out untouched.
  if (const GUID* g = GuidOf(id); g != nullptr) {
    *out = *g;
    return true;
  }
  return false;
}

// The class objects of the table, in table order (empty slots skipped), read under lock 2.
std::vector<ClassObjectInfo> ClassObjects() {
  // The table is copied under lock 2 so callers can act on the class objects after the lock is
  // gone. Acting on objects while holding lock 2 would break the lock order.
  std::vector<ClassObjectInfo> out;
  LibraryLockGuard lock(kLockTables);
  const uint32_t n = ClassObjectTableSize();
  // Table positions run from 1 to n. ClassObjectAtPosition answers false for an empty slot, and
  // empty slots are skipped.
  for (uint32_t i = 1; i <= n; ++i) {
    ClassObjectInfo info;
    if (ClassObjectAtPosition(i, &info)) out.push_back(std::move(info));
  }
  return out;
}

// Works like ClassObjects, but for the object table: a slot is kept only when it holds an object.
std::vector<host::Usual> Objects() {
  std::vector<host::Usual> out;
  LibraryLockGuard lock(kLockTables);
  const uint32_t n = ObjectTableSize();
  for (uint32_t i = 1; i <= n; ++i)
    if (host::Usual o = ObjectAtPosition(i); o.IsObject()) out.push_back(o);
  return out;
}

// Answers null for anything that is not an interface object, so callers can skip such entries.
IUnknown* PointerOf(const host::Usual& o) {
  const auto* i = host::ObjectAs<AbstractCOMInterface>(o);
  return i == nullptr ? nullptr : static_cast<IUnknown*>(i->InterfacePtr());
}

}  // namespace

// Example: "server.exe -automation" upper-cases to "SERVER.EXE -AUTOMATION", which contains
// "-AUTOMATION", so the answer is true.
bool CommandLineAsksForAutomation(std::string_view commandLine) {
  const std::string upper = host::Upper(commandLine);
  for (std::string_view s : kAutomationSwitches)
    if (upper.find(s) != std::string::npos) return true;
  return false;
}

void COMComponent::Init(const host::Usual& localServer, const host::Usual& classPairs) {
  // A value that is not logical counts as true, so an unspecified component is a local server.
  isLocalServer_ = localServer.IsLogic() ? localServer.GetLogic() : true;
  classPairs_.clear();
  if (classPairs.IsArray()) {
    const host::Array pairs = classPairs.GetArray();
    for (size_t i = 1; i <= pairs.Len(); ++i) {
      const host::Usual pair = pairs.Get(i);
      // Host arrays are 1-based, so elements 1 and 2 are the CLSID text and the class symbol.
      // Pairs that are too short or of the wrong types are skipped silently.
      if (!pair.IsArray() || pair.GetArray().Len() < 2) continue;
      const host::Usual text = pair.GetArray().Get(1);
      const host::Usual cls = pair.GetArray().Get(2);
      if (!text.IsString() || !cls.IsSymbol()) continue;
      // The text is upper-cased once here so that GetCOMObjectClassName only has to upper-case its
      // argument.
      classPairs_.emplace_back(host::Upper(text.GetString()), cls.GetSymbol());
    }
  }
  // A process started with an automation switch counts as started by COM, so Interactive answers
  // false until it is set.
  startedByCOM_.store(CommandLineAsksForAutomation(host::CommandLine()), std::memory_order_release);
}

HRESULT COMComponent::StartUp(bool registerFlag, bool instantiate, const host::Usual& parseClass) {
  {
    // The flags and the loop thread are written under lock 2. ShutDown later posts the quit to
    // loopThread_.
    LibraryLockGuard lock(kLockTables);
    register_ = registerFlag;
    instantiated_ = instantiate;
    loopThread_.store(GetCurrentThreadId(), std::memory_order_release);
  }
  // Class objects are made first, then registered, then instances are made. The first failure
  // skips the later steps, and its HRESULT is the result. S_FALSE from an in-process component
  // still counts as success.
  HRESULT hr = InstantiateAllCOMClassObjects(parseClass);
  if (SUCCEEDED(hr) && registerFlag) hr = RegisterAllCOMClassObjects();
  if (SUCCEEDED(hr) && instantiate) hr = InstantiateAllCOMObjects();
  return hr;
}

HRESULT COMComponent::InstantiateAllCOMClassObjects(const host::Usual& parseClass) {
  std::vector<host::Usual> defs;
  {
    LibraryLockGuard lock(kLockTables);
    for (size_t i = 1; i <= definitions_.Len(); ++i) defs.push_back(definitions_.Get(i));
  }
  for (const host::Usual& d : defs) {
    const auto* def = host::ObjectAs<COMObjectDef>(d);
    // The first definition that is not a COMObjectDef with a CLSID stops the walk. Class objects
    // made for earlier definitions stay in the table.
    if (def == nullptr || !host::IsInstanceOf(def->COMObjectCLSID, host::Sym("CLSID"))) return CO_E_CANTDETERMINECLASS;
    // The register flag is false here; registration with the system is a separate step,
    // RegisterAllCOMClassObjects.
    host::Usual args[] = {d, host::Usual(false), parseClass};
    host::Usual made = host::CreateInstance(host::Sym("COMClassObject"), host::Args(args, 3));
    // LockServer forwards to the class object's owner: the component whose class it is.
    if (auto* c = host::ObjectAs<COMClassObject>(made); c != nullptr) c->SetOwnerObject(host::Usual(this));
  }
  return S_OK;
}

HRESULT COMComponent::RegisterAllCOMClassObjects() {
  // An in-process component registers nothing and answers S_FALSE. Results for single objects are
  // not checked, so a local server always answers S_OK.
  if (!isLocalServer_) return S_FALSE;
  for (const ClassObjectInfo& c : ClassObjects())
    if (auto* o = host::ObjectAs<COMClassObject>(c.classObject); o != nullptr) o->RegisterCOMClassObject();
  return S_OK;
}

HRESULT COMComponent::UnRegisterAllCOMClassObjects() {
  if (!isLocalServer_) return S_FALSE;
  for (const ClassObjectInfo& c : ClassObjects())
    if (auto* o = host::ObjectAs<COMClassObject>(c.classObject); o != nullptr) o->UnRegisterCOMClassObject();
  return S_OK;
}

HRESULT COMComponent::InstantiateAllCOMObjects() {
  for (const ClassObjectInfo& c : ClassObjects()) {
    auto* cls = host::ObjectAs<COMClassObject>(c.classObject);
    if (cls == nullptr) break;
    host::Usual factory;
    // The factory reference obtained here is released once creation has been tried, whatever its
    // outcome.
    HRESULT hr = cls->HostQueryInterface(host::Usual(host::Sym("IClassFactory")), &factory);
    auto* f = host::ObjectAs<IClassFactory_>(factory);
    if (FAILED(hr) || f == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
    host::Usual made;
    // A nil outer object is passed, and IUnknown_ is asked for.
    hr = f->CreateInstance(host::Usual(), host::Usual(host::Sym("IUnknown_")), &made);
    f->HostRelease();
    if (FAILED(hr)) return hr;
    if (IUnknown* p = PointerOf(made); p != nullptr) {
      CoLockObjectExternal(p, TRUE, TRUE);
      // The external lock keeps the object; the wrapper's own reference is not needed.
      host::Send(made, host::Sym("Release"));
    }
  }
  return S_OK;
}

// On unlock the third argument is FALSE too, so the last external unlock does not itself release
// the object.
HRESULT COMComponent::LockAllCOMObjects(bool lock) {
  for (const host::Usual& o : Objects())
    if (IUnknown* p = PointerOf(o); p != nullptr) CoLockObjectExternal(p, lock, lock);
  return S_OK;
}

HRESULT COMComponent::ReleaseAllCOMObjects() {
  for (const host::Usual& o : Objects())
    if (auto* c = host::ObjectAs<COMObject>(o); c != nullptr)
      for (const auto& i : c->Interfaces()) InterfaceRelease(*i);
  return S_OK;
}

void COMComponent::ReleaseAllCOMClassObjects() {
  for (const ClassObjectInfo& c : ClassObjects())
    if (auto* o = host::ObjectAs<COMObject>(c.classObject); o != nullptr) InterfaceRelease(*o);
}

HRESULT COMComponent::RevokeAllActiveCOMObjects() {
  for (const host::Usual& o : Objects())
    if (auto* c = host::ObjectAs<COMObject>(o); c != nullptr) c->RevokeAsActive();
  return S_OK;
}

void COMComponent::DisconnectAllObjects() {
  // The position is kept outside the lock, so each round reads the table afresh and resumes after
  // the last class handled.
  uint32_t position = 1;
  for (;;) {
    ClassObjectInfo entry;
    {
      LibraryLockGuard lock(kLockTables);
      const uint32_t n = ClassObjectTableSize();
      while (position <= n && !ClassObjectAtPosition(position, &entry)) ++position;
      if (position > n) return;
    }
    HRESULT last = S_OK;
    // The object count read at the start bounds the inner loop. Each pass reads the entry again
    // and disconnects its current first object.
    const size_t times = entry.objects.size();
    for (size_t k = 0; k < times; ++k) {
      ClassObjectInfo now;
      if (!ClassObjectAtPosition(position, &now) || now.objects.empty()) break;
      IUnknown* p = PointerOf(ObjectAtPosition(now.objects.front()));
      if (p == nullptr) break;
      last = CoDisconnectObject(p, 0);
      // A failed disconnect ends the whole walk, leaving later classes untouched.
      if (FAILED(last)) return;
    }
    // The class object is disconnected only if every object disconnect answered S_OK. This
    // includes a class with no objects, where last stays S_OK.
    if (last == S_OK) {
      if (IUnknown* p = PointerOf(entry.classObject); p != nullptr && FAILED(CoDisconnectObject(p, 0))) return;
    }
    ++position;
  }
}

// Active-object entries are revoked first, and then the class objects are unregistered.
void COMComponent::CleanUp() {
  RevokeAllActiveCOMObjects();
  UnRegisterAllCOMClassObjects();
}

void COMComponent::ShutDown() {
  // Objects are disconnected only while locks or connections remain. The count is read again
  // afterwards, because the disconnects may change it.
  if (LockCount() != 0) DisconnectAllObjects();
  CleanUp();
  if (LockCount() != 0 || !isLocalServer_) return;
  LibraryLockGuard lock(kLockTables);
  // The flag is checked and set under lock 2, so concurrent or repeated ShutDown calls signal the
  // end at most once.
  if (quitSignalled_.load(std::memory_order_acquire)) return;
  if (Globals().glIsFreeThreaded.load(std::memory_order_acquire)) {
    // Taking the handle out of the global makes this the one signal; the monitor closes it.
    if (void* event = Globals().ghComponentShutDownEvent.exchange(nullptr); event != nullptr) {
      quitSignalled_.store(true, std::memory_order_release);
      SetEvent(event);
    }
    return;
  }
  quitSignalled_.store(true, std::memory_order_release);
  // Calls reach the server on its clients' threads here (there is no marshalling to the
  // server's apartment), so the quit goes to the thread that started the server and runs its
  // message loop; a component never started posts to the calling thread.
  const DWORD loop = loopThread_.load(std::memory_order_acquire);
  // For example, if thread 12 ran StartUp and thread 40 calls ShutDown, the quit is posted to
  // thread 12. A loopThread_ of 0 means StartUp never ran.
  if (loop != 0 && loop != GetCurrentThreadId())
    PostThreadMessageA(loop, kWmQuit, 0, 0);
  else
    PostQuitMessage(0);
}

uint32_t COMComponent::AddExternalConnection() {
  uint32_t cur = lockCount_.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads cur when it fails, so the loop retries until the increment
  // lands. At UINT32_MAX the count is left unchanged and UINT32_MAX is answered.
  while (cur != UINT32_MAX && !lockCount_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) {
  }
  return cur == UINT32_MAX ? cur : cur + 1;
}

uint32_t COMComponent::ReleaseExternalConnection() {
  // At 0 nothing changes and 0 is answered, so an extra release cannot wrap the count to
  // UINT32_MAX.
  uint32_t cur = lockCount_.load(std::memory_order_relaxed);
  while (cur != 0 && !lockCount_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
  }
  return cur == 0 ? 0 : cur - 1;
}

// Values that are not logical are ignored.
void COMComponent::SetInteractive(const host::Usual& v) {
  if (!v.IsLogic()) return;
  bool expected = true;
  if (v.GetLogic()) {
    // Setting Interactive to true adds one connection, which keeps the server alive while a user
    // works with it. False takes that connection back. The compare-exchange makes repeating a
    // value a no-op: setting true twice adds only one connection.
    if (startedByCOM_.compare_exchange_strong(expected, false)) AddExternalConnection();
  } else {
    expected = false;
    if (startedByCOM_.compare_exchange_strong(expected, true)) ReleaseExternalConnection();
  }
}

// The identifier is turned into its GUID, then into canonical text by QuenStringFromIID, then into
// a table position, where 0 means not found. Every failure along the way answers nil.
host::Usual COMComponent::GetCOMClassObject(const host::Usual& id) {
  GUID g{};
  if (!IdentifierOf(id, &g)) return host::Usual();
  std::string text;
  if (FAILED(QuenStringFromIID(host::Usual::Ptr(&g), &text))) return host::Usual();
  const uint32_t position = FindClassObjectByClsid(text);
  ClassObjectInfo info;
  if (position == 0 || !ClassObjectAtPosition(position, &info)) return host::Usual();
  return info.classObject;
}

// Uses the same lookup as GetCOMClassObject, but answers the first object of that class, or nil
// when the class has none.
host::Usual COMComponent::GetCOMObject(const host::Usual& id) {
  GUID g{};
  if (!IdentifierOf(id, &g)) return host::Usual();
  std::string text;
  if (FAILED(QuenStringFromIID(host::Usual::Ptr(&g), &text))) return host::Usual();
  ClassObjectInfo info;
  const uint32_t position = FindClassObjectByClsid(text);
  if (position == 0 || !ClassObjectAtPosition(position, &info) || info.objects.empty()) return host::Usual();
  return ObjectAtPosition(info.objects.front());
}

// A linear search in which the first matching pair wins when CLSIDs repeat.
host::Symbol COMComponent::GetCOMObjectClassName(std::string_view text) const {
  const std::string upper = host::Upper(text);
  for (const auto& [clsid, cls] : classPairs_)
    if (clsid == upper) return cls;
  return host::Symbol();
}

HRESULT COMComponent::AddCOMObjectDef(const host::Usual& def) {
  // The type check needs no lock. Only the append to the shared definitions is made under lock 2.
  if (host::ObjectAs<COMObjectDef>(def) == nullptr) return CO_E_CANTDETERMINECLASS;
  LibraryLockGuard lock(kLockTables);
  definitions_.Append(def);
  return S_OK;
}

void COMComponent::Traverse(host::Visitor& v) {
  host::Object::Traverse(v);
  v(host::Usual(definitions_));
}

// definitions_ is replaced with an empty array before the base clears its own references.
void COMComponent::ClearRefs() {
  definitions_ = host::Array::New(0);
  host::Object::ClearRefs();
}

host::Usual COMComponentInfo() { return host::Array::Of({ClassObjectTableSnapshot(), ObjectTableSnapshot()}); }

void RegisterComponent() {
  host::ClassDef<COMComponent>("COMComponent")
      .Init([](COMComponent& c, host::Args a) { c.Init(a.At(0), a.At(1)); })
      .Method("StartUp",
              [](COMComponent& c, host::Args a) {
                // For StartUp, a register flag that is not logical defaults to true, and an
                // instantiate flag that is not logical defaults to false.
                const bool reg = a.At(0).IsLogic() ? a.At(0).GetLogic() : true;
                const bool inst = a.At(1).IsLogic() ? a.At(1).GetLogic() : false;
                return static_cast<int32_t>(c.StartUp(reg, inst, a.At(2)));
              })
      .Method(
          "InstantiateAllCOMClassObjects",
          [](COMComponent& c, host::Args a) { return static_cast<int32_t>(c.InstantiateAllCOMClassObjects(a.At(0))); })
      .Method("RegisterAllCOMClassObjects",
              [](COMComponent& c) { return static_cast<int32_t>(c.RegisterAllCOMClassObjects()); })
      .Method("UnRegisterAllCOMClassObjects",
              [](COMComponent& c) { return static_cast<int32_t>(c.UnRegisterAllCOMClassObjects()); })
      .Method("InstantiateAllCOMObjects",
              [](COMComponent& c) { return static_cast<int32_t>(c.InstantiateAllCOMObjects()); })
      .Method("LockAllCOMObjects", [](COMComponent& c) { return static_cast<int32_t>(c.LockAllCOMObjects(true)); })
      .Method("UnLockAllCOMObjects", [](COMComponent& c) { return static_cast<int32_t>(c.LockAllCOMObjects(false)); })
      .Method("ReleaseAllCOMObjects", [](COMComponent& c) { return static_cast<int32_t>(c.ReleaseAllCOMObjects()); })
      .Method("ReleaseAllCOMClassObjects", [](COMComponent& c) { c.ReleaseAllCOMClassObjects(); })
      .Method("RevokeAllActiveCOMObjects",
              [](COMComponent& c) { return static_cast<int32_t>(c.RevokeAllActiveCOMObjects()); })
      .Method("DisconnectAllObjects",
              [](COMComponent& c) {
                c.DisconnectAllObjects();
                // The host method answers the component itself, so calls can be chained; ShutDown
                // below does the same.
                return host::Usual(static_cast<host::Object*>(&c));
              })
      .Method("CleanUp", [](COMComponent& c) { c.CleanUp(); })
      .Method("ShutDown",
              [](COMComponent& c) {
                c.ShutDown();
                return host::Usual(static_cast<host::Object*>(&c));
              })
      .Method("AddExternalConnection", [](COMComponent& c) { return c.AddExternalConnection(); })
      .Method("ReleaseExternalConnection", [](COMComponent& c) { return c.ReleaseExternalConnection(); })
      .Method("LockComponent", [](COMComponent& c) { return c.AddExternalConnection(); })
      .Method("UnLockComponent", [](COMComponent& c) { return c.ReleaseExternalConnection(); })
      .Access("LockCount", [](COMComponent& c) { return c.LockCount(); })
      .Access("ExternalConnectionCount", [](COMComponent& c) { return c.LockCount(); })
      .Access("IsLocalServer", [](COMComponent& c) { return c.IsLocalServer(); })
      .Access("Instantiated", [](COMComponent& c) { return c.Instantiated(); })
      .Access("Interactive", [](COMComponent& c) { return c.Interactive(); })
      .Assign("Interactive",
              [](COMComponent& c, host::Usual v) {
                c.SetInteractive(v);
                return v;
              })
      .Method("GetCOMClassObject", [](COMComponent& c, host::Usual id) { return c.GetCOMClassObject(id); })
      .Method("GetCOMObject", [](COMComponent& c, host::Usual id) { return c.GetCOMObject(id); })
      .Method("GetCOMObjectClassName",
              [](COMComponent& c, host::Usual text) {
                // An argument that is not a string answers the null symbol without searching.
                return text.IsString() ? c.GetCOMObjectClassName(text.GetString()) : host::Symbol();
              })
      .Method("AddCOMObjectDef",
              [](COMComponent& c, host::Usual d) { return static_cast<int32_t>(c.AddCOMObjectDef(d)); });
  host::Def("COMComponentInfo", [](host::Args) { return COMComponentInfo(); });
}

}  // namespace kordal
