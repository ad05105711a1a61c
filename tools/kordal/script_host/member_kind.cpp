// Member kinds from type information (see member_kind.h). The member is found by its name, so
// that the description is that of the member the object resolved, whatever numbers the
// description gives it. A member that can be read as a property (INVOKE_PROPERTYGET, or a
// variable) is a property even if it is also a method, so that a read never runs a method; a
// property whose read takes parameters is indexed. Names the type information does not
// describe are kUnknown.
#include "member_kind.h"

#include "kpguids.h"
#include "objbase.h"
#include "oleauto.h"
#include "registered_type_library.h"

namespace kordal_script {

namespace {

HRESULT ProvidedClassInterface(IDispatch* dispatch, ITypeInfo** info) {
  IProvideClassInfo* provider = nullptr;
  HRESULT hr = dispatch->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provider));
  if (FAILED(hr) || !provider) return FAILED(hr) ? hr : E_NOINTERFACE;
  ITypeInfo* coclass = nullptr;
  hr = provider->GetClassInfo(&coclass);
  provider->Release();
  if (FAILED(hr) || !coclass) return FAILED(hr) ? hr : E_UNEXPECTED;
  hr = DefaultInterfaceOf(coclass, info);
  coclass->Release();
  return hr;
}

}  // namespace

HRESULT OwnTypeInfo(IDispatch* dispatch, ITypeInfo** info) {
  *info = nullptr;
  UINT count = 0;
  if (SUCCEEDED(dispatch->GetTypeInfoCount(&count)) && count > 0 &&
      SUCCEEDED(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, info)) && *info)
    return S_OK;
  *info = nullptr;
  return ProvidedClassInterface(dispatch, info);
}

bool PersistedClassId(IDispatch* dispatch, CLSID* clsid) {
  IPersist* persist = nullptr;
  if (FAILED(dispatch->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist))) || !persist) return false;
  const bool known = SUCCEEDED(persist->GetClassID(clsid));
  persist->Release();
  return known;
}

MemberKind KindFromTypeInfo(ITypeInfo* info, const OLECHAR* name) {
  MEMBERID id = MEMBERID_NIL;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  if (FAILED(info->GetIDsOfNames(names, 1, &id))) return MemberKind::kUnknown;
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes)) || !attributes) return MemberKind::kUnknown;
  bool method = false, property = false, indexed = false;
  for (UINT i = 0; i < attributes->cFuncs; ++i) {
    FUNCDESC* function = nullptr;
    if (FAILED(info->GetFuncDesc(i, &function)) || !function) continue;
    if (function->memid == id) {
      if (function->invkind & INVOKE_FUNC) method = true;
      if (function->invkind & INVOKE_PROPERTYGET) {
        if (function->cParams - function->cParamsOpt > 0)
          indexed = true;
        else
          property = true;
      }
    }
    info->ReleaseFuncDesc(function);
  }
  for (UINT i = 0; i < attributes->cVars && !property; ++i) {
    VARDESC* variable = nullptr;
    if (FAILED(info->GetVarDesc(i, &variable)) || !variable) continue;
    if (variable->memid == id) property = true;
    info->ReleaseVarDesc(variable);
  }
  info->ReleaseTypeAttr(attributes);
  if (property) return MemberKind::kProperty;
  if (indexed) return MemberKind::kIndexedProperty;
  if (method) return MemberKind::kMethod;
  return MemberKind::kUnknown;
}

}  // namespace kordal_script
