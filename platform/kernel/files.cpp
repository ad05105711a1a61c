// Files with Windows' open dispositions, access rights and share modes.
//
// Share modes are enforced between all open handles, also across processes, with open file
// description locks (F_OFD_*) on six bytes far beyond any real file data: three "access" bytes
// (read, write, delete) and three "deny" bytes (the share bits a handle did not grant). A handle
// holds a shared lock on the access bytes of what it opened for and on the deny bytes of what it
// refuses to share. Opening checks, under a whole-file flock that serialises the check-and-take
// step between openers, that nobody denies what it wants and that nobody holds what it denies;
// a conflict fails with ERROR_SHARING_VIOLATION, as on Windows. The locks belong to the open file
// description, so they vanish with the handle, also when a process dies.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel_internal.h"

using namespace kp::kernel;

namespace {

// Base offset of the six lock bytes. It lies near the top of the 64-bit off_t range, so no real
// file data reaches it and these byte-range locks never meet locks on data.
constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFF00000000LL);
// Offsets from kLockBase, one byte per name.
enum LockByte : off_t { kAccessRead = 0, kAccessWrite, kAccessDelete, kDenyRead, kDenyWrite, kDenyDelete };

// Size of the copy buffer of CopyFileA.
constexpr size_t kCopyChunk = 64 * 1024;

// Kernel object behind one CreateFileA handle. It owns fd and, when that differs, lock_fd; closing
// them drops the handle's share locks.
struct File : KernelObject {
  int fd = -1;
  int lock_fd = -1;  // fd itself when readable; the share locks need a readable description
  bool can_read = false;
  bool can_write = false;
  // Native path to unlink when the last reference to this File goes. OpenFile sets it from
  // FILE_FLAG_DELETE_ON_CLOSE.
  std::string delete_on_close;
  // The unlink comes before the closes, so the name is gone while this handle's share locks still
  // exist.
  ~File() override {
    if (!delete_on_close.empty()) unlink(delete_on_close.c_str());
    if (lock_fd >= 0 && lock_fd != fd) close(lock_fd);
    if (fd >= 0) close(fd);
  }
};

