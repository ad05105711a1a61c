// `IDispatch_`: construction, the public service table built once and published atomically,
// DISPIDs of names, `GetIDsOfNames`, the Invoke seam, `KordalGetComponentInfo__`, and the host
// class with its properties.
#include "kordal/objects/dispatch_object.h"

#include <cstring>

#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <host/text.h>
#include <winbase.h>
#include <winnls.h>

#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/objects/com_object.h"

namespace kordal {
namespace {

std::atomic<DispatchInvokeHandler> gInvokeHandler{nullptr};

bool Punted() noexcept { return Globals().glPunt.load(std::memory_order_acquire); }

// The first name as 8-bit upper-case text: ASCII directly, anything else through the ANSI code
// page. False when the name is too long or has a character the code page cannot carry (it could
// only ever match by accident).
bool NameToUpperAnsi(LPCOLESTR name, std::string* out) {
  size_t n = 0;
  bool ascii = true;
  while (name[n] != 0) {
    if (name[n] >= 0x80) ascii = false;
    if (++n > kMaxDispatchNameLength) return false;
  }
  if (n == 0) return false;
  if (ascii) {
    out->resize(n);
    for (size_t i = 0; i < n; ++i) {
      (*out)[i] = host::AsciiUpper(static_cast<char>(name[i]));
    }
    return true;
  }
  char buffer[kMaxDispatchNameLength * 4 + 1];
  BOOL usedDefault = FALSE;
  const int bytes =
      WideCharToMultiByte(CP_ACP, 0, name, static_cast<int>(n), buffer, sizeof buffer - 1, nullptr, &usedDefault);
  if (bytes <= 0 || usedDefault) return false;
  *out = UpperName(std::string_view(buffer, size_t(bytes)));
  return true;
}

}  // namespace

// The published table is deleted here. Tables replaced earlier sit in retired_ and are freed when
// that member is destroyed.
IDispatch_::~IDispatch_() { delete table_.exchange(nullptr); }

bool IDispatch_::Init(const host::Usual& x, const host::Usual& owner, const host::Usual& associate) {
  // The base Init runs first, and its result is returned only after the rest has run, so the
  // fields below are set even when it fails.
  const bool ok = AbstractCOMInterface::Init(x, owner, associate);
  // The served object is chosen in this order: an object associate, else an object owner when the
  // associate is nil, else the interface object itself.
  if (associate.IsObject())
    served_ = associate;
  else if (associate.IsNil() && owner.IsObject())
    served_ = owner;
  else
    served_ = host::Usual(this);
  // Virtual services are on when the served object has any of the three fallback methods.
  // DispidOfName then gives DISPIDs to names that are not in the table.
  supportsVirtualServices = host::IsMethodOf(served_, host::Sym("NoMethod")) ||
                            host::IsMethodOf(served_, host::Sym("NoIVarGet")) ||
                            host::IsMethodOf(served_, host::Sym("NoIVarPut"));
  // The global is read once here, so a later change to it does not affect this object.
  defaultLowerArrayBound = Globals().defaultLowerArrayBound.load();
  className.clear();
  dispidCaches = host::Array::New(3);
  return ok;
}

const void* IDispatch_::MethodTable() const noexcept { return &kIDispatchMethods; }

host::Usual IDispatch_::ServedObject() const {
  // On the server side the associate stored in slot 1 of the block takes precedence. A null slot,
  // as in a retired block, falls back to served_.
  if (IsServerSide() && InterfacePtr() != nullptr) {
    if (host::Object* a = AssociateOfPointer(InterfacePtr()); a != nullptr) return host::Usual(a);
  }
  return served_;
}

const PublicServiceTable* IDispatch_::Table() {
  // Fast path: a published table stays in place until ReplaceTable, so one acquire load is enough.
  if (const PublicServiceTable* t = table_.load(std::memory_order_acquire); t != nullptr) return t;
  const host::Usual served = ServedObject();
  // A separate interface object answers its served class's names plus its own two members. An
  // object serving itself answers only its own class's public services.
  std::vector<std::string> names = served.GetObject() != this ? ServedDispatchNames(host::ClassName(served))
                                                               : PublicServiceNames(host::ClassName(served));
  auto built = std::make_unique<PublicServiceTable>(std::move(names));
  PublicServiceTable* expected = nullptr;
  // On success table_ owns the table and release() stops the unique_ptr from deleting it. On
  // failure expected holds the winner's table, and `built` is destroyed on return.
  if (table_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return built.release();
  return expected;  // another thread published first; ours was never seen by anyone
}

std::vector<std::string> ServedDispatchNames(host::Symbol served) {
  std::vector<std::string> names = PublicServiceNames(served);
  // Both appended names are already upper-case, the form every lookup uses.
  names.emplace_back("DEFAULTLOWERARRAYBOUND__");
  names.emplace_back("KORDALGETCOMPONENTINFO__");
  return names;
}

void IDispatch_::ReplaceTable(PublicServiceTable* table) {
  // The old table is parked rather than deleted, because a GetIDsOfNames on another thread may
  // still hold the pointer it loaded. The mutex orders concurrent replacements.
  PublicServiceTable* old = table_.exchange(table, std::memory_order_acq_rel);
  if (old != nullptr) {
    std::lock_guard<std::mutex> lock(retiredMutex_);
    retired_.emplace_back(old);
  }
}

DISPID IDispatch_::GetPublicServiceDISPID(std::string_view name) {
  const PublicServiceTable* t = Table();
  // A miss comes back as kPublicServiceBase. Here it is returned unchanged, with no virtual
  // mapping.
  return t == nullptr ? kPublicServiceBase : t->DispidOfUpperName(UpperName(name));
}

std::string IDispatch_::GetPublicServiceName(DISPID id) {
  const PublicServiceTable* t = Table();
  return t == nullptr ? std::string() : std::string(t->NameOfDispid(id));
}

DISPID IDispatch_::DispidOfName(std::string_view upperName) {
  const PublicServiceTable* t = Table();
  const DISPID d = t == nullptr ? kPublicServiceBase : t->DispidOfUpperName(upperName);
  // kPublicServiceBase marks a miss in the table.
  if (d != kPublicServiceBase) return d;
  if (!supportsVirtualServices) return kDispidUnknown;
  const host::Symbol s = host::String2Symbol(upperName);
  // A null symbol is unknown. The sum must fit a signed DISPID: with the base 0x75000000, numbers
  // up to 0x0AFFFFFF are accepted, and symbol 5 maps to 0x75000005.
  if (s.IsNull() || s.number > uint32_t(INT32_MAX - kVirtualServiceBase)) return kDispidUnknown;
  return kVirtualServiceBase + static_cast<DISPID>(s.number);
}

std::string IDispatch_::ComponentInfo() {
  const host::Usual owner = COMObjectOwner();
  const std::string threadText = std::to_string(GetCurrentThreadId());
  const std::string caption = host::AsString(owner);
  // The current thread id is shown as the text and the owner's string as the caption. The call
  // waits until the box is closed, then the owner is classified.
  MessageBoxA(nullptr, threadText.c_str(), caption.c_str(), MB_OK);
  COMObject* o = Owner();
  // The result depends on the owner: no COMObject owner gives the first answer, an owner object
  // that is a COMComponent the second, any other owner the third.
  if (o == nullptr) return "Not a CoClass";
  if (host::IsInstanceOf(o->OwnerObject(), host::Sym("COMComponent"))) return "Kordal COMComponent was found";
  return "Standalone COMObject";
}

void IDispatch_::Axit() {
  // Set to null here; the memory goes with the object, since an explicit Axit may come while
  // another thread still reads the table.
  ReplaceTable(nullptr);
  // The table is dropped before the base Axit runs.
  AbstractCOMInterface::Axit();
}

void IDispatch_::Traverse(host::Visitor& v) {
  // served_ and dispidCaches are reported to the collector so they stay alive. className is plain
  // text and holds no reference.
  IUnknown_::Traverse(v);
  v(served_);
  v(dispidCaches);
}

void IDispatch_::ClearRefs() {
  // The references are cleared before the base's, in reverse order of Traverse.
  served_ = host::Usual();
  dispidCaches = host::Usual();
  IUnknown_::ClearRefs();
}

// ---- COM entry points ---------------------------------------------------------------------------

HRESULT IDispatchGetTypeInfoCountEntry(void*, UINT*) { return E_NOTIMPL; }
HRESULT IDispatchGetTypeInfoEntry(void*, UINT, LCID, void**) { return E_NOTIMPL; }

HRESULT IDispatchGetIDsOfNamesEntry(void* p, const IID*, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  // A zero count answers S_OK before any pointer is checked, so null arrays pass when nothing is
  // asked for.
  if (count == 0) return S_OK;
  if (ids == nullptr) return E_INVALIDARG;
  // Every slot is set to -1 before any later check can return. Only ids[0] is overwritten later,
  // so names after the first always stay unknown.
  for (UINT i = 0; i < count; ++i) ids[i] = kDispidUnknown;
  if (p == nullptr || names == nullptr) return E_INVALIDARG;
  if (Punted()) return E_UNEXPECTED;
  std::string upper;
  // Only the first name is looked up. A null name, an over-long one or one the code page cannot
  // carry is unknown.
  if (names[0] == nullptr || !NameToUpperAnsi(names[0], &upper)) return DISP_E_UNKNOWNNAME;
  auto& self = static_cast<IDispatch_&>(*InterfaceOf(p));
  DISPID id = kDispidUnknown;
  if (const PublicServiceTable* t = self.TableIfBuilt(); t != nullptr) {
    id = t->DispidOfUpperName(upper);  // the common case: no host call, nothing can raise
    // A miss becomes 0 when virtual services are on, marking that the host-side symbol lookup
    // below is needed. Otherwise the name is unknown at once.
    if (id == kPublicServiceBase) id = self.supportsVirtualServices ? 0 : kDispidUnknown;
    if (id == 0) host::Boundary([&] { id = self.DispidOfName(upper); });
  } else {
    // With no table yet, DispidOfName builds one, which calls the host and may raise. Boundary
    // catches the raise, and E_FAIL is answered.
    if (!host::Boundary([&] { id = self.DispidOfName(upper); })) return E_FAIL;
  }
  ids[0] = id;
  // For example, a name with no public or virtual DISPID leaves ids[0] at -1 and answers
  // DISP_E_UNKNOWNNAME.
  return id == kDispidUnknown ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT IDispatchInvokeEntry(void* p, DISPID id, const IID* riid, LCID lcid, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  if (p == nullptr) return E_POINTER;
  if (Punted()) return E_UNEXPECTED;
  // The handler is loaded once, so the one called is the one checked for null.
  DispatchInvokeHandler handler = gInvokeHandler.load(std::memory_order_acquire);
  if (handler == nullptr) return E_NOTIMPL;
  auto& self = static_cast<IDispatch_&>(*InterfaceOf(p));
  HRESULT hr = E_FAIL;
  // A raise inside the handler is caught by the boundary and answered as E_FAIL. Otherwise the
  // handler's own HRESULT is returned.
  if (!host::Boundary([&] { hr = handler(self, id, riid, lcid, flags, params, result, excepInfo, argErr); }))
    return E_FAIL;
  return hr;
}

// Aggregate order follows IDispatchMethods: the three IUnknown entries, then slots 4 to 7 in
// declaration order.
const IDispatchMethods kIDispatchMethods = {kIUnknownMethods, &IDispatchGetTypeInfoCountEntry,
                                            &IDispatchGetTypeInfoEntry, &IDispatchGetIDsOfNamesEntry,
                                            &IDispatchInvokeEntry};

void SetDispatchInvokeHandler(DispatchInvokeHandler handler) noexcept {
  // This release store pairs with the acquire loads in the Invoke entry and the getter.
  gInvokeHandler.store(handler, std::memory_order_release);
}
DispatchInvokeHandler GetDispatchInvokeHandler() noexcept { return gInvokeHandler.load(std::memory_order_acquire); }

// ---- host class ---------------------------------------------------------------------------------

void RegisterDispatchObject() {
  host::ClassDef<IDispatch_>("IDispatch_", "IUnknown_")
      .Method("Init",
              [](IDispatch_& o, host::Args a) {
                // Init's boolean is ignored, and the host always receives the object itself.
                o.Init(a.At(0), a.At(1), a.At(2));
                return host::Usual(static_cast<host::Object*>(&o));
              })
      .Access("PublicServices",
              [](IDispatch_& o) {
                const PublicServiceTable* t = o.TableIfBuilt();
                // The table's symbol array is exposed as a raw pointer, or null before the first
                // build.
                return host::Usual::Ptr(t == nullptr ? nullptr : const_cast<host::Symbol*>(t->Symbols()));
              })
      // Only null is taken (the table is dropped and built again at the next use): a block from
      // outside could not be checked, and the old table may still be read on another thread.
      .Assign("PublicServices",
              [](IDispatch_& o, void* block) {
                // A non-null block is ignored and only echoed back.
                if (block == nullptr) o.ReplaceTable(nullptr);
                return host::Usual::Ptr(block);
              })
      .Access("PublicServiceCount",
              [](IDispatch_& o) {
                const PublicServiceTable* t = o.TableIfBuilt();
                // The count is 0 before the table is first built.
                return t == nullptr ? 0u : t->Count();
              })
      .Assign("PublicServiceCount",
              [](IDispatch_& o, uint32_t) {
                // The assigned number is not stored. The answer is the current table's count, or
                // 0.
                const PublicServiceTable* t = o.TableIfBuilt();
                return t == nullptr ? 0u : t->Count();
              })
      .Access("SupportsVirtualServices", [](IDispatch_& o) { return o.supportsVirtualServices; })
      .Access("DefaultLowerArrayBound__", [](IDispatch_& o) { return o.defaultLowerArrayBound; })
      .Assign("DefaultLowerArrayBound__", [](IDispatch_& o, int32_t v) { return o.defaultLowerArrayBound = v; })
      .Access("KordalGetComponentInfo__", [](IDispatch_& o) { return o.ComponentInfo(); })
      .Method(
          "GetPublicServiceDISPID",
          [](IDispatch_& o, const std::string& name) { return static_cast<int32_t>(o.GetPublicServiceDISPID(name)); })
      .Method("GetPublicServiceName", [](IDispatch_& o, int32_t id) { return o.GetPublicServiceName(id); })
      .Method(
          "_IDispatchGetTypeInfoCount", [](IDispatch_&, host::Args) { return static_cast<int32_t>(E_NOTIMPL); },
          host::Visibility::Hidden)
      .Method(
          "_IDispatchGetTypeInfo", [](IDispatch_&, host::Args) { return static_cast<int32_t>(E_NOTIMPL); },
          host::Visibility::Hidden)
      .Method(
          "_IDispatchGetIDsOfNames",
          [](IDispatch_& o, host::Args a) {
            // Arguments map as 0 riid, 1 names, 2 count, 4 ids, and the LCID is passed as 0. A
            // non-numeric count becomes 0, which answers S_OK without touching the arrays.
            auto* names = static_cast<LPOLESTR*>(a.At(1).GetPtr());
            auto* ids = static_cast<DISPID*>(a.At(4).GetPtr());
            const UINT count = a.At(2).IsNumeric() ? static_cast<UINT>(a.At(2).ToDouble()) : 0;
            return static_cast<int32_t>(IDispatchGetIDsOfNamesEntry(
                o.InterfacePtr(), static_cast<const IID*>(a.At(0).GetPtr()), names, count, 0, ids));
          },
          host::Visibility::Hidden)
      .Method(
          "_IDispatchInvoke",
          [](IDispatch_& o, host::Args a) {
            // Arguments 0 to 7 map in order onto the entry point's parameters after the interface
            // pointer.
            return static_cast<int32_t>(IDispatchInvokeEntry(
                o.InterfacePtr(), a.At(0).GetLong(), static_cast<const IID*>(a.At(1).GetPtr()),
                static_cast<LCID>(a.At(2).ToDouble()), static_cast<WORD>(a.At(3).ToDouble()),
                static_cast<DISPPARAMS*>(a.At(4).GetPtr()), static_cast<VARIANT*>(a.At(5).GetPtr()),
                static_cast<EXCEPINFO*>(a.At(6).GetPtr()), static_cast<UINT*>(a.At(7).GetPtr())));
          },
          host::Visibility::Hidden)
      .Axit([](IDispatch_& o) { o.Axit(); });

  // GetObjectPublicServiceList is also exposed as a global host function.
  host::Def("GetObjectPublicServiceList", [](host::Symbol cls) { return GetObjectPublicServiceList(cls); });
}

}  // namespace kordal
