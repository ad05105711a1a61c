// Allocation and retirement of interface blocks, the table of a retired block, and `VTable`.
#include "kordal/objects/interface_block.h"

#include <cstring>
#include <deque>
#include <mutex>

#include <host/memory.h>

namespace kordal {
namespace {

HRESULT RetiredQueryInterface(void*, const IID*, void** ppv) {
  // *ppv is cleared so a caller never receives an interface from a retired block.
  if (ppv != nullptr) *ppv = nullptr;
  return E_FAIL;
}
// This function serves as both AddRef and Release, which therefore always answer 0.
ULONG RetiredCount(void*) { return 0; }
HRESULT RetiredCall(void*) { return E_FAIL; }

// Enough entries for every interface the library builds (IDispatch_ has 7, IEnumVARIANT 7).
inline constexpr size_t kRetiredTableEntries = 32;

struct RetiredTable {
  void* entries[kRetiredTableEntries];
};

const RetiredTable& TheRetiredTable() {
  // The table is built once, on first use, and is never changed afterwards.
  static const RetiredTable table = [] {
    RetiredTable t{};
    t.entries[0] = reinterpret_cast<void*>(&RetiredQueryInterface);
    t.entries[1] = reinterpret_cast<void*>(&RetiredCount);
    t.entries[2] = reinterpret_cast<void*>(&RetiredCount);
    for (size_t i = 3; i < kRetiredTableEntries; ++i) t.entries[i] = reinterpret_cast<void*>(&RetiredCall);
    return t;
  }();
  return table;
}

struct Quarantine {
  std::mutex mutex;
  std::deque<InterfaceBlock*> blocks;
};

Quarantine& TheQuarantine() {
  static Quarantine* q = new Quarantine;  // never destroyed: finalisers may run at exit
  return *q;
}

}  // namespace

// Entries count from 1, so entry n is table[n - 1]. For an IDispatch_ pointer, n = 4 gives
// GetTypeInfoCount.
void* MethodTableEntry(const void* p, int32_t n) noexcept {
  if (p == nullptr || n < 1) return nullptr;
  const void* const* table = *static_cast<const void* const* const*>(p);
  return table == nullptr ? nullptr : const_cast<void*>(table[n - 1]);
}

InterfaceBlock* AllocateInterfaceBlock() noexcept {
  return static_cast<InterfaceBlock*>(host::MemAlloc(sizeof(InterfaceBlock)));
}

void RetireInterfaceBlock(InterfaceBlock* block) noexcept {
  if (block == nullptr) return;
  // Slots 0 and 1 are cleared before the table is swapped. The release store makes the failing
  // table visible to threads still calling through the pointer.
  block->interfaceObject = nullptr;
  block->associate = nullptr;
  __atomic_store_n(&block->methodTable, static_cast<const void*>(&TheRetiredTable()), __ATOMIC_RELEASE);
  InterfaceBlock* evicted = nullptr;
  {
    Quarantine& q = TheQuarantine();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.blocks.push_back(block);
    // The quarantine is first in, first out. When the 4097th block arrives, the oldest is evicted
    // and freed after the lock is released.
    if (q.blocks.size() > kRetiredBlockQuarantine) {
      evicted = q.blocks.front();
      q.blocks.pop_front();
    }
  }
  host::MemFree(evicted);
}

const void* RetiredMethodTable() noexcept { return &TheRetiredTable(); }

}  // namespace kordal
