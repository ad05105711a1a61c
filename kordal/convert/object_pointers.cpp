// Host objects and interface pointers: the pointer a host object travels as in a VARIANT, the
// wrappers made for incoming IDispatch and IUnknown pointers (`CreateIDispatch`, with the host
// program's `KordalSubstituteIDispatchClass`), and the HRESULT of a raised library error.
//
// Reference counts: a wrapper built on an incoming pointer starts with one client-side count
// and takes no reference of its own; with add-reference it is sent `AddRef` once, so that it owns
// exactly the one reference its finaliser gives back. A new `ActiveXServer`'s pointer carries the
// one count the new COM object starts with; an existing interface object's pointer gets an
// AddRef only when the caller asks for it (ConvertSettings::addRefInterfaces).
#include <host/class.h>
#include <host/late_binding.h>
#include <host/symbol.h>

#include "kordal/base/ole_error.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/objects/com_interface.h"
#include "kordal/objects/com_object.h"
#include "kordal/objects/dispatch_object.h"

namespace kordal {

void* InterfacePointerOfObject(const host::Usual& object, VARTYPE* type, bool addRef) {
  host::Object* o = object.Deref().GetObject();
  *type = VT_DISPATCH;
  if (o == nullptr) return nullptr;
  if (auto* iface = dynamic_cast<IUnknown_*>(o); iface != nullptr) {
    if (dynamic_cast<IDispatch_*>(o) == nullptr && dynamic_cast<ActiveXServer*>(o) == nullptr) *type = VT_UNKNOWN;
    void* p = iface->InterfacePtr();
    if (addRef && p != nullptr) UnknownTableOf(p)->AddRef(p);
    return p;
  }
  static const host::Symbol kActiveXServer = host::Sym("ActiveXServer");
  const host::Usual server = host::CreateInstance(kActiveXServer, host::Args(const_cast<host::Usual*>(&object), 1));
  auto* axs = host::ObjectAs<ActiveXServer>(server);
  if (axs == nullptr) {
    KordalGenComError(E_FAIL);
    return nullptr;
  }
  auto* dispatch = host::ObjectAs<AbstractCOMInterface>(axs->DispatchInterface());
  if (dispatch == nullptr || dispatch->InterfacePtr() == nullptr) {
    KordalGenComError(E_NOINTERFACE);
    return nullptr;
  }
  return dispatch->InterfacePtr();
}

host::Usual CreateIDispatch(IDispatch* pointer) {
  static const host::Symbol kDispatchClass = host::Sym("IDispatch_");
  static const host::Symbol kSubstitute = host::Sym("KordalSubstituteIDispatchClass");
  host::Symbol cls = kDispatchClass;
  if (host::IsFunction(kSubstitute)) {
    host::Usual arg = host::Usual::Ptr(pointer);
    const host::Usual chosen = host::CallFunction(kSubstitute, host::Args(&arg, 1));
    host::Symbol s;
    if (chosen.IsSymbol())
      s = chosen.GetSymbol();
    else if (chosen.IsString())
      s = host::String2Symbol(chosen.GetString());
    if (!s.IsNull() && host::IsClassOf(s, kDispatchClass)) cls = s;
  }
  host::Usual args[3] = {host::Usual::Ptr(pointer), host::Usual(), host::Usual()};
  return host::CreateInstance(cls, host::Args(args, 3));
}

HRESULT HresultOfRaised(const host::Usual& raised, HRESULT fallback) noexcept {
  if (const auto* e = host::ObjectAs<KordalOLEBaseError>(raised); e != nullptr && FAILED(e->hresult)) return e->hresult;
  return fallback;
}

}  // namespace kordal
