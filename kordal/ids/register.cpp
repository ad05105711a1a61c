// RegisterIds(): the GUID classes before the IID constant classes derived from them, then the
// interface table, the registry helpers and the path splitter.
#include "kordal/ids/register.h"

namespace kordal {

void RegisterIds() {
  RegisterGuidClasses();
  RegisterIidConstants();
  RegisterGuidFunctions();
  RegisterInterfaceTable();
  RegisterRegistryHelpers();
  RegisterDosPath();
}

}  // namespace kordal
