// RegisterObjects(): the interface classes from the base up (AbstractCOMInterface, IUnknown_,
// then the classes derived from it), InterfaceDef, the COM object classes, and the object table
// functions last (they reopen `KordalGlobals` to show the tables).
#include "kordal/objects/register.h"

namespace kordal {

void RegisterObjects() {
  RegisterComInterfaceClasses();
  RegisterInterfaceDef();
  RegisterDispatchObject();
  RegisterExternalConnection();
  RegisterComObjectClasses();
  RegisterObjectTable();
}

}  // namespace kordal
