// Helpers of the storage tests: compound files in memory, their images, temporary files, and
// running the independent reader (python3-olefile) on an image.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "windows.h"

namespace storage_test {

// All three modes share exclusively; kCreate adds STGM_CREATE, so CreateStream and
// StgCreateDocfileOnILockBytes replace an element of the same name instead of failing.
constexpr DWORD kCreate = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr DWORD kRW = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr DWORD kRead = STGM_SHARE_EXCLUSIVE | STGM_READ;

using Bytes = std::vector<uint8_t>;

// Owns one reference and releases it.
template <class T>
struct Ptr {
  T* p = nullptr;
  Ptr() = default;
  explicit Ptr(T* x) : p(x) {}
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  // Moving leaves the source empty, so exactly one of the two destructors releases the reference.
  Ptr(Ptr&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~Ptr() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  // Releases any held reference before handing out the slot, so reusing a Ptr as an out parameter
  // does not leak the earlier object.
  T** out() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Copies the whole medium: Stat gives its current size, and one ReadAt from offset zero must
// return all of it, or the test fails.
inline Bytes LockBytesImage(ILockBytes* lb) {
  STATSTG st;
  EXPECT_EQ(S_OK, lb->Stat(&st, STATFLAG_NONAME));
  Bytes out(size_t(st.cbSize.QuadPart));
  ULONG got = 0;
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(S_OK, lb->ReadAt(zero, out.data(), ULONG(out.size()), &got));
  EXPECT_EQ(out.size(), got);
  return out;
}

// A compound file on a lock bytes object in memory.
struct MemFile {
  Ptr<ILockBytes> lb;
  Ptr<IStorage> stg;

  // The lock bytes own their memory (TRUE), and the storage is created on them, so Image() reads
  // what the storage has put there.
  static MemFile Create() {
    MemFile f;
    EXPECT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, f.lb.out()));
    EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(f.lb.get(), kCreate, 0, f.stg.out()));
    return f;
  }
  // Copies the image into a new moveable block that the lock bytes then own, so releasing lb frees
  // it; an empty image skips the copy. When result is given, the open's code goes to the caller
  // instead of failing the test.
  static MemFile Open(const Bytes& image, DWORD mode = kRW, HRESULT* result = nullptr) {
    MemFile f;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, image.size());
    if (!image.empty()) {
      std::memcpy(GlobalLock(h), image.data(), image.size());
      GlobalUnlock(h);
    }
    EXPECT_EQ(S_OK, CreateILockBytesOnHGlobal(h, TRUE, f.lb.out()));
    HRESULT hr = StgOpenStorageOnILockBytes(f.lb.get(), nullptr, mode, nullptr, 0, f.stg.out());
    if (result)
      *result = hr;
    else
      EXPECT_EQ(S_OK, hr);
    return f;
  }
  // Reads lb as it stands, whether or not stg is still open.
  Bytes Image() { return LockBytesImage(lb.get()); }
};

// Deterministic bytes from a linear congruential generator; the seed is first multiplied by
// 2654435761 so nearby seeds start far apart, and each byte is bits 16 to 23 of the state. The
// same (n, seed) always gives the same bytes, so tests compare by regenerating.
inline Bytes Pattern(size_t n, unsigned seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = uint8_t(x >> 16);
  }
  return b;
}

// ASSERT only returns from this helper, so the calling test goes on after a failed create or short
// write.
inline void WriteStream(IStorage* stg, const char16_t* name, const Bytes& data) {
  Ptr<IStream> s;
  ASSERT_EQ(S_OK, stg->CreateStream(name, kCreate, 0, 0, s.out()));
  ULONG put = 0;
  ASSERT_EQ(S_OK, s->Write(data.data(), ULONG(data.size()), &put));
  ASSERT_EQ(data.size(), put);
}

// Sizes the buffer from Stat and reads it in one call; without result a failed open is a test
// failure and yields empty bytes, with result the caller gets the open's code and then the Read's.
inline Bytes ReadStream(IStorage* stg, const char16_t* name, HRESULT* result = nullptr) {
  Ptr<IStream> s;
  HRESULT hr = stg->OpenStream(name, nullptr, kRead, 0, s.out());
  if (result) *result = hr;
  if (FAILED(hr)) {
    if (!result) ADD_FAILURE() << "OpenStream failed " << std::hex << hr;
    return {};
  }
  STATSTG st;
  EXPECT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
  Bytes out(size_t(st.cbSize.QuadPart));
  ULONG got = 0;
  hr = s->Read(out.data(), ULONG(out.size()), &got);
  if (result) *result = hr;
  EXPECT_EQ(out.size(), got);
  return out;
}

// Only for messages: each unit of 128 or above becomes '?'.
inline std::string Narrow(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o.push_back(c < 128 ? char(c) : '?');
  return o;
}

// A random number plus a process-wide counter name a fresh directory for each call.
inline std::filesystem::path TempPath(const std::string& stem) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto dir =
      std::filesystem::temp_directory_path() / ("kp-storage-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir / stem;
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A file that cannot be opened yields empty bytes.
inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Quotes for a POSIX shell: an embedded quote closes, is escaped and reopens, so it's becomes
// 'it'\''s'.
inline std::string Quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'')
      o += "'\\''";
    else
      o += c;
  }
  return o + "'";
}

// Runs the olefile dump script on an image; returns its JSON output ("" on failure).
inline std::string OlefileDump(const Bytes& image, const std::vector<std::string>& propStreams = {}) {
  // The dump goes to dump.json next to the image, and the whole directory is removed afterwards; a
  // non-zero exit fails the test but whatever was written is still returned.
  auto path = TempPath("image.cfb");
  WriteFile(path, image);
  auto outPath = path.parent_path() / "dump.json";
  std::string cmd = Quote(KP_TEST_PYTHON) + " " + Quote(std::string(KP_STORAGE_TEST_DIR) + "/olefile_dump.py") + " " +
                    Quote(path.string());
  for (auto& p : propStreams) cmd += " " + Quote(p);
  cmd += " > " + Quote(outPath.string());
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(0, rc) << cmd;
  Bytes out = ReadFile(outPath);
  std::filesystem::remove_all(path.parent_path());
  return std::string(out.begin(), out.end());
}

// Adler-32 with modulus 65521; empty input gives 1.
inline uint32_t Adler32(const Bytes& b) {
  uint32_t a = 1, c = 0;
  for (uint8_t x : b) {
    a = (a + x) % 65521;
    c = (c + a) % 65521;
  }
  return (c << 16) | a;
}

// Path text as the dump script writes it: printable ASCII kept, the rest escaped.
inline std::string Esc(const std::u16string& s) {
  std::string o;
  char buf[8];
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      o.push_back(char(c));
    } else if (c == '\\') {
      o += "\\\\";
    } else if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
      o += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
      o += buf;
    }
  }
  return o;
}

// Size and checksum must match the dump exactly, so tests find a stream by searching for this
// whole line.
inline std::string StreamLine(const std::u16string& path, const Bytes& data) {
  return "E stream " + std::to_string(data.size()) + " " + std::to_string(Adler32(data)) + " " + Esc(path);
}
// Storages are listed with size and checksum 0.
inline std::string StorageLine(const std::u16string& path) { return "E storage 0 0 " + Esc(path); }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  // Empty lines are dropped.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace storage_test
