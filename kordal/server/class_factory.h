// `COMClassObject` (the COM object that stands for one COM class), its `IClassFactory` interface
// object, and the thin wrappers over the system's class-object calls.
//
// Contract:
// - A class object enters the class-object table with count 1 (the table's own reference) when it
//   is constructed; registration with the system is separate (`RegisterCOMClassObject`).
// - `_CreateInstance` and `_LockServer` are COM entry points: nothing crosses them. Creation
//   answers the HRESULT of the step that failed with a null *ppv; an object made before a later
//   step failed is given back (its count drops to 0), so no object is left without an owner.
// - Lock order: lock 1 (creation, `LockServer`) may be held when lock 2 (tables, component) is
//   taken; lock 2 is never held while lock 1 is taken. The component keeps to that order too
//   (component.h), so free-threaded servers cannot deadlock on the pair.
#pragma once

#include <atomic>
#include <cstdint>

#include <host/object.h>
#include <host/usual.h>
#include <objbase.h>

#include "kordal/objects/com_object.h"

namespace kordal {

class COMClassObject : public COMObject {
 public:
  // The constructor `Init`: definition (`COMObjectDef`), register flag (non-logical counts as
  // false), parse-display-name class symbol (optional). False when a step raised.
  bool Init(const host::Usual& definition, const host::Usual& registerFlag, const host::Usual& parseClass);

  HRESULT RegisterCOMClassObject();
  HRESULT UnRegisterCOMClassObject();
  bool IsRegistered() const noexcept { return registered_.load(std::memory_order_acquire); }
  DWORD Cookie() const noexcept { return cookie_.load(std::memory_order_acquire); }
  // The `IClassFactory` interface object (the first implemented interface); null when none.
  AbstractCOMInterface* Factory() const;

  void Axit();
  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

  host::Usual lastCreated;  // `LastCreatedCOMObject`, written under lock 1

 private:
  std::atomic<bool> registered_{false};
  std::atomic<DWORD> cookie_{0};
};

class IClassFactory_ : public IUnknown_ {
 public:
  // The constructor `Init`: pointer, owner, class symbol. Server side, the symbol must name a
  // class derived from `COMObject` (else E_FAIL is raised).
  bool Init(const host::Usual& x, const host::Usual& owner, const host::Usual& cls);
  const void* MethodTable() const noexcept override;

  // The host method `CreateInstance`: outer (must be nil or a null pointer), the interface
  // wanted (symbol, GUID object or pointer), *result the interface object or nil.
  HRESULT CreateInstance(const host::Usual& outer, const host::Usual& x, host::Usual* result);
  // The host method `LockServer`: slot 5 through the pointer.
  HRESULT LockServer(bool lock);

  host::Symbol COMObjectNameSym;
};

struct IClassFactoryMethods {
  IUnknownMethods unknown;
  HRESULT (*CreateInstance)(void* p, IUnknown* outer, const IID* riid, void** ppv);  // slot 4
  HRESULT (*LockServer)(void* p, BOOL lock);                                         // slot 5
};
extern const IClassFactoryMethods kIClassFactoryMethods;

// `_CreateInstance` and `_LockServer`.
HRESULT ClassFactoryCreateInstanceEntry(void* p, IUnknown* outer, const IID* riid, void** ppv);
HRESULT ClassFactoryLockServerEntry(void* p, BOOL lock);

// `QuenCoRegisterClassObject`, `QuenCoRevokeClassObject`, `QuenCoGetClassObject`: the system's
// HRESULT (E_INVALIDARG when an argument is not an identifier or interface object).
HRESULT QuenCoRegisterClassObject(const host::Usual& clsid, const host::Usual& iface, DWORD context, DWORD flags,
                                  DWORD* cookie);
HRESULT QuenCoRevokeClassObject(DWORD cookie);
HRESULT QuenCoGetClassObject(const host::Usual& clsid, DWORD context, void* serverInfo, const host::Usual& iid,
                             void** ppv);

// The HRESULT an error caught at a boundary stands for: a library error's code, else E_FAIL.
HRESULT HresultOfCaught(const host::Usual& caught);

void RegisterClassFactory();

}  // namespace kordal
