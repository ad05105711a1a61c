// Shared helpers of the OLE Automation area: type validity, exact decimal arithmetic used
// by the coercions, and the text forms (US English) of numbers and dates.
#pragma once

#include "oaidl.h"
#include "oleauto.h"

#include "base/entry_guard.h"

#include <new>
#include <string>

namespace kp::oleaut {

// A VARTYPE a VARIANT may carry (flags VT_ARRAY / VT_BYREF only).
bool IsValidVariantType(VARTYPE vt);
// A VARTYPE a SAFEARRAY may hold as its element type.
bool IsValidArrayElementType(VARTYPE vt);
// Size of one element of that type; 0 when the type cannot be an element.
ULONG ElementSize(VARTYPE vt);

// An exact decimal value: (neg ? -1 : 1) * mag / 10^scale, scale 0 .. kMaxExactScale.
struct Exact {
  bool neg = false;
  unsigned __int128 mag = 0;
  int scale = 0;
};
constexpr int kMaxExactScale = 28;

unsigned __int128 Pow10128(int n);
// Rounds |value| to `scale` decimal places, half to even.
Exact RescaleHalfEven(const Exact& e, int scale);
std::u16string ExactToText(const Exact& e);
double ExactToDouble(const Exact& e);

// A number read from text: its significant digits and a decimal exponent.
struct ParsedNumber {
  bool neg = false;
  std::string digits;  // no leading zeros; empty means zero
  int exp10 = 0;       // value = digits * 10^exp10
};
// US English number text: blanks, a sign, digits with "," grouping, ".", an exponent;
// or "&H" / "&O" integers. DISP_E_TYPEMISMATCH when it is not a number.
HRESULT ParseNumber(const OLECHAR* text, ParsedNumber* out);
double ParsedToDouble(const ParsedNumber& p);
// DISP_E_OVERFLOW when the magnitude is 10^29 or more.
HRESULT ParsedToExact(const ParsedNumber& p, Exact* out);

std::u16string DoubleToText(double v, int significantDigits);
std::u16string AsciiToU16(const std::string& s);

// Dates (days since 30 December 1899, the fraction the time of day regardless of sign).
bool DateInRange(double d);
HRESULT FormatDate(DATE d, ULONG flags, std::u16string* out);
HRESULT ParseDate(const OLECHAR* text, ULONG flags, DATE* out);

// The conversion engine behind VariantChangeTypeEx and the Var*From* family; source must
// not be VT_BYREF. dest receives a fresh value only on success.
HRESULT ChangeType(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);

BSTR AllocBstr(const std::u16string& s);

}  // namespace kp::oleaut
