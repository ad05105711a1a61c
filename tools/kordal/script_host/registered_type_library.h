// Type information of a class from the registry, for objects that describe nothing themselves:
// the class's registered type library, as LoadRegTypeLib finds it, and the default interface
// of the class's coclass in it. Plain C++ over registry and COM calls: nothing here touches
// Lua, raises or throws; every failure is an HRESULT.
#pragma once

#include "oaidl.h"
#include "typelib.h"

namespace kordal_script {

// The type information of the default interface of class `clsid`. The library is the one
// HKEY_CLASSES_ROOT\CLSID\{clsid}\TypeLib names (at the version CLSID\{clsid}\Version names,
// else its highest); a class whose key names no library is looked for in every registered
// library. On S_OK *info holds a reference the caller releases; otherwise *info is null
// (TYPE_E_LIBNOTREGISTERED when no registered library describes the class).
HRESULT RegisteredInterfaceOf(const CLSID& clsid, ITypeInfo** info);

// The default interface of a coclass (the first one flagged default and not a source, else
// the first that is not a source). E_INVALIDARG when `coclass` is not a coclass.
HRESULT DefaultInterfaceOf(ITypeInfo* coclass, ITypeInfo** info);

}  // namespace kordal_script
