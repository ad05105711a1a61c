// RegisterDispatch(): the server-side Invoke (installed as IDispatch_'s Invoke body),
// `_SendClassParamsByRef`, the client proxy's members of `IDispatch_`, and the object creation
// functions.
#include "kordal/dispatch/register.h"

#include "kordal/dispatch/client_proxy.h"
#include "kordal/dispatch/invoke.h"
#include "kordal/dispatch/object_creation.h"

namespace kordal {

void RegisterDispatch() {
  RegisterInvoke();
  RegisterClientProxy();
  RegisterObjectCreation();
}

}  // namespace kordal
