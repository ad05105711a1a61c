// Numbers as text and exact decimal arithmetic for the coercions: reading number text the
// way US English Windows does, writing integers, floating-point, currency and decimal
// values, and rounding exact values half to even.
#include "oleaut_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kp::oleaut {

namespace {

// An exact value never needs more than this many digits (under 2^127).
constexpr int kMaxExactDigits = 38;
// Magnitudes from 10^29 up fit no exact type (DECIMAL's largest is about 7.9e28).
constexpr int kMaxExactIntegerDigits = 29;

bool IsBlank(OLECHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

HRESULT ParseRadix(const OLECHAR* s, int radix, ParsedNumber* out) {
  unsigned __int128 v = 0;
  int n = 0;
  for (; *s != 0 && !IsBlank(*s); ++s, ++n) {
    int d;
    OLECHAR c = *s;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return DISP_E_TYPEMISMATCH;
    if (d >= radix) return DISP_E_TYPEMISMATCH;
    v = v * radix + d;
    if (v >> 64) return DISP_E_OVERFLOW;
  }
  while (IsBlank(*s)) ++s;
  if (n == 0 || *s != 0) return DISP_E_TYPEMISMATCH;
  std::string digits;
  uint64_t w = static_cast<uint64_t>(v);
  if (w != 0) digits = std::to_string(w);
  out->neg = false;
  out->digits = digits;
  out->exp10 = 0;
  return S_OK;
}

}  // namespace

unsigned __int128 Pow10128(int n) {
  unsigned __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

Exact RescaleHalfEven(const Exact& e, int scale) {
  Exact r = e;
  if (scale >= e.scale) {
    r.mag = e.mag * Pow10128(scale - e.scale);
    r.scale = scale;
    return r;
  }
  unsigned __int128 div = Pow10128(e.scale - scale);
  unsigned __int128 q = e.mag / div, rem = e.mag % div;
  unsigned __int128 half = div / 2;
  if (rem > half || (rem == half && (q & 1))) ++q;
  r.mag = q;
  r.scale = scale;
  return r;
}

std::u16string AsciiToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

static std::string MagDigits(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + int(v % 10)));
    v /= 10;
  }
  return s;
}

std::u16string ExactToText(const Exact& e) {
  std::string d = MagDigits(e.mag);
  if (e.scale > 0) {
    if (static_cast<int>(d.size()) <= e.scale) d.insert(0, std::string(e.scale - d.size() + 1, '0'));
    d.insert(d.size() - e.scale, ".");
    while (d.back() == '0') d.pop_back();  // 1.5000 reads as 1.5, as Windows writes it
    if (d.back() == '.') d.pop_back();
  }
  if (e.neg && d != "0") d.insert(0, "-");
  return AsciiToU16(d);
}

double ExactToDouble(const Exact& e) {
  // Through text so the result is the correctly rounded double of the decimal value.
  std::string t = (e.neg ? "-" : "") + MagDigits(e.mag) + "e-" + std::to_string(e.scale);
  return std::strtod(t.c_str(), nullptr);
}

