// Code-page conversion (MultiByteToWideChar, WideCharToMultiByte) with Windows' length and
// buffer rules. UTF-8, Windows-1252 and ISO-8859-1 are converted here directly (they are the
// common cases and their error rules must match Windows exactly); every other code page goes
// through the C library's iconv, under the name that library knows it by.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "kernel_internal.h"
#include "winnls.h"

using namespace kp::kernel;

namespace {

// GetACP returns this when KORDAL_ACP is unset, empty, not a plain decimal number, out of range, a
// pseudo code page, or a page KnownCodePage rejects.
constexpr UINT kDefaultAcp = 1252;
// CP_OEMCP resolves to this, and GetOEMCP returns it. It is not in IsDirect, so its conversions go
// through iconv under the name "CP437".
constexpr UINT kOemCp = 437;
// CP_MACCP resolves to this, and IconvName maps it to "MACINTOSH".
constexpr UINT kMacCp = 10000;
// The Unicode replacement character. Lenient decoding writes it for each bad sequence, and
// EncodeUtf8 writes it for each lone surrogate.
constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 0x80..0x9F; the five bytes Windows leaves undefined map to the C1 controls.
const char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Thrown to abort a conversion part-way. MultiByteToWideChar and WideCharToMultiByte catch it,
// pass code to SetLastError and return 0.
struct Failure {
  DWORD code;
};

// Turns the pseudo code pages into real numbers. CP_ACP and CP_THREAD_ACP both follow GetACP, so
// there is no separate per-thread page. Any other value passes through unchanged and is checked
// afterwards by KnownCodePage.
UINT ResolveCodePage(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return GetACP();
    case CP_OEMCP:
      return kOemCp;
    case CP_MACCP:
      return kMacCp;
    default:
      return cp;
  }
}

// The explicit cases cover numbers whose iconv name is not "CP" followed by the number. Every
// other number falls through to the two rules after the switch.
std::string IconvName(UINT cp) {
  switch (cp) {
    case 37:
      return "IBM037";
    case 1361:
      return "JOHAB";
    case 10000:
      return "MACINTOSH";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
    case 51932:
      return "EUC-JP";
    case 51949:
      return "EUC-KR";
    case 50220:
      return "ISO-2022-JP";
    case 54936:
      return "GB18030";
    case 65000:
      return "UTF-7";
    default:
      break;
  }
  // For example, 28595 - 28590 = 5 gives "ISO-8859-5", and 1251 gives "CP1251". Whether iconv
  // accepts a name only shows when iconv_open fails.
  if (cp >= 28591 && cp <= 28606) return "ISO-8859-" + std::to_string(cp - 28590);
  return "CP" + std::to_string(cp);
}

// Decode and Encode handle these pages without iconv, and KnownCodePage accepts them without
// opening a descriptor.
bool IsDirect(UINT cp) { return cp == CP_UTF8 || cp == 1252 || cp == 28591 || cp == CP_SYMBOL; }

// One iconv descriptor per code page and direction per thread: opening one is expensive.
struct IconvCache {
  // The key is the code page and the direction, with true meaning towards UTF-16. A failed open is
  // stored as (iconv_t)-1, so an unsupported page is not reopened on each call, and the destructor
  // skips it.
  std::map<std::pair<UINT, bool>, iconv_t> open;
  ~IconvCache() {
    for (auto& e : open)
      if (e.second != reinterpret_cast<iconv_t>(-1)) iconv_close(e.second);
  }
};

// Returns this thread's descriptor, opening it on first use. A cached descriptor is reset to its
// initial shift state before it is handed out, so state left by an earlier or aborted conversion
// cannot carry into the next one.
iconv_t Converter(UINT cp, bool to_wide) {
  thread_local IconvCache cache;
  auto key = std::make_pair(cp, to_wide);
  auto it = cache.open.find(key);
  if (it != cache.open.end()) {
    if (it->second != reinterpret_cast<iconv_t>(-1)) iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    return it->second;
  }
  std::string name = IconvName(cp);
  // The wide side is always UTF-16LE. That is why DecodeIconv and EncodeIconv build and split code
  // units low byte first.
  iconv_t cd = to_wide ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
  cache.open.emplace(key, cd);
  return cd;
}

