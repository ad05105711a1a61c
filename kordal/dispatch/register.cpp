// RegisterDispatch(): the server-side Invoke (installed as IDispatch_'s Invoke body) and
// `_SendClassParamsByRef`.
#include "kordal/dispatch/register.h"

#include "kordal/dispatch/invoke.h"

namespace kordal {

void RegisterDispatch() { RegisterInvoke(); }

}  // namespace kordal
