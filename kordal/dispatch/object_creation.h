// Object creation and binding (public functions in kordal/object_creation.h): registration of
// the host functions, `_KordalCoCreateInstanceEx`, and the limit on requested interfaces.
#pragma once

#include <cstddef>

#include <host/array.h>
#include <host/usual.h>
#include <objbase.h>

namespace kordal {

// The most interfaces one KordalCoCreateInstanceEX requests (more give E_INVALIDARG).
inline constexpr size_t kMaxRequestedInterfaces = 256;

// `_KordalCoCreateInstanceEx`: the checked form. clsid 16 bytes; objects and interfaces arrays of
// the same length (interface symbols); element i of objects receives an instance of the class
// named by interface i on its pointer, or nil when the server gave none.
HRESULT CoCreateInstanceExInto(const GUID& clsid, std::string_view server, host::Array& objects,
                               const host::Array& interfaces, std::string_view user, std::string_view domain,
                               std::string_view password);

void RegisterObjectCreation();

}  // namespace kordal