// CP_UTF7 is accepted without a probe, but its conversions still go through iconv. Other pages are
// probed only in the towards-UTF-16 direction, and the probe leaves the descriptor cached.
bool KnownCodePage(UINT cp) {
  if (cp == CP_UTF7 || IsDirect(cp)) return true;
  // These numbers are refused before any iconv probe, even if iconv could open them.
  if (cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001) return false;  // not for these functions
  return Converter(cp, true) != reinterpret_cast<iconv_t>(-1);
}

// ---- decoding ------------------------------------------------------------------------------

void DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::u16string& out) {
  // Each pass of the loop decodes one code point. Bytes below 0x80 are copied straight through.
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    // The lead byte sets the sequence length, its payload bits and the smallest value that length
    // may encode. Bytes 0x80..0xC1 and 0xF5..0xFF leave len at 0 and become errors.
    if (b >= 0xC2 && b <= 0xDF)
      len = 2, cp = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF)
      len = 3, cp = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4)
      len = 4, cp = b & 0x07, min = 0x10000;
    int k = 1;
    if (len) {
      // The loop stops at the first byte that is not a continuation byte, or at the end of input.
      // So k < len afterwards marks a truncated sequence.
      for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // This rejects a bad lead byte, truncation, overlong forms, values above U+10FFFF and encoded
    // surrogates. For example, E0 80 80 decodes to 0, which is below min 0x800.
    if (!len || k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      if (strict) throw Failure{ERROR_NO_UNICODE_TRANSLATION};
      out += kReplacement;
      // Given E2 82 'A', k stops at 2, so both bytes become one U+FFFD and decoding resumes at
      // 'A'. A bad lead byte or a stray continuation byte skips only one byte.
      i += len && k > 1 && k < len ? k : 1;  // a truncated sequence counts as one error
      continue;
    }
    // A code point above U+FFFF becomes a surrogate pair. For U+1F600, 0xF600 >> 10 = 0x3D gives
    // D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
}

