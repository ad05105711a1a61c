// `COMObject`: the unit whose life COM controls (one identity, one reference count, the
// interfaces it implements), `COMObjectDef` (a COM class: its COMObject class, CLSID and
// registration options) and `ActiveXServer` (any host object exposed as an automation object).
//
// Contract:
// - The object's one COM count is kept in the object table's entry for it (object_table.h). Its
//   atomic cell lives in the object so that AddRef and Release need no lock and no look-up;
//   reaching 0 takes lock 2 to unregister. An AddRef on an object whose count is already 0 or
//   that is no longer valid is refused (E_FAIL raised, 0 answered): a stale pointer never
//   resurrects an object.
// - `IsValid` goes from true to false once, when the object is unregistered at count 0. Its
//   interfaces are then invalidated (after lock 2 is left) and detached: they stop being
//   collector roots, so the collector can free the host objects behind them.
// - `ImplementedInterfaces` is fixed by the constructor (the last is always an
//   `IExternalConnection`) and emptied once by `_RemoveAllInterfaces`; readers on other threads
//   see either the full list or none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <host/array.h>
#include <host/object.h>
#include <host/usual.h>
#include <objbase.h>

#include "kordal/objects/com_interface.h"

namespace kordal {

class COMObjectDef;

class COMObject : public IUnknown_ {
 public:
  COMObject() { isCOMObject_ = true; }

  // The constructor `Init`: definitions (an array of InterfaceDef, or nil), owner, definition,
  // outer unknown pointer. Returns false when a step raised.
  bool Init(const host::Usual& definitions, const host::Usual& owner, const host::Usual& definition,
            const host::Usual& outer);

  bool IsValid() const noexcept { return isValid_.load(std::memory_order_acquire); }
  void SetIsValid(bool v) noexcept { isValid_.store(v, std::memory_order_release); }
  host::Usual OwnerObject() const;
  void SetOwnerObject(const host::Usual& owner);
  COMObjectDef* Definition() const noexcept { return definition_.get(); }
  uint32_t ROTHandle() const noexcept { return rotHandle_.load(std::memory_order_acquire); }
  uint32_t PostActivateRefCount() const noexcept { return postActivate_.load(std::memory_order_relaxed); }
  IUnknown_* IUnknownOutter() const noexcept { return outer_.get(); }
  // A snapshot of ImplementedInterfaces (empty after _RemoveAllInterfaces).
  std::vector<host::Ref<AbstractCOMInterface>> Interfaces() const;
  host::Usual ImplementedInterfaces() const;  // host list, or nil when none

  void MarkInvalid();
  HRESULT RegisterAsActive();
  HRESULT RevokeAsActive();
  uint32_t IncPostActivateRefCount(int32_t n) noexcept;
  void RemoveAllInterfaces();

  // The count cell of the object's table entry (object_table.h keeps the entry).
  std::atomic<int32_t>& CountCell() noexcept { return count_; }

  // Finds the implemented interface for riid (the first whose class is the interface symbol the
  // table gives for riid); null when none.
  AbstractCOMInterface* FindInterface(REFIID riid) const noexcept;

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

  // Table bookkeeping (object_table.cpp); written under lock 2.
  std::atomic<uint32_t> tablePosition{0};  // 1-based position in its table; 0 when not in one
  uint32_t classObjectIndex = 0;           // position of the class object that made it; 0 none
  bool isClassObject = false;              // kept in the class-object table

 private:
  std::atomic<bool> isValid_{false};
  host::Usual owner_;
  host::Ref<COMObjectDef> definition_;
  std::atomic<uint32_t> rotHandle_{0};
  std::atomic<uint32_t> postActivate_{0};
  host::Ref<IUnknown_> outer_;
  std::atomic<int32_t> count_{0};
  // The interfaces: owned references (for the collector and Interfaces()) under the mutex, and a
  // fixed array of the same objects that QueryInterface reads without a lock; it is unpublished
  // by _RemoveAllInterfaces and freed with the object.
  struct FastList {
    std::vector<AbstractCOMInterface*> items;
  };
  mutable std::mutex interfacesMutex_;
  std::vector<host::Ref<AbstractCOMInterface>> interfaces_;
  std::atomic<const FastList*> fast_{nullptr};
  std::unique_ptr<FastList> fastStorage_;
};

class COMObjectDef : public host::Object {
 public:
  // The constructor `Init`: class symbol, CLSID object, server type, class context, make-active.
  // Raises CO_E_CANTDETERMINECLASS when the symbol is not a class derived from COMObject.
  bool Init(const host::Usual& cls, const host::Usual& clsid, const host::Usual& serverType,
            const host::Usual& classContext, const host::Usual& makeActive);

  host::Symbol COMObjectNameSym;
  host::Usual COMObjectCLSID;  // a CLSID object or nil
  bool MakeActiveOnInstantiation = false;
  uint32_t ServerType = 1;
  uint32_t ClassContext = 21;
};

class ActiveXServer : public COMObject {
 public:
  // The constructor `Init`: the host object to expose.
  bool Init(const host::Usual& hostObject);
  // The `IDispatch` property: the dispinterface found for the object, else `IDispatch_`; the
  // count is unchanged. Raises the library error when the query fails.
  host::Usual DispatchInterface();

  host::Symbol dispInterfaceIidClass;
};

// Whether cls names a declared class derived from `COMObject`.
bool IsCOMObjectClass(host::Symbol cls) noexcept;

// `QuenRegisterActiveObject`: RegisterActiveObject for an interface object and a GUID object.
HRESULT QuenRegisterActiveObject(const host::Usual& iface, const host::Usual& guid, DWORD flags, DWORD* handle);

}  // namespace kordal
