// BSTR, the Automation string: UTF-16 text preceded by a 4-byte byte length and followed
// by a NUL character; embedded NULs are part of the text. A null BSTR counts as "".
#include "oleauto.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefixBytes = sizeof(uint32_t);
// Room after the text for a NUL character even when the byte length is odd.
constexpr size_t kTerminatorBytes = 3;
// The largest byte length the 32-bit prefix can carry while its character count stays a
// signed 32-bit value, as callers store SysStringLen in an INT.
constexpr size_t kMaxBstrBytes = 0x7FFFFFF0u;

char* BaseOf(BSTR bstr) { return reinterpret_cast<char*>(bstr) - kPrefixBytes; }

uint32_t ByteLength(BSTR bstr) {
  uint32_t n;
  std::memcpy(&n, BaseOf(bstr), sizeof n);
  return n;
}

// A new block for `bytes` bytes of text; the text itself is left to the caller.
BSTR allocate(size_t bytes) {
  if (bytes > kMaxBstrBytes) return nullptr;
  char* base = static_cast<char*>(std::malloc(kPrefixBytes + bytes + kTerminatorBytes));
  if (base == nullptr) return nullptr;
  uint32_t n = static_cast<uint32_t>(bytes);
  std::memcpy(base, &n, sizeof n);
  std::memset(base + kPrefixBytes + bytes, 0, kTerminatorBytes);
  return reinterpret_cast<BSTR>(base + kPrefixBytes);
}

size_t WideLength(const OLECHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

WINOLEAUTAPI_(BSTR) SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  size_t n = WideLength(psz);
  if (n > kMaxBstrBytes / sizeof(OLECHAR)) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(n));
}

WINOLEAUTAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  size_t bytes = size_t(ui) * sizeof(OLECHAR);
  BSTR b = allocate(bytes);
  if (b != nullptr && strIn != nullptr) std::memcpy(b, strIn, bytes);
  return b;
}

WINOLEAUTAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len) {
  BSTR b = allocate(len);
  if (b != nullptr && psz != nullptr) std::memcpy(b, psz, len);
  return b;
}

WINOLEAUTAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) return FALSE;
  if (psz == nullptr) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  size_t n = WideLength(psz);
  if (n > kMaxBstrBytes / sizeof(OLECHAR)) return FALSE;
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(n));
}

WINOLEAUTAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (pbstr == nullptr) return FALSE;
  size_t bytes = size_t(len) * sizeof(OLECHAR);
  BSTR old = *pbstr;
  // A new block first: psz may point into the old string.
  BSTR b = allocate(bytes);
  if (b == nullptr) return FALSE;
  if (psz != nullptr) {
    std::memcpy(b, psz, bytes);
  } else if (old != nullptr) {
    // No source: keep what the old string had, as a reallocation would.
    size_t keep = ByteLength(old) < bytes ? ByteLength(old) : bytes;
    std::memcpy(b, old, keep);
  }
  SysFreeString(old);
  *pbstr = b;
  return TRUE;
}

WINOLEAUTAPI_(void) SysFreeString(BSTR bstrString) {
  if (bstrString != nullptr) std::free(BaseOf(bstrString));
}

WINOLEAUTAPI_(UINT) SysStringLen(BSTR pbstr) { return pbstr == nullptr ? 0 : ByteLength(pbstr) / sizeof(OLECHAR); }

WINOLEAUTAPI_(UINT) SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : ByteLength(bstr); }
