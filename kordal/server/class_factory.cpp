// `COMClassObject` and `IClassFactory`: construction, registration with the system, the COM entry
// points `_CreateInstance` and `_LockServer`, the host methods of the same names, the
// `Quen*ClassObject` wrappers and their host classes and functions.
#include "kordal/server/class_factory.h"

#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/process.h>

#include "kordal/base/globals.h"
#include "kordal/base/library_locks.h"
#include "kordal/base/ole_error.h"
#include "kordal/base/scode.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/interface_def.h"
#include "kordal/objects/object_table.h"

namespace kordal {
namespace {

constexpr GUID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The shut-down flag is read with acquire ordering; once it is set, the entry points stop touching
// host objects.
bool Punted() noexcept { return Globals().glPunt.load(std::memory_order_acquire); }

// Set while the host method CreateInstance calls slot 4 on this thread (lock 1 held).
thread_local bool tCreatingForHostMethod = false;

// The class object of a factory pointer (its COM object), or null.
COMClassObject* ClassObjectOf(void* p) noexcept {
  AbstractCOMInterface* i = InterfaceOf(p);
  return i == nullptr ? nullptr : dynamic_cast<COMClassObject*>(i->Owner());
}

// Shows hr to the thread's error handler without letting anything unwind past the caller.
void ReportQuietly(HRESULT hr) noexcept {
  host::Boundary([&] { KordalGenComError(hr); });
}

// Creation proper (lock 1 held by the caller). The new object's first interface for riid goes
// to *ppv with the object's count at 1, owned by the caller.
HRESULT CreateUnderLock(IClassFactory_& factory, IUnknown* outer, const IID& riid, void** ppv) {
  // Aggregation is accepted only when the outer unknown asks for IUnknown; any other IID with an
  // outer object gives CLASS_E_NOAGGREGATION.
  if (outer != nullptr && riid != kIidIUnknown) return CLASS_E_NOAGGREGATION;
  COMClassObject* cls = dynamic_cast<COMClassObject*>(factory.Owner());
  // The factory's owner must be a COMClassObject and its name must be a COM object class;
  // otherwise E_FAIL is shown to the handler and returned.
  if (cls == nullptr || !IsCOMObjectClass(factory.COMObjectNameSym)) {
    ReportQuietly(E_FAIL);
    return E_FAIL;
  }
  HRESULT hr = S_OK;
  host::Usual made;
  host::Usual caught;
  // The host method CreateInstance reads LastCreatedCOMObject after the call returns.
  const bool fromHostMethod = tCreatingForHostMethod;
  const bool ok = host::Boundary(
      [&] {
        // The host constructor receives the class object's definition and the outer pointer, or
        // nil when there is no outer object.
        host::Usual args[] = {host::Usual(static_cast<host::Object*>(cls->Definition())),
                              outer == nullptr ? host::Usual() : host::Usual::Ptr(outer)};
        // A host error raised while constructing is caught into caught, and Boundary then answers
        // false.
        made = host::CreateInstance(factory.COMObjectNameSym, host::Args(args, 2));
      },
      &caught);
  COMObject* object = host::ObjectAs<COMObject>(made);
  if (!ok || object == nullptr || !object->IsValid()) {
    // A caught error yields its HRESULT through HresultOfCaught; a construction that ended without
    // a valid COMObject yields E_FAIL. The creation reference is released only when a valid object
    // exists.
    hr = ok ? E_FAIL : HresultOfCaught(caught);
    if (object != nullptr && object->IsValid()) InterfaceRelease(*object);
    return hr;
  }
  // Stored before activation and QueryInterface so that the host method CreateInstance can find
  // the new object after slot 4 returns.
  cls->lastCreated = made;
  hr = object->RegisterAsActive();
  // QueryInterface runs only when registration as active succeeded; on success it adds the
  // reference that goes out through ppv.
  if (SUCCEEDED(hr)) hr = InterfaceQueryInterface(*object, riid, ppv);
  // The reference the object was made with: the caller's one now, or nobody's on failure.
  InterfaceRelease(*object);
  if (FAILED(hr)) {
    *ppv = nullptr;
    ReportQuietly(hr);
  }
  // For a plain COM caller the class object keeps no reference to the new object; the host-method
  // path reads and clears it itself.
  if (!fromHostMethod) cls->lastCreated = host::Usual();
  return hr;
}

}  // namespace

HRESULT HresultOfCaught(const host::Usual& caught) {
  // Only a KordalOLEBaseError with a negative (failing) HRESULT passes through; every other caught
  // value becomes E_FAIL.
  if (const auto* e = host::ObjectAs<KordalOLEBaseError>(caught); e != nullptr && e->hresult < 0) return e->hresult;
  return E_FAIL;
}

// ---- COMClassObject -----------------------------------------------------------------------------

bool COMClassObject::Init(const host::Usual& definition, const host::Usual& registerFlag,
                          const host::Usual& parseClass) {
  const COMObjectDef* d = host::ObjectAs<COMObjectDef>(definition);
  host::Array defs = host::Array::New(0);
  // The factory interface is appended first, which Factory() relies on when it takes the front of
  // the interface list.
  defs.Append(NewInterfaceDef(host::Sym("IClassFactory"), nullptr,
                              d != nullptr ? host::Usual(d->COMObjectNameSym) : host::Usual()));
  // IParseDisplayName is added only when both parseClass and IParseDisplayName are classes; its
  // associate is a new instance of parseClass.
  if (parseClass.IsSymbol() && host::IsClass(parseClass.GetSymbol()) && host::IsClass(host::Sym("IParseDisplayName")))
    defs.Append(NewInterfaceDef(host::Sym("IParseDisplayName"), nullptr, host::CreateInstance(parseClass.GetSymbol())));
  if (!COMObject::Init(defs, host::Usual(), definition, host::Usual())) return false;
  // Registration happens only for a logic true flag, and its HRESULT is not passed on; Init still
  // answers true.
  if (registerFlag.IsLogic() && registerFlag.GetLogic()) RegisterCOMClassObject();
  return true;
}

AbstractCOMInterface* COMClassObject::Factory() const {
  const auto list = Interfaces();
  return list.empty() ? nullptr : list.front().get();
}

HRESULT COMClassObject::RegisterCOMClassObject() {
  COMObjectDef* d = Definition();
  // The definition's CLSID must yield a GUID before the system is asked; a second registration
  // gives CO_E_OBJISREG.
  if (d == nullptr || GuidOf(d->COMObjectCLSID) == nullptr) return CO_E_CANTDETERMINECLASS;
  if (IsRegistered()) return CO_E_OBJISREG;
  AbstractCOMInterface* f = Factory();
  if (f == nullptr) return E_UNEXPECTED;
  DWORD cookie = 0;
  // The factory interface's own pointer is handed to the system; the cookie and the registered
  // flag are stored only on success.
  const HRESULT hr = CoRegisterClassObject(*GuidOf(d->COMObjectCLSID), static_cast<IUnknown*>(f->InterfacePtr()),
                                           d->ClassContext, d->ServerType, &cookie);
  if (SUCCEEDED(hr)) {
    cookie_.store(cookie, std::memory_order_release);
    registered_.store(true, std::memory_order_release);
  }
  return hr;
}

HRESULT COMClassObject::UnRegisterCOMClassObject() {
  if (!IsRegistered()) return CO_E_OBJNOTREG;
  const DWORD cookie = Cookie();
  // With a cookie of 0, S_OK is answered without revoking, and the registered flag stays set.
  if (cookie == 0) return S_OK;
  const HRESULT hr = CoRevokeClassObject(cookie);
  if (SUCCEEDED(hr)) {
    registered_.store(false, std::memory_order_release);
    cookie_.store(0, std::memory_order_release);
  }
  return hr;
}

void COMClassObject::Axit() {
  // After shut-down the class object is neither revoked nor cleaned up.
  if (Punted()) return;
  if (IsRegistered()) UnRegisterCOMClassObject();
  AbstractCOMInterface::Axit();
}

void COMClassObject::Traverse(host::Visitor& v) {
  COMObject::Traverse(v);
  // lastCreated is visited so that the collector keeps the most recently created object alive
  // while it is held here.
  v(lastCreated);
}

void COMClassObject::ClearRefs() {
  lastCreated = host::Usual();
  COMObject::ClearRefs();
}

// ---- IClassFactory ------------------------------------------------------------------------------

bool IClassFactory_::Init(const host::Usual& x, const host::Usual& owner, const host::Usual& cls) {
  // The base Init gets nil as its third argument; cls is handled here instead.
  if (!AbstractCOMInterface::Init(x, owner, host::Usual())) return false;
  const bool isClass = cls.IsSymbol() && IsCOMObjectClass(cls.GetSymbol());
  // A server-side factory needs a COM object class to create; a client-side one may have none and
  // stores a nil symbol.
  if (IsServerSide() && !isClass) {
    KordalGenComError(E_FAIL);
    return false;
  }
  COMObjectNameSym = cls.IsSymbol() ? cls.GetSymbol() : host::Symbol();
  return true;
}

const void* IClassFactory_::MethodTable() const noexcept { return &kIClassFactoryMethods; }

HRESULT ClassFactoryCreateInstanceEntry(void* p, IUnknown* outer, const IID* riid, void** ppv) {
  // ppv is cleared before the other checks, so every failure below leaves the caller's pointer
  // null.
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (p == nullptr || riid == nullptr) return E_POINTER;
  // After shut-down no host object may be touched; answering S_OK with no object would lie.
  if (Punted()) return E_UNEXPECTED;
  auto* factory = dynamic_cast<IClassFactory_*>(InterfaceOf(p));
  if (factory == nullptr || !factory->IsCOMObjectValid()) return E_UNEXPECTED;
  // keep holds the factory alive for the whole call, even if its last other reference is dropped
  // meanwhile.
  host::Ref<IClassFactory_> keep(factory);
  // Lock 1 serialises creations, which also keeps the thread flag and lastCreated consistent.
  LibraryLockGuard lock(kLockClassFactory);
  HRESULT hr = E_FAIL;
  // Boundary stops host errors from unwinding into the COM caller; if one escapes, hr keeps
  // E_FAIL.
  host::Boundary([&] { hr = CreateUnderLock(*factory, outer, *riid, ppv); });
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT ClassFactoryLockServerEntry(void* p, BOOL lockFlag) {
  // S_OK is answered on every path; a null pointer or shut-down does nothing.
  if (p == nullptr || Punted()) return S_OK;
  LibraryLockGuard lock(kLockClassFactory);
  host::Boundary([&] {
    COMClassObject* cls = ClassObjectOf(p);
    if (cls == nullptr) return;
    const host::Usual owner = cls->OwnerObject();
    const host::Symbol name = host::Sym(lockFlag ? "AddExternalConnection" : "ReleaseExternalConnection");
    // The lock request goes to the owner's AddExternalConnection or ReleaseExternalConnection,
    // only when the owner has that method.
    if (owner.IsObject() && host::IsMethodOf(owner, name)) host::Send(owner, name);
  });
  return S_OK;
}

const IClassFactoryMethods kIClassFactoryMethods = {kIUnknownMethods, &ClassFactoryCreateInstanceEntry,
                                                    &ClassFactoryLockServerEntry};

HRESULT IClassFactory_::CreateInstance(const host::Usual& outer, const host::Usual& x, host::Usual* result) {
  *result = host::Usual();
  // Only nil or a null PTR counts as "no outer object"; anything else gives CLASS_E_NOAGGREGATION.
  if (!(outer.IsNil() || (outer.Is(host::Tag::Ptr) && outer.GetPtr() == nullptr))) return CLASS_E_NOAGGREGATION;
  LibraryLockGuard lock(kLockClassFactory);
  GUID iid{};
  // An argument that gives no IID answers E_NOINTERFACE before any call is made.
  if (!IidFromValue(x, &iid)) return E_NOINTERFACE;
  void* p = InterfacePtr();
  if (p == nullptr) return E_POINTER;
  // The CreateInstance entry is reached through the interface's table rather than by a direct
  // call.
  auto* fn = reinterpret_cast<decltype(IClassFactoryMethods::CreateInstance)>(VTable(4));
  void* out = nullptr;
  // The flag tells CreateUnderLock to leave lastCreated set, so it can be read below; it is reset
  // straight after the call.
  tCreatingForHostMethod = true;
  const HRESULT hr = fn(p, nullptr, &iid, &out);
  tCreatingForHostMethod = false;
  COMClassObject* cls = dynamic_cast<COMClassObject*>(Owner());
  // Read, then cleared at once, so the class object does not keep the new object.
  const host::Usual last = cls != nullptr ? cls->lastCreated : host::Usual();
  if (cls != nullptr) cls->lastCreated = host::Usual();
  if (FAILED(hr) || out == nullptr) return hr;
  // For IUnknown, the returned pointer is wrapped in a new IUnknown_ whose associate is the
  // created object.
  if (iid == kIidIUnknown) {
    host::Usual args[] = {host::Usual::Ptr(out), host::Usual(), last};
    *result = host::CreateInstance(host::Sym("IUnknown_"), host::Args(args, 3));
    return hr;
  }
  // Otherwise the interface of the created object whose pointer equals out is returned as the
  // result.
  if (const COMObject* made = host::ObjectAs<COMObject>(last); made != nullptr) {
    for (const auto& i : made->Interfaces()) {
      if (i->InterfacePtr() == out) {
        *result = host::Usual(static_cast<host::Object*>(i.get()));
        return hr;
      }
    }
  }
  // When no interface matches, the reference taken for out is released and E_FAIL is raised, while
  // the call's own HRESULT is still returned with a nil result.
  UnknownTableOf(out)->Release(out);
  KordalGenComError(E_FAIL);
  return hr;
}

HRESULT IClassFactory_::LockServer(bool lock) {
  void* p = InterfacePtr();
  auto* fn = reinterpret_cast<decltype(IClassFactoryMethods::LockServer)>(VTable(5));
  // A null interface pointer or an empty slot 5 gives E_POINTER.
  return p == nullptr || fn == nullptr ? E_POINTER : fn(p, lock ? TRUE : FALSE);
}

// ---- the system's class-object calls ------------------------------------------------------------

HRESULT QuenCoRegisterClassObject(const host::Usual& clsid, const host::Usual& iface, DWORD context, DWORD flags,
                                  DWORD* cookie) {
  *cookie = 0;
  const GUID* g = GuidOf(clsid);
  const AbstractCOMInterface* i = host::ObjectAs<AbstractCOMInterface>(iface);
  // The CLSID must yield a GUID and the interface must hold a non-null pointer; otherwise
  // E_INVALIDARG is answered and the system is not called.
  if (g == nullptr || i == nullptr || i->InterfacePtr() == nullptr) return E_INVALIDARG;
  return CoRegisterClassObject(*g, static_cast<IUnknown*>(i->InterfacePtr()), context, flags, cookie);
}

HRESULT QuenCoRevokeClassObject(DWORD cookie) { return CoRevokeClassObject(cookie); }

HRESULT QuenCoGetClassObject(const host::Usual& clsid, DWORD context, void* serverInfo, const host::Usual& iid,
                             void** ppv) {
  *ppv = nullptr;
  const GUID* c = GuidOf(clsid);
  const GUID* i = GuidOf(iid);
  if (c == nullptr || i == nullptr) return E_INVALIDARG;
  return CoGetClassObject(*c, context, serverInfo, *i, ppv);
}

void RegisterClassFactory() {
  host::ClassDef<IClassFactory_>("IClassFactory", "IUnknown_")
      .Init([](IClassFactory_& o, host::Args a) { o.Init(a.At(0), a.At(1), a.At(2)); })
      .Access("COMObjectNameSym", [](IClassFactory_& o) { return o.COMObjectNameSym; })
      .Method("CreateInstance",
              [](IClassFactory_& o, host::Usual outer, host::Usual x, host::Usual& result) {
                host::Usual r;
                const HRESULT hr = o.CreateInstance(outer, x, &r);
                result = r;
                return static_cast<int32_t>(hr);
              })
      .Method("LockServer", [](IClassFactory_& o, bool lock) { return static_cast<int32_t>(o.LockServer(lock)); })
      .Method(
          "_CreateInstance",
          [](IClassFactory_&, void* p, void* outer, void* riid, void* ppv) {
            return static_cast<int32_t>(ClassFactoryCreateInstanceEntry(
                p, static_cast<IUnknown*>(outer), static_cast<const IID*>(riid), static_cast<void**>(ppv)));
          },
          host::Visibility::Hidden)
      .Method(
          "_LockServer",
          [](IClassFactory_&, void* p, bool lock) {
            return static_cast<int32_t>(ClassFactoryLockServerEntry(p, lock ? TRUE : FALSE));
          },
          host::Visibility::Hidden);

  host::ClassDef<COMClassObject>("COMClassObject", "COMObject")
      .Init([](COMClassObject& o, host::Args a) { o.Init(a.At(0), a.At(1), a.At(2)); })
      .Access("IsCOMClassObjectRegistered", [](COMClassObject& o) { return o.IsRegistered(); })
      .Access("LastCreatedCOMObject", [](COMClassObject& o) { return o.lastCreated; })
      .Assign("LastCreatedCOMObject",
              [](COMClassObject& o, host::Usual v) {
                o.lastCreated = v.IsObject() ? v : host::Usual();
                return v;
              })
      .Method("RegisterCOMClassObject",
              [](COMClassObject& o) { return static_cast<int32_t>(o.RegisterCOMClassObject()); })
      .Method("UnRegisterCOMClassObject",
              [](COMClassObject& o) { return static_cast<int32_t>(o.UnRegisterCOMClassObject()); })
      .Axit([](COMClassObject& o) { o.Axit(); });

  host::Def("QuenCoRegisterClassObject", [](host::Args a) {
    DWORD cookie = 0;
    // Argument 4 receives the cookie, and it is 0 whenever registration failed.
    const HRESULT hr = QuenCoRegisterClassObject(a.At(0), a.At(1), DwordArg(a.At(2)), DwordArg(a.At(3)), &cookie);
    a.Set(4, host::Usual(uint32_t(cookie)));
    return static_cast<int32_t>(hr);
  });
  host::Def("QuenCoRevokeClassObject",
            [](host::Args a) { return static_cast<int32_t>(QuenCoRevokeClassObject(DwordArg(a.At(0)))); });
  host::Def("QuenCoGetClassObject", [](host::Args a) {
    void* out = nullptr;
    const HRESULT hr = QuenCoGetClassObject(a.At(0), DwordArg(a.At(1)),
                                            a.At(2).Is(host::Tag::Ptr) ? a.At(2).GetPtr() : nullptr, a.At(3), &out);
    a.Set(4, host::Usual::Ptr(out));
    return static_cast<int32_t>(hr);
  });
}

}  // namespace kordal
