// `InterfaceDef`: the record with which a COM object lists an interface it implements: the
// interface class, the pointer (null for a server-side interface) and the associate entity.
#pragma once

#include <host/object.h>
#include <host/usual.h>

namespace kordal {

class InterfaceDef : public host::Object {
 public:
  // interface: a symbol, an IID object or a PTR to 16 bytes (turned into the interface symbol);
  // pointer: a PTR, or an IUnknown_ object's InterfacePtr; associate: stored as given.
  void Init(const host::Usual& interface, const host::Usual& pointer, const host::Usual& associate);

  host::Symbol InterfaceClass;
  void* InterfacePtr = nullptr;
  host::Usual AssociateEntity;
};

// A new InterfaceDef (C++ callers).
host::Usual NewInterfaceDef(host::Symbol cls, void* ptr, const host::Usual& associate);

}  // namespace kordal