HRESULT ParseNumber(const OLECHAR* s, ParsedNumber* out) {
  if (s == nullptr) return DISP_E_TYPEMISMATCH;
  while (IsBlank(*s)) ++s;
  if (s[0] == u'&') {
    if (s[1] == u'H' || s[1] == u'h') return ParseRadix(s + 2, 16, out);
    if (s[1] == u'O' || s[1] == u'o') return ParseRadix(s + 2, 8, out);
    return DISP_E_TYPEMISMATCH;
  }
  ParsedNumber p;
  if (*s == u'+' || *s == u'-') {
    p.neg = *s == u'-';
    ++s;
  }
  std::string digits;
  int pointShift = 0;  // digits seen after the decimal point
  bool anyDigit = false, afterPoint = false;
  for (;; ++s) {
    OLECHAR c = *s;
    if (c >= u'0' && c <= u'9') {
      anyDigit = true;
      if (!(digits.empty() && c == u'0')) digits.push_back(static_cast<char>(c));
      if (afterPoint) ++pointShift;
    } else if (c == u',' && !afterPoint && anyDigit) {
      // thousands grouping
    } else if (c == u'.' && !afterPoint) {
      afterPoint = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return DISP_E_TYPEMISMATCH;
  long exponent = 0;
  if (*s == u'e' || *s == u'E' || *s == u'd' || *s == u'D') {
    ++s;
    bool eneg = false;
    if (*s == u'+' || *s == u'-') {
      eneg = *s == u'-';
      ++s;
    }
    if (!(*s >= u'0' && *s <= u'9')) return DISP_E_TYPEMISMATCH;
    for (; *s >= u'0' && *s <= u'9'; ++s)
      if (exponent < 100000) exponent = exponent * 10 + (*s - u'0');
    if (eneg) exponent = -exponent;
  }
  while (IsBlank(*s)) ++s;
  if (*s != 0) return DISP_E_TYPEMISMATCH;
  // Trailing zeros of the digit string move into the exponent.
  long exp10 = exponent - pointShift;
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (digits.empty()) exp10 = 0;
  if (exp10 > 100000) exp10 = 100000;
  if (exp10 < -100000) exp10 = -100000;
  p.digits = digits;
  p.exp10 = static_cast<int>(exp10);
  *out = p;
  return S_OK;
}

double ParsedToDouble(const ParsedNumber& p) {
  if (p.digits.empty()) return 0.0;
  std::string t = (p.neg ? "-" : "") + p.digits + "e" + std::to_string(p.exp10);
  return std::strtod(t.c_str(), nullptr);
}

HRESULT ParsedToExact(const ParsedNumber& p, Exact* out) {
  Exact e;
  e.neg = p.neg;
  if (p.digits.empty()) {
    e.neg = false;
    *out = e;
    return S_OK;
  }
  long intDigits = static_cast<long>(p.digits.size()) + p.exp10;
  if (intDigits > kMaxExactIntegerDigits) return DISP_E_OVERFLOW;
  // Keep as many fraction digits as fit, rounding the rest half to even.
  // Only as many places as the text has (123.456 has 3), at most what fits.
  long room = std::min<long>(kMaxExactScale, kMaxExactDigits - std::max<long>(intDigits, 0));
  int scale = static_cast<int>(std::max<long>(0, std::min<long>(room, -static_cast<long>(p.exp10))));
  // value = digits * 10^exp10; want mag = value * 10^scale.
  long shift = p.exp10 + scale;
  std::string d = p.digits;
  if (shift >= 0) {
    d.append(static_cast<size_t>(shift), '0');
    unsigned __int128 m = 0;
    for (char c : d) m = m * 10 + (c - '0');
    e.mag = m;
    e.scale = scale;
  } else {
    long drop = -shift;
    if (drop > static_cast<long>(d.size()) + 1) {
      e.mag = 0;  // far below the smallest representable step
      e.scale = scale;
    } else {
      // Round on the dropped digits.
      std::string keep = drop >= static_cast<long>(d.size()) ? "" : d.substr(0, d.size() - drop);
      std::string gone =
          drop >= static_cast<long>(d.size()) ? std::string(drop - d.size(), '0') + d : d.substr(d.size() - drop);
      unsigned __int128 m = 0;
      for (char c : keep) m = m * 10 + (c - '0');
      int first = gone[0] - '0';
      bool restNonzero = gone.find_first_not_of('0', 1) != std::string::npos;
      if (first > 5 || (first == 5 && (restNonzero || (m & 1)))) ++m;
      e.mag = m;
      e.scale = scale;
    }
  }
  if (e.mag == 0) e.neg = false;
  *out = e;
  return S_OK;
}

std::u16string DoubleToText(double v, int significantDigits) {
  if (v == 0) return u"0";  // also for -0
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", significantDigits, v);
  return AsciiToU16(buf);
}

}  // namespace kp::oleaut