// Asks with F_OFD_GETLK whether another open file description holds a lock that a write lock on
// this byte would meet. Locks of the same description do not count, and a failed query counts as
// free.
bool HeldByOther(int lock_fd, LockByte byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  if (fcntl(lock_fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Takes a shared (F_RDLCK) lock, so any number of handles can hold the same byte while
// HeldByOther, which probes with a write lock, still sees them. F_RDLCK needs a description opened
// for reading, which is why File keeps lock_fd.
bool Hold(int lock_fd, LockByte byte) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  return fcntl(lock_fd, F_OFD_SETLK, &fl) == 0;
}

// What a new handle asks for (read, write, del) and what it lets other handles do (share_*).
// OpenFile fills it from the access and share masks.
struct Wants {
  bool read = false, write = false, del = false;
  bool share_read = false, share_write = false, share_delete = false;
};

// Checks and takes the share locks; false on a sharing violation.
bool TakeShare(int lock_fd, const Wants& w) {
  // A negative lock_fd means no readable twin could be opened; such a handle neither checks nor
  // holds share locks.
  if (lock_fd < 0) return true;
  if (!w.read && !w.write && !w.del) return true;  // attribute-only handles do not take part
  // The flock is held across both the checks and the taking, so two openers cannot both see no
  // conflict and then take clashing locks. It covers the whole file and is separate from the byte
  // locks.
  flock(lock_fd, LOCK_EX);
  // Example: handle A opens for read with FILE_SHARE_READ only and holds AccessRead, DenyWrite and
  // DenyDelete. A writer then finds DenyWrite held and fails, while a second reader that also
  // shares read passes every test.
  bool conflict = (w.read && HeldByOther(lock_fd, kDenyRead)) || (w.write && HeldByOther(lock_fd, kDenyWrite)) ||
                  (w.del && HeldByOther(lock_fd, kDenyDelete)) ||
                  (!w.share_read && HeldByOther(lock_fd, kAccessRead)) ||
                  (!w.share_write && HeldByOther(lock_fd, kAccessWrite)) ||
                  (!w.share_delete && HeldByOther(lock_fd, kAccessDelete));
  if (!conflict) {
    if (w.read) Hold(lock_fd, kAccessRead);
    if (w.write) Hold(lock_fd, kAccessWrite);
    if (w.del) Hold(lock_fd, kAccessDelete);
    if (!w.share_read) Hold(lock_fd, kDenyRead);
    if (!w.share_write) Hold(lock_fd, kDenyWrite);
    if (!w.share_delete) Hold(lock_fd, kDenyDelete);
  }
  flock(lock_fd, LOCK_UN);
  return !conflict;
}

// A readable description of the same file, for the share locks.
int ReadableTwin(int fd) {
  // Reopening through /proc/self/fd gives a new, read-only open file description of the same file.
  // It can fail, for example without read permission, and then returns -1.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

struct OpenResult {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;  // last error to leave behind (also ERROR_ALREADY_EXISTS on success)
};

// Does the whole CreateFileA job without touching the last error, so CopyFileA can reuse it. The
// error it returns is what the caller should leave behind.
OpenResult OpenFile(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  OpenResult r;
  if (!name) {
    r.error = ERROR_INVALID_PARAMETER;
    return r;
  }
  std::string path = NativePath(name);
  if (path.empty()) {
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  // This range check relies on the five dispositions being consecutive values, with CREATE_NEW
  // lowest and TRUNCATE_EXISTING highest. The share mask may hold no bits besides the three share
  // flags.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
    r.error = ERROR_INVALID_PARAMETER;
    return r;
  }
  Wants w;
  // GENERIC_ALL counts as both read and write. DELETE only feeds the share logic and never changes
  // the open mode.
  w.read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  w.write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  w.del = (access & DELETE) != 0;
  w.share_read = (share & FILE_SHARE_READ) != 0;
  w.share_write = (share & FILE_SHARE_WRITE) != 0;
  w.share_delete = (share & FILE_SHARE_DELETE) != 0;
  // FILE_APPEND_DATA without any other write right maps to O_APPEND, so every write lands at the
  // end.
  bool append_only = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
  // TRUNCATE_EXISTING needs full write access; append-only access is not enough.
  if (disposition == TRUNCATE_EXISTING && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) {
    r.error = ERROR_INVALID_PARAMETER;
    return r;
  }

  // Access with neither read nor write, such as attribute-only or delete-only, still opens
  // O_RDONLY.
  int mode = w.read && w.write ? O_RDWR : w.write ? O_WRONLY : O_RDONLY;
  int base = mode | O_CLOEXEC | O_NOCTTY | (append_only ? O_APPEND : 0);
  // FILE_ATTRIBUTE_READONLY becomes mode 0444 for a newly created file; the umask still applies on
  // top.
  mode_t perm = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  bool existed = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW:
      fd = open(path.c_str(), base | O_CREAT | O_EXCL, perm);
      break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      fd = open(path.c_str(), base);
      existed = fd >= 0;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // A plain open finds an existing file. On ENOENT an exclusive create is tried, and if
      // another opener created the file in between (EEXIST), the loop opens again, up to eight
      // rounds. Any other error ends the loop with errno intact.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = open(path.c_str(), base);
        if (fd >= 0) {
          existed = true;
          break;
        }
        if (errno != ENOENT) break;
        fd = open(path.c_str(), base | O_CREAT | O_EXCL, perm);
        if (fd < 0 && errno != EEXIST) break;  // EEXIST: someone created it meanwhile
      }
      break;
  }
  if (fd < 0) {
    int err = errno;
    // EEXIST comes from CREATE_NEW on an existing name, or from the loop running out of rounds,
    // and maps to ERROR_FILE_EXISTS. Other errno values go through Win32FromErrno with the path.
    r.error = err == EEXIST ? ERROR_FILE_EXISTS : Win32FromErrno(err, path);
    return r;
  }
  // From here the File owns fd, so each early return below closes it through ~File.
  auto file = std::make_shared<File>();
  file->fd = fd;
  struct stat st;
  // On Linux, opening a directory O_RDONLY succeeds, so directories are refused here after the
  // open.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    r.error = ERROR_ACCESS_DENIED;  // folders are not opened as files
    return r;
  }
  file->can_read = w.read;
  file->can_write = w.write;
  // lock_fd is fd itself unless the handle is write-only.
  file->lock_fd = mode == O_WRONLY ? ReadableTwin(fd) : fd;
  // The share check runs after the open but before truncation, so a sharing violation leaves an
  // existing file's data untouched. That is why truncation uses ftruncate below rather than
  // O_TRUNC.
  if (!TakeShare(file->lock_fd, w)) {
    r.error = ERROR_SHARING_VIOLATION;
    return r;
  }
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (ftruncate(fd, 0) != 0) {
      r.error = Win32FromErrno(errno, path);
      return r;
    }
  }
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) file->delete_on_close = path;
  r.handle = InsertHandle(std::move(file));
  // CREATE_ALWAYS and OPEN_ALWAYS that found the file report ERROR_ALREADY_EXISTS together with a
  // valid handle; CreateFileA sets it as the last error.
  r.error =
      existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return r;
}

