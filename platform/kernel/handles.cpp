// The handle table of the kernel objects, the per-thread last error, CloseHandle, and the small
// helpers every kernel area shares (paths, errno mapping, thread ids, deadlines).
// Handle values are never reused, so a stale handle is reported as ERROR_INVALID_HANDLE instead
// of reaching an unrelated object.
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include "kernel_internal.h"

namespace kp::kernel {
namespace {

// Each thread starts with 0 here, so GetLastError on a thread that has never called SetLastError
// reports 0; a value set on one thread is never seen by another.
thread_local DWORD t_last_error = 0;

// Maps every live handle value to the object it names; `next` only grows, so a value removed by
// RemoveHandle is never given out again.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x1000;  // multiples of 4 as on Windows; far from 0 and from -1
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

}  // namespace

// Heap-allocated and never destroyed, like the handle table, so waits and signals still work while
// static destructors run.
std::mutex& WaitMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::condition_variable& WaitCondition() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}

// The value is read and advanced under the table lock, so two threads never get the same handle.
// Example: the first three calls return 0x1000, 0x1004 and 0x1008.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// Returns a copy of the shared pointer, so the object stays alive after the lock is released even
// if another thread closes the handle at the same moment.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

// The reference is moved out before the map entry is erased, so the object's destructor runs in
// the caller after the table lock is released, not under it.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(it->second);
  t.objects.erase(it);
  return object;
}

// For INFINITE, `at` is just the current time and only `infinite` carries meaning. Deadline(250)
// gives infinite == false and at == now + 250 ms.
Deadline::Deadline(DWORD ms)
    : infinite(ms == INFINITE),
      at(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms)) {}

// A null path gives an empty string. Only backslashes change, so "C:\\x" becomes "C:/x" with the
// drive part kept.
std::string NativePath(const char* path) {
  std::string p(path ? path : "");
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// Example: for ENOENT on "/tmp/missing/f", the parent is "/tmp/missing". If stat finds no such
// directory, the result is ERROR_PATH_NOT_FOUND, otherwise ERROR_FILE_NOT_FOUND. A path with no
// slash, such as "f", is never checked and gives ERROR_FILE_NOT_FOUND.
DWORD Win32FromErrno(int err, const std::string& path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      if (!path.empty()) {
        std::string parent = path;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        size_t slash = parent.rfind('/');
        if (slash != std::string::npos) {
          // A path such as "/x" has its slash at index 0, so its parent is the root "/", not an
          // empty string.
          parent = slash == 0 ? "/" : parent.substr(0, slash);
          struct stat st;
          if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        }
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EFBIG:
      return ERROR_DISK_FULL;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case EAGAIN:
      return ERROR_SHARING_VIOLATION;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EIO:
      return ERROR_WRITE_FAULT;
    // Any errno not listed above reports ERROR_INVALID_FUNCTION.
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// The kernel thread id is read with gettid once per thread, on that thread's first call, and
// cached. It matches the entries under /proc/self/task that the message queues check.
DWORD CurrentThreadId() {
  thread_local DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
  return id;
}

}  // namespace kp::kernel

using namespace kp::kernel;

WINBASEAPI DWORD WINAPI GetLastError(void) { return t_last_error; }

WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

// The handle leaves the table before the object is released, so a second CloseHandle on the same
// value fails with ERROR_INVALID_HANDLE. Any exception is reported as ERROR_NOT_ENOUGH_MEMORY.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject) {
  try {
    std::shared_ptr<KernelObject> object = RemoveHandle(hObject);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object.reset();  // files close here; threads run on, holding their own reference
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}
