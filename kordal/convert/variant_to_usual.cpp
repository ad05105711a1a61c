// VARIANT to host value (`KordalConvertVariant2Usual`) and the empty host value of a VARIANT type
// (`KordalConvertVariant2EmptyUsual`).
//
// Contract: a by-reference VARIANT is read through its pointer, which must not be null (unless it
// refers to nothing: VT_BYREF|VT_EMPTY gives a PTR); a VT_BYREF|VT_VARIANT must lead to a VARIANT
// that is not itself a reference to a VARIANT. Type words outside the table give
// DISP_E_BADVARTYPE; dates beyond the host's day numbers DISP_E_OVERFLOW.
#include <cmath>

#include <host/late_binding.h>
#include <host/symbol.h>
#include <oleauto.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/ole_error.h"
#include "kordal/convert/value_conversion.h"

namespace kordal {
namespace {

HRESULT Fail(HRESULT hr) {
  KordalGenComError(hr);
  // A VT_ERROR may carry a success code; the caller still has to see a failure.
  return FAILED(hr) ? hr : DISP_E_TYPEMISMATCH;
}

const host::Symbol& AddRefSymbol() {
  static const host::Symbol s = host::Sym("AddRef");
  return s;
}

host::Usual Convert(const VARIANT* v, bool addRef, int32_t* lowerBound, HRESULT* hr, bool inner) {
  *hr = S_OK;
  if (v == nullptr) {
    *hr = Fail(E_INVALIDARG);
    return {};
  }
  const bool byRef = (v->vt & VT_BYREF) != 0;
  const VARTYPE type = VARTYPE(v->vt & ~VT_BYREF);
  const void* payload = byRef ? v->byref : static_cast<const void*>(&v->llVal);
  if ((type & VT_ARRAY) != 0) {
    host::Array a = SafeArrayToQuenArray(v, addRef, lowerBound, hr);
    return FAILED(*hr) ? host::Usual() : host::Usual(a);
  }
  if (type == VT_EMPTY || type == VT_NULL || type == VT_VOID) {
    if (byRef) return host::Usual::Ptr(v->byref);
    return {};
  }
  if (byRef && payload == nullptr) {
    *hr = Fail(E_INVALIDARG);
    return {};
  }
  switch (type) {
    case VT_VARIANT: {
      const auto* target = static_cast<const VARIANT*>(payload);
      if (!byRef || inner || target->vt == (VT_BYREF | VT_VARIANT)) break;
      return Convert(target, addRef, lowerBound, hr, true);
    }
    case VT_BSTR:
      return host::Usual(KordalBSTR2String(*static_cast<const BSTR*>(payload)));
    case VT_I2:
      return host::Usual(int32_t(*static_cast<const SHORT*>(payload)));
    case VT_INT:
    case VT_I4:
      return host::Usual(int32_t(*static_cast<const LONG*>(payload)));
    case VT_BOOL:
      return host::Usual(*static_cast<const VARIANT_BOOL*>(payload) != 0);
    case VT_R8:
      return host::Usual(*static_cast<const DOUBLE*>(payload));
    case VT_R4:
      return host::Usual(double(*static_cast<const FLOAT*>(payload)));
    case VT_DISPATCH: {
      IDispatch* p = *static_cast<IDispatch* const*>(payload);
      if (p == nullptr) return {};
      host::Usual proxy = CreateIDispatch(p);
      if (!proxy.IsObject()) {
        *hr = E_FAIL;  // the creation raised already
        return {};
      }
      if (addRef) host::Send(proxy, AddRefSymbol(), host::Args());
      return proxy;
    }
    case VT_UNKNOWN: {
      IUnknown* p = *static_cast<IUnknown* const*>(payload);
      if (p == nullptr) return {};
      static const host::Symbol kUnknownClass = host::Sym("IUnknown_");
      host::Usual args[3] = {host::Usual::Ptr(p), host::Usual(), host::Usual()};
      host::Usual wrapper = host::CreateInstance(kUnknownClass, host::Args(args, 3));
      if (!wrapper.IsObject()) {
        *hr = E_FAIL;
        return {};
      }
      // The same counts as for VT_DISPATCH: the wrapper owns one reference only when it took one.
      if (addRef) host::Send(wrapper, AddRefSymbol(), host::Args());
      return wrapper;
    }
    case VT_DATE: {
      const double d = *static_cast<const DATE*>(payload);
      if (!std::isfinite(d)) break;
      const double t = std::trunc(d) + kAutomationDateBase;
      if (t < double(INT32_MIN) || t > double(INT32_MAX)) {
        *hr = Fail(DISP_E_OVERFLOW);
        return {};
      }
      return host::Usual::Date(static_cast<int32_t>(t));
    }
    case VT_CY: {
      DOUBLE d = 0;
      const HRESULT r = VarR8FromCy(*static_cast<const CY*>(payload), &d);
      if (FAILED(r)) {
        *hr = Fail(r);
        return {};
      }
      return host::Usual(d);
    }
    case VT_DECIMAL: {
      VARIANT temp;
      VariantInit(&temp);
      const HRESULT r = VariantChangeType(&temp, v, 0, VT_R8);
      const double d = temp.dblVal;
      VariantClear(&temp);
      if (FAILED(r)) {
        *hr = Fail(r);
        return {};
      }
      return host::Usual(d);
    }
    case VT_UI1:
      return host::Usual(int32_t(*static_cast<const BYTE*>(payload)));
    case VT_ERROR: {
      const SCODE code = *static_cast<const SCODE*>(payload);
      if (code == DISP_E_PARAMNOTFOUND) return {};
      *hr = Fail(code);
      return {};
    }
    default:
      break;
  }
  *hr = Fail(type == VT_DATE ? DISP_E_OVERFLOW : DISP_E_BADVARTYPE);
  return {};
}

}  // namespace

host::Usual VariantToUsual(const VARIANT* v, bool addRef, int32_t* lowerBound, HRESULT* hr) {
  HRESULT scratch = S_OK;
  return Convert(v, addRef, lowerBound, hr != nullptr ? hr : &scratch, false);
}

host::Usual KordalConvertVariant2Usual(const VARIANT* v, bool, bool addRef, int32_t* lowerBound) {
  return VariantToUsual(v, addRef, lowerBound, nullptr);
}

host::Usual KordalConvertVariant2EmptyUsual(const host::Usual& x) {
  const host::Usual& d = x.Deref();
  const VARIANT* v = nullptr;
  VARTYPE type = 0;
  if (d.Is(host::Tag::Ptr)) {
    v = static_cast<const VARIANT*>(d.GetPtr());
    if (v == nullptr) {
      KordalGenComError(E_INVALIDARG);
      return {};
    }
    type = v->vt;
  } else if (d.IsNumeric()) {
    const int64_t n = d.ToInt64();
    type = (n >= 0 && n <= 0xFFFF) ? VARTYPE(n) : VARTYPE(0xFFFF);
  } else {
    KordalGenComError(DISP_E_BADVARTYPE);
    return {};
  }
  switch (type) {
    case VT_BSTR:
      return host::Usual("");
    case VT_I2:
    case VT_INT:
    case VT_I4:
      return host::Usual(int32_t(0));
    case VT_BOOL:
      return host::Usual(false);
    case VT_R8:
    case VT_R4:
      return host::Usual(0.0);
    case VT_DISPATCH:
    case VT_EMPTY:
    case VT_NULL:
    case VT_VOID:
      return {};
    case VT_VARIANT:
      // Only a VARIANT pointer leads further: to the VARIANT its payload points at.
      if (v != nullptr && v->pvarVal != nullptr && v->pvarVal != v) {
        host::Usual inner = host::Usual::Ptr(v->pvarVal);
        const VARIANT* next = v->pvarVal;
        if (next->vt != VT_VARIANT) return KordalConvertVariant2EmptyUsual(inner);
      }
      KordalGenComError(DISP_E_BADVARTYPE);
      return {};
    default:
      KordalGenComError(DISP_E_BADVARTYPE);
      return {};
  }
}

}  // namespace kordal