std::shared_ptr<File> FileOf(HANDLE h) {
  std::shared_ptr<File> f = LookupAs<File>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// New position for a move, or -1 with the last error set.
off_t Seek(File& f, int64_t distance, DWORD method) {
  // Origin plus distance must not go below zero. A position past the end is allowed, just as lseek
  // allows it.
  int64_t origin;
  switch (method) {
    case FILE_BEGIN:
      origin = 0;
      break;
    case FILE_CURRENT:
      origin = lseek(f.fd, 0, SEEK_CUR);
      break;
    case FILE_END: {
      struct stat st;
      // FILE_END measures from fstat's size: a size of 100 with distance -10 gives 90.
      origin = fstat(f.fd, &st) == 0 ? st.st_size : -1;
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
  }
  if (origin < 0) {
    SetLastError(Win32FromErrno(errno));
    return -1;
  }
  int64_t target = origin + distance;
  // Example: FILE_CURRENT at 5 with distance -6 gives -1, so the call fails with
  // ERROR_NEGATIVE_SEEK and the position is unchanged.
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return -1;
  }
  off_t pos = lseek(f.fd, static_cast<off_t>(target), SEEK_SET);
  if (pos < 0) SetLastError(Win32FromErrno(errno));
  return pos;
}

}  // namespace

WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  try {
    OpenResult r = OpenFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
    SetLastError(r.error);
    return r.handle;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped) {
  // The count is zeroed first so that it is defined on every failure path.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return FALSE;
  // Overlapped I/O is not supported: any OVERLAPPED pointer fails.
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->can_read) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  // Loops until the full count or end of file, because read may return fewer bytes; EINTR retries.
  while (done < nNumberOfBytesToRead) {
    ssize_t n = read(f->fd, static_cast<char*>(lpBuffer) + done, nNumberOfBytesToRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
      // On an error, the bytes already read are still reported.
      SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT);
      return FALSE;
    }
    if (n == 0) break;  // end of file: success with fewer bytes
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return TRUE;
}

WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->can_write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    ssize_t n = write(f->fd, static_cast<const char*>(lpBuffer) + done, nNumberOfBytesToWrite - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a full disk.
    if (n <= 0) {
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
      int err = n < 0 ? errno : ENOSPC;
      SetLastError(err == ENOSPC || err == EDQUOT || err == EFBIG ? ERROR_DISK_FULL
                   : err == EBADF                                 ? ERROR_ACCESS_DENIED
                                                                  : ERROR_WRITE_FAULT);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  return TRUE;
}

WINBASEAPI DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                       DWORD dwMoveMethod) {
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return INVALID_SET_FILE_POINTER;
  // With a high part, the two 32-bit halves form one signed 64-bit distance: high -1 and low
  // 0xFFFFFFF0 give -16. Without it, the low part alone is a signed 32-bit distance.
  int64_t distance =
      lpDistanceToMoveHigh
          ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                 static_cast<uint32_t>(lDistanceToMove))
          : static_cast<int64_t>(lDistanceToMove);
  if (!lpDistanceToMoveHigh) {
    // Without the high part the result must fit the 32-bit return value: check before moving.
    off_t before = lseek(f->fd, 0, SEEK_CUR);
    off_t pos = Seek(*f, distance, dwMoveMethod);
    if (pos < 0) return INVALID_SET_FILE_POINTER;
    // 0xFFFFFFFF itself is rejected because it equals INVALID_SET_FILE_POINTER. So any result of
    // 0xFFFFFFFF or more fails, and the old position is restored.
    if (static_cast<uint64_t>(pos) >= 0xFFFFFFFFull) {
      lseek(f->fd, before, SEEK_SET);
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(pos);
  }
  off_t pos = Seek(*f, distance, dwMoveMethod);
  if (pos < 0) return INVALID_SET_FILE_POINTER;
  *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  // With a high part, a low result of 0xFFFFFFFF is valid; callers tell it from a failure by the
  // NO_ERROR left here.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(pos);
}

WINBASEAPI BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                        DWORD dwMoveMethod) {
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return FALSE;
  off_t pos = Seek(*f, liDistanceToMove.QuadPart, dwMoveMethod);
  if (pos < 0) return FALSE;
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
  return TRUE;
}

WINBASEAPI DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetLastError(Win32FromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Without lpFileSizeHigh, only the low 32 bits of the size are returned.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(NO_ERROR);  // so that a size whose low part is 0xFFFFFFFF is told from a failure
  return static_cast<DWORD>(size);
}

WINBASEAPI BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return FALSE;
  if (!lpFileSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetLastError(Win32FromErrno(errno));
    return FALSE;
  }
  lpFileSize->QuadPart = st.st_size;
  return TRUE;
}

