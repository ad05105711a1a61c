// RegisterServer(): `IClassFactory` and `COMClassObject`, `COMComponent`, the start and stop
// functions with `IMalloc`, the in-process server shell's host functions; then `KordalSetup`,
// which needs `IMalloc` and every standard interface class to exist.
#include "kordal/server/register.h"

#include "kordal/server/class_factory.h"
#include "kordal/server/component.h"
#include "kordal/server/inproc_server.h"
#include "kordal/server/library_start.h"

namespace kordal {

void RegisterServer() {
  RegisterClassFactory();
  RegisterComponent();
  RegisterLibraryStart();
  RegisterInprocServer();
  KordalSetup();
}

}  // namespace kordal
