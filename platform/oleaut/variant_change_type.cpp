// VARIANT coercion: VariantChangeType(Ex) and the Var*From* family. Integer and exact
// sources (integers, BOOL, CY, DECIMAL) convert exactly; floating-point sources (R4, R8,
// DATE) round half to even on the way to integers and CY, as Windows does. Text goes both
// ways in the US English forms. Objects give their value property (DISPID_VALUE) unless
// VARIANT_NOVALUEPROP says not to ask.
#include "oleaut_internal.h"
#include "base/ascii.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kp::oleaut {

namespace {

// DECIMAL's 96-bit mantissa limit.
const unsigned __int128 kDecimalLimit = static_cast<unsigned __int128>(1) << 96;
// CY holds at most this integer part: 922,337,203,685,477.5807.
constexpr int64_t kCyScale = 10000;

struct Num {
  bool real = false;
  double r = 0;
  Exact e;
};

bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

void IntegerRange(VARTYPE vt, __int128* lo, __int128* hi) {
  switch (vt) {
    case VT_I1:
      *lo = INT8_MIN;
      *hi = INT8_MAX;
      break;
    case VT_I2:
      *lo = INT16_MIN;
      *hi = INT16_MAX;
      break;
    case VT_I4:
    case VT_INT:
      *lo = INT32_MIN;
      *hi = INT32_MAX;
      break;
    case VT_I8:
      *lo = INT64_MIN;
      *hi = INT64_MAX;
      break;
    case VT_UI1:
      *lo = 0;
      *hi = UINT8_MAX;
      break;
    case VT_UI2:
      *lo = 0;
      *hi = UINT16_MAX;
      break;
    case VT_UI4:
    case VT_UINT:
      *lo = 0;
      *hi = UINT32_MAX;
      break;
    default:
      *lo = 0;
      *hi = UINT64_MAX;
      break;
  }
}

__int128 IntegerValue(const VARIANT* v) {
  switch (v->vt) {
    case VT_I1:
      return static_cast<int8_t>(v->cVal);
    case VT_I2:
      return v->iVal;
    case VT_I4:
      return v->lVal;
    case VT_INT:
      return v->intVal;
    case VT_I8:
      return v->llVal;
    case VT_UI1:
      return v->bVal;
    case VT_UI2:
      return v->uiVal;
    case VT_UI4:
      return v->ulVal;
    case VT_UINT:
      return v->uintVal;
    case VT_UI8:
      return v->ullVal;
    case VT_BOOL:
      return v->boolVal;
    default:
      return 0;
  }
}

void StoreInteger(VARIANT* d, VARTYPE vt, __int128 x) {
  d->llVal = 0;
  switch (vt) {
    case VT_I1:
      d->cVal = static_cast<CHAR>(static_cast<int8_t>(x));
      break;
    case VT_I2:
      d->iVal = static_cast<SHORT>(x);
      break;
    case VT_I4:
      d->lVal = static_cast<LONG>(x);
      break;
    case VT_INT:
      d->intVal = static_cast<INT>(x);
      break;
    case VT_I8:
      d->llVal = static_cast<LONGLONG>(x);
      break;
    case VT_UI1:
      d->bVal = static_cast<BYTE>(x);
      break;
    case VT_UI2:
      d->uiVal = static_cast<USHORT>(x);
      break;
    case VT_UI4:
      d->ulVal = static_cast<ULONG>(x);
      break;
    case VT_UINT:
      d->uintVal = static_cast<UINT>(x);
      break;
    case VT_UI8:
      d->ullVal = static_cast<ULONGLONG>(x);
      break;
    default:
      break;
  }
  d->vt = vt;
}

Exact ExactOfInt(__int128 x) {
  Exact e;
  e.neg = x < 0;
  e.mag = static_cast<unsigned __int128>(x < 0 ? -x : x);
  return e;
}

HRESULT ExactOfDecimal(const DECIMAL& d, Exact* out) {
  if (d.scale > kMaxExactScale) return E_INVALIDARG;
  Exact e;
  e.mag = (static_cast<unsigned __int128>(d.Hi32) << 64) | d.Lo64;
  e.scale = d.scale;
  e.neg = (d.sign & DECIMAL_NEG) != 0 && e.mag != 0;
  *out = e;
  return S_OK;
}

// Numeric view of a non-text, non-object source.
HRESULT NumberOf(const VARIANT* v, Num* out) {
  Num n;
  switch (v->vt) {
    case VT_EMPTY:
      break;
    case VT_R4:
      n.real = true;
      n.r = v->fltVal;
      break;
    case VT_R8:
      n.real = true;
      n.r = v->dblVal;
      break;
    case VT_DATE:
      n.real = true;
      n.r = v->date;
      break;
    case VT_CY:
      n.e = ExactOfInt(v->cyVal.int64);
      n.e.scale = 4;
      break;
    case VT_DECIMAL: {
      HRESULT hr = ExactOfDecimal(v->decVal, &n.e);
      if (FAILED(hr)) return hr;
      break;
    }
    default:
      if (!IsIntegerType(v->vt) && v->vt != VT_BOOL) return DISP_E_TYPEMISMATCH;
      n.e = ExactOfInt(IntegerValue(v));
      break;
  }
  *out = n;
  return S_OK;
}

double DoubleOf(const Num& n) { return n.real ? n.r : ExactToDouble(n.e); }

HRESULT ToInteger(const Num& n, VARTYPE vt, VARIANT* d) {
  __int128 lo, hi, x;
  IntegerRange(vt, &lo, &hi);
  if (n.real) {
    if (!std::isfinite(n.r)) return DISP_E_OVERFLOW;
    double r = std::nearbyint(n.r);  // the default rounding mode: half to even
    if (r < static_cast<double>(lo) || r >= static_cast<double>(hi) + 1.0) return DISP_E_OVERFLOW;
    x = static_cast<__int128>(r);
  } else {
    Exact q = RescaleHalfEven(n.e, 0);
    x = q.neg ? -static_cast<__int128>(q.mag) : static_cast<__int128>(q.mag);
  }
  if (x < lo || x > hi) return DISP_E_OVERFLOW;
  StoreInteger(d, vt, x);
  return S_OK;
}

HRESULT ToCy(const Num& n, VARIANT* d) {
  __int128 x;
  if (n.real) {
    if (!std::isfinite(n.r)) return DISP_E_OVERFLOW;
    double r = std::nearbyint(n.r * kCyScale);
    if (r < -0x1p63 || r >= 0x1p63) return DISP_E_OVERFLOW;
    x = static_cast<__int128>(r);
  } else {
    // Past 10^15 the integer part cannot fit; checking first keeps the rescale in range.
    if (n.e.mag / Pow10128(n.e.scale) > static_cast<unsigned __int128>(1000000000000000LL)) return DISP_E_OVERFLOW;
    Exact q = RescaleHalfEven(n.e, 4);
    x = q.neg ? -static_cast<__int128>(q.mag) : static_cast<__int128>(q.mag);
  }
  if (x < INT64_MIN || x > INT64_MAX) return DISP_E_OVERFLOW;
  d->llVal = 0;
  d->cyVal.int64 = static_cast<LONGLONG>(x);
  d->vt = VT_CY;
  return S_OK;
}

HRESULT DecimalOfExact(Exact e, DECIMAL* out) {
  while (e.mag >= kDecimalLimit && e.scale > 0) e = RescaleHalfEven(e, e.scale - 1);
  if (e.mag >= kDecimalLimit) return DISP_E_OVERFLOW;
  DECIMAL dec{};
  dec.scale = static_cast<BYTE>(e.scale);
  dec.sign = e.neg && e.mag != 0 ? DECIMAL_NEG : 0;
  dec.Hi32 = static_cast<ULONG>(e.mag >> 64);
  dec.Lo64 = static_cast<ULONGLONG>(e.mag);
  *out = dec;
  return S_OK;
}

HRESULT ToDecimal(const Num& n, DECIMAL* out) {
  if (!n.real) return DecimalOfExact(n.e, out);
  if (!std::isfinite(n.r) || std::fabs(n.r) >= 7.9228162514264337593543950335e28) return DISP_E_OVERFLOW;
  // A double carries 15 significant decimal digits; more would be noise (0.1 stays 0.1).
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15E", n.r);
  ParsedNumber p;
  std::u16string t = AsciiToU16(buf);
  HRESULT hr = ParseNumber(t.c_str(), &p);
  if (FAILED(hr)) return hr;
  Exact e;
  hr = ParsedToExact(p, &e);
  if (FAILED(hr)) return hr;
  return DecimalOfExact(e, out);
}

HRESULT StoreNumber(const Num& n, VARTYPE vt, VARIANT* d) {
  if (IsIntegerType(vt)) return ToInteger(n, vt, d);
  switch (vt) {
    case VT_R4: {
      double x = DoubleOf(n);
      if (std::isfinite(x) && std::fabs(x) > FLT_MAX) return DISP_E_OVERFLOW;
      d->llVal = 0;
      d->fltVal = static_cast<FLOAT>(x);
      d->vt = VT_R4;
      return S_OK;
    }
    case VT_R8:
      d->dblVal = DoubleOf(n);
      d->vt = VT_R8;
      return S_OK;
    case VT_DATE: {
      double x = DoubleOf(n);
      if (!DateInRange(x)) return DISP_E_OVERFLOW;
      d->date = x;
      d->vt = VT_DATE;
      return S_OK;
    }
    case VT_CY:
      return ToCy(n, d);
    case VT_DECIMAL: {
      DECIMAL dec;
      HRESULT hr = ToDecimal(n, &dec);
      if (FAILED(hr)) return hr;
      d->decVal = dec;
      d->vt = VT_DECIMAL;  // after the DECIMAL, whose first word overlays the type
      return S_OK;
    }
    case VT_BOOL:
      d->llVal = 0;
      d->boolVal = (n.real ? n.r != 0 : n.e.mag != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      d->vt = VT_BOOL;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

bool EqualsWord(const OLECHAR* s, const char16_t* word) {
  while (*s == u' ' || *s == u'\t') ++s;
  for (; *word != 0; ++s, ++word) {
    if (kp::AsciiLower(*s) != *word) return false;
  }
  while (*s == u' ' || *s == u'\t') ++s;
  return *s == 0;
}

}  // namespace

// Text to any scalar type. `varFlags` are the VAR_* flags of VarDateFromStr.
HRESULT FromText(const OLECHAR* text, VARTYPE vt, ULONG varFlags, VARIANT* d) {
  static const OLECHAR kEmpty[] = {0};
  if (text == nullptr) text = kEmpty;
  if (vt == VT_DATE) {
    DATE x;
    HRESULT hr = ParseDate(text, varFlags, &x);
    if (FAILED(hr)) return hr;
    d->date = x;
    d->vt = VT_DATE;
    return S_OK;
  }
  if (vt == VT_BOOL) {
    if (EqualsWord(text, u"true") || EqualsWord(text, u"false")) {
      d->llVal = 0;
      d->boolVal = EqualsWord(text, u"true") ? VARIANT_TRUE : VARIANT_FALSE;
      d->vt = VT_BOOL;
      return S_OK;
    }
  }
  ParsedNumber p;
  HRESULT hr = ParseNumber(text, &p);
  if (FAILED(hr)) return hr;
  Num n;
  if (vt == VT_R4 || vt == VT_R8) {
    n.real = true;
    n.r = ParsedToDouble(p);
  } else {
    hr = ParsedToExact(p, &n.e);
    if (FAILED(hr)) return hr;
  }
  return StoreNumber(n, vt, d);
}

// Text form of a scalar source.
HRESULT ToText(const VARIANT* v, ULONG varFlags, bool alphaBool, std::u16string* out) {
  switch (v->vt) {
    case VT_EMPTY:
      out->clear();
      return S_OK;
    case VT_BOOL:
      if (alphaBool)
        *out = v->boolVal != 0 ? u"True" : u"False";
      else
        *out = AsciiToU16(std::to_string(v->boolVal));
      return S_OK;
    case VT_R4:
      *out = DoubleToText(v->fltVal, 7);
      return S_OK;
    case VT_R8:
      *out = DoubleToText(v->dblVal, 15);
      return S_OK;
    case VT_DATE:
      return FormatDate(v->date, varFlags, out);
    case VT_CY:
    case VT_DECIMAL: {
      Num n;
      HRESULT hr = NumberOf(v, &n);
      if (FAILED(hr)) return hr;
      *out = ExactToText(n.e);
      return S_OK;
    }
    default:
      if (!IsIntegerType(v->vt)) return DISP_E_TYPEMISMATCH;
      *out = ExactToText(ExactOfInt(IntegerValue(v)));
      return S_OK;
  }
}

namespace {

// The value property of an object: IDispatch::Invoke(DISPID_VALUE, property get).
HRESULT ValueProperty(IUnknown* unk, VARTYPE vtSource, LCID lcid, VARIANT* out) {
  if (unk == nullptr) return DISP_E_TYPEMISMATCH;
  IDispatch* disp = nullptr;
  if (vtSource == VT_DISPATCH) {
    disp = static_cast<IDispatch*>(unk);
    disp->AddRef();
  } else if (FAILED(unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || disp == nullptr) {
    return DISP_E_TYPEMISMATCH;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VariantInit(out);
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
  disp->Release();
  if (FAILED(hr)) VariantInit(out);
  return hr;
}

HRESULT convert(VARIANT* r, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt) {
  VARTYPE st = src->vt;
  if (st == vt) return VariantCopy(r, src);
  if ((vt & VT_ARRAY) || (st & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_NULL) return st == VT_EMPTY ? (r->vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
  if (st == VT_NULL) return DISP_E_TYPEMISMATCH;
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if (st != VT_DISPATCH && st != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    IUnknown* u = src->punkVal;
    if (vt == VT_UNKNOWN) {
      if (u != nullptr) u->AddRef();  // an IDispatch is an IUnknown
      r->punkVal = u;
    } else if (u != nullptr) {
      IDispatch* disp = nullptr;
      if (FAILED(u->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || disp == nullptr)
        return DISP_E_TYPEMISMATCH;
      r->pdispVal = disp;
    }
    r->vt = vt;
    return S_OK;
  }
  if (st == VT_DISPATCH || st == VT_UNKNOWN) {
    if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    HRESULT hr = ValueProperty(src->punkVal, st, lcid, &value);
    if (FAILED(hr)) return hr;
    // An object whose value is an object again is not followed further.
    VARIANT plain;
    VariantInit(&plain);
    if (value.vt & VT_BYREF) {
      hr = VariantCopyInd(&plain, &value);
      VariantClear(&value);
      if (FAILED(hr)) return hr;
    } else {
      std::memcpy(&plain, &value, sizeof(VARIANT));
    }
    hr = IsValidVariantType(plain.vt) ? convert(r, &plain, lcid, static_cast<USHORT>(flags | VARIANT_NOVALUEPROP), vt)
                                      : DISP_E_BADVARTYPE;
    VariantClear(&plain);
    return hr;
  }
  if (vt == VT_ERROR || st == VT_ERROR || vt == VT_RECORD || st == VT_RECORD) return DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) {
    std::u16string text;
    HRESULT hr = ToText(src, 0, (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0, &text);
    if (FAILED(hr)) return hr;
    r->bstrVal = AllocBstr(text);
    r->vt = VT_BSTR;
    return S_OK;
  }
  if (st == VT_BSTR) return FromText(src->bstrVal, vt, 0, r);
  Num n;
  HRESULT hr = NumberOf(src, &n);
  if (FAILED(hr)) return hr;
  return StoreNumber(n, vt, r);
}

}  // namespace

HRESULT ChangeType(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt) {
  VARIANT r;
  VariantInit(&r);
  HRESULT hr;
  try {
    hr = convert(&r, src, lcid, flags, vt);
  } catch (...) {
    VariantClear(&r);
    throw;
  }
  if (FAILED(hr)) {
    VariantClear(&r);
    return hr;
  }
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&r);
    return hr;
  }
  std::memcpy(dest, &r, sizeof(VARIANT));
  return S_OK;
}

}  // namespace kp::oleaut

using namespace kp::oleaut;

WINOLEAUTAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                 VARTYPE vt) {
  if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    if (!IsValidVariantType(vt) || (vt & VT_TYPEMASK) == VT_VARIANT) return DISP_E_BADVARTYPE;
    if (vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
    if (!IsValidVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
    if (!(pvarSrc->vt & VT_BYREF)) return ChangeType(pvargDest, pvarSrc, lcid, wFlags, vt);
    VARIANT direct;
    VariantInit(&direct);
    HRESULT hr = VariantCopyInd(&direct, pvarSrc);
    if (FAILED(hr)) return hr;
    hr = ChangeType(pvargDest, &direct, lcid, wFlags, vt);
    VariantClear(&direct);
    return hr;
  });
}

WINOLEAUTAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

// ---- the Var*From* family: one VARIANT in, one out ----

namespace {

template <typename Set, typename Get>
HRESULT VarConvert(VARTYPE from, Set set, VARTYPE to, Get get) {
  return kp::Guarded([&]() -> HRESULT {
    VARIANT in, out;
    VariantInit(&in);
    VariantInit(&out);
    set(&in);
    in.vt = from;
    HRESULT hr = ChangeType(&out, &in, LOCALE_USER_DEFAULT, 0, to);
    if (SUCCEEDED(hr)) get(&out);
    return hr;
  });
}

template <typename Get>
HRESULT VarFromText(LPCOLESTR strIn, ULONG dwFlags, VARTYPE to, Get get) {
  return kp::Guarded([&]() -> HRESULT {
    VARIANT out;
    VariantInit(&out);
    HRESULT hr = FromText(strIn, to, dwFlags, &out);
    if (SUCCEEDED(hr)) get(&out);
    return hr;
  });
}

template <typename Set>
HRESULT BstrFrom(VARTYPE from, Set set, ULONG dwFlags, bool alphaBool, BSTR* pbstrOut) {
  if (pbstrOut == nullptr) return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    VARIANT in;
    VariantInit(&in);
    set(&in);
    in.vt = from;
    std::u16string text;
    HRESULT hr = ToText(&in, dwFlags, alphaBool, &text);
    if (FAILED(hr)) return hr;
    *pbstrOut = AllocBstr(text);
    return S_OK;
  });
}

}  // namespace

#define KP_OUT_CHECK(p) \
  if ((p) == nullptr) return E_INVALIDARG

WINOLEAUTAPI VarR8FromCy(CY cyIn, DOUBLE* pdblOut) {
  KP_OUT_CHECK(pdblOut);
  return VarConvert(
      VT_CY, [&](VARIANT* v) { v->cyVal = cyIn; }, VT_R8, [&](VARIANT* v) { *pdblOut = v->dblVal; });
}
WINOLEAUTAPI VarCyFromR8(DOUBLE dblIn, CY* pcyOut) {
  KP_OUT_CHECK(pcyOut);
  return VarConvert(
      VT_R8, [&](VARIANT* v) { v->dblVal = dblIn; }, VT_CY, [&](VARIANT* v) { *pcyOut = v->cyVal; });
}
WINOLEAUTAPI VarR8FromDec(const DECIMAL* pdecIn, DOUBLE* pdblOut) {
  KP_OUT_CHECK(pdblOut);
  KP_OUT_CHECK(pdecIn);
  return VarConvert(
      VT_DECIMAL, [&](VARIANT* v) { v->decVal = *pdecIn; }, VT_R8, [&](VARIANT* v) { *pdblOut = v->dblVal; });
}
WINOLEAUTAPI VarDecFromR8(DOUBLE dblIn, DECIMAL* pdecOut) {
  KP_OUT_CHECK(pdecOut);
  return VarConvert(
      VT_R8, [&](VARIANT* v) { v->dblVal = dblIn; }, VT_DECIMAL,
      [&](VARIANT* v) {
        *pdecOut = v->decVal;
        pdecOut->wReserved = 0;
      });
}
WINOLEAUTAPI VarCyFromDec(const DECIMAL* pdecIn, CY* pcyOut) {
  KP_OUT_CHECK(pcyOut);
  KP_OUT_CHECK(pdecIn);
  return VarConvert(
      VT_DECIMAL, [&](VARIANT* v) { v->decVal = *pdecIn; }, VT_CY, [&](VARIANT* v) { *pcyOut = v->cyVal; });
}
WINOLEAUTAPI VarDecFromCy(CY cyIn, DECIMAL* pdecOut) {
  KP_OUT_CHECK(pdecOut);
  return VarConvert(
      VT_CY, [&](VARIANT* v) { v->cyVal = cyIn; }, VT_DECIMAL,
      [&](VARIANT* v) {
        *pdecOut = v->decVal;
        pdecOut->wReserved = 0;
      });
}
WINOLEAUTAPI VarUI1FromR8(DOUBLE dblIn, BYTE* pbOut) {
  KP_OUT_CHECK(pbOut);
  return VarConvert(
      VT_R8, [&](VARIANT* v) { v->dblVal = dblIn; }, VT_UI1, [&](VARIANT* v) { *pbOut = v->bVal; });
}
WINOLEAUTAPI VarI2FromR8(DOUBLE dblIn, SHORT* psOut) {
  KP_OUT_CHECK(psOut);
  return VarConvert(
      VT_R8, [&](VARIANT* v) { v->dblVal = dblIn; }, VT_I2, [&](VARIANT* v) { *psOut = v->iVal; });
}
WINOLEAUTAPI VarI4FromR8(DOUBLE dblIn, LONG* plOut) {
  KP_OUT_CHECK(plOut);
  return VarConvert(
      VT_R8, [&](VARIANT* v) { v->dblVal = dblIn; }, VT_I4, [&](VARIANT* v) { *plOut = v->lVal; });
}
WINOLEAUTAPI VarI8FromR8(DOUBLE dblIn, LONG64* pi64Out) {
  KP_OUT_CHECK(pi64Out);
  return VarConvert(
      VT_R8, [&](VARIANT* v) { v->dblVal = dblIn; }, VT_I8, [&](VARIANT* v) { *pi64Out = v->llVal; });
}
WINOLEAUTAPI VarR8FromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, DOUBLE* pdblOut) {
  KP_OUT_CHECK(pdblOut);
  return VarFromText(strIn, dwFlags, VT_R8, [&](VARIANT* v) { *pdblOut = v->dblVal; });
}
WINOLEAUTAPI VarI4FromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, LONG* plOut) {
  KP_OUT_CHECK(plOut);
  return VarFromText(strIn, dwFlags, VT_I4, [&](VARIANT* v) { *plOut = v->lVal; });
}
WINOLEAUTAPI VarI8FromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, LONG64* pi64Out) {
  KP_OUT_CHECK(pi64Out);
  return VarFromText(strIn, dwFlags, VT_I8, [&](VARIANT* v) { *pi64Out = v->llVal; });
}
WINOLEAUTAPI VarCyFromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, CY* pcyOut) {
  KP_OUT_CHECK(pcyOut);
  return VarFromText(strIn, dwFlags, VT_CY, [&](VARIANT* v) { *pcyOut = v->cyVal; });
}
WINOLEAUTAPI VarDecFromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, DECIMAL* pdecOut) {
  KP_OUT_CHECK(pdecOut);
  return VarFromText(strIn, dwFlags, VT_DECIMAL, [&](VARIANT* v) {
    *pdecOut = v->decVal;
    pdecOut->wReserved = 0;
  });
}
WINOLEAUTAPI VarBoolFromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, VARIANT_BOOL* pboolOut) {
  KP_OUT_CHECK(pboolOut);
  return VarFromText(strIn, dwFlags, VT_BOOL, [&](VARIANT* v) { *pboolOut = v->boolVal; });
}
WINOLEAUTAPI VarDateFromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, DATE* pdateOut) {
  KP_OUT_CHECK(pdateOut);
  if (strIn == nullptr) return E_INVALIDARG;
  return VarFromText(strIn, dwFlags, VT_DATE, [&](VARIANT* v) { *pdateOut = v->date; });
}
WINOLEAUTAPI VarBstrFromI4(LONG lIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  return BstrFrom(
      VT_I4, [&](VARIANT* v) { v->lVal = lIn; }, dwFlags, false, pbstrOut);
}
WINOLEAUTAPI VarBstrFromI8(LONG64 i64In, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  return BstrFrom(
      VT_I8, [&](VARIANT* v) { v->llVal = i64In; }, dwFlags, false, pbstrOut);
}
WINOLEAUTAPI VarBstrFromR4(FLOAT fltIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  return BstrFrom(
      VT_R4, [&](VARIANT* v) { v->fltVal = fltIn; }, dwFlags, false, pbstrOut);
}
WINOLEAUTAPI VarBstrFromR8(DOUBLE dblIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  return BstrFrom(
      VT_R8, [&](VARIANT* v) { v->dblVal = dblIn; }, dwFlags, false, pbstrOut);
}
WINOLEAUTAPI VarBstrFromCy(CY cyIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  return BstrFrom(
      VT_CY, [&](VARIANT* v) { v->cyVal = cyIn; }, dwFlags, false, pbstrOut);
}
WINOLEAUTAPI VarBstrFromDec(const DECIMAL* pdecIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  KP_OUT_CHECK(pdecIn);
  return BstrFrom(
      VT_DECIMAL, [&](VARIANT* v) { v->decVal = *pdecIn; }, dwFlags, false, pbstrOut);
}
WINOLEAUTAPI VarBstrFromBool(VARIANT_BOOL boolIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  return BstrFrom(
      VT_BOOL, [&](VARIANT* v) { v->boolVal = boolIn; }, dwFlags, true, pbstrOut);
}
WINOLEAUTAPI VarBstrFromDate(DATE dateIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  return BstrFrom(
      VT_DATE, [&](VARIANT* v) { v->date = dateIn; }, dwFlags, false, pbstrOut);
}
