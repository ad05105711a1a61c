// Shared plumbing of the kernel services: the handle table that gives kernel objects (events,
// threads, files) their HANDLE values, the one lock and condition that every wait uses, path
// translation and the mapping of errno values to Win32 error codes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "winbase.h"

namespace kp::kernel {

// Every kernel object lives behind a handle. Waitable objects keep their state under WaitMutex()
// and call WaitCondition().notify_all() whenever they become signalled, so that one wait can watch
// several objects of different kinds.
struct KernelObject {
  virtual ~KernelObject() = default;
  // Under WaitMutex(): whether a wait on the object would be satisfied now.
  virtual bool Signalled() const { return false; }
  // Under WaitMutex(): the side effect of a satisfied wait (auto-reset events reset).
  virtual void Acquire() {}
  virtual bool Waitable() const { return false; }
};

std::mutex& WaitMutex();
std::condition_variable& WaitCondition();

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Takes the object out of the table; the caller's reference is the last one the table gave away.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// A deadline for a wait of dwMilliseconds (INFINITE: none).
struct Deadline {
  explicit Deadline(DWORD ms);
  bool infinite;
  std::chrono::steady_clock::time_point at;
};

// "a\\b" -> "a/b": Windows paths are read with the platform's separator.
std::string NativePath(const char* path);

// Win32 code for an errno value of a file-system call on `path` (ENOENT becomes
// ERROR_PATH_NOT_FOUND when the parent folder is missing as well).
DWORD Win32FromErrno(int err, const std::string& path = std::string());

// Thread id as GetCurrentThreadId reports it.
DWORD CurrentThreadId();

// The address of an exported data or function symbol of module h (NULL: the program itself), or
// nullptr. Looks in that module only, not in the libraries it depends on.
void* ModuleSymbol(HMODULE h, const char* name);

}  // namespace kp::kernel
