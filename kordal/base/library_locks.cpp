// The eleven library locks as critical sections of the platform layer.
#include "kordal/base/library_locks.h"

#include <atomic>
#include <mutex>

#include <winbase.h>

namespace kordal {
namespace {

// Element n-1 holds lock n, so lock 1 is `gLocks[0]` and lock 11 is `gLocks[10]`.
CRITICAL_SECTION gLocks[kLibraryLockCount];
std::once_flag gInitOnce;
std::atomic<bool> gAlive{false};
std::atomic<bool> gDeleted{false};

bool Valid(int n) { return n >= 1 && n <= kLibraryLockCount; }

}  // namespace

void InitializeLibraryLocks() noexcept {
  std::call_once(gInitOnce, [] {
    for (auto& cs : gLocks) InitializeCriticalSection(&cs);
    gAlive.store(true, std::memory_order_release);
  });
}

void DeleteLibraryLocks() noexcept {
  // `exchange` lets only the first caller through, even when two calls race. `gAlive` is cleared
  // before the sections are deleted, so any `Enter` or `Leave` that runs afterwards skips them.
  if (!gAlive.load(std::memory_order_acquire) || gDeleted.exchange(true)) return;
  gAlive.store(false, std::memory_order_release);
  for (auto& cs : gLocks) DeleteCriticalSection(&cs);
}

bool LibraryLocksAlive() noexcept { return gAlive.load(std::memory_order_acquire); }

void EnterLibraryLock(int n) noexcept {
  // While the locks are not alive, before set-up or after deletion, this returns without locking
  // anything, and `Leave` likewise.
  if (Valid(n) && gAlive.load(std::memory_order_acquire)) EnterCriticalSection(&gLocks[n - 1]);
}

void LeaveLibraryLock(int n) noexcept {
  if (Valid(n) && gAlive.load(std::memory_order_acquire)) LeaveCriticalSection(&gLocks[n - 1]);
}

}  // namespace kordal
