// Member kinds from type information (see member_kind.h). A member that can be read as a
// property (INVOKE_PROPERTYGET, or a variable) is a property even if it is also a method, so
// that a read never runs a method; a property whose read takes parameters is indexed. Members
// the type information does not describe are kUnknown.
#include "member_kind.h"

#include "objbase.h"
#include "oleauto.h"
#include "typelib.h"

namespace kordal_script {

MemberKind KindFromTypeInfo(IDispatch* dispatch, DISPID id) {
  UINT count = 0;
  if (FAILED(dispatch->GetTypeInfoCount(&count)) || count == 0) return MemberKind::kUnknown;
  ITypeInfo* info = nullptr;
  if (FAILED(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info)) || !info) return MemberKind::kUnknown;
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes)) || !attributes) {
    info->Release();
    return MemberKind::kUnknown;
  }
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
  info->Release();
  if (property) return MemberKind::kProperty;
  if (indexed) return MemberKind::kIndexedProperty;
  if (method) return MemberKind::kMethod;
  return MemberKind::kUnknown;
}

}  // namespace kordal_script
