// VariantChangeType: a table of conversions between the scalar types, text both ways,
// overflow at every range edge, half-to-even rounding from floating point, bad VARTYPEs,
// failures that leave the destination alone, references, and objects' value properties.
#include "oleaut_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A VARIANT description that a static table can hold; make() builds the real one.
struct Val {
  // Only the field for vt is read: i for signed types, BOOL, ERROR and CY; u for unsigned and
  // DECIMAL magnitudes; d for floating types and DATE; s for text.
  VARTYPE vt = VT_EMPTY;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const char16_t* s = nullptr;
  BYTE scale = 0;
  bool neg = false;

  // VariantInit first, then the union member, with vt set last. The result may own a BSTR, so the
  // caller must VariantClear it.
  VARIANT make() const {
    VARIANT v;
    VariantInit(&v);
    switch (vt) {
      case VT_BSTR:
        v.bstrVal = s ? SysAllocString(s) : nullptr;
        break;
      case VT_R4:
        v.fltVal = static_cast<float>(d);
        break;
      case VT_R8:
        v.dblVal = d;
        break;
      case VT_DATE:
        v.date = d;
        break;
      case VT_DECIMAL:
        // Only Lo64 is set, so Hi32 stays 0 and table DECIMALs are limited to 64-bit magnitudes.
        v.decVal.Lo64 = u;
        v.decVal.scale = scale;
        v.decVal.sign = neg ? DECIMAL_NEG : 0;
        break;
      case VT_UI1:
        v.bVal = static_cast<BYTE>(u);
        break;
      case VT_UI2:
        v.uiVal = static_cast<USHORT>(u);
        break;
      case VT_UI4:
        v.ulVal = static_cast<ULONG>(u);
        break;
      case VT_UI8:
        v.ullVal = u;
        break;
      case VT_I1:
        v.cVal = static_cast<CHAR>(i);
        break;
      case VT_I2:
        v.iVal = static_cast<SHORT>(i);
        break;
      case VT_BOOL:
        v.boolVal = static_cast<VARIANT_BOOL>(i);
        break;
      case VT_I4:
      case VT_ERROR:
        v.lVal = static_cast<LONG>(i);
        break;
      default:
        // For CY, i is the raw count of ten-thousandths: Cy(15000) is 1.5.
        v.llVal = i;
        break;  // I8, CY (raw, scaled by 10,000)
    }
    v.vt = vt;
    return v;
  }
};

