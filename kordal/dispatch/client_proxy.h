// The client side of `IDispatch_`: the proxy that turns host calls of unknown names into calls of
// a remote IDispatch. `NoMethod`, `NoIVarGet` and `NoIVarPut` find the DISPID of the name (the
// remote GetIDsOfNames, remembered in the proxy's three DISPID caches), `InvokeHelper` builds the
// DISPPARAMS, calls the remote Invoke, writes by-reference arguments back and converts the result.
//
// Contract:
// - Every failure (unknown name, an argument with no VARIANT form, a failing remote call, more
//   than kMaxProxyArguments arguments, a typed variable that cannot take what came back) becomes a
//   `KordalOLEBaseError`: unknown names are raised through the current handler, the rest go to the
//   proxy's `ExceptionHandler`. The call then answers nil (or the empty value of the result type).
// - Argument limits are checked before any VARIANT is filled.
// - The caches (slot 1 methods, 2 property reads, 3 property writes) only grow; library locks 3 to
//   5 guard both the look-up and the append of their slot (an append may move the array).
// - Reference counts: after a call, every interface object passed or returned owns exactly the
//   references it owned before, plus one for each new wrapper made for a returned pointer.
// - Typed by-reference variables: a caller's variable holding BYTE, SHORT, WORD, DWORD, REAL4 or
//   REAL8 keeps that type. A value of another type that comes back for it is converted with
//   VariantChangeType; when it cannot be, the variable is left unchanged and DISP_E_TYPEMISMATCH
//   goes to `ExceptionHandler` after the other arguments were written back.
#pragma once

#include <cstddef>
#include <span>

#include <host/usual.h>
#include <oaidl.h>
#include <objbase.h>

#include "kordal/objects/dispatch_object.h"

namespace kordal {

// The most arguments one proxy call sends, and the most names one GetIDsOfNames asks for.
inline constexpr size_t kMaxProxyArguments = 64;
inline constexpr size_t kMaxProxyNames = 64;

// Locale of the name look-up (LOCALE_SYSTEM_DEFAULT) and of the call (LOCALE_USER_DEFAULT).
inline constexpr LCID kProxyNameLocale = 2048;
inline constexpr LCID kProxyCallLocale = 1024;

// The three DISPID cache slots (1-based, as in `dispidCaches`).
enum class ProxyCache : int { kMethod = 1, kGet = 2, kPut = 3 };

// One element of an InvokeHelper argument list (the list holds the last argument first).
struct ProxyArgument {
  host::Usual value;
  bool byRef = false;
};

// The DISPID of name through the cache of slot (asking the remote GetIDsOfNames on a miss);
// DISPID_UNKNOWN when the name is not found (nothing raised here).
DISPID ProxyDispidOfName(IDispatch_& proxy, host::Symbol name, ProxyCache slot);

// `InvokeHelper`: resultType 0 or VT_VOID for no result; flags 0 means DISPATCH_METHOD. The list's
// by-reference elements receive what the remote object left in them.
host::Usual InvokeHelper(IDispatch_& proxy, DISPID id, std::span<ProxyArgument> list, VARTYPE resultType, WORD flags,
                         host::Symbol name);

// The three hooks as C++ calls. args are the hook's arguments as the host runtime passes them
// (references not followed), name the member.
host::Usual ProxyCallMethod(IDispatch_& proxy, host::Symbol name, host::Args args);
host::Usual ProxyGetProperty(IDispatch_& proxy, host::Symbol name, host::Args indexes);
host::Usual ProxyPutProperty(IDispatch_& proxy, host::Symbol name, const host::Usual& value, host::Args indexes);

// The remote GetIDsOfNames: more than kMaxProxyNames names (or none) give E_INVALIDARG before any
// call; ids receives count DISPIDs.
HRESULT ProxyGetIDsOfNames(IDispatch_& proxy, const IID* riid, std::span<const std::string_view> names, LCID lcid,
                           DISPID* ids);

// Declares the proxy members on the host class `IDispatch_`.
void RegisterClientProxy();

}  // namespace kordal
