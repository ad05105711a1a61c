// `COMObject`, `COMObjectDef` and `ActiveXServer`: construction, validity, the running object
// table, the interface list, `QuenRegisterActiveObject` and their host classes.
#include "kordal/objects/com_object.h"

#include <host/builder.h>
#include <host/class.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <objbase.h>

#include "kordal/base/ole_error.h"
#include "kordal/base/scode.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/interface_def.h"
#include "kordal/objects/object_table.h"

namespace kordal {

bool IsCOMObjectClass(host::Symbol cls) noexcept {
  return !cls.IsNull() && host::IsClass(cls) && host::IsClassOf(cls, host::Sym("COMObject"));
}

// Runs in a fixed order. It stores the definition, owner and outer wrapper, marks the object
// valid, and builds its own server-side pointer. It then registers the object with the table for
// class objects or for plain objects, builds one interface object per definition, and finally
// publishes the list.
bool COMObject::Init(const host::Usual& definitions, const host::Usual& owner, const host::Usual& definition,
                     const host::Usual& outer) {
  // Only a COMObjectDef is kept. Any other value leaves definition_ unset, and RegisterAsActive
  // then answers S_FALSE.
  if (COMObjectDef* d = host::ObjectAs<COMObjectDef>(definition); d != nullptr)
    definition_ = host::Ref<COMObjectDef>(d);
  owner_ = owner.IsObject() ? owner : host::Usual();
  // The outer unknown is used only when it is a non-null PTR. A nil or null outer gives an object
  // with no aggregation and IUnknownOutter null.
  if (outer.Is(host::Tag::Ptr) && outer.GetPtr() != nullptr) {
    host::Usual arg = outer;
    // Passing the PTR to the IUnknown_ constructor makes a client-side wrapper of the foreign
    // pointer (see InitFromPointer), not a server-side object.
    host::Usual w = host::CreateInstance(host::Sym("IUnknown_"), host::Args(&arg, 1));
    if (IUnknown_* wrapper = host::ObjectAs<IUnknown_>(w); wrapper != nullptr) {
      // An aggregated object must not hold a reference on its controlling unknown (that would be
      // a cycle COM can never break), and the caller did not add one for us: the wrapper owns none.
      wrapper->AdjustClientSideRefCount(-1);
      outer_ = host::Ref<IUnknown_>(wrapper);
    }
  }
  // IsValid is set before the pointer is built and the object registered, because com_object.h
  // refuses an AddRef on an object that is not valid.
  SetIsValid(true);
  // Null ptr, nil owner and null associate make this a server-side object that is its own
  // associate and keeps its own count cell rather than deferring to an owner.
  if (!InitFromPointer(nullptr, host::Usual(), nullptr)) return false;
  // The COM-object validity flag is raised only after InitFromPointer succeeded, so a failed build
  // leaves it false.
  isCOMObjectValid_.store(true, std::memory_order_release);
  // The run-time class decides the table. Instances of COMClassObject go to the class-object
  // table, every other instance to the object table.
  isClassObject = host::IsInstanceOf(host::Usual(this), host::Sym("COMClassObject"));
  if (isClassObject)
    RegisterCOMClassObjectWithKordalMachinery(*this, definition_.get());
  else
    RegisterCOMObjectWithKordalMachinery(*this, definition_.get());

  // A nil or non-array definitions value becomes an empty list. The appended IExternalConnection
  // definition therefore always exists and is the last definition; its associate is this object's
  // class name.
  host::Array defs = definitions.IsArray() ? definitions.GetArray() : host::Array::New(0);
  defs.Append(
      NewInterfaceDef(host::Sym("IExternalConnection"), nullptr, host::Usual(host::ClassName(host::Usual(this)))));
  std::vector<host::Ref<AbstractCOMInterface>> made;
  // Host arrays are 1-based, so the loop runs from 1 to Len inclusive.
  for (size_t i = 1; i <= defs.Len(); ++i) {
    const InterfaceDef* d = host::ObjectAs<InterfaceDef>(defs.Get(i));
    if (d == nullptr) continue;
    // Each interface is built with this COMObject as its owner. Its AddRef and Release therefore
    // go to this object's one count, not to a count of its own.
    host::Usual args[] = {host::Usual::Ptr(d->InterfacePtr), host::Usual(this), d->AssociateEntity};
    host::Usual made1 = host::CreateInstance(d->InterfaceClass, host::Args(args, 3));
    // Values that are not interface objects are dropped silently. Order is kept, so for three
    // valid definitions the list has three entries in definition order.
    if (AbstractCOMInterface* iface = host::ObjectAs<AbstractCOMInterface>(made1); iface != nullptr)
      made.emplace_back(iface);
  }
  // The lock-free array is filled before the lock is taken. Its raw pointers point to objects that
  // `made` (then interfaces_) keeps alive.
  auto fast = std::make_unique<FastList>();
  for (const auto& m : made) fast->items.push_back(m.get());
  {
    std::lock_guard<std::mutex> lock(interfacesMutex_);
    interfaces_ = std::move(made);
    fastStorage_ = std::move(fast);
    // The release store happens after interfaces_ and fastStorage_ are set. A reader whose acquire
    // load in FindInterface sees the pointer also sees the filled items.
    fast_.store(fastStorage_.get(), std::memory_order_release);
  }
  return true;
}

host::Usual COMObject::OwnerObject() const { return owner_; }
// Any non-object value, for example a number, is stored as nil.
void COMObject::SetOwnerObject(const host::Usual& owner) { owner_ = owner.IsObject() ? owner : host::Usual(); }

std::vector<host::Ref<AbstractCOMInterface>> COMObject::Interfaces() const {
  // Returns a copy taken under the mutex. The caller then holds its own references and can iterate
  // without the lock.
  std::lock_guard<std::mutex> lock(interfacesMutex_);
  return interfaces_;
}

// Gives nil rather than an empty array when no interfaces remain, for example after
// _RemoveAllInterfaces.
host::Usual COMObject::ImplementedInterfaces() const {
  const auto list = Interfaces();
  if (list.empty()) return host::Usual();
  host::Array a = host::Array::New(0);
  for (const auto& i : list) a.Append(host::Usual(static_cast<host::Object*>(i.get())));
  return a;
}

AbstractCOMInterface* COMObject::FindInterface(REFIID riid) const noexcept {
  // The GUID is first mapped to an interface symbol. A GUID the interface table does not know
  // gives null without looking at the list.
  const host::Symbol s = InterfaceSymbolOfGuid(riid);
  if (s.IsNull()) return nullptr;
  const FastList* list = fast_.load(std::memory_order_acquire);
  // The list is null before Init publishes it and after _RemoveAllInterfaces or ClearRefs.
  // QueryInterface then finds nothing.
  if (list == nullptr) return nullptr;
  for (AbstractCOMInterface* i : list->items)
    if (i->GetClass() != nullptr && i->GetClass()->Name() == s) return i;
  return nullptr;
}

void COMObject::MarkInvalid() {
  // Each interface is invalidated from a snapshot, so interfacesMutex_ is not held while the
  // interface takes its own lock 8.
  for (const auto& i : Interfaces()) i->COMObjectInValid();
}

HRESULT COMObject::RegisterAsActive() {
  COMObjectDef* d = definition_.get();
  if (d == nullptr) return S_FALSE;
  const GUID* clsid = GuidOf(d->COMObjectCLSID);
  // Registers only when a definition, a resolvable CLSID and MakeActiveOnInstantiation are all
  // present; otherwise the answer is S_FALSE and nothing is changed.
  if (clsid == nullptr || !d->MakeActiveOnInstantiation) return S_FALSE;
  DWORD handle = 0;
  // The object's own server-side pointer is what goes into the running object table.
  const HRESULT hr = RegisterActiveObject(static_cast<IUnknown*>(InterfacePtr()), *clsid, ACTIVEOBJECT_WEAK, &handle);
  if (SUCCEEDED(hr)) {
    rotHandle_.store(handle, std::memory_order_release);
    // On success the handle is kept for RevokeAsActive and the post-activation count starts at 1.
    postActivate_.store(1, std::memory_order_relaxed);
  }
  return hr;
}

HRESULT COMObject::RevokeAsActive() {
  // Exchanging the handle for 0 lets exactly one caller revoke. Any later call sees 0 and answers
  // S_FALSE.
  const uint32_t handle = rotHandle_.exchange(0, std::memory_order_acq_rel);
  if (handle == 0) return S_FALSE;
  postActivate_.store(0, std::memory_order_relaxed);
  return RevokeActiveObject(handle, nullptr);
}

uint32_t COMObject::IncPostActivateRefCount(int32_t n) noexcept {
  // A negative n is added as its unsigned wrap-around. From 3, n = -1 adds 0xFFFFFFFF, which wraps
  // to 2. The new value is returned.
  return postActivate_.fetch_add(static_cast<uint32_t>(n), std::memory_order_acq_rel) + static_cast<uint32_t>(n);
}

void COMObject::RemoveAllInterfaces() {
  std::vector<host::Ref<AbstractCOMInterface>> dropped;
  {
    std::lock_guard<std::mutex> lock(interfacesMutex_);
    // The lock-free list is unpublished before the owned references are taken. fastStorage_ stays
    // until the object is freed, so a reader that loaded the pointer just before still reads live
    // storage.
    fast_.store(nullptr, std::memory_order_release);
    dropped.swap(interfaces_);
  }
  // The references go here, outside every lock: their finalisers may run now.
}

void COMObject::Traverse(host::Visitor& v) {
  // The base reports its own references first; this object then adds owner, definition, outer
  // wrapper and every listed interface, the last under the mutex.
  IUnknown_::Traverse(v);
  v(owner_);
  v(static_cast<const host::Object*>(definition_.get()));
  v(static_cast<const host::Object*>(outer_.get()));
  std::lock_guard<std::mutex> lock(interfacesMutex_);
  for (const auto& i : interfaces_) v(static_cast<const host::Object*>(i.get()));
}

void COMObject::ClearRefs() {
  owner_ = host::Usual();
  definition_.reset();
  outer_.reset();
  {
    std::lock_guard<std::mutex> lock(interfacesMutex_);
    // As in RemoveAllInterfaces, the lock-free list is unpublished before the references it
    // mirrors are cleared.
    fast_.store(nullptr, std::memory_order_release);
    interfaces_.clear();
  }
  IUnknown_::ClearRefs();
}

// ---- COMObjectDef -------------------------------------------------------------------------------

bool COMObjectDef::Init(const host::Usual& cls, const host::Usual& clsid, const host::Usual& serverType,
                        const host::Usual& classContext, const host::Usual& makeActive) {
  // The class must be given as a symbol naming a class derived from COMObject. Otherwise the error
  // is raised, false is returned and every field keeps its default.
  if (!cls.IsSymbol() || !IsCOMObjectClass(cls.GetSymbol())) {
    KordalGenComError(CO_E_CANTDETERMINECLASS);
    return false;
  }
  // Nil means true. Any other value counts only when it is a logical true, so a numeric 1 gives
  // false.
  bool active = makeActive.IsNil() ? true : (makeActive.IsLogic() && makeActive.GetLogic());
  // A value that is not a CLSID object leaves COMObjectCLSID nil and forces
  // MakeActiveOnInstantiation false, because no registration is possible without a CLSID.
  if (host::IsInstanceOf(clsid, host::Sym("CLSID"))) {
    COMObjectCLSID = clsid;
  } else {
    active = false;
  }
  COMObjectNameSym = cls.GetSymbol();
  MakeActiveOnInstantiation = active;
  // Nil keeps the header defaults of 21 and 1. Other values go through DwordArg.
  ClassContext = classContext.IsNil() ? 21u : DwordArg(classContext);
  ServerType = serverType.IsNil() ? 1u : DwordArg(serverType);
  return true;
}

// ---- ActiveXServer ------------------------------------------------------------------------------

bool ActiveXServer::Init(const host::Usual& hostObject) {
  host::Usual h = hostObject;
  const host::Symbol intercept = host::Sym("InterceptAssociateObject");
  // A run-time class that defines InterceptAssociateObject may replace the host object before any
  // interface is built for it.
  if (host::IsMethodOf(host::Usual(this), intercept)) h = host::Send(host::Usual(this), intercept, h);
  host::Array defs = host::Array::New(0);
  // IDispatch_ comes first and a class-specific dispinterface, when found, second. COMObject::Init
  // then appends IExternalConnection last.
  defs.Append(NewInterfaceDef(host::Sym("IDispatch_"), nullptr, h));
  DispInterfaceEntry entry;
  if (h.IsObject() && FindDispInterfaceForClass(host::ClassName(h), &entry)) {
    dispInterfaceIidClass = entry.iidClass;
    defs.Append(NewInterfaceDef(entry.dispInterfaceClass, nullptr, h));
  }
  // With no definition the server never registers in the running object table: RegisterAsActive
  // answers S_FALSE.
  const bool ok = COMObject::Init(defs, host::Usual(), host::Usual(), host::Usual());
  isCOMObjectValid_.store(false, std::memory_order_release);
  return ok;
}

host::Usual ActiveXServer::DispatchInterface() {
  // Queries for the dispinterface's IID class when one was found in Init, otherwise for
  // IIDIDispatch.
  const host::Symbol want = dispInterfaceIidClass.IsNull() ? host::Sym("IIDIDispatch") : dispInterfaceIidClass;
  host::Usual iid = host::CreateInstance(want);
  host::Usual result;
  const HRESULT hr = HostQueryInterface(iid, &result);
  if (FAILED(hr)) {
    KordalGenComError(hr);
    return host::Usual();
  }
  // The successful query added a count; releasing it once leaves the count as it was before the
  // call. The failure path raises and releases nothing.
  HostRelease();
  return result;
}

HRESULT QuenRegisterActiveObject(const host::Usual& iface, const host::Usual& guid, DWORD flags, DWORD* handle) {
  *handle = 0;
  const AbstractCOMInterface* i = host::ObjectAs<AbstractCOMInterface>(iface);
  const GUID* g = GuidOf(guid);
  // The call fails with E_INVALIDARG when iface is not an interface object, has no pointer, or
  // guid resolves to no GUID.
  if (i == nullptr || i->InterfacePtr() == nullptr || g == nullptr) return E_INVALIDARG;
  return RegisterActiveObject(static_cast<IUnknown*>(i->InterfacePtr()), *g, flags, handle);
}

void RegisterComObjectClasses() {
  host::ClassDef<COMObject>("COMObject", "IUnknown_")
      .Method("Init",
              [](COMObject& o, host::Args a) {
                // The host constructor returns the object whatever Init answers, because a failing
                // step has already raised.
                o.Init(a.At(0), a.At(1), a.At(2), a.At(3));
                return host::Usual(static_cast<host::Object*>(&o));
              })
      .Access("ImplementedInterfaces", [](COMObject& o) { return o.ImplementedInterfaces(); })
      .Access("IsValid", [](COMObject& o) { return o.IsValid(); })
      .Assign("IsValid",
              [](COMObject& o, bool v) {
                o.SetIsValid(v);
                return v;
              })
      .Access("Owner", [](COMObject& o) { return o.OwnerObject(); })
      .Assign("Owner",
              [](COMObject& o, host::Usual v) {
                o.SetOwnerObject(v);
                return v;
              })
      .Access("COMObjectDefinition",
              [](COMObject& o) { return host::Usual(static_cast<host::Object*>(o.Definition())); })
      .Access("ROTHandle", [](COMObject& o) { return o.ROTHandle(); })
      .Access("PostActivateRefCount", [](COMObject& o) { return o.PostActivateRefCount(); })
      .Access("IUnknownOutter",
              [](COMObject& o) { return host::Usual(static_cast<host::Object*>(o.IUnknownOutter())); })
      .Method("MarkInvalid", [](COMObject& o) { o.MarkInvalid(); })
      .Method("RegisterAsActive", [](COMObject& o) { return static_cast<int32_t>(o.RegisterAsActive()); })
      .Method("RevokeAsActive", [](COMObject& o) { return static_cast<int32_t>(o.RevokeAsActive()); })
      .Method("IncPostActivateRefCount", [](COMObject& o, int32_t n) { return o.IncPostActivateRefCount(n); })
      .Method("_RemoveAllInterfaces", [](COMObject& o) { o.RemoveAllInterfaces(); });

  host::ClassDef<COMObjectDef>("COMObjectDef")
      .Method("Init",
              [](COMObjectDef& d, host::Args a) {
                d.Init(a.At(0), a.At(1), a.At(2), a.At(3), a.At(4));
                return host::Usual(static_cast<host::Object*>(&d));
              })
      .Access("COMObjectNameSym", [](COMObjectDef& d) { return d.COMObjectNameSym; })
      .Access("COMObjectCLSID", [](COMObjectDef& d) { return d.COMObjectCLSID; })
      .Access("MakeActiveOnInstantiation", [](COMObjectDef& d) { return d.MakeActiveOnInstantiation; })
      .Assign("MakeActiveOnInstantiation", [](COMObjectDef& d, bool v) { return d.MakeActiveOnInstantiation = v; })
      .Access("ServerType", [](COMObjectDef& d) { return d.ServerType; })
      .Assign("ServerType", [](COMObjectDef& d, uint32_t v) { return d.ServerType = v; })
      .Access("ClassContext", [](COMObjectDef& d) { return d.ClassContext; })
      .Assign("ClassContext", [](COMObjectDef& d, uint32_t v) { return d.ClassContext = v; });

  host::ClassDef<ActiveXServer>("ActiveXServer", "COMObject")
      .Method("Init",
              [](ActiveXServer& o, host::Usual h) {
                o.Init(h);
                return host::Usual(static_cast<host::Object*>(&o));
              })
      .Access("IDispatch", [](ActiveXServer& o) { return o.DispatchInterface(); });

  host::Def("QuenRegisterActiveObject", [](host::Args a) {
    DWORD handle = 0;
    const HRESULT hr = QuenRegisterActiveObject(a.At(0), a.At(1), DwordArg(a.At(2)), &handle);
    // The handle is written back into the fourth argument (index 3), and the HRESULT is returned
    // as a signed 32-bit value.
    a.Set(3, host::Usual(uint32_t(handle)));
    return static_cast<int32_t>(hr);
  });
}

}  // namespace kordal