Val I1(int64_t x) {
  Val v;
  v.vt = VT_I1;
  v.i = x;
  return v;
}
Val I2(int64_t x) {
  Val v;
  v.vt = VT_I2;
  v.i = x;
  return v;
}
Val I4(int64_t x) {
  Val v;
  v.vt = VT_I4;
  v.i = x;
  return v;
}
Val I8(int64_t x) {
  Val v;
  v.vt = VT_I8;
  v.i = x;
  return v;
}
Val UI1(uint64_t x) {
  Val v;
  v.vt = VT_UI1;
  v.u = x;
  return v;
}
Val UI2(uint64_t x) {
  Val v;
  v.vt = VT_UI2;
  v.u = x;
  return v;
}
Val UI4(uint64_t x) {
  Val v;
  v.vt = VT_UI4;
  v.u = x;
  return v;
}
Val UI8(uint64_t x) {
  Val v;
  v.vt = VT_UI8;
  v.u = x;
  return v;
}
Val R4(double x) {
  Val v;
  v.vt = VT_R4;
  v.d = x;
  return v;
}
Val R8(double x) {
  Val v;
  v.vt = VT_R8;
  v.d = x;
  return v;
}
Val Date(double x) {
  Val v;
  v.vt = VT_DATE;
  v.d = x;
  return v;
}
Val Cy(int64_t raw) {
  Val v;
  v.vt = VT_CY;
  v.i = raw;
  return v;
}
Val Bool(bool b) {
  Val v;
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, the value conversions must produce for true.
  v.i = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
Val Str(const char16_t* s) {
  Val v;
  v.vt = VT_BSTR;
  v.s = s;
  return v;
}
Val Dec(uint64_t mag, BYTE scale, bool neg = false) {
  Val v;
  v.vt = VT_DECIMAL;
  v.u = mag;
  v.scale = scale;
  v.neg = neg;
  return v;
}
Val Err(int64_t code) {
  Val v;
  v.vt = VT_ERROR;
  v.i = code;
  return v;
}
Val Empty() { return Val(); }
Val Null() {
  Val v;
  v.vt = VT_NULL;
  return v;
}

struct Case {
  Val from;
  VARTYPE to;
  HRESULT hr;
  // When the call is expected to fail, want is never made, so those rows hold a placeholder.
  Val want;  // checked only on success
  // Passed as wFlags to VariantChangeType, such as VARIANT_ALPHABOOL.
  USHORT flags = 0;
};

// Text for failure messages only. BSTR units are narrowed to char, and other types print their raw
// 64-bit union value.
std::string describe(const VARIANT& v) {
  char buf[96];
  switch (v.vt) {
    case VT_BSTR: {
      std::u16string t = bstr_text(v.bstrVal);
      return "BSTR \"" + std::string(t.begin(), t.end()) + "\"";
    }
    case VT_R4:
      // %.9g prints enough digits to tell floats apart.
      std::snprintf(buf, sizeof buf, "R4 %.9g", v.fltVal);
      break;
    case VT_R8:
    case VT_DATE:
      std::snprintf(buf, sizeof buf, "vt %d %.17g", v.vt, v.dblVal);
      break;
    case VT_DECIMAL:
      std::snprintf(buf, sizeof buf, "DEC %s%llu e-%d (hi %u)", v.decVal.sign ? "-" : "",
                    static_cast<unsigned long long>(v.decVal.Lo64), v.decVal.scale, v.decVal.Hi32);
      break;
    default:
      std::snprintf(buf, sizeof buf, "vt %d raw %lld", v.vt, static_cast<long long>(v.llVal));
      break;
  }
  return buf;
}

// Compares the union member that vt's width selects. Types of the same width share a case, so I1
// and UI1 compare the same byte.
bool same(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_BSTR:
      return bstr_text(a.bstrVal) == bstr_text(b.bstrVal);
    case VT_R4:
      return a.fltVal == b.fltVal;
    case VT_R8:
    case VT_DATE:
      return a.dblVal == b.dblVal;
    case VT_DECIMAL:
      return a.decVal.Lo64 == b.decVal.Lo64 && a.decVal.Hi32 == b.decVal.Hi32 && a.decVal.scale == b.decVal.scale &&
             a.decVal.sign == b.decVal.sign;
    case VT_I1:
    case VT_UI1:
      return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return a.uiVal == b.uiVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      return a.ulVal == b.ulVal;
    default:
      return a.llVal == b.llVal;
  }
}

void run(const Case& c, int line) {
  VARIANT src = c.from.make(), dst;
  // dst starts VT_EMPTY so a failed conversion can be checked for not writing it.
  VariantInit(&dst);
  HRESULT hr = VariantChangeType(&dst, &src, c.flags, c.to);
  std::string what = describe(src) + " -> vt " + std::to_string(c.to) + " (table line " + std::to_string(line) + ")";
  EXPECT_EQ(hr, c.hr) << what;
  // Values are compared only when both the call and the row succeed. A mismatch in hr has already
  // been reported above.
  if (SUCCEEDED(hr) && SUCCEEDED(c.hr)) {
    VARIANT want = c.want.make();
    EXPECT_TRUE(same(dst, want)) << what << ": got " << describe(dst) << ", want " << describe(want);
    VariantClear(&want);
  } else {
    // A failed conversion must leave the empty destination empty.
    EXPECT_EQ(dst.vt, VT_EMPTY) << what << ": a failed conversion wrote " << describe(dst);
  }
  VariantClear(&dst);
  VariantClear(&src);
}

// Pairs each Case with the source position of its row, so a failure message points at the row.
#define ROW(...) \
  { Case{__VA_ARGS__}, __LINE__ }

