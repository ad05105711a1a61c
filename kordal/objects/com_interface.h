// `AbstractCOMInterface` and `IUnknown_`: the host object behind one COM interface pointer.
//
// Two roles:
// - server side (the library built the pointer): the object owns an interface block (see
//   interface_block.h) whose first two slots are collector roots until `__CleanUp1`; COM calls
//   arrive through the class's method table at the static entry points below.
// - client side (wrapping a foreign pointer): the object counts the references it holds on the
//   foreign pointer and gives back what it still holds when it is finalised.
//
// Contract of the COM entry points (`_IUnknownQueryInterface`, `_IUnknownAddRef`,
// `_IUnknownRelease`, and every entry point built on them):
// - nothing crosses them: a host error or C++ exception inside becomes the entry's failure
//   (E_FAIL for an invalidated object, 0 for a count);
// - `*ppv` is written on every path where ppv is not null: the answer, or null on failure;
// - after the library has shut down (`glPunt`) they touch no host object: QueryInterface answers
//   E_UNEXPECTED with *ppv = null, AddRef and Release answer 0.
//
// Counts: an interface object with a valid owner keeps no count of its own; every AddRef and
// Release goes to the owner's one count (com_object.h). Without a valid owner the object's own
// `RefCount` is used. Counts are atomic; lock 8 guards validity changes and the host
// `QueryInterface`. Lock order: 8 may be held when lock 2 is taken, never the reverse (the
// object table invalidates interfaces only after leaving lock 2).
#pragma once

#include <atomic>
#include <cstdint>

#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>
#include <objbase.h>

#include "kordal/objects/interface_block.h"

namespace kordal {

class COMObject;

class AbstractCOMInterface : public host::Object {
 public:
  AbstractCOMInterface() = default;
  ~AbstractCOMInterface() override;

  // The constructor `Init`: x is a pointer (PTR, nil = null) or an `IUnknown_` object; see
  // InitFromPointer. Anything else raises E_INVALIDARG. Returns false when it raised.
  bool Init(const host::Usual& x, const host::Usual& owner, const host::Usual& associate);
  // C++ constructors' path: a server-side object (ptr null) or a client-side wrapper of ptr.
  // associate null: the object itself.
  bool InitFromPointer(void* ptr, const host::Usual& owner, host::Object* associate);

  // The class's method table; derived interface classes return theirs (its first part must be
  // the IUnknown entries). Run-time classes inherit their C++ ancestor's table.
  virtual const void* MethodTable() const noexcept;

  void* InterfacePtr() const noexcept { return interfacePtr_; }
  bool IsServerSide() const noexcept { return serverSide_; }
  bool IsCOMObjectValid() const noexcept { return isCOMObjectValid_.load(std::memory_order_acquire); }
  COMObject* Owner() const noexcept { return owner_.get(); }
  host::Usual COMObjectOwner() const;
  void SetCOMObjectOwner(const host::Usual& owner);
  uint32_t RefCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }
  int32_t ClientSideCount() const noexcept { return clientCount_.load(std::memory_order_relaxed); }
  host::Symbol IIDSym() const noexcept { return iidSym_; }
  // The identifier of IIDSym's class, fetched once (null when the class cannot give one).
  const GUID* OwnIid();

  bool isGenericIDispatch = false;
  bool enableDISPIDCache = true;
  bool passUsualAsVariant = false;

  // `IncRefCount`, `COMObjectInValid`, `__AdjustClientSideRefCount`.
  uint32_t IncRefCount(int32_t n) noexcept;
  void COMObjectInValid() noexcept;
  void AdjustClientSideRefCount(int32_t n) noexcept;
  // Life-cycle steps, each once only: `__UnRegisterKIDs`, `__MemFree`, `__UnAssociateObject`,
  // `__CleanUp1`, `__CleanUp2`; the finaliser `Axit`.
  void UnRegisterKids() noexcept;
  void MemFree() noexcept;
  void UnAssociateObject() noexcept;
  void CleanUp1() noexcept;
  void CleanUp2();
  void Axit();

  // Host-side calls through InterfacePtr by slot (client side, or any role): `VTable`.
  void* VTable(int32_t n) const noexcept { return MethodTableEntry(interfacePtr_, n); }

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 protected:
  bool isCOMObject_ = false;  // set by COMObject before InitFromPointer
  std::atomic<bool> isCOMObjectValid_{false};

 private:
  friend class COMObject;
  void* interfacePtr_ = nullptr;
  InterfaceBlock* block_ = nullptr;
  host::Ref<COMObject> owner_;
  bool serverSide_ = false;
  std::atomic<uint32_t> refCount_{0};
  std::atomic<int32_t> clientCount_{0};
  host::Symbol iidSym_;
  std::atomic<const GUID*> ownIid_{nullptr};
  GUID ownIidValue_{};
  std::atomic<bool> rootsReleased_{true};
  std::atomic<bool> blockFreed_{false};
  std::atomic<bool> detached_{false};
  std::atomic<bool> cleanedUp_{false};

 public:
  bool IsCOMObjectKind() const noexcept { return isCOMObject_; }
};

class IUnknown_ : public AbstractCOMInterface {
 public:
  // The host methods `QueryInterface`, `AddRef` and `Release`, usable on either role. (Named apart
  // from host::Object's AddRef/Release, which count the host object itself.)
  // QueryInterface: x a symbol, GUID object or PTR; *result the interface object or nil.
  HRESULT HostQueryInterface(const host::Usual& x, host::Usual* result);
  ULONG HostAddRef();
  ULONG HostRelease();
};

// The interface object of a server-side pointer seen as AbstractCOMInterface (blocks are only
// built by AbstractCOMInterface, so the cast is exact).
inline AbstractCOMInterface* InterfaceOf(const void* p) noexcept {
  return static_cast<AbstractCOMInterface*>(InterfaceObjectOfPointer(p));
}

// The three COM entry points of every server-side table.
HRESULT IUnknownQueryInterfaceEntry(void* p, const IID* riid, void** ppv);
ULONG IUnknownAddRefEntry(void* p);
ULONG IUnknownReleaseEntry(void* p);
inline constexpr IUnknownMethods kIUnknownMethods = {&IUnknownQueryInterfaceEntry, &IUnknownAddRefEntry,
                                                     &IUnknownReleaseEntry};

// The same operations as C++ calls on an interface object, for the entry points of derived
// interfaces and for the layers above (they never raise; an invalid object gives 0 / E_FAIL).
ULONG InterfaceAddRef(AbstractCOMInterface& o) noexcept;
ULONG InterfaceRelease(AbstractCOMInterface& o) noexcept;
HRESULT InterfaceQueryInterface(AbstractCOMInterface& o, const IID& riid, void** ppv) noexcept;

// The collection step after a release that reached 0 (`glCollectOnEveryObjectRelease`).
void ReleaseCollectionStep();

// The 16 bytes of an identifier named by a symbol (through the interface table), a GUID object
// or a PTR; false when x names none.
bool IidFromValue(const host::Usual& x, GUID* iid);

}  // namespace kordal
