// IEnumSTATSTG: a snapshot of a storage's elements taken when the enumerator was made. Each
// STATSTG handed out carries a name of its own from the COM task allocator.
#include "combaseapi.h"
#include "../base/com_object.h"
#include "storage_internal.h"

namespace kp::stg {

namespace {

struct CopyStatStg {
  static HRESULT Copy(const EnumItem& from, STATSTG* to) {
    *to = from.stat;
    to->pwcsName = DupTaskString(from.name);
    return to->pwcsName ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }
  static void Free(STATSTG* item) { CoTaskMemFree(item->pwcsName); }
};

using EnumSTATSTG = SnapshotEnumerator<IEnumSTATSTG, STATSTG, EnumItem, CopyStatStg>;

}  // namespace

HRESULT NewEnumSTATSTG(std::vector<EnumItem> items, IEnumSTATSTG** out) {
  try {
    auto shared = std::make_shared<const std::vector<EnumItem>>(std::move(items));
    *out = new EnumSTATSTG(std::move(shared), 0);
    return S_OK;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

}  // namespace kp::stg
