// RegisterIds(): the GUID classes before the IID constant classes derived from them.
#include "kordal/ids/register.h"

namespace kordal {

void RegisterIds() {
  RegisterGuidClasses();
  RegisterIidConstants();
  RegisterGuidFunctions();
}

}  // namespace kordal
