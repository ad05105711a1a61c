// The COM task allocator (CoTaskMemAlloc / Realloc / Free). Every block carries a header
// with its requested size, and live blocks are tracked in a set, so that the COM runtime's
// IMalloc can answer GetSize and DidAlloc for any pointer without touching memory that is
// not ours, and so that freeing a foreign pointer is refused instead of corrupting the heap.
#include "combaseapi.h"
#include "task_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// Keeps the caller's block 16-byte aligned, as malloc's is.
constexpr size_t kHeaderSize = 16;
// Anything larger cannot be a sensible request and would overflow the header arithmetic.
constexpr size_t kMaxBlock = size_t(1) << 46;

struct Registry {
  std::mutex lock;
  std::unordered_set<const void*> live;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: blocks may be freed during exit
  return *r;
}

void* HeaderOf(void* pv) { return static_cast<char*>(pv) - kHeaderSize; }

bool IsLive(const void* pv) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.live.count(pv) != 0;
}

}  // namespace

namespace kp {

SIZE_T TaskMemSize(const void* pv) {
  if (pv == nullptr || !IsLive(pv)) return static_cast<SIZE_T>(-1);
  SIZE_T size;
  std::memcpy(&size, static_cast<const char*>(pv) - kHeaderSize, sizeof size);
  return size;
}

int TaskMemDidAlloc(const void* pv) {
  if (pv == nullptr) return -1;
  return IsLive(pv) ? 1 : 0;
}

}  // namespace kp

extern "C" SIZE_T kp_TaskMemSize(const void* pv) {
  try {
    return kp::TaskMemSize(pv);
  } catch (...) {
    return static_cast<SIZE_T>(-1);
  }
}

extern "C" int kp_TaskMemDidAlloc(const void* pv) {
  try {
    return kp::TaskMemDidAlloc(pv);
  } catch (...) {
    return 0;
  }
}

WINOLEAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) {
  if (cb > kMaxBlock) return nullptr;
  try {
    void* base = std::malloc(kHeaderSize + cb);
    if (base == nullptr) return nullptr;
    std::memcpy(base, &cb, sizeof cb);
    void* pv = static_cast<char*>(base) + kHeaderSize;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    try {
      r.live.insert(pv);
    } catch (...) {
      std::free(base);
      return nullptr;
    }
    return pv;
  } catch (...) {
    return nullptr;
  }
}

WINOLEAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (pv == nullptr) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    CoTaskMemFree(pv);
    return nullptr;
  }
  if (cb > kMaxBlock) return nullptr;
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.live.find(pv);
    if (it == r.live.end()) return nullptr;  // not ours: refuse rather than corrupt
    // Reserve the set slot first so that no failure can leave the new block untracked.
    r.live.reserve(r.live.size() + 1);
    void* base = std::realloc(HeaderOf(pv), kHeaderSize + cb);
    if (base == nullptr) return nullptr;  // the old block is still valid and tracked
    std::memcpy(base, &cb, sizeof cb);
    void* npv = static_cast<char*>(base) + kHeaderSize;
    r.live.erase(pv);
    r.live.insert(npv);
    return npv;
  } catch (...) {
    return nullptr;
  }
}

WINOLEAPI_(void) CoTaskMemFree(LPVOID pv) {
  if (pv == nullptr) return;
  try {
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> g(r.lock);
      if (r.live.erase(pv) == 0) return;  // a foreign or already freed pointer
    }
    std::free(HeaderOf(pv));
  } catch (...) {
  }
}
