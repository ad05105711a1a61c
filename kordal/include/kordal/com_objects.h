// The public API of the library's COM object model for servers built on it (qelSMTP, host
// programs): the interface table, the registry helpers that server registration uses, and the
// two reads from an interface pointer back to its host objects. The classes themselves
// (`COMObject`, `COMObjectDef`, `InterfaceDef`, `IDispatch_`, `ActiveXServer`, ...) are host
// classes: create and call them by name through the host runtime.
#pragma once

#include <string_view>

#include <host/object.h>
#include <host/usual.h>
#include <objbase.h>

#include "kordal/export.h"

namespace kordal {

// Enters interface name in the interface table: 0, CLASS_E_CLASSNOTAVAILABLE when there is no
// class "IID" + name, CO_E_OBJISREG when it is there already.
KORDAL_API HRESULT KordalRegisterCOMInterface(host::Symbol name);
// Declares a dispinterface class and its IID class for each pair {host class symbol, IID text}
// of the array; 0, or E_UNEXPECTED for the first pair that fails.
KORDAL_API HRESULT KordalRegisterDISPInterfaces(const host::Usual& pairs);
// Writes a REG_SZ value (valueName empty: the key's default value), creating the key.
KORDAL_API bool KordalCreateRegKeyValuePair(HKEY root, std::string_view subKey, std::string_view value,
                                            std::string_view valueName);
// Deletes one key that has no sub-keys.
KORDAL_API bool KordalRemoveRegKey(HKEY root, std::string_view subKey);

// `_self` and `_AssociateObject` of an interface pointer the library built (borrowed objects).
KORDAL_API host::Object* KordalInterfaceObjectOf(const void* interfacePointer) noexcept;
KORDAL_API host::Object* KordalAssociateObjectOf(const void* interfacePointer) noexcept;

}  // namespace kordal
