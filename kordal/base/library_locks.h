// The library's eleven re-entrant locks, numbered 1 to 11. Each guards one kind of shared state
// (1 class-factory creation, 2 the component and object tables, 3-5 the automation proxy's
// caches, 8 interface-object counts, 9 B+ tree walks, 10 remote object creation, 11 array
// conversion; 6 and 7 exist but are never entered). They live for the whole library lifetime:
// created once at set-up and deleted once at uninitialisation.
#pragma once

namespace kordal {

inline constexpr int kLibraryLockCount = 11;

enum LibraryLock : int {
  kLockClassFactory = 1,
  kLockTables = 2,
  kLockProxyCall = 3,
  kLockProxyGet = 4,
  kLockProxyPut = 5,
  kLockInterfaceObjects = 8,
  kLockBPlusTree = 9,
  kLockRemoteCreation = 10,
  kLockArrayConversion = 11,
};

// Creates the locks; further calls do nothing. Runs at library load as well, so that no code
// of the library meets an uninitialised lock.
void InitializeLibraryLocks() noexcept;
// Deletes the locks (once). Entering or leaving afterwards does nothing, because the host runtime
// may still run library code while it tears down.
void DeleteLibraryLocks() noexcept;
bool LibraryLocksAlive() noexcept;

// Lock n from 1 to 11; other numbers are ignored.
void EnterLibraryLock(int n) noexcept;
void LeaveLibraryLock(int n) noexcept;

// Holds lock n for a scope (also when a host error unwinds through it).
class LibraryLockGuard {
 public:
  explicit LibraryLockGuard(int n) noexcept : n_(n) { EnterLibraryLock(n_); }
  ~LibraryLockGuard() { LeaveLibraryLock(n_); }
  LibraryLockGuard(const LibraryLockGuard&) = delete;
  LibraryLockGuard& operator=(const LibraryLockGuard&) = delete;

 private:
  int n_;
};

}  // namespace kordal
