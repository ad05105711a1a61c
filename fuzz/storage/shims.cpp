// Stand-ins for the services of other platform areas that the storage code calls, so the
// fuzz target links from the storage sources alone: task memory, BSTRs, global memory blocks
// and a Latin-1 code page. They follow the documented contracts closely enough for storage.
#include <cstdlib>
#include <cstring>

#include "windows.h"

extern "C" {

// A request of zero bytes still asks malloc for one byte, so the zero-size case of malloc and
// realloc is never reached.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// The string is laid out as a 4-byte prefix holding the length in bytes, then n UTF-16 units and a
// terminator, and the pointer returned points past the prefix: for n = 3 it allocates 4 + 8 = 12
// bytes and stores 6 in the prefix.
BSTR SysAllocStringLen(const OLECHAR* s, UINT n) {
  auto* p = static_cast<uint8_t*>(std::malloc(4 + (size_t(n) + 1) * 2));
  if (!p) return nullptr;
  uint32_t bytes = n * 2;
  std::memcpy(p, &bytes, 4);
  auto* b = reinterpret_cast<BSTR>(p + 4);
  // With no source text the n units are zero-filled, but the terminator is still written.
  if (s)
    std::memcpy(b, s, size_t(n) * 2);
  else
    std::memset(b, 0, size_t(n) * 2);
  b[n] = 0;
  return b;
}
// The block starts 4 bytes before the pointer handed out by SysAllocStringLen, so only strings
// made there may be passed here.
void SysFreeString(BSTR b) {
  if (b) std::free(reinterpret_cast<uint8_t*>(b) - 4);
}
UINT SysStringLen(BSTR b) {
  if (!b) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(b) - 4, 4);
  return bytes / 2;
}
// Reports success without touching or freeing the array.
HRESULT SafeArrayDestroy(SAFEARRAY*) { return S_OK; }
HRESULT SafeArrayCopy(SAFEARRAY*, SAFEARRAY** out) {
  *out = nullptr;
  return E_NOTIMPL;
}

// A negative n means a NUL-terminated source and counts the terminator ("abc" gives 4); a null out
// or zero cap returns the needed count, and a cap smaller than n returns 0.
int MultiByteToWideChar(UINT, DWORD, LPCSTR s, int n, LPWSTR out, int cap) {
  if (n < 0) n = int(std::strlen(s)) + 1;
  if (!out || cap == 0) return n;
  if (cap < n) return 0;
  for (int i = 0; i < n; ++i) out[i] = char16_t(uint8_t(s[i]));
  return n;
}
// Each unit above 255 becomes '?', so only Latin-1 text round-trips with MultiByteToWideChar.
int WideCharToMultiByte(UINT, DWORD, LPCWSTR s, int n, LPSTR out, int cap, LPCSTR, LPBOOL) {
  if (n < 0) {
    n = 0;
    while (s[n]) ++n;
    ++n;
  }
  if (!out || cap == 0) return n;
  if (cap < n) return 0;
  for (int i = 0; i < n; ++i) out[i] = s[i] < 256 ? char(s[i]) : '?';
  return n;
}
UINT GetACP(void) { return 1252; }
BOOL IsValidCodePage(UINT cp) { return cp == 1252 || cp == 1200 || cp == 65001; }

// The handle is a pointer to this Block; p is null for a zero-size allocation.
struct Block {
  void* p;
  size_t n;
};
HGLOBAL GlobalAlloc(UINT, SIZE_T n) {
  auto* b = static_cast<Block*>(std::calloc(1, sizeof(Block)));
  if (!b) return nullptr;
  b->p = n ? std::calloc(1, n) : nullptr;
  b->n = n;
  return b;
}
// Bytes past the old size are zeroed. If realloc fails, null is returned and the old block is left
// unchanged.
HGLOBAL GlobalReAlloc(HGLOBAL h, SIZE_T n, UINT) {
  auto* b = static_cast<Block*>(h);
  void* p = std::realloc(b->p, n ? n : 1);
  if (!p) return nullptr;
  if (n > b->n) std::memset(static_cast<uint8_t*>(p) + b->n, 0, n - b->n);
  b->p = p;
  b->n = n;
  return h;
}
LPVOID GlobalLock(HGLOBAL h) { return static_cast<Block*>(h)->p; }
BOOL GlobalUnlock(HGLOBAL) { return TRUE; }
SIZE_T GlobalSize(HGLOBAL h) { return static_cast<Block*>(h)->n; }
HGLOBAL GlobalFree(HGLOBAL h) {
  if (h) {
    std::free(static_cast<Block*>(h)->p);
    std::free(h);
  }
  return nullptr;
}
}