const HRESULT OK = S_OK, OVF = DISP_E_OVERFLOW, MISMATCH = DISP_E_TYPEMISMATCH;

}  // namespace

TEST(VariantChangeType, NumbersRoundHalfToEvenAndOverflowAtTheEdges) {
  const std::pair<Case, int> kTable[] = {
      ROW(R8(2.5), VT_I4, OK, I4(2)),
      ROW(R8(3.5), VT_I4, OK, I4(4)),
      ROW(R8(-2.5), VT_I4, OK, I4(-2)),
      ROW(R8(0.5), VT_I4, OK, I4(0)),
      ROW(R8(1.5), VT_I2, OK, I2(2)),
      ROW(R8(2.6), VT_I4, OK, I4(3)),
      ROW(R8(-2.6), VT_I4, OK, I4(-3)),
      ROW(R4(2.5), VT_UI1, OK, UI1(2)),
      ROW(R8(32767.4), VT_I2, OK, I2(32767)),
      ROW(R8(32767.5), VT_I2, OVF, I2(0)),
      ROW(R8(-32768.5), VT_I2, OK, I2(-32768)),
      ROW(R8(-32768.6), VT_I2, OVF, I2(0)),
      ROW(R8(255.49), VT_UI1, OK, UI1(255)),
      ROW(R8(255.5), VT_UI1, OVF, UI1(0)),
      ROW(R8(-0.5), VT_UI1, OK, UI1(0)),
      ROW(R8(-0.51), VT_UI1, OVF, UI1(0)),
      ROW(R8(127.5), VT_I1, OVF, I1(0)),
      ROW(R8(2147483647.4), VT_I4, OK, I4(2147483647)),
      ROW(R8(2147483647.5), VT_I4, OVF, I4(0)),
      ROW(R8(-2147483648.5), VT_I4, OK, I4(-2147483647 - 1)),
      ROW(R8(9223372036854775808.0), VT_I8, OVF, I8(0)),
      ROW(R8(-9223372036854775808.0), VT_I8, OK, I8(std::numeric_limits<int64_t>::min())),
      ROW(R8(1e300), VT_I4, OVF, I4(0)),
      ROW(R8(std::numeric_limits<double>::quiet_NaN()), VT_I4, OVF, I4(0)),
      ROW(R8(std::numeric_limits<double>::infinity()), VT_UI8, OVF, UI8(0)),
      ROW(I4(70000), VT_I2, OVF, I2(0)),
      ROW(I4(-1), VT_UI4, OVF, UI4(0)),
      ROW(I4(-1), VT_UI1, OVF, UI1(0)),
      ROW(I4(-128), VT_I1, OK, I1(-128)),
      ROW(I4(128), VT_I1, OVF, I1(0)),
      ROW(UI4(4294967295u), VT_I4, OVF, I4(0)),
      ROW(UI4(4294967295u), VT_I8, OK, I8(4294967295)),
      ROW(UI8(18446744073709551615u), VT_I8, OVF, I8(0)),
      ROW(I8(std::numeric_limits<int64_t>::max()), VT_UI8, OK, UI8(9223372036854775807u)),
      ROW(UI2(65535), VT_I2, OVF, I2(0)),
      ROW(I2(-5), VT_R8, OK, R8(-5)),
      ROW(I4(16777217), VT_R4, OK, R4(16777216.0)),
      ROW(R8(1e39), VT_R4, OVF, R4(0)),
      ROW(R8(0.1), VT_R4, OK, R4(0.1)),
      // Currency: scaled by 10,000, rounding half to even to 4 places and to integers
      ROW(Cy(15000), VT_I4, OK, I4(2)),
      ROW(Cy(25000), VT_I4, OK, I4(2)),
      ROW(Cy(-25000), VT_I4, OK, I4(-2)),
      ROW(Cy(25001), VT_I4, OK, I4(3)),
      ROW(Cy(12345), VT_R8, OK, R8(1.2345)),
      ROW(R8(1.23456), VT_CY, OK, Cy(12346)),
      ROW(R8(-1.23455), VT_CY, OK, Cy(-12346)),
      ROW(R8(100000000000000.0), VT_CY, OK, Cy(1000000000000000000)),
      ROW(R8(1e15), VT_CY, OVF, Cy(0)),
      ROW(I8(922337203685478), VT_CY, OVF, Cy(0)),
      ROW(I4(-7), VT_CY, OK, Cy(-70000)),
      ROW(Cy(std::numeric_limits<int64_t>::max()), VT_I8, OK, I8(922337203685478)),
      // DECIMAL: exact, 96-bit mantissa, scale up to 28
      ROW(Dec(25, 1), VT_I4, OK, I4(2)),
      ROW(Dec(35, 1), VT_I4, OK, I4(4)),
      ROW(Dec(25, 1, true), VT_I2, OK, I2(-2)),
      ROW(Dec(123456, 3), VT_R8, OK, R8(123.456)),
      ROW(R8(0.1), VT_DECIMAL, OK, Dec(1, 1)),
      ROW(R8(-1234.5), VT_DECIMAL, OK, Dec(12345, 1, true)),
      ROW(R8(1e29), VT_DECIMAL, OVF, Dec(0, 0)),
      ROW(Cy(15000), VT_DECIMAL, OK, Dec(15000, 4)),
      ROW(Dec(123456789, 4), VT_CY, OK, Cy(123456789)),
      ROW(Dec(123456789, 6), VT_CY, OK, Cy(1234568)),
      ROW(I8(-42), VT_DECIMAL, OK, Dec(42, 0, true)),
      ROW(Dec(5, 29), VT_I4, E_INVALIDARG, I4(0)),
      // BOOL: -1 for true; every non-zero number is true
      ROW(Bool(true), VT_I2, OK, I2(-1)),
      ROW(Bool(true), VT_R8, OK, R8(-1)),
      ROW(Bool(false), VT_I4, OK, I4(0)),
      ROW(I4(5), VT_BOOL, OK, Bool(true)),
      ROW(R8(0.0), VT_BOOL, OK, Bool(false)),
      ROW(R8(0.25), VT_BOOL, OK, Bool(true)),
      ROW(Cy(1), VT_BOOL, OK, Bool(true)),
      // EMPTY, NULL, ERROR
      ROW(Empty(), VT_I4, OK, I4(0)),
      ROW(Empty(), VT_R8, OK, R8(0)),
      ROW(Empty(), VT_BOOL, OK, Bool(false)),
      ROW(Empty(), VT_NULL, OK, Null()),
      ROW(I4(3), VT_EMPTY, OK, Empty()),
      ROW(Null(), VT_I4, MISMATCH, I4(0)),
      ROW(Null(), VT_BSTR, MISMATCH, I4(0)),
      ROW(I4(1), VT_NULL, MISMATCH, I4(0)),
      ROW(Err(DISP_E_PARAMNOTFOUND), VT_I4, MISMATCH, I4(0)),
      ROW(I4(5), VT_ERROR, MISMATCH, I4(0)),
      ROW(Err(DISP_E_PARAMNOTFOUND), VT_ERROR, OK, Err(DISP_E_PARAMNOTFOUND)),
      // DATE: a double with a range of 1/1/100 .. 12/31/9999
      ROW(Date(2.75), VT_R8, OK, R8(2.75)),
      ROW(Date(2.5), VT_I4, OK, I4(2)),
      ROW(R8(2958465.5), VT_DATE, OK, Date(2958465.5)),
      ROW(R8(2958466.0), VT_DATE, OVF, Date(0)),
      ROW(I4(-657435), VT_DATE, OVF, Date(0)),
      ROW(I4(-657434), VT_DATE, OK, Date(-657434)),
  };
  for (const auto& [c, line] : kTable) run(c, line);
}

