// Byte arrays under compound files: ILockBytes on a movable global memory block (the block
// grows as it is written; the array's own size is what Stat reports) and ILockBytes on a file,
// with in-process region locks. CreateILockBytesOnHGlobal and GetHGlobalFromILockBytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// The C library's flock() names clash with the ILockBytes lock types.
#undef LOCK_WRITE
#undef LOCK_EXCLUSIVE

#include "../base/com_object.h"
#include "storage_internal.h"

#if __has_include("winbase.h")
#include "winbase.h"
#endif
#ifndef GMEM_MOVEABLE
// These fallback values are used only when winbase.h does not provide them.
#define GMEM_MOVEABLE 0x0002
#endif
#ifndef GMEM_ZEROINIT
#define GMEM_ZEROINIT 0x0040
#endif
#if !__has_include("winbase.h")
// These declarations stand in for winbase.h when that header is not available.
WINBASEAPI HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
WINBASEAPI HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
WINBASEAPI LPVOID GlobalLock(HGLOBAL hMem);
WINBASEAPI BOOL GlobalUnlock(HGLOBAL hMem);
WINBASEAPI SIZE_T GlobalSize(HGLOBAL hMem);
WINBASEAPI HGLOBAL GlobalFree(HGLOBAL hMem);
#endif

namespace kp::stg {

namespace {

// Region locks held through one ILockBytes; overlapping requests are refused.
class LockTable {
 public:
  // Regions are half-open ranges, [off, off + cb). Any overlap is refused whatever the types, so
  // [0,10) and [10,15) can both be held. A zero-length region never conflicts.
  HRESULT Lock(uint64_t off, uint64_t cb, DWORD type) {
    if (type != LOCK_WRITE && type != LOCK_EXCLUSIVE && type != LOCK_ONLYONCE) return STG_E_INVALIDFUNCTION;
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : locks_)
      if (off < l.off + l.cb && l.off < off + cb) return STG_E_LOCKVIOLATION;
    locks_.push_back({off, cb, type});
    return S_OK;
  }
  // The off, cb and type values must match a held lock exactly; only the first match is released.
  HRESULT Unlock(uint64_t off, uint64_t cb, DWORD type) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < locks_.size(); ++i) {
      if (locks_[i].off == off && locks_[i].cb == cb && locks_[i].type == type) {
        locks_.erase(locks_.begin() + i);
        return S_OK;
      }
    }
    return STG_E_LOCKVIOLATION;
  }

 private:
  struct Region {
    uint64_t off, cb;
    DWORD type;
  };
  std::mutex mu_;
  std::vector<Region> locks_;
};

// Private identifier through which GetHGlobalFromILockBytes recognises its own arrays.
const IID kIID_HGlobalLockBytes = {0x6b706c62, 0x6867, 0x4c62, {0x8a, 0x1e, 0x53, 0x74, 0x67, 0x48, 0x47, 0x4c}};

// This is the set Stat reports as supported, and the same set that LockTable::Lock accepts.
constexpr DWORD kLocksSupported = LOCK_WRITE | LOCK_EXCLUSIVE | LOCK_ONLYONCE;

class HGlobalLockBytes final : public ComObject<HGlobalLockBytes, ILockBytes> {
 public:
  // The size is the array's logical length, which can be smaller than the block's GlobalSize.
  HGlobalLockBytes(HGLOBAL h, bool deleteOnRelease, uint64_t size)
      : h_(h), deleteOnRelease_(deleteOnRelease), size_(size) {}

  ~HGlobalLockBytes() {
    if (deleteOnRelease_) GlobalFree(h_);
  }
  // Reports the private identifier as one more interface this object answers to, which is how
  // GetHGlobalFromILockBytes recognises it.
  static bool AlsoAnswers(REFIID riid) { return riid == kIID_HGlobalLockBytes; }

