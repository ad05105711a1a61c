// `IDispatch_`: the interface object of IDispatch, shared by the server side (names, DISPIDs,
// Invoke) and the client proxy. This file holds its fields and constructor, its public service
// table and `GetIDsOfNames`; the server-side Invoke body is supplied by the dispatch layer
// through SetDispatchInvokeHandler (until then Invoke answers E_NOTIMPL).
//
// Contract:
// - The public service table is built at the first GetIDsOfNames or Invoke that finds none, and
//   published once with an atomic compare-and-swap: concurrent first calls may both build one,
//   exactly one is kept, the other is discarded before anyone could read it. A published table
//   is freed only by the finaliser.
// - GetIDsOfNames: every entry of the DISPID array is written (-1 for names after the first);
//   the first name gets its public DISPID, its virtual DISPID (0x75000000 + symbol number) when
//   the served object handles unknown names, or -1 with DISP_E_UNKNOWNNAME. Null arrays, a zero
//   count or a null first name answer E_INVALIDARG / DISP_E_UNKNOWNNAME without a crash.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <host/array.h>
#include <host/usual.h>
#include <oaidl.h>
#include <objbase.h>

#include "kordal/objects/com_interface.h"
#include "kordal/objects/public_services.h"

namespace kordal {

class IDispatch_ : public IUnknown_ {
 public:
  ~IDispatch_() override;
  // The constructor `Init`: pointer, owner, associate (AbstractCOMInterface), then the served
  // object and the settings of this class.
  bool Init(const host::Usual& x, const host::Usual& owner, const host::Usual& associate);
  const void* MethodTable() const noexcept override;

  // The served object: the associate of the block (server side), else what Init chose.
  host::Usual ServedObject() const;
  // The table, built and published on first use; null only when building raised.
  const PublicServiceTable* Table();
  const PublicServiceTable* TableIfBuilt() const noexcept { return table_.load(std::memory_order_acquire); }
  // Replaces the table (`PublicServices` assign); the old one is kept until the finaliser.
  void ReplaceTable(PublicServiceTable* table);

  DISPID GetPublicServiceDISPID(std::string_view name);
  std::string GetPublicServiceName(DISPID id);
  // The DISPID of one name for GetIDsOfNames (-1 when it cannot be served).
  DISPID DispidOfName(std::string_view name);

  // `KordalGetComponentInfo__`.
  std::string ComponentInfo();
  void Axit();

  std::string className;     // the proxy's ClassName text
  host::Usual dispidCaches;  // three slots, nil at construction
  bool supportsVirtualServices = false;
  int32_t defaultLowerArrayBound = 1;  // `DefaultLowerArrayBound__`

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  host::Usual served_;
  std::atomic<PublicServiceTable*> table_{nullptr};
  std::mutex retiredMutex_;
  std::vector<std::unique_ptr<PublicServiceTable>> retired_;  // replaced tables, freed with the object
};

// The COM entry points of IDispatch_'s table (slots 4 to 7).
HRESULT IDispatchGetTypeInfoCountEntry(void* p, UINT* count);
HRESULT IDispatchGetTypeInfoEntry(void* p, UINT index, LCID lcid, void** typeInfo);
HRESULT IDispatchGetIDsOfNamesEntry(void* p, const IID* riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
HRESULT IDispatchInvokeEntry(void* p, DISPID id, const IID* riid, LCID lcid, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);
extern const IDispatchMethods kIDispatchMethods;

// The seam of the server-side Invoke. The dispatch layer registers its body once at set-up;
// the entry point calls it with the interface object and the standard arguments (it runs inside
// the entry point's boundary). Without a handler Invoke answers E_NOTIMPL.
using DispatchInvokeHandler = HRESULT (*)(IDispatch_& self, DISPID id, const IID* riid, LCID lcid, WORD flags,
                                          DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);
void SetDispatchInvokeHandler(DispatchInvokeHandler handler) noexcept;
DispatchInvokeHandler GetDispatchInvokeHandler() noexcept;

// The names an IDispatch_ answers for an object of class `served` that it serves as a separate
// interface object: the class's public services and the interface's own two members. A DISPID
// is a position in the sorted table of these names, so a type library describing the served
// class is written from this same list.
std::vector<std::string> ServedDispatchNames(host::Symbol served);

// The longest name GetIDsOfNames accepts, in UTF-16 units; longer names are unknown names.
inline constexpr size_t kMaxDispatchNameLength = 255;

}  // namespace kordal