TEST(VariantChangeType, TextBothWays) {
  const std::pair<Case, int> kTable[] = {
      ROW(Str(u"42"), VT_I4, OK, I4(42)),
      ROW(Str(u"  -17  "), VT_I2, OK, I2(-17)),
      ROW(Str(u"+8"), VT_UI1, OK, UI1(8)),
      ROW(Str(u"1,234.5"), VT_R8, OK, R8(1234.5)),
      ROW(Str(u"2.5"), VT_I4, OK, I4(2)),
      ROW(Str(u"3.5"), VT_I4, OK, I4(4)),
      ROW(Str(u"1e3"), VT_I4, OK, I4(1000)),
      ROW(Str(u"1.5E-2"), VT_R8, OK, R8(0.015)),
      ROW(Str(u"&HFF"), VT_I4, OK, I4(255)),
      ROW(Str(u"&o17"), VT_I4, OK, I4(15)),
      ROW(Str(u".5"), VT_R8, OK, R8(0.5)),
      ROW(Str(u"99999999999"), VT_I4, OVF, I4(0)),
      ROW(Str(u"256"), VT_UI1, OVF, UI1(0)),
      ROW(Str(u"-1"), VT_UI4, OVF, UI4(0)),
      ROW(Str(u"9223372036854775807"), VT_I8, OK, I8(std::numeric_limits<int64_t>::max())),
      ROW(Str(u"-9223372036854775808"), VT_I8, OK, I8(std::numeric_limits<int64_t>::min())),
      ROW(Str(u"9223372036854775808"), VT_I8, OVF, I8(0)),
      ROW(Str(u"18446744073709551615"), VT_UI8, OK, UI8(18446744073709551615u)),
      ROW(Str(u"1e400"), VT_I4, OVF, I4(0)),
      ROW(Str(u"123.456"), VT_DECIMAL, OK, Dec(123456, 3)),
      ROW(Str(u"-0.00001"), VT_DECIMAL, OK, Dec(1, 5, true)),
      ROW(Str(u"1.23456"), VT_CY, OK, Cy(12346)),
      ROW(Str(u"1.23445"), VT_CY, OK, Cy(12344)),
      ROW(Str(u""), VT_I4, MISMATCH, I4(0)),
      ROW(Str(nullptr), VT_I4, MISMATCH, I4(0)),
      ROW(Str(u"12abc"), VT_I4, MISMATCH, I4(0)),
      ROW(Str(u"1.2.3"), VT_R8, MISMATCH, R8(0)),
      ROW(Str(u"--1"), VT_I4, MISMATCH, I4(0)),
      ROW(Str(u"e5"), VT_R8, MISMATCH, R8(0)),
      ROW(Str(u"True"), VT_BOOL, OK, Bool(true)),
      ROW(Str(u"false"), VT_BOOL, OK, Bool(false)),
      ROW(Str(u"0"), VT_BOOL, OK, Bool(false)),
      ROW(Str(u"-3"), VT_BOOL, OK, Bool(true)),
      ROW(Str(u"yes"), VT_BOOL, MISMATCH, Bool(false)),
      ROW(Str(u"text"), VT_BSTR, OK, Str(u"text")),
      // to text
      ROW(I4(-123), VT_BSTR, OK, Str(u"-123")),
      ROW(UI8(18446744073709551615u), VT_BSTR, OK, Str(u"18446744073709551615")),
      ROW(R8(0.1), VT_BSTR, OK, Str(u"0.1")),
      ROW(R8(1.5), VT_BSTR, OK, Str(u"1.5")),
      ROW(R8(-0.0), VT_BSTR, OK, Str(u"0")),
      ROW(R8(1e20), VT_BSTR, OK, Str(u"1E+20")),
      ROW(R8(123456789012345.0), VT_BSTR, OK, Str(u"123456789012345")),
      ROW(R8(1.0 / 3), VT_BSTR, OK, Str(u"0.333333333333333")),
      ROW(R4(0.1), VT_BSTR, OK, Str(u"0.1")),
      ROW(Cy(15000), VT_BSTR, OK, Str(u"1.5")),
      ROW(Cy(1000000), VT_BSTR, OK, Str(u"100")),
      ROW(Cy(-5), VT_BSTR, OK, Str(u"-0.0005")),
      ROW(Dec(150, 2, true), VT_BSTR, OK, Str(u"-1.5")),
      ROW(Bool(true), VT_BSTR, OK, Str(u"-1")),
      ROW(Bool(false), VT_BSTR, OK, Str(u"0")),
      ROW(Bool(true), VT_BSTR, OK, Str(u"True"), VARIANT_ALPHABOOL),
      ROW(Bool(false), VT_BSTR, OK, Str(u"False"), VARIANT_ALPHABOOL),
      ROW(Empty(), VT_BSTR, OK, Str(u"")),
      ROW(Err(5), VT_BSTR, MISMATCH, Str(u"")),
      // dates as US English text
      ROW(Date(0), VT_BSTR, OK, Str(u"12:00:00 AM")),
      ROW(Date(46024), VT_BSTR, OK, Str(u"1/2/2026")),
      ROW(Date(46024.62783564815), VT_BSTR, OK, Str(u"1/2/2026 3:04:05 PM")),
      ROW(Date(0.5), VT_BSTR, OK, Str(u"12:00:00 PM")),
      ROW(Date(-1.25), VT_BSTR, OK, Str(u"12/29/1899 6:00:00 AM")),
      ROW(Date(2), VT_BSTR, OK, Str(u"1/1/1900")),
      ROW(Str(u"1/2/2026 3:04:05 PM"), VT_DATE, OK, Date(46024.62783564815)),
      ROW(Str(u"12/30/1899"), VT_DATE, OK, Date(0)),
      ROW(Str(u"2026-01-02"), VT_DATE, OK, Date(46024)),
      ROW(Str(u"January 2, 2026"), VT_DATE, OK, Date(46024)),
      ROW(Str(u"2 Jan 2026 15:04:05"), VT_DATE, OK, Date(46024.62783564815)),
      ROW(Str(u"1/2/26"), VT_DATE, OK, Date(46024)),
      ROW(Str(u"12:00 PM"), VT_DATE, OK, Date(0.5)),
      ROW(Str(u"6:00:00"), VT_DATE, OK, Date(0.25)),
      ROW(Str(u"2/30/2026"), VT_DATE, MISMATCH, Date(0)),
      ROW(Str(u"13/1/2026"), VT_DATE, MISMATCH, Date(0)),
      ROW(Str(u"25:00"), VT_DATE, MISMATCH, Date(0)),
      ROW(Str(u"13:00 PM"), VT_DATE, MISMATCH, Date(0)),
      ROW(Str(u"someday"), VT_DATE, MISMATCH, Date(0)),
      ROW(Str(u"3.5"), VT_DATE, MISMATCH, Date(0)),
  };
  for (const auto& [c, line] : kTable) run(c, line);
}