  HRESULT ReadAt(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(mu_);
    // A read at or past the end succeeds with zero bytes. For example, with size 100, a read at
    // offset 90 of 20 bytes returns 10.
    if (off.QuadPart >= size_ || cb == 0) return S_OK;
    ULONG n = ULONG(std::min<uint64_t>(cb, size_ - off.QuadPart));
    auto* base = static_cast<uint8_t*>(GlobalLock(h_));
    if (!base) return STG_E_READFAULT;
    std::memcpy(pv, base + off.QuadPart, n);
    GlobalUnlock(h_);
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  HRESULT WriteAt(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(mu_);
    if (cb == 0) return S_OK;
    uint64_t end = off.QuadPart + cb;
    // Writing past the end extends the array first. For example, with size 50, a write of 10 bytes
    // at offset 100 zero-fills bytes 50 to 99 and leaves the size at 110.
    HRESULT hr = Grow(end);
    if (FAILED(hr)) return hr;
    auto* base = static_cast<uint8_t*>(GlobalLock(h_));
    if (!base) return STG_E_WRITEFAULT;
    std::memcpy(base + off.QuadPart, pv, cb);
    GlobalUnlock(h_);
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Flush() override { return S_OK; }

  HRESULT SetSize(ULARGE_INTEGER cb) override {
    std::lock_guard<std::mutex> g(mu_);
    // Only growth touches the block. Shrinking just lowers size_, so bytes past the new end stay
    // in memory until Grow overwrites them.
    if (cb.QuadPart > size_) return Grow(cb.QuadPart);
    // The block keeps its memory: an array that is emptied and filled again (a storage
    // created anew on the same block) reuses it.
    size_ = cb.QuadPart;
    return S_OK;
  }

  HRESULT LockRegion(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override {
    return locks_.Lock(off.QuadPart, cb.QuadPart, type);
  }
  HRESULT UnlockRegion(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override {
    return locks_.Unlock(off.QuadPart, cb.QuadPart, type);
  }

  HRESULT Stat(STATSTG* st, DWORD flag) override {
    if (!st) return STG_E_INVALIDPOINTER;
    if (flag > STATFLAG_NOOPEN) return STG_E_INVALIDFLAG;
    std::lock_guard<std::mutex> g(mu_);
    // Zeroing the whole struct leaves pwcsName null, because this array has no name to report.
    std::memset(st, 0, sizeof *st);
    st->type = STGTY_LOCKBYTES;
    st->cbSize.QuadPart = size_;
    st->grfLocksSupported = kLocksSupported;
    return S_OK;
  }

  // Returns the current block, which can differ from the one the object was created on because
  // Grow may move it.
  HGLOBAL Handle() {
    std::lock_guard<std::mutex> g(mu_);
    return h_;
  }

 private:
  // Makes the array at least `end` bytes long; the block grows geometrically so that
  // appending costs amortised constant time. New bytes read as zeros.
  HRESULT Grow(uint64_t end) {
    if (end > SIZE_MAX / 2) return STG_E_MEDIUMFULL;
    uint64_t cap = GlobalSize(h_);
    if (end > cap) {
      // The block grows to at least 1.5 times its capacity and is rounded up to whole 4096-byte
      // pages. For example, capacity 8192 and end 9000 give 12288.
      uint64_t want = std::max<uint64_t>(end, cap + cap / 2);
      want = (want + 4095) & ~uint64_t(4095);
      HGLOBAL nh = GlobalReAlloc(h_, SIZE_T(want), GMEM_MOVEABLE);
      if (!nh) {
        // If the generous size cannot be had, the block is asked for just the bytes needed.
        nh = GlobalReAlloc(h_, SIZE_T(end), GMEM_MOVEABLE);
        if (!nh) return STG_E_MEDIUMFULL;
      }
      h_ = nh;
    }
    if (end > size_) {
      auto* base = static_cast<uint8_t*>(GlobalLock(h_));
      if (!base) return STG_E_WRITEFAULT;
      // This zeroing is needed because SetSize keeps shrunk memory, so stale bytes would otherwise
      // show up after growth.
      std::memset(base + size_, 0, size_t(end - size_));
      GlobalUnlock(h_);
      size_ = end;
    }
    return S_OK;
  }

  std::mutex mu_;
  HGLOBAL h_;
  bool deleteOnRelease_;
  uint64_t size_;
  LockTable locks_;
};

class FileLockBytes final : public ComObject<FileLockBytes, ILockBytes> {
 public:
  // The name is what Stat reports, while path is the UTF-8 form used to unlink the file.
  FileLockBytes(int fd, std::u16string name, bool deleteOnRelease, std::string path)
      : fd_(fd), name_(std::move(name)), deleteOnRelease_(deleteOnRelease), path_(std::move(path)) {}

  ~FileLockBytes() {
    ::close(fd_);
    if (deleteOnRelease_) ::unlink(path_.c_str());
  }

  HRESULT ReadAt(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    ULONG done = 0;
    while (done < cb) {
      // pread may return fewer bytes than asked or be interrupted, so the loop resumes at the next
      // offset until cb bytes are read.
      ssize_t n = ::pread(fd_, static_cast<uint8_t*>(pv) + done, cb - done, off_t(off.QuadPart + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return STG_E_READFAULT;
      }
      // At end of file the call stops early and returns S_OK with the count actually read.
      if (n == 0) break;
      done += ULONG(n);
    }
    if (pcbRead) *pcbRead = done;
    return S_OK;
  }

  HRESULT WriteAt(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    ULONG done = 0;
    while (done < cb) {
      ssize_t n = ::pwrite(fd_, static_cast<const uint8_t*>(pv) + done, cb - done, off_t(off.QuadPart + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full disk is reported as STG_E_MEDIUMFULL; every other write error becomes
        // STG_E_WRITEFAULT.
        return errno == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
      }
      done += ULONG(n);
    }
    if (pcbWritten) *pcbWritten = done;
    return S_OK;
  }

  HRESULT Flush() override { return ::fsync(fd_) == 0 ? S_OK : STG_E_WRITEFAULT; }

  HRESULT SetSize(ULARGE_INTEGER cb) override {
    // ftruncate both shrinks the file and extends it, and extended bytes read as zeros.
    return ::ftruncate(fd_, off_t(cb.QuadPart)) == 0 ? S_OK : STG_E_MEDIUMFULL;
  }

  HRESULT LockRegion(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override {
    return locks_.Lock(off.QuadPart, cb.QuadPart, type);
  }
  HRESULT UnlockRegion(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override {
    return locks_.Unlock(off.QuadPart, cb.QuadPart, type);
  }

  HRESULT Stat(STATSTG* st, DWORD flag) override {
    if (!st) return STG_E_INVALIDPOINTER;
    if (flag > STATFLAG_NOOPEN) return STG_E_INVALIDFLAG;
    struct stat sb;
    if (::fstat(fd_, &sb) != 0) return STG_E_ACCESSDENIED;
    std::memset(st, 0, sizeof *st);
    st->type = STGTY_LOCKBYTES;
    st->cbSize.QuadPart = uint64_t(sb.st_size);
    st->grfLocksSupported = kLocksSupported;
    // Converts a POSIX timestamp to FILETIME ticks with the same 1601 offset as NowFileTime. For
    // example, tv_sec 1 and tv_nsec 500 give 10000005 ticks plus the offset.
    auto ft = [](const struct timespec& ts) {
      return ToFileTime(uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + 116444736000000000ull);
    };
    st->mtime = ft(sb.st_mtim);
    st->atime = ft(sb.st_atim);
    st->ctime = ft(sb.st_ctim);
    // Unless STATFLAG_NONAME is set, the caller owns the returned name and frees it with
    // CoTaskMemFree.
    if (!(flag & STATFLAG_NONAME)) {
      st->pwcsName = DupTaskString(name_);
      if (!st->pwcsName) return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }

 private:
  int fd_;
  std::u16string name_;
  bool deleteOnRelease_;
  std::string path_;
  LockTable locks_;
};

}  // namespace

// Converts UTF-16 to UTF-8 and turns backslashes into slashes. A surrogate pair such as D83D DE00
// combines to 0x1F600 and is written as F0 9F 98 80. A lone surrogate is written as a three-byte
// sequence.
std::string PathFromWide(const WCHAR* name) {
  std::string out;
  for (const WCHAR* p = name; *p; ++p) {
    uint32_t c = *p;
    // Reading p[1] stays in bounds because a high surrogate is at worst followed by the
    // terminator.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (c == u'\\') c = u'/';
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

HRESULT OpenFileLockBytes(const WCHAR* name, DWORD mode, bool create, ILockBytes** out) {
  *out = nullptr;
  std::string path = PathFromWide(name);
  // Any nonzero access bits in the low two bits of the mode open the file read-write.
  int flags = (mode & 3) ? O_RDWR : O_RDONLY;
  if (create) {
    flags = O_RDWR | O_CREAT;
    // Without STGM_CREATE an existing file makes open fail with EEXIST, which is reported as
    // STG_E_FILEALREADYEXISTS.
    if (!(mode & STGM_CREATE)) flags |= O_EXCL;
  }
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    switch (errno) {
      case EEXIST:
        return STG_E_FILEALREADYEXISTS;
      case ENOENT:
        return create ? STG_E_PATHNOTFOUND : STG_E_FILENOTFOUND;
      case ENOTDIR:
        return STG_E_PATHNOTFOUND;
      case EACCES:
      case EPERM:
      case EROFS:
        return STG_E_ACCESSDENIED;
      case EMFILE:
      case ENFILE:
        return STG_E_TOOMANYOPENFILES;
      case EISDIR:
        return STG_E_ACCESSDENIED;
      default:
        return STG_E_FILENOTFOUND;
    }
  }
  std::u16string wname;
  for (const WCHAR* p = name; *p; ++p) wname.push_back(*p);
  auto* lb = new (std::nothrow) FileLockBytes(fd, wname, (mode & STGM_DELETEONRELEASE) != 0, path);
  // If allocation fails, the descriptor is closed here because no object owns it yet.
  if (!lb) {
    ::close(fd);
    return STG_E_INSUFFICIENTMEMORY;
  }
  *out = lb;
  return S_OK;
}

}  // namespace kp::stg

using namespace kp::stg;

// With a null handle a zero-size movable block is allocated. Given a block, its whole GlobalSize
// becomes the array's length.
STDAPI CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, ILockBytes** pplkbyt) {
  try {
    if (!pplkbyt) return E_INVALIDARG;
    *pplkbyt = nullptr;
    uint64_t size = 0;
    if (!hGlobal) {
      hGlobal = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 0);
      if (!hGlobal) return E_OUTOFMEMORY;
    } else {
      size = GlobalSize(hGlobal);
    }
    auto* lb = new (std::nothrow) HGlobalLockBytes(hGlobal, fDeleteOnRelease != FALSE, size);
    if (!lb) return E_OUTOFMEMORY;
    *pplkbyt = lb;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

STDAPI GetHGlobalFromILockBytes(ILockBytes* plkbyt, HGLOBAL* phglobal) {
  try {
    if (!phglobal) return E_INVALIDARG;
    *phglobal = nullptr;
    if (!plkbyt) return E_INVALIDARG;
    // Only arrays made by CreateILockBytesOnHGlobal have a block behind them.
    void* p = nullptr;
    // QueryInterface added a reference, which the Release below balances once the handle has been
    // read.
    if (FAILED(plkbyt->QueryInterface(kIID_HGlobalLockBytes, &p)) || !p) return E_INVALIDARG;
    auto* lb = static_cast<HGlobalLockBytes*>(static_cast<ILockBytes*>(p));
    *phglobal = lb->Handle();
    lb->Release();
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}
