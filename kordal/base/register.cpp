// RegisterBase(): the locks first (every later step may take them), then the globals, the error
// model (other folders raise its errors), the HRESULT helpers and the text classes.
#include "kordal/base/register.h"

#include "kordal/base/library_locks.h"

namespace kordal {

void RegisterBase() {
  InitializeLibraryLocks();
  RegisterGlobals();
  RegisterErrorModel();
  RegisterScodeFunctions();
  RegisterTextBuffers();
  RegisterBstrText();
}

}  // namespace kordal
