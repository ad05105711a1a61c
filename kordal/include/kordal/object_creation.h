// Creating and binding to automation objects from host code: ProgID to CLSID, new objects by ProgID
// or CLSID (on this machine or a named server), and objects already running. Each function
// returns the HRESULT of the COM call that decided the outcome; objects come back through the
// variables passed as pointers, which are left as they were on failure (KordalCLSIDFromProgID
// always sets its variable). The same functions are host functions under the same names.
#pragma once

#include <string_view>

#include <host/usual.h>
#include <winerror.h>

#include "kordal/export.h"

namespace kordal {

// clsid receives a `CLSID` object, or a `NULLGUID` object when the ProgID is unknown.
KORDAL_API HRESULT KordalCLSIDFromProgID(std::string_view progId, host::Usual* clsid);
// object receives the proxy (`IDispatch_`, or the host program's substitute class) of a new
// object's IDispatch. Serialised with KordalGetObject.
KORDAL_API HRESULT KordalCreateObject(std::string_view progId, host::Usual* object);
// object receives the interface object of the running object's IDispatch.
KORDAL_API HRESULT KordalGetObject(std::string_view progId, host::Usual* object);
// cls: a ProgID (STRING) or a `CLSID` object; server: STRING ("" for this machine); objects: an
// array (one element per interface, each receiving an interface object or nil when the server
// lacks that interface) or any other object standing for one element (the variable then receives
// that element); interfaces: an array of interface symbols, one symbol, or nil for `IDispatch_`;
// user, domain, password: STRINGs (anything else counts as ""). E_INVALIDARG for malformed
// arguments, without calling COM.
KORDAL_API HRESULT KordalCoCreateInstanceEX(const host::Usual& cls, const host::Usual& server, host::Usual* objects,
                                            const host::Usual& interfaces, const host::Usual& user,
                                            const host::Usual& domain, const host::Usual& password);

}  // namespace kordal