TEST(VariantChangeType, BadTypesAreRefused) {
  Var src, dst;
  src.v.vt = VT_I4;
  src.v.lVal = 1;
  const VARTYPE kBadTargets[] = {15, VT_VARIANT, VT_VECTOR | VT_I4, VT_ILLEGAL, VT_VOID, 0x0fff};
  // These targets are not valid types at all. BYREF and ARRAY targets are valid types that cannot
  // be reached, so they give a type mismatch instead.
  for (VARTYPE vt : kBadTargets) EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, vt), DISP_E_BADVARTYPE) << vt;
  EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_BYREF | VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  src.v.vt = 15;
  EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_I4), DISP_E_BADVARTYPE);
  src.v.vt = VT_I4;
  // A null destination fails, and dst stays empty.
  EXPECT_EQ(VariantChangeType(nullptr, src.p(), 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(dst.v.vt, VT_EMPTY);
}

TEST(VariantChangeType, FailureLeavesTheDestination) {
  Var src, dst;
  src.v.vt = VT_BSTR;
  src.v.bstrVal = SysAllocString(u"not a number");
  dst.v.vt = VT_BSTR;
  dst.v.bstrVal = SysAllocString(u"keep");
  // The text cannot become a number, so dst keeps its old BSTR: it is not cleared before the
  // conversion succeeds.
  EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dst.v.vt, VT_BSTR);
  EXPECT_EQ(bstr_text(dst.v.bstrVal), u"keep");
  EXPECT_EQ(bstr_text(src.v.bstrVal), u"not a number");
}

