// GUID text and identity: the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" both
// ways (StringFromGUID2, StringFromCLSID / StringFromIID, CLSIDFromString, IIDFromString),
// new random GUIDs (CoCreateGuid) and IsEqualGUID as an exported function.
#include "combaseapi.h"
#include "guid_text.h"
#include "kpguids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// "{" + 32 digits + 4 hyphens + "}".
constexpr int kGuidTextLength = 38;
// Buffer size in OLECHARs for one GUID text, the 38 characters plus the terminating 0;
// StringFromGUID2 requires at least this many and returns this count, and StringFromGuid allocates
// exactly this many.
constexpr int kGuidTextChars = kGuidTextLength + 1;

// Written by kp_SetProgIDResolver and read by CLSIDFromString, possibly on different threads,
// hence atomic; while it is null, any text without a leading brace fails with CO_E_CLASSSTRING.
std::atomic<kp_ProgIDResolver> g_resolver{nullptr};

// Writes exactly 38 uppercase characters and a terminating 0, so out must hold kGuidTextChars
// OLECHARs. Data1..Data3 are written as numbers, most significant digit first, and the Data4 bytes
// one by one in stored order.
void FormatGuid(const GUID& g, OLECHAR* out) {
  static const char kHex[] = "0123456789ABCDEF";
  int pos = 0;
  auto putHex = [&](uint64_t v, int digits) {
    // Takes nibbles from the top down, e.g. v = 0xAB with 2 digits gives 'A' (i = 1) then 'B' (i =
    // 0).
    for (int i = digits - 1; i >= 0; --i) out[pos++] = static_cast<OLECHAR>(kHex[(v >> (4 * i)) & 0xF]);
  };
  out[pos++] = u'{';
  putHex(g.Data1, 8);
  out[pos++] = u'-';
  putHex(g.Data2, 4);
  out[pos++] = u'-';
  putHex(g.Data3, 4);
  out[pos++] = u'-';
  putHex(g.Data4[0], 2);
  putHex(g.Data4[1], 2);
  out[pos++] = u'-';
  for (int i = 2; i < 8; ++i) putHex(g.Data4[i], 2);
  out[pos++] = u'}';
  out[pos] = 0;
}

// Accepts both letter cases; -1 marks a non-digit, and the terminating 0 is one, so parsing stops
// at the string's end.
int HexValue(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Strict parse of the braced form; nothing after the closing brace.
bool ParseGuid(LPCOLESTR s, GUID* out) {
  // No leading blanks are allowed; the brace must be the first character.
  if (s[0] != u'{') return false;
  int pos = 1;
  bool ok = true;
  // Once ok turns false, every later hex and expect call does nothing, so the first mismatch
  // decides the result and pos never moves past a terminator.
  auto hex = [&](int digits) -> uint64_t {
    uint64_t v = 0;
    for (int i = 0; i < digits && ok; ++i) {
      int h = HexValue(s[pos]);
      if (h < 0) {
        ok = false;
        break;
      }
      v = (v << 4) | static_cast<uint64_t>(h);
      ++pos;
    }
    return v;
  };
  auto expect = [&](OLECHAR c) {
    if (ok && s[pos] == c)
      ++pos;
    else
      ok = false;
  };
  // Filled locally so that *out stays untouched when the parse fails.
  GUID g;
  g.Data1 = static_cast<uint32_t>(hex(8));
  expect(u'-');
  g.Data2 = static_cast<uint16_t>(hex(4));
  expect(u'-');
  g.Data3 = static_cast<uint16_t>(hex(4));
  expect(u'-');
  g.Data4[0] = static_cast<uint8_t>(hex(2));
  g.Data4[1] = static_cast<uint8_t>(hex(2));
  expect(u'-');
  for (int i = 2; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(hex(2));
  expect(u'}');
  // The s[pos] != 0 test rejects trailing text, e.g. a valid GUID followed by "x".
  if (!ok || s[pos] != 0) return false;
  *out = g;
  return true;
}

// The caller owns the result and frees it with CoTaskMemFree; on allocation failure *out is set to
// null.
HRESULT StringFromGuid(const GUID& g, LPOLESTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  auto* buf = static_cast<LPOLESTR>(CoTaskMemAlloc(kGuidTextChars * sizeof(OLECHAR)));
  if (buf == nullptr) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  FormatGuid(g, buf);
  *out = buf;
  return S_OK;
}

}  // namespace

extern "C" kp_ProgIDResolver kp_SetProgIDResolver(kp_ProgIDResolver resolver) { return g_resolver.exchange(resolver); }

// Returns 0 without writing anything when lpsz is null or shorter than 39 OLECHARs.
WINOLEAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (lpsz == nullptr || cchMax < kGuidTextChars) return 0;
  FormatGuid(rguid, lpsz);
  return kGuidTextChars;
}

WINOLEAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return StringFromGuid(rclsid, lplpsz); }

WINOLEAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromGuid(rclsid, lplpsz); }

// Null text yields CLSID_NULL with S_OK; empty text fails. Text with a leading brace is parsed
// strictly and never reaches the resolver.
WINOLEAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (pclsid == nullptr) return E_INVALIDARG;
  if (lpsz == nullptr) {
    *pclsid = CLSID_NULL;
    return S_OK;
  }
  if (lpsz[0] == u'{') return ParseGuid(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
  kp_ProgIDResolver resolver = g_resolver.load();
  if (resolver == nullptr || lpsz[0] == 0) return CO_E_CLASSSTRING;
  // Exceptions from the resolver become CO_E_CLASSSTRING instead of leaving this C function;
  // *pclsid is written only when the resolver succeeds.
  try {
    CLSID found;
    HRESULT hr = resolver(lpsz, &found);
    if (SUCCEEDED(hr)) *pclsid = found;
    return hr;
  } catch (...) {
    return CO_E_CLASSSTRING;
  }
}

WINOLEAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (lpiid == nullptr) return E_INVALIDARG;
  if (lpsz == nullptr) {
    *lpiid = IID_NULL;
    return S_OK;
  }
  // Unlike CLSIDFromString, no resolver is tried, and failures are E_INVALIDARG.
  return ParseGuid(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

WINOLEAPI CoCreateGuid(GUID* pguid) {
  if (pguid == nullptr) return E_INVALIDARG;
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR when a signal arrives, so the
  // loop retries until all 16 bytes are filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;  // no random source: *pguid untouched
    }
    got += static_cast<size_t>(n);
  }
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  // Sets the version nibble and variant bits, e.g. Data3 0xABCD becomes 0x4BCD and Data4[0] 0xFF
  // becomes 0xBF.
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);   // version 4
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  *pguid = g;
  return S_OK;
}

WINOLEAPI_(BOOL) IsEqualGUID(REFGUID rguid1, REFGUID rguid2) {
  // Compares the raw bytes of the two GUIDs, field by field in memory order.
  return std::memcmp(&rguid1, &rguid2, sizeof(GUID)) == 0 ? TRUE : FALSE;
}
