// The server-side `IDispatch::Invoke` of every `IDispatch_` (`_IDispatchInvoke`): a DISPID, the
// dispatch flags and a DISPPARAMS become a property read, a property write or a method call of
// the served host object, made late-bound through the host runtime; by-reference arguments that
// the call changed are written back into the caller's VARIANTs; a raised host error becomes
// DISP_E_EXCEPTION with an EXCEPINFO (wCode 1000, the class and the service in the source, the
// error's text in the description).
//
// Contract:
// - Returns S_OK, E_FAIL (no dispatch flag it serves), DISP_E_MEMBERNOTFOUND (a DISPID that names
//   nothing), DISP_E_EXCEPTION (an error raised by the call, the result conversion or the
//   write-back), E_INVALIDARG (no DISPPARAMS, or arguments without their array),
//   DISP_E_BADPARAMCOUNT (more than kMaxInvokeArguments arguments, or more than
//   kMaxByRefArguments with a by-reference one), or the code of an argument that cannot be
//   converted (DISP_E_BADVARTYPE, DISP_E_TYPEMISMATCH, E_INVALIDARG, ...) with *puArgErr set to
//   its index in rgvarg. No host error and no C++ exception leaves it.
// - The caller's argument VARIANTs change only through the write-back of by-reference arguments
//   whose value the call changed; the result VARIANT only when the call has a result.
#pragma once

#include <cstdint>
#include <vector>

#include <host/usual.h>
#include <oaidl.h>
#include <objbase.h>

#include "kordal/objects/dispatch_object.h"

namespace kordal {

// `_SendClassParamsByRef` takes at most this many arguments.
inline constexpr size_t kMaxByRefArguments = 128;
// The most arguments one Invoke converts.
inline constexpr UINT kMaxInvokeArguments = 4096;
// EXCEPINFO::wCode of every exception Invoke reports.
inline constexpr WORD kInvokeExceptionCode = 1000;

HRESULT IDispatchInvoke(IDispatch_& self, DISPID id, const IID* riid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// `_SendClassParamsByRef`: calls method on object with args, passing those whose flag is set by
// reference; their new values are left in args. Raises DISP_E_BADPARAMCOUNT beyond
// kMaxByRefArguments arguments.
host::Usual SendClassParamsByRef(const host::Usual& object, host::Symbol method, std::vector<host::Usual>& args,
                                 const std::vector<bool>& byRef);

// `GetAccessArgCount`: declared arguments of the access, 0 when there is none; -1 when the access
// takes any number.
int32_t AccessArgCount(const host::Usual& object, host::Symbol name) noexcept;

void RegisterInvoke();

}  // namespace kordal
