// `AbstractCOMInterface` and `IUnknown_`: construction of both roles, the life-cycle steps, the
// three COM entry points, the host methods that call through a pointer, and their host classes.
#include "kordal/objects/com_interface.h"

#include <cstring>

#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/memory.h>
#include <host/symbol.h>
#include <host/text.h>
#include <winbase.h>

#include "kordal/base/globals.h"
#include "kordal/base/library_locks.h"
#include "kordal/base/ole_error.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_object.h"
#include "kordal/objects/object_table.h"

namespace kordal {
namespace {

constexpr GUID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Read with acquire so that a set flag is seen before any host object is touched. Once it is set,
// the COM entry points answer 0 or E_UNEXPECTED and Axit does nothing.
bool Punted() noexcept { return Globals().glPunt.load(std::memory_order_acquire); }

// Raises the library error for hr where no caller can receive it (inside COM entry points): the
// handler sees it, nothing unwinds past the entry point.
void RaiseQuietly(HRESULT hr) noexcept {
  // The raise runs inside host::Boundary, so the thread's handler sees the library error but
  // nothing unwinds out of a noexcept COM entry point.
  host::Boundary([&] { KordalGenComError(hr); });
}

// Moves a count by n unless it is already 0 (a released object is not revived); the new value,
// or 0 when refused.
template <class T>
T MoveCountUnlessZero(std::atomic<T>& cell, int32_t n) noexcept {
  T cur = cell.load(std::memory_order_relaxed);
  // A compare_exchange_weak failure, spurious or caused by another thread, reloads cur, and the
  // loop retries. Examples: cur 3 and n -1 store 2; cur 0 is refused; cur 1 and n -2 would reach
  // -1, so the answer is 0 and nothing is stored.
  for (;;) {
    if (static_cast<int64_t>(cur) <= 0) return 0;
    const int64_t next = static_cast<int64_t>(cur) + n;
    if (next < 0) return 0;
    if (cell.compare_exchange_weak(cur, static_cast<T>(next), std::memory_order_acq_rel)) return static_cast<T>(next);
  }
}

// Builds the symbol of the IID class for a host class from its upper-cased name. IUnknown_ and
// IDispatch_ get the fixed names; any other class Foo gets "IID" + "FOO", that is IIDFOO.
host::Symbol IidSymbolFor(host::Symbol cls) {
  std::string upper = host::Upper(host::Symbol2String(cls));
  if (upper == "IUNKNOWN_") return host::Sym("IIDIUnknown");
  if (upper == "IDISPATCH_") return host::Sym("IIDIDispatch");
  return host::String2Symbol("IID" + upper);
}

}  // namespace

AbstractCOMInterface::~AbstractCOMInterface() {
  // The finaliser normally retired the block; an object freed without it (never initialised
  // through Init, or after shut-down) gives it back here, without touching other host objects.
  if (block_ != nullptr && !blockFreed_.exchange(true)) {
    // Roots are unregistered at most once, shared with UnRegisterKids through rootsReleased_. This
    // must happen before the block is retired, so the collector never reads slots in a freed
    // block.
    if (!rootsReleased_.exchange(true)) host::UnRegisterKid(reinterpret_cast<host::Object**>(block_));
    RetireInterfaceBlock(block_);
  }
}

// InitFromPointer stores this in the block's methodTable field, so a server-side interface pointer
// dispatches through whatever this returns.
const void* AbstractCOMInterface::MethodTable() const noexcept { return &kIUnknownMethods; }

// Handles two roles. A null ptr makes a server side: a fresh block whose methodTable field is the
// interface pointer given to COM. A non-null ptr wraps a foreign pointer, and the wrapper owns one
// reference of it (clientCount_ 1). Answers false only when the block cannot be allocated, and
// then nothing has been registered.
bool AbstractCOMInterface::InitFromPointer(void* ptr, const host::Usual& owner, host::Object* associate) {
  if (ptr == nullptr) {
    block_ = AllocateInterfaceBlock();
    if (block_ == nullptr) {
      KordalGenComError(kOutOfMemory);
      return false;
    }
  }
  // Registered for finalisation before any field is set, so Axit runs for every object that got
  // past allocation.
  host::RegisterAxit(this);
  // A non-COMObject owner leaves owner_ and the validity flag as they were.
  if (COMObject* o = host::ObjectAs<COMObject>(owner); o != nullptr) {
    owner_ = host::Ref<COMObject>(o);
    isCOMObjectValid_.store(true, std::memory_order_release);
  }
  if (ptr != nullptr) {
    serverSide_ = false;
    interfacePtr_ = ptr;
    rootsReleased_ = true;
    clientCount_ = 1;
  } else {
    serverSide_ = true;
    block_->interfaceObject = this;
    // With no associate given, the block points back at this interface object.
    block_->associate = associate != nullptr ? associate : this;
    block_->methodTable = MethodTable();
    block_->threadId = GetCurrentThreadId();
    interfacePtr_ = &block_->methodTable;
    // The count starts at 1, for the pointer this object is about to hand out.
    refCount_ = 1;
    // Registers the block's slots as collector roots, so the interface object and its associate
    // stay alive while COM holds the pointer. If registration fails, rootsReleased_ is already
    // true and later clean-up never unregisters.
    rootsReleased_ = !host::RegisterKid(reinterpret_cast<host::Object**>(block_), kInterfaceBlockRoots);
  }
  return true;
}

// x nil creates a server side, a PTR wraps that pointer, and an IUnknown_ with a pointer shares
// it. Anything else raises E_INVALIDARG and returns false before iidSym_ is set. The associate is
// the given object, else the owner when associate is nil, else none.
bool AbstractCOMInterface::Init(const host::Usual& x, const host::Usual& owner, const host::Usual& associate) {
  enableDISPIDCache = true;
  bool ok = false;
  if (x.IsNil() || x.Is(host::Tag::Ptr)) {
    host::Object* assoc = nullptr;
    if (associate.IsObject())
      assoc = associate.GetObject();
    else if (associate.IsNil() && owner.IsObject())
      assoc = owner.GetObject();
    ok = InitFromPointer(x.IsNil() ? nullptr : x.GetPtr(), owner, assoc);
  } else if (IUnknown_* shared = host::ObjectAs<IUnknown_>(x); shared != nullptr && shared->InterfacePtr() != nullptr) {
    void* p = shared->InterfacePtr();
    ok = InitFromPointer(p, owner, nullptr);
    // The wrapper's one reference: taken on the pointer itself, so the count stays 1.
    if (ok && !serverSide_) UnknownTableOf(p)->AddRef(p);
  } else {
    KordalGenComError(E_INVALIDARG);
    return false;
  }
  // The symbol is taken from the object's real class, so a subclass gets its own IID class; OwnIid
  // resolves it lazily.
  iidSym_ = IidSymbolFor(host::ClassName(host::Usual(this)));
  isGenericIDispatch = false;
  return ok;
}

host::Usual AbstractCOMInterface::COMObjectOwner() const {
  return host::Usual(static_cast<host::Object*>(owner_.get()));
}

void AbstractCOMInterface::SetCOMObjectOwner(const host::Usual& owner) {
  COMObject* o = host::ObjectAs<COMObject>(owner);
  owner_ = host::Ref<COMObject>(o);
  isCOMObjectValid_.store(o != nullptr, std::memory_order_release);
}

// The fast path is a lock-free acquire load. On a miss, the IID class is instantiated outside the
// lock because it is a host call. The GUID is then copied and published under the lock, and only
// the first thread stores it. A class that yields no GuidObject answers null, and the next call
// tries again.
const GUID* AbstractCOMInterface::OwnIid() {
  if (const GUID* g = ownIid_.load(std::memory_order_acquire); g != nullptr) return g;
  host::Usual iid = host::CreateInstance(iidSym_);
  const GuidObject* g = host::ObjectAs<GuidObject>(iid);
  if (g == nullptr || g->Ptr() == nullptr) return nullptr;
  LibraryLockGuard lock(kLockInterfaceObjects);
  if (ownIid_.load(std::memory_order_acquire) == nullptr) {
    ownIidValue_ = *g->Ptr();
    ownIid_.store(&ownIidValue_, std::memory_order_release);
  }
  return ownIid_.load(std::memory_order_acquire);
}

// A non-negative n is added unconditionally. A negative n never takes the count below 0, so an
// answer of 0 means either the count just reached 0 or the move was refused; InterfaceRelease
// tells these apart by reading the count first.
uint32_t AbstractCOMInterface::IncRefCount(int32_t n) noexcept {
  if (n >= 0)
    return refCount_.fetch_add(static_cast<uint32_t>(n), std::memory_order_acq_rel) + static_cast<uint32_t>(n);
  return MoveCountUnlessZero(refCount_, n);
}

void AbstractCOMInterface::COMObjectInValid() noexcept {
  LibraryLockGuard lock(kLockInterfaceObjects);
  isCOMObjectValid_.store(false, std::memory_order_release);
}

// There is no guard or floor here; every caller in this file holds kLockInterfaceObjects around
// it.
void AbstractCOMInterface::AdjustClientSideRefCount(int32_t n) noexcept {
  clientCount_.fetch_add(n, std::memory_order_acq_rel);
}

void AbstractCOMInterface::UnRegisterKids() noexcept {
  if (block_ == nullptr || rootsReleased_.exchange(true)) return;
  host::UnRegisterKid(reinterpret_cast<host::Object**>(block_));
}

// Idempotent through blockFreed_. Setting block_ to null afterwards makes the destructor skip the
// block.
void AbstractCOMInterface::MemFree() noexcept {
  if (blockFreed_.exchange(true)) return;
  UnRegisterKids();
  RetireInterfaceBlock(block_);
  block_ = nullptr;
}

void AbstractCOMInterface::UnAssociateObject() noexcept { detached_.store(true); }

void AbstractCOMInterface::CleanUp1() noexcept {
  UnAssociateObject();
  if (!rootsReleased_.load()) UnRegisterKids();
}

// Runs at most once. It gives back the single reference this object owns: a wrapper's reference
// while its client count is above 0, or a server side's reference while its owner is valid. Both
// go through HostRelease.
void AbstractCOMInterface::CleanUp2() {
  if (cleanedUp_.exchange(true)) return;
  const bool holdsClientReference = !serverSide_ && clientCount_.load() > 0;
  const bool holdsOwnerReference = serverSide_ && IsCOMObjectValid();
  if ((holdsClientReference || holdsOwnerReference) && interfacePtr_ != nullptr) {
    if (auto* self = dynamic_cast<IUnknown_*>(this); self != nullptr) self->HostRelease();
  }
  CleanUp1();
}

// Each step is protected separately, so MemFree still runs when CleanUp2 raises; errors are
// swallowed.
void AbstractCOMInterface::Axit() {
  if (Globals().glPunt.load()) return;
  host::Usual ignored;
  host::ProtectErrors([&] { CleanUp2(); }, [&](const host::Usual&) {});
  host::ProtectErrors([&] { MemFree(); }, [&](const host::Usual&) {});
}

void AbstractCOMInterface::Traverse(host::Visitor& v) {
  host::Object::Traverse(v);
  // Reporting owner_ keeps the owning COMObject alive for as long as this interface object lives.
  v(static_cast<const host::Object*>(owner_.get()));
}

void AbstractCOMInterface::ClearRefs() {
  owner_.reset();
  host::Object::ClearRefs();
}

// ---- counting and querying, shared by the entry points and the host methods ----------------

ULONG InterfaceAddRef(AbstractCOMInterface& o) noexcept {
  // There are three cases: the COMObject counts itself; an interface with a valid owner forwards
  // to the owner's outer unknown, when aggregated, or to the owner; a standalone interface counts
  // itself.
  if (o.IsCOMObjectKind()) {
    auto& c = static_cast<COMObject&>(o);
    // An invalid or already released object answers 0 and raises E_FAIL quietly instead of being
    // revived.
    const int32_t n = c.IsValid() ? AdjustRefCount(c, 1) : 0;
    if (n <= 0) {
      RaiseQuietly(E_FAIL);
      return 0;
    }
    // While the object is registered as active (ROT handle non-zero), a second count is kept, and
    // Release uses it to decide when to revoke the registration.
    if (c.ROTHandle() != 0) c.IncPostActivateRefCount(1);
    return static_cast<ULONG>(n);
  }
  // The owner is held by the interface object (owner_) for as long as the interface lives.
  if (COMObject* owner = o.IsCOMObjectValid() ? o.Owner() : nullptr; owner != nullptr) {
    if (IUnknown_* outer = owner->IUnknownOutter(); outer != nullptr && outer->InterfacePtr() != nullptr)
      return UnknownTableOf(outer->InterfacePtr())->AddRef(outer->InterfacePtr());
    return InterfaceAddRef(*owner);
  }
  return o.IncRefCount(1);
}

ULONG InterfaceRelease(AbstractCOMInterface& o) noexcept {
  if (o.IsCOMObjectKind()) {
    auto& c = static_cast<COMObject&>(o);
    if (!c.IsValid()) return 0;
    const int32_t n = AdjustRefCount(c, -1);
    bool revoke = false;
    if (c.ROTHandle() != 0 && c.IncPostActivateRefCount(-1) == 0) revoke = true;
    // Unregistering drops the table's reference and the roots: hold the object until the end.
    host::Ref<COMObject> keep(n == 0 || revoke ? &c : nullptr);
    // At zero, the object leaves the library's tables and a collection may run. Each of these
    // steps is a host call, so each is fenced by Boundary.
    if (n == 0) {
      host::Boundary([&] {
        UnRegisterCOMObjectWithKordalMachinery(c);
        UnRegisterAllInterfaceAssociations(c);
        ReleaseCollectionStep();
      });
    }
    if (revoke) host::Boundary([&] { c.RevokeAsActive(); });
    // Negative results are clamped, because the COM return type is unsigned.
    return static_cast<ULONG>(n < 0 ? 0 : n);
  }
  if (COMObject* owner = o.IsCOMObjectValid() ? o.Owner() : nullptr; owner != nullptr) {
    if (IUnknown_* outer = owner->IUnknownOutter(); outer != nullptr && outer->InterfacePtr() != nullptr)
      return UnknownTableOf(outer->InterfacePtr())->Release(outer->InterfacePtr());
    return InterfaceRelease(*owner);
  }
  // The keep-alive reference spans CleanUp1, which unregisters the roots that held this object.
  host::Ref<AbstractCOMInterface> keep(&o);
  const uint32_t before = o.RefCount();
  const uint32_t n = o.IncRefCount(-1);
  // Example: before 1 gives n 0, so cleanup runs. Before 0 also gives n 0, but that is a refusal,
  // and nothing is cleaned twice.
  if (n == 0 && before != 0) {
    o.CleanUp1();
    host::Boundary([] { ReleaseCollectionStep(); });
  }
  return n;
}

HRESULT InterfaceQueryInterface(AbstractCOMInterface& o, const IID& riid, void** ppv) noexcept {
  *ppv = nullptr;
  if (o.IsCOMObjectKind()) {
    auto& c = static_cast<COMObject&>(o);
    if (!c.IsValid()) {
      RaiseQuietly(E_FAIL);
      return E_FAIL;
    }
    // Identity rule: an IUnknown request on a COMObject always answers the object's own pointer,
    // never an interface's.
    if (riid == kIidIUnknown) {
      if (InterfaceAddRef(c) == 0) return E_FAIL;
      *ppv = c.InterfacePtr();
      return S_OK;
    }
    AbstractCOMInterface* answer = c.FindInterface(riid);
    if (answer == nullptr) return E_NOINTERFACE;
    if (InterfaceAddRef(*answer) == 0) return E_FAIL;
    *ppv = answer->InterfacePtr();
    return S_OK;
  }
  if (COMObject* owner = o.IsCOMObjectValid() ? o.Owner() : nullptr; owner != nullptr) {
    if (IUnknown_* outer = owner->IUnknownOutter(); outer != nullptr && outer->InterfacePtr() != nullptr) {
      void* p = outer->InterfacePtr();
      const HRESULT hr = UnknownTableOf(p)->QueryInterface(p, &riid, ppv);
      // A failed forwarded query leaves *ppv null whatever the outer unknown wrote.
      if (FAILED(hr)) *ppv = nullptr;
      return hr;
    }
    return InterfaceQueryInterface(*owner, riid, ppv);
  }
  // A standalone interface answers only IUnknown and its own IID. OwnIid may make a host call,
  // hence the Boundary around it.
  bool own = riid == kIidIUnknown;
  if (!own) {
    const GUID* mine = nullptr;
    host::Boundary([&] { mine = o.OwnIid(); });
    own = mine != nullptr && *mine == riid;
  }
  if (!own) return E_NOINTERFACE;
  InterfaceAddRef(o);
  *ppv = o.InterfacePtr();
  return S_OK;
}

// Runs only when collection on every release is switched on. glReleaseCollectionType chooses a
// forced collection over a normal one.
void ReleaseCollectionStep() {
  if (!Globals().glCollectOnEveryObjectRelease.load()) return;
  if (Globals().glReleaseCollectionType.load())
    host::CollectForced();
  else
    host::Collect();
}

// ---- the COM entry points ---------------------------------------------------------------------

HRESULT IUnknownQueryInterfaceEntry(void* p, const IID* riid, void** ppv) {
  // ppv is checked first, so it is nulled before any other check can return.
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (p == nullptr || riid == nullptr) return E_POINTER;
  if (Punted()) return E_UNEXPECTED;
  return InterfaceQueryInterface(*InterfaceOf(p), *riid, ppv);
}

ULONG IUnknownAddRefEntry(void* p) {
  if (p == nullptr || Punted()) return 0;
  return InterfaceAddRef(*InterfaceOf(p));
}

ULONG IUnknownReleaseEntry(void* p) {
  if (p == nullptr || Punted()) return 0;
  return InterfaceRelease(*InterfaceOf(p));
}

// ---- host methods ---------------------------------------------------------------------------

bool IidFromValue(const host::Usual& x, GUID* iid) {
  // A symbol must be one entered in the interface table (for example IUnknown_); any other value
  // must be a GUID object.
  if (x.IsSymbol()) return IidOfInterfaceSymbol(x.GetSymbol(), iid);
  if (const GUID* g = GuidOf(x); g != nullptr) {
    *iid = *g;
    return true;
  }
  return false;
}

// The whole call holds kLockInterfaceObjects. The query goes through the pointer's own method
// table: to the foreign server for a wrapper, or to the entry points above for this library's own
// pointers. The reference the query adds passes to the wrapper created for it, whose client count
// starts at 1.
HRESULT IUnknown_::HostQueryInterface(const host::Usual& x, host::Usual* result) {
  LibraryLockGuard lock(kLockInterfaceObjects);
  *result = host::Usual();
  void* p = InterfacePtr();
  if (p == nullptr) return E_POINTER;
  GUID iid{};
  if (!IidFromValue(x, &iid)) return E_NOINTERFACE;
  void* out = nullptr;
  const HRESULT hr = UnknownTableOf(p)->QueryInterface(p, &iid, &out);
  if (FAILED(hr) || out == nullptr) return hr;
  if (IsCOMObjectKind()) {
    auto& c = static_cast<COMObject&>(*this);
    // An IUnknown answer is wrapped as a client-side IUnknown_ with this object as associate and
    // no owner.
    if (iid == kIidIUnknown) {
      host::Usual args[] = {host::Usual::Ptr(out), host::Usual(), host::Usual(this)};
      *result = host::CreateInstance(host::Sym("IUnknown_"), host::Args(args, 3));
      return hr;
    }
    for (const auto& i : c.Interfaces()) {
      if (i->InterfacePtr() == out) {
        *result = host::Usual(static_cast<host::Object*>(i.get()));
        return hr;
      }
    }
    // A pointer that matches none of the object's interfaces raises E_FAIL, leaves the result nil
    // and still answers the query's HRESULT.
    KordalGenComError(E_FAIL);
    return hr;
  }
  // The wrapper class comes from the symbol itself, or from the table for a GUID, with IUnknown_
  // when neither is found.
  const host::Symbol s = x.IsSymbol() ? x.GetSymbol() : KordalSymbolOfIID(x);
  host::Usual arg = host::Usual::Ptr(out);
  *result = host::CreateInstance(s.IsNull() ? host::Sym("IUnknown_") : s, host::Args(&arg, 1));
  return hr;
}

ULONG IUnknown_::HostAddRef() {
  void* p = InterfacePtr();
  if (p == nullptr) return 0;
  const ULONG n = UnknownTableOf(p)->AddRef(p);
  // Client-side AddRefs are counted, so HostRelease can never give back more than this wrapper
  // took.
  if (!IsServerSide()) {
    LibraryLockGuard lock(kLockInterfaceObjects);
    AdjustClientSideRefCount(1);
  }
  return n;
}

ULONG IUnknown_::HostRelease() {
  void* p = InterfacePtr();
  if (p == nullptr) return 0;
  if (IsServerSide()) return UnknownTableOf(p)->Release(p);
  // A wrapper gives back only the references it holds: the foreign pointer is never released
  // more often than it was added to.
  int32_t before = ClientSideCount();
  {
    LibraryLockGuard lock(kLockInterfaceObjects);
    // The count is read again under the lock. The pointer's Release is called after the lock is
    // dropped, because it may call back into the library.
    before = ClientSideCount();
    if (before <= 0) return 0;
    AdjustClientSideRefCount(-1);
  }
  const ULONG n = UnknownTableOf(p)->Release(p);
  // Dropping the wrapper's last reference detaches it and releases its roots.
  if (before == 1) CleanUp1();
  return n;
}

// ---- host classes -----------------------------------------------------------------------------

void RegisterComInterfaceClasses() {
  host::ClassDef<AbstractCOMInterface>("AbstractCOMInterface")
      .Method("Init",
              [](AbstractCOMInterface& o, host::Args a) {
                // Init's result is dropped; the host call always answers the object itself, and
                // any failure has already been raised.
                o.Init(a.At(0), a.At(1), a.At(2));
                return host::Usual(static_cast<host::Object*>(&o));
              })
      .Method(
          "__Init",
          [](AbstractCOMInterface& o, host::Args a) {
            host::Object* assoc = a.At(2).IsObject() ? a.At(2).GetObject() : nullptr;
            // Anything other than a PTR as the first argument makes a server side.
            o.InitFromPointer(a.At(0).Is(host::Tag::Ptr) ? a.At(0).GetPtr() : nullptr, a.At(1), assoc);
          },
          host::Visibility::Hidden)
      .Access("InterfacePtr", [](AbstractCOMInterface& o) { return o.InterfacePtr(); })
      .Access("COMObjectOwner", [](AbstractCOMInterface& o) { return o.COMObjectOwner(); })
      .Assign("COMObjectOwner",
              [](AbstractCOMInterface& o, host::Usual v) {
                o.SetCOMObjectOwner(v);
                return v;
              })
      .Access("IsCOMObjectValid", [](AbstractCOMInterface& o) { return o.IsCOMObjectValid(); })
      .Access("RefCount", [](AbstractCOMInterface& o) { return o.RefCount(); })
      .Access("IIDSym", [](AbstractCOMInterface& o) { return o.IIDSym(); })
      .Access("IIDSymbol", [](AbstractCOMInterface& o) { return o.IIDSym(); })
      .Access("IsGenericIDispatch", [](AbstractCOMInterface& o) { return o.isGenericIDispatch; })
      .Assign("IsGenericIDispatch", [](AbstractCOMInterface& o, bool v) { return o.isGenericIDispatch = v; })
      .Access("EnableDISPIDCache", [](AbstractCOMInterface& o) { return o.enableDISPIDCache; })
      .Assign("EnableDISPIDCache", [](AbstractCOMInterface& o, bool v) { return o.enableDISPIDCache = v; })
      .Access("PassUsualAsVariant", [](AbstractCOMInterface& o) { return o.passUsualAsVariant; })
      .Assign("PassUsualAsVariant",
              [](AbstractCOMInterface& o, host::Usual v) {
                // Only LOGIC values are taken; any other value leaves the setting as it is but is
                // still answered.
                if (v.IsLogic()) o.passUsualAsVariant = v.GetLogic();
                return v;
              })
      .Method("VTable", [](AbstractCOMInterface& o, int32_t n) { return o.VTable(n); })
      .Method("IncRefCount", [](AbstractCOMInterface& o, int32_t n) { return o.IncRefCount(n); })
      .Method("COMObjectInValid", [](AbstractCOMInterface& o) { o.COMObjectInValid(); })
      .Method(
          "__AdjustClientSideRefCount", [](AbstractCOMInterface& o, int32_t n) { o.AdjustClientSideRefCount(n); },
          host::Visibility::Hidden)
      .Method(
          "__UnRegisterKIDs", [](AbstractCOMInterface& o) { o.UnRegisterKids(); }, host::Visibility::Hidden)
      .Method(
          "__MemFree", [](AbstractCOMInterface& o) { o.MemFree(); }, host::Visibility::Hidden)
      .Method(
          "__UnAssociateObject", [](AbstractCOMInterface& o) { o.UnAssociateObject(); }, host::Visibility::Hidden)
      .Method(
          "__CleanUp1", [](AbstractCOMInterface& o) { o.CleanUp1(); }, host::Visibility::Hidden)
      .Method(
          "__CleanUp2", [](AbstractCOMInterface& o) { o.CleanUp2(); }, host::Visibility::Hidden)
      .Axit([](AbstractCOMInterface& o) { o.Axit(); });

  host::ClassDef<IUnknown_>("IUnknown_", "AbstractCOMInterface")
      .Method("QueryInterface",
              [](IUnknown_& o, host::Usual x, host::Usual& result) {
                host::Usual r;
                const HRESULT hr = o.HostQueryInterface(x, &r);
                result = r;
                return static_cast<int32_t>(hr);
              })
      .Method("AddRef", [](IUnknown_& o) { return o.HostAddRef(); })
      .Method("Release", [](IUnknown_& o) { return o.HostRelease(); })
      .Method(
          "_IUnknownQueryInterface",
          [](IUnknown_&, void* p, void* riid, void* ppv) {
            // These hidden methods let host code call the COM entry points directly with raw
            // pointers.
            return static_cast<int32_t>(
                IUnknownQueryInterfaceEntry(p, static_cast<const IID*>(riid), static_cast<void**>(ppv)));
          },
          host::Visibility::Hidden)
      .Method(
          "_IUnknownAddRef", [](IUnknown_&, void* p) { return IUnknownAddRefEntry(p); }, host::Visibility::Hidden)
      .Method(
          "_IUnknownRelease", [](IUnknown_&, void* p) { return IUnknownReleaseEntry(p); }, host::Visibility::Hidden);

  // A null pointer answers nil; any other pointer answers the interface object or associate of a
  // pointer this library built.
  host::Def("_self", [](void* p) { return host::Usual(p == nullptr ? nullptr : InterfaceObjectOfPointer(p)); });
  host::Def("_AssociateObject", [](void* p) { return host::Usual(p == nullptr ? nullptr : AssociateOfPointer(p)); });
}

}  // namespace kordal

// The public reads from an interface pointer.
namespace kordal {
// The same reads for C++ callers. A null pointer answers null, and the objects are borrowed, not
// referenced.
host::Object* KordalInterfaceObjectOf(const void* p) noexcept {
  return p == nullptr ? nullptr : InterfaceObjectOfPointer(p);
}
host::Object* KordalAssociateObjectOf(const void* p) noexcept { return p == nullptr ? nullptr : AssociateOfPointer(p); }
}  // namespace kordal