WINBASEAPI BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return FALSE;
  if (!f->can_write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Truncates or extends the file to the current position: position 10 in a 100-byte file leaves
  // 10 bytes.
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd, pos) != 0) {
    SetLastError(Win32FromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

WINBASEAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  std::shared_ptr<File> f = FileOf(hFile);
  if (!f) return FALSE;
  if (!f->can_write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (fsync(f->fd) != 0) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

WINBASEAPI BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  try {
    if (!lpExistingFileName || !lpNewFileName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The source goes through OpenFile, so share rules apply. It fails while another handle writes
    // the file, and it shuts out new writers during the copy.
    OpenResult src = OpenFile(lpExistingFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (src.handle == INVALID_HANDLE_VALUE) {
      SetLastError(src.error);
      return FALSE;
    }
    std::shared_ptr<File> in = LookupAs<File>(src.handle);
    // Because the handle closes at once, none is left open on any early return below.
    CloseHandle(src.handle);  // `in` keeps the file open until the copy is done
    struct stat st;
    // The source mode decides whether a new destination starts read-only, and it is copied onto
    // the destination at the end.
    fstat(in->fd, &st);
    // The destination opens with share mode 0, so no other handle can open it during the copy.
    // With bFailIfExists the open is CREATE_NEW; without it, an existing destination is truncated
    // by CREATE_ALWAYS.
    OpenResult dst = OpenFile(lpNewFileName, GENERIC_WRITE, 0, bFailIfExists ? CREATE_NEW : CREATE_ALWAYS,
                              (st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
    if (dst.handle == INVALID_HANDLE_VALUE) {
      SetLastError(dst.error);
      return FALSE;
    }
    std::shared_ptr<File> out = LookupAs<File>(dst.handle);
    CloseHandle(dst.handle);
    // The copy runs in 64 KiB chunks, and each chunk is written out fully, retrying partial writes
    // and EINTR.
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
      ssize_t n = read(in->fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out->fd, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          SetLastError(w < 0 && (errno == ENOSPC || errno == EDQUOT) ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
          return FALSE;
        }
        done += w;
      }
    }
    // This runs after the data, on the open descriptor, so a read-only mode cannot stop the
    // writes. An existing destination also takes the source's mode, including the setuid, setgid
    // and sticky bits.
    fchmod(out->fd, st.st_mode & 07777);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  try {
    if (!lpFileName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string path = NativePath(lpFileName);
    struct stat st;
    // lstat means a symbolic link is deleted itself, not its target.
    if (lstat(path.c_str(), &st) != 0) {
      SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno, path));
      return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Only a regular file is opened, and only to query share locks. Other kinds, such as links or
    // devices, are unlinked directly.
    int fd = S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
    bool violation = false;
    if (fd >= 0) {
      // This uses the same flock as TakeShare, so no opener can take DenyDelete between the check
      // and the unlink. A handle that did not grant FILE_SHARE_DELETE makes the delete fail with
      // ERROR_SHARING_VIOLATION.
      flock(fd, LOCK_EX);
      violation = HeldByOther(fd, kDenyDelete);
      if (!violation && unlink(path.c_str()) != 0) {
        int err = errno;
        flock(fd, LOCK_UN);
        close(fd);
        SetLastError(Win32FromErrno(err, path));
        return FALSE;
      }
      flock(fd, LOCK_UN);
      close(fd);
    } else if (unlink(path.c_str()) != 0) {
      SetLastError(Win32FromErrno(errno, path));
      return FALSE;
    }
    if (violation) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  try {
    if (!lpPathName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string path = NativePath(lpPathName);
    // The new directory gets mode 0777 minus the umask.
    if (mkdir(path.c_str(), 0777) != 0) {
      int err = errno;
      // EEXIST maps to ERROR_ALREADY_EXISTS even when the existing entry is a file.
      SetLastError(path.empty()    ? ERROR_PATH_NOT_FOUND
                   : err == EEXIST ? ERROR_ALREADY_EXISTS
                   : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                   : Win32FromErrno(err, path));
      return FALSE;
    }
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) {
  try {
    if (!lpPathName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string path = NativePath(lpPathName);
    if (rmdir(path.c_str()) != 0) {
      int err = errno;
      // ENOTDIR means the path names something other than a directory.
      SetLastError(err == ENOTDIR ? ERROR_DIRECTORY : Win32FromErrno(err, path));
      return FALSE;
    }
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  try {
    if (!lpFileName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_FILE_ATTRIBUTES;
    }
    std::string path = NativePath(lpFileName);
    struct stat st;
    // stat follows symbolic links, so a link reports its target's attributes.
    if (path.empty() || stat(path.c_str(), &st) != 0) {
      SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno, path));
      return INVALID_FILE_ATTRIBUTES;
    }
    // Regular files report ARCHIVE. Other kinds, such as devices, FIFOs and sockets, report
    // NORMAL.
    DWORD attributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                       : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_ARCHIVE
                                             : FILE_ATTRIBUTE_NORMAL;
    if (!(st.st_mode & S_IWUSR)) {
      // NORMAL is valid only alone, so it is dropped when READONLY joins. A FIFO without owner
      // write gives just FILE_ATTRIBUTE_READONLY; a regular file with mode 0444 gives
      // ARCHIVE|READONLY.
      attributes = (attributes == FILE_ATTRIBUTE_NORMAL ? 0 : attributes) | FILE_ATTRIBUTE_READONLY;
    }
    return attributes;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_FILE_ATTRIBUTES;
  }
}