void DecodeIconv(UINT cp, const char* s, size_t n, bool strict, std::u16string& out) {
  iconv_t cd = Converter(cp, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Failure{ERROR_INVALID_PARAMETER};
  char* in = const_cast<char*>(s);
  size_t in_left = n;
  // The buffer holds 4 bytes per input byte plus 16. If a call fills it, iconv fails with E2BIG
  // and the loop calls again from where the input stopped.
  std::string buffer(4 * n + 16, '\0');
  while (in_left > 0) {
    char* o = buffer.data();
    size_t o_left = buffer.size();
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    size_t produced = buffer.size() - o_left;
    // Each pair of output bytes is read low byte first into one UTF-16 unit.
    for (size_t j = 0; j + 1 < produced; j += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(buffer[j]) |
                                   (static_cast<unsigned char>(buffer[j + 1]) << 8));
    if (rc == static_cast<size_t>(-1)) {
      // E2BIG only means the buffer is full, and this chunk's output has already been appended.
      if (errno == E2BIG) continue;
      // Any other error aborts in strict mode. Otherwise the offending single byte becomes one
      // U+FFFD, the descriptor is reset, and conversion resumes at the next byte.
      if (strict) throw Failure{ERROR_NO_UNICODE_TRANSLATION};
      out += kReplacement;
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

// reserve(n) fits the single-byte pages exactly, since each of them gives one unit per byte.
std::u16string Decode(UINT cp, const char* s, size_t n, bool strict) {
  std::u16string out;
  out.reserve(n);
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  switch (cp) {
    case CP_UTF8:
      DecodeUtf8(u, n, strict, out);
      break;
    case 28591:
      for (size_t i = 0; i < n; ++i) out += static_cast<char16_t>(u[i]);
      break;
    case 1252:
      for (size_t i = 0; i < n; ++i)
        out += u[i] >= 0x80 && u[i] < 0xA0 ? kCp1252High[u[i] - 0x80] : static_cast<char16_t>(u[i]);
      break;
    case CP_SYMBOL:
      // Bytes below 0x20 stay as controls, and all other bytes move to U+F000 plus the byte, so
      // 0x41 becomes U+F041. Encode reverses this mapping.
      for (size_t i = 0; i < n; ++i) out += static_cast<char16_t>(u[i] < 0x20 ? u[i] : 0xF000 + u[i]);
      break;
    default:
      DecodeIconv(cp, s, n, strict, out);
      break;
  }
  return out;
}

// ---- encoding ------------------------------------------------------------------------------

struct EncodeOptions {
  // Encode writes default_char for each character it cannot map and then sets used_default.
  // WideCharToMultiByte reports that flag through lpUsedDefaultChar.
  bool strict = false;
  char default_char = '?';
  bool used_default = false;
};

// A high surrogate followed by a low one becomes a single 4-byte sequence. Any other surrogate
// either aborts (strict) or is written as U+FFFD, which is EF BF BD.
void EncodeUtf8(const char16_t* w, size_t n, EncodeOptions& opt, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      // For D83D DE00: (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (opt.strict) throw Failure{ERROR_NO_UNICODE_TRANSLATION};
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

// Returns the byte for c, or -1 if c has no byte. ASCII and U+00A0..U+00FF map to themselves, and
// anything else is found by a linear search of kCp1252High.
int Cp1252Byte(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == c) return 0x80 + i;
  return -1;
}

void EncodeIconv(UINT cp, const char16_t* w, size_t n, EncodeOptions& opt, std::string& out) {
  iconv_t cd = Converter(cp, false);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Failure{ERROR_INVALID_PARAMETER};
  std::string in_bytes;
  in_bytes.reserve(2 * n);
  // Each unit is split low byte first, because the descriptor expects UTF-16LE.
  for (size_t i = 0; i < n; ++i) {
    in_bytes += static_cast<char>(w[i] & 0xFF);
    in_bytes += static_cast<char>(w[i] >> 8);
  }
  char* in = in_bytes.data();
  size_t in_left = in_bytes.size();
  std::string buffer(4 * n + 16, '\0');
  while (in_left > 0) {
    char* o = buffer.data();
    size_t o_left = buffer.size();
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer.data(), buffer.size() - o_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      if (opt.strict) throw Failure{ERROR_NO_UNICODE_TRANSLATION};
      // The lenient path writes one default character for each character iconv rejects.
      opt.used_default = true;
      out += opt.default_char;
      // Skip one character: a whole surrogate pair, or one unit.
      char16_t unit =
          static_cast<char16_t>(static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8));
      size_t skip = 2;
      // in_left counts bytes. A high surrogate with at least 4 bytes left is skipped together with
      // a following low surrogate. Otherwise 2 bytes are skipped, clamped to what remains.
      if (unit >= 0xD800 && unit <= 0xDBFF && in_left >= 4) {
        char16_t next =
            static_cast<char16_t>(static_cast<unsigned char>(in[2]) | (static_cast<unsigned char>(in[3]) << 8));
        if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
      }
      in += skip > in_left ? in_left : skip;
      in_left -= skip > in_left ? in_left : skip;
      // The reset lets the next call start from the initial shift state.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Shift sequences back to the initial state at the end (stateful code pages).
  char* o = buffer.data();
  size_t o_left = buffer.size();
  // Called with null input, iconv writes only the closing shift sequence into the buffer.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer.data(), buffer.size() - o_left);
}

std::string Encode(UINT cp, const char16_t* w, size_t n, EncodeOptions& opt) {
  std::string out;
  out.reserve(n);
  // single appends the mapped byte, or writes default_char when the byte is -1. It takes i by
  // reference so that an unmappable surrogate pair advances past both units and yields one default
  // character.
  auto single = [&](int byte, size_t& i) {
    if (byte >= 0) {
      out += static_cast<char>(byte);
      return;
    }
    if (opt.strict) throw Failure{ERROR_NO_UNICODE_TRANSLATION};
    opt.used_default = true;
    out += opt.default_char;
    if (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) ++i;
  };
  switch (cp) {
    case CP_UTF8:
      EncodeUtf8(w, n, opt, out);
      break;
    case 28591:
      for (size_t i = 0; i < n; ++i) single(w[i] <= 0xFF ? w[i] : -1, i);
      break;
    case 1252:
      for (size_t i = 0; i < n; ++i) single(Cp1252Byte(w[i]), i);
      break;
    case CP_SYMBOL:
      for (size_t i = 0; i < n; ++i)
        single(w[i] < 0x20 ? w[i] : (w[i] >= 0xF020 && w[i] <= 0xF0FF) ? w[i] - 0xF000 : -1, i);
      break;
    default:
      EncodeIconv(cp, w, n, opt, out);
      break;
  }
  return out;
}

// UTF-8 and 54936 accept only MB_ERR_INVALID_CHARS, and the listed pages accept no flags at all.
// Every other page accepts the four flags, but not MB_PRECOMPOSED together with MB_COMPOSITE.
bool ValidMbFlags(UINT cp, DWORD flags) {
  if (cp == CP_UTF8 || cp == 54936) return (flags & ~MB_ERR_INVALID_CHARS) == 0;
  if (cp == CP_UTF7 || cp == CP_SYMBOL || (cp >= 50220 && cp <= 50229) || (cp >= 57002 && cp <= 57011))
    return flags == 0;
  if (flags & ~(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS)) return false;
  return (flags & (MB_PRECOMPOSED | MB_COMPOSITE)) != (MB_PRECOMPOSED | MB_COMPOSITE);
}

// These are the same page groups as ValidMbFlags, checked against the WC_* flags.
bool ValidWcFlags(UINT cp, DWORD flags) {
  if (cp == CP_UTF8 || cp == 54936) return (flags & ~WC_ERR_INVALID_CHARS) == 0;
  if (cp == CP_UTF7 || cp == CP_SYMBOL || (cp >= 50220 && cp <= 50229) || (cp >= 57002 && cp <= 57011))
    return flags == 0;
  return (flags & ~(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS |
                    WC_ERR_INVALID_CHARS)) == 0;
}

}  // namespace

WINBASEAPI UINT WINAPI GetACP(void) {
  // The static lambda runs once per process. "932" is used only if KnownCodePage accepts it, while
  // "932x" fails the *end check and gives the default.
  static const UINT acp = [] {
    const char* env = getenv("KORDAL_ACP");
    if (!env || !*env) return kDefaultAcp;
    char* end = nullptr;
    unsigned long value = strtoul(env, &end, 10);
    if (*end != '\0' || value == 0 || value > 65535 || value == CP_OEMCP || value == CP_MACCP || value == CP_THREAD_ACP)
      return kDefaultAcp;
    UINT cp = static_cast<UINT>(value);
    return KnownCodePage(cp) ? cp : kDefaultAcp;
  }();
  return acp;
}

WINBASEAPI UINT WINAPI GetOEMCP(void) { return kOemCp; }

WINBASEAPI BOOL WINAPI IsValidCodePage(UINT CodePage) {
  try {
    // Pseudo pages are refused here, though GetCPInfo resolves them. The catch below turns an
    // exception into FALSE.
    if (CodePage == CP_ACP || CodePage == CP_OEMCP || CodePage == CP_MACCP || CodePage == CP_THREAD_ACP)
      return FALSE;  // only real code page numbers
    return KnownCodePage(CodePage) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

WINBASEAPI BOOL WINAPI GetCPInfo(UINT CodePage, LPCPINFO lpCPInfo) {
  try {
    UINT cp = ResolveCodePage(CodePage);
    if (!lpCPInfo || !KnownCodePage(cp)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // memset zeroes LeadByte, so the pairs set below (first and last byte of each range) end at
    // the first zero entry.
    memset(lpCPInfo, 0, sizeof *lpCPInfo);
    // This matches the '?' that EncodeOptions uses when no default character is given.
    lpCPInfo->DefaultChar[0] = '?';
    switch (cp) {
      case CP_UTF8:
        lpCPInfo->MaxCharSize = 4;
        break;
      case CP_UTF7:
        lpCPInfo->MaxCharSize = 5;
        break;
      case 932:
        lpCPInfo->MaxCharSize = 2;
        lpCPInfo->LeadByte[0] = 0x81, lpCPInfo->LeadByte[1] = 0x9F;
        lpCPInfo->LeadByte[2] = 0xE0, lpCPInfo->LeadByte[3] = 0xFC;
        break;
      case 936:
      case 949:
      case 950:
      case 1361:
        lpCPInfo->MaxCharSize = 2;
        lpCPInfo->LeadByte[0] = 0x81, lpCPInfo->LeadByte[1] = 0xFE;
        break;
      case 54936:
        lpCPInfo->MaxCharSize = 4;
        break;
      default:
        lpCPInfo->MaxCharSize = 1;
        break;
    }
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
  try {
    // Each of these cases fails with ERROR_INVALID_PARAMETER: null input, zero length, a length
    // below -1, a negative output size, a missing output buffer, or an output buffer at the
    // input's address.
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) ||
        (cchWideChar > 0 && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    UINT cp = ResolveCodePage(CodePage);
    if (!KnownCodePage(cp)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (!ValidMbFlags(cp, dwFlags)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    // -1 means the input is NUL-terminated and the terminator is converted too. So "ab" gives n =
    // 3, and the function returns 3.
    size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string wide = Decode(cp, lpMultiByteStr, n, (dwFlags & MB_ERR_INVALID_CHARS) != 0);
    // The count must fit the int that the function returns.
    if (wide.size() > 0x7FFFFFFF) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    int needed = static_cast<int>(wide.size());
    // A size of 0 is a query: it returns the count and writes nothing.
    if (cchWideChar == 0) return needed;
    // A buffer that is too small receives nothing at all, not a partial result.
    if (needed > cchWideChar) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return needed;
  } catch (const Failure& f) {
    SetLastError(f.code);
    return 0;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
  try {
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) ||
        (cbMultiByte > 0 && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    UINT cp = ResolveCodePage(CodePage);
    if (!KnownCodePage(cp)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // For UTF-8 and UTF-7, passing either pointer is refused, even one that points at zero.
    if ((cp == CP_UTF8 || cp == CP_UTF7) && (lpDefaultChar || lpUsedDefaultChar)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (!ValidWcFlags(cp, dwFlags)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    size_t n = 0;
    if (cchWideChar == -1) {
      while (lpWideCharStr[n]) ++n;
      ++n;
    } else {
      n = static_cast<size_t>(cchWideChar);
    }
    EncodeOptions opt;
    // Only UTF-8 honours WC_ERR_INVALID_CHARS. ValidWcFlags also allows it for 54936, but there it
    // does not make the encode strict.
    opt.strict = cp == CP_UTF8 && (dwFlags & WC_ERR_INVALID_CHARS);
    // A default character that points at NUL keeps '?'.
    if (lpDefaultChar && *lpDefaultChar) opt.default_char = *lpDefaultChar;
    std::string bytes = Encode(cp, lpWideCharStr, n, opt);
    // This is written before the size checks, so it is set even when the call then fails for lack
    // of buffer space.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = opt.used_default ? TRUE : FALSE;
    if (bytes.size() > 0x7FFFFFFF) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    int needed = static_cast<int>(bytes.size());
    if (cbMultiByte == 0) return needed;
    if (needed > cbMultiByte) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return needed;
  } catch (const Failure& f) {
    SetLastError(f.code);
    return 0;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

// Both LCID functions return a fixed value, whatever GetACP reports.
WINBASEAPI LCID WINAPI GetUserDefaultLCID(void) { return 0x0409; }
WINBASEAPI LCID WINAPI GetSystemDefaultLCID(void) { return 0x0409; }
