// `InterfaceDef`: construction from the forms its three arguments may take, and its host class.
#include "kordal/objects/interface_def.h"

#include <host/builder.h>
#include <host/late_binding.h>

#include "kordal/ids/guid.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_interface.h"

namespace kordal {

// No branch here reports an error: a value that matches none of the listed forms leaves that field
// empty (nil symbol or null pointer) instead of failing.
void InterfaceDef::Init(const host::Usual& interface, const host::Usual& pointer, const host::Usual& associate) {
  // A PTR interface counts only when it is non-null; a null PTR falls through to the empty symbol.
  if (interface.IsSymbol())
    InterfaceClass = interface.GetSymbol();
  else if ((interface.Is(host::Tag::Ptr) && interface.GetPtr() != nullptr) ||
           host::ObjectAs<GuidObject>(interface) != nullptr)
    InterfaceClass = KordalSymbolOfIID(interface);
  else
    InterfaceClass = host::Symbol();
  // Unlike the interface argument, a null PTR is accepted here and stored as a null pointer.
  if (pointer.Is(host::Tag::Ptr))
    InterfacePtr = pointer.GetPtr();
  else if (const IUnknown_* u = host::ObjectAs<IUnknown_>(pointer); u != nullptr)
    InterfacePtr = u->InterfacePtr();
  else
    InterfacePtr = nullptr;
  AssociateEntity = associate;
}

// Sets the fields as given, without Init's conversions; a failed allocation gives nil.
host::Usual NewInterfaceDef(host::Symbol cls, void* ptr, const host::Usual& associate) {
  host::Ref<InterfaceDef> d = host::New<InterfaceDef>();
  if (!d) return host::Usual();
  d->InterfaceClass = cls;
  d->InterfacePtr = ptr;
  d->AssociateEntity = associate;
  return host::Usual(d);
}

void RegisterInterfaceDef() {
  host::ClassDef<InterfaceDef>("InterfaceDef")
      .Method("Init",
              [](InterfaceDef& d, host::Args a) {
                d.Init(a.At(0), a.At(1), a.At(2));
                // The receiver itself is returned, so the host call yields the initialised object.
                return host::Usual(static_cast<host::Object*>(&d));
              })
      .Field("InterfaceClass", &InterfaceDef::InterfaceClass)
      .Field("InterfacePtr", &InterfaceDef::InterfacePtr)
      .Field("AssociateEntity", &InterfaceDef::AssociateEntity);
}

}  // namespace kordal