TEST(VariantChangeType, InPlaceAndThroughReferences) {
  Var v;
  v.v.vt = VT_BSTR;
  v.v.bstrVal = SysAllocString(u"42");
  // Source and destination are the same VARIANT, so the new value replaces the old one in place.
  ASSERT_EQ(VariantChangeType(v.p(), v.p(), 0, VT_I4), S_OK);  // the old string is freed
  EXPECT_EQ(v.v.vt, VT_I4);
  EXPECT_EQ(v.v.lVal, 42);
  ASSERT_EQ(VariantChangeTypeEx(v.p(), v.p(), LOCALE_INVARIANT, 0, VT_BSTR), S_OK);
  EXPECT_EQ(bstr_text(v.v.bstrVal), u"42");

  double d = 2.5;
  Var ref, out;
  ref.v.vt = VT_BYREF | VT_R8;
  ref.v.pdblVal = &d;
  // The source is read through its pointer, so the 2.5 stored in d converts.
  ASSERT_EQ(VariantChangeType(out.p(), ref.p(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(bstr_text(out.v.bstrVal), u"2.5");
  // An in-place conversion of a reference reads d and rounds 2.5 to the even 2. The result is a
  // plain VT_I2 value.
  ASSERT_EQ(VariantChangeType(ref.p(), ref.p(), 0, VT_I2), S_OK);
  EXPECT_EQ(ref.v.vt, VT_I2);
  EXPECT_EQ(ref.v.iVal, 2);
  EXPECT_EQ(d, 2.5) << "the referenced variable is not written";
}

TEST(VariantChangeType, ObjectsGiveTheirValueProperty) {
  ValueDispatch obj;
  obj.value.vt = VT_I4;
  obj.value.lVal = 7;
  {
    Var src, dst;
    src.v.vt = VT_DISPATCH;
    src.v.pdispVal = &obj;
    // The src Var releases one reference when cleared, so one is added to match.
    obj.AddRef();
    // Converting an IDispatch reads its DISPID_VALUE property through Invoke, then converts that
    // VT_I4 7 to text.
    ASSERT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_BSTR), S_OK);
    EXPECT_EQ(bstr_text(dst.v.bstrVal), u"7");
    EXPECT_EQ(obj.invokes, 1);
    EXPECT_EQ(VariantChangeType(dst.p(), src.p(), VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(obj.invokes, 1) << "VARIANT_NOVALUEPROP does not ask";

    // From VT_UNKNOWN the converter reaches IDispatch through QueryInterface and then reads the
    // same property.
    src.v.vt = VT_UNKNOWN;  // the same object seen as IUnknown: found through QueryInterface
    ASSERT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_R8), S_OK);
    EXPECT_EQ(dst.v.dblVal, 7.0);
    ASSERT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_DISPATCH), S_OK);
    // Converting to VT_DISPATCH returns the same object with a reference the dst Var later
    // releases.
    EXPECT_EQ(dst.v.pdispVal, static_cast<IDispatch*>(&obj));
    src.v.vt = VT_DISPATCH;
  }
  // The object's refs back at 1 show that every reference taken was released.
  EXPECT_EQ(obj.refs, 1u) << "every reference taken was released";

  CountingUnknown plain;
  Var src, dst;
  src.v.vt = VT_UNKNOWN;
  src.v.punkVal = &plain;
  plain.AddRef();
  // Without IDispatch there is no value property, so both numeric and VT_DISPATCH targets fail.
  EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  // With the pointer nulled the Var releases nothing on clear, so the AddRef above is balanced by
  // the explicit Release.
  src.v.punkVal = nullptr;
  EXPECT_EQ(VariantChangeType(dst.p(), src.p(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  plain.Release();
}

TEST(VarConversions, FamilyFunctions) {
  CY cy;
  cy.int64 = 15000;
  double d = 0;
  ASSERT_EQ(VarR8FromCy(cy, &d), S_OK);
  EXPECT_EQ(d, 1.5);
  ASSERT_EQ(VarCyFromR8(-2.00005, &cy), S_OK);
  // -2.00005 ties at the fourth place and goes to the even -2.0000.
  EXPECT_EQ(cy.int64, -20000) << "half to even at the fourth place";
  EXPECT_EQ(VarCyFromR8(1e16, &cy), DISP_E_OVERFLOW);
  LONG l = 0;
  // -1.5 ties and goes to the even -2.
  EXPECT_EQ(VarI4FromR8(-1.5, &l), S_OK);
  EXPECT_EQ(l, -2);
  EXPECT_EQ(VarI4FromStr(u"12,345", LOCALE_USER_DEFAULT, 0, &l), S_OK);
  EXPECT_EQ(l, 12345);
  BSTR b = nullptr;
  // VarBstrFromBool gives "True" here, unlike VariantChangeType, which gives "-1" without
  // VARIANT_ALPHABOOL.
  ASSERT_EQ(VarBstrFromBool(VARIANT_TRUE, LOCALE_USER_DEFAULT, 0, &b), S_OK);
  EXPECT_EQ(bstr_text(b), u"True");
  SysFreeString(b);
  // VAR_DATEVALUEONLY prints only the date, so day 0 appears as 12/30/1899 instead of a time.
  ASSERT_EQ(VarBstrFromDate(0.0, LOCALE_USER_DEFAULT, VAR_DATEVALUEONLY, &b), S_OK);
  EXPECT_EQ(bstr_text(b), u"12/30/1899");
  SysFreeString(b);
  ASSERT_EQ(VarBstrFromDate(46024.62783564815, LOCALE_USER_DEFAULT, VAR_TIMEVALUEONLY, &b), S_OK);
  EXPECT_EQ(bstr_text(b), u"3:04:05 PM");
  SysFreeString(b);
  // 3e6 is past the date range, and this call reports E_INVALIDARG, not an overflow.
  EXPECT_EQ(VarBstrFromDate(3e6, LOCALE_USER_DEFAULT, 0, &b), E_INVALIDARG);
  DATE date = -1;
  // VAR_DATEVALUEONLY also drops the time when parsing, leaving 46024.0.
  ASSERT_EQ(VarDateFromStr(u"1/2/2026 3:04:05 PM", LOCALE_USER_DEFAULT, VAR_DATEVALUEONLY, &date), S_OK);
  EXPECT_EQ(date, 46024.0);
  DECIMAL dec;
  // 2^96 - 1 fills all 96 mantissa bits. One more overflows.
  ASSERT_EQ(VarDecFromStr(u"79228162514264337593543950335", LOCALE_USER_DEFAULT, 0, &dec), S_OK);
  EXPECT_EQ(dec.Hi32, 0xFFFFFFFFu);
  EXPECT_EQ(dec.Lo64, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(VarDecFromStr(u"79228162514264337593543950336", LOCALE_USER_DEFAULT, 0, &dec), DISP_E_OVERFLOW);
  // 31 decimal places round to the 28 that scale allows.
  ASSERT_EQ(VarDecFromStr(u"0.1234567890123456789012345678901", LOCALE_USER_DEFAULT, 0, &dec), S_OK);
  EXPECT_EQ(dec.scale, 28) << "digits beyond 28 places are rounded off";
  ASSERT_EQ(VarR8FromDec(&dec, &d), S_OK);
  EXPECT_DOUBLE_EQ(d, 0.12345678901234568);
  // Null outputs are rejected with E_INVALIDARG.
  EXPECT_EQ(VarR8FromCy(cy, nullptr), E_INVALIDARG);
  EXPECT_EQ(VarBstrFromI4(1, LOCALE_USER_DEFAULT, 0, nullptr), E_INVALIDARG);
}
