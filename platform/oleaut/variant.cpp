// VARIANT life cycle: VariantInit, VariantClear (frees what the VARIANT owns, recursively
// through arrays), VariantCopy (deep) and VariantCopyInd (deep, one reference resolved),
// with the type validity rules the other Automation functions share.
#include "oleaut_internal.h"

#include <cstring>

namespace kp::oleaut {

namespace {

bool IsValidBaseType(VARTYPE base) {
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_RECORD:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsValidVariantType(VARTYPE vt) {
  VARTYPE flags = vt & ~VT_TYPEMASK;
  VARTYPE base = vt & VT_TYPEMASK;
  if ((flags & ~(VT_ARRAY | VT_BYREF)) != 0) return false;
  if (!IsValidBaseType(base)) return false;
  if (flags & VT_ARRAY) return base != VT_EMPTY && base != VT_NULL;
  if (flags & VT_BYREF) return true;  // a bare VT_BYREF is how callers pass a plain pointer
  return base != VT_VARIANT;
}

bool IsValidArrayElementType(VARTYPE vt) {
  return vt != VT_EMPTY && vt != VT_NULL && (vt & ~VT_TYPEMASK) == 0 && IsValidBaseType(vt) && vt != VT_RECORD;
}

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
      return 8;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(void*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

BSTR AllocBstr(const std::u16string& s) {
  BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

}  // namespace kp::oleaut

using namespace kp::oleaut;

namespace {

// Copies what src owns into out (already a bit copy of src's type); out is left EMPTY on
// failure.
HRESULT DeepCopyPayload(VARIANT* out, const VARIANT* src) {
  VARTYPE vt = src->vt;
  std::memcpy(out, src, sizeof(VARIANT));
  if (vt & VT_BYREF) return S_OK;
  if (vt & VT_ARRAY) {
    SAFEARRAY* copy = nullptr;
    HRESULT hr = SafeArrayCopy(src->parray, &copy);
    if (FAILED(hr)) {
      VariantInit(out);
      return hr;
    }
    out->parray = copy;
    return S_OK;
  }
  switch (vt) {
    case VT_BSTR:
      if (src->bstrVal != nullptr) {
        out->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
        if (out->bstrVal == nullptr) {
          VariantInit(out);
          return E_OUTOFMEMORY;
        }
      }
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (src->punkVal != nullptr) src->punkVal->AddRef();
      break;
    case VT_RECORD:
      VariantInit(out);
      return E_NOTIMPL;
    default:
      break;
  }
  return S_OK;
}

}  // namespace

WINOLEAUTAPI_(void) VariantInit(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->llVal = 0;
  pvarg->brecVal.pRecInfo = nullptr;
}

WINOLEAUTAPI VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    VARTYPE vt = pvarg->vt;
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    if (!(vt & VT_BYREF)) {
      if (vt & VT_ARRAY) {
        if (pvarg->parray != nullptr) {
          HRESULT hr = SafeArrayDestroy(pvarg->parray);
          if (FAILED(hr)) return hr;  // locked: the VARIANT keeps its array
        }
      } else if (vt == VT_BSTR) {
        SysFreeString(pvarg->bstrVal);
      } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
      } else if (vt == VT_RECORD) {
        // Records are not produced by this system; only the type information is released.
        auto* info = reinterpret_cast<IUnknown*>(pvarg->brecVal.pRecInfo);
        if (info != nullptr) info->Release();
      }
    }
    VariantInit(pvarg);
    return S_OK;
  });
}

WINOLEAUTAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    if (pvargDest == pvargSrc) return S_OK;
    VARIANT copy;
    HRESULT hr = DeepCopyPayload(&copy, pvargSrc);
    if (FAILED(hr)) return hr;
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
    std::memcpy(pvargDest, &copy, sizeof(VARIANT));
    return S_OK;
  });
}

WINOLEAUTAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  return kp::Guarded([&]() -> HRESULT {
    VARTYPE vt = pvargSrc->vt;
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    VARTYPE target = vt & ~VT_BYREF;
    const void* ref = pvargSrc->byref;
    if (ref == nullptr) return E_INVALIDARG;
    VARIANT value;
    VariantInit(&value);
    if (target == VT_VARIANT) {
      const VARIANT* inner = static_cast<const VARIANT*>(ref);
      if (inner->vt & VT_BYREF) return E_INVALIDARG;  // only one level is resolved
      if (!IsValidVariantType(inner->vt)) return DISP_E_BADVARTYPE;
      std::memcpy(&value, inner, sizeof(VARIANT));
    } else if (target & VT_ARRAY) {
      value.parray = *static_cast<SAFEARRAY* const*>(ref);
      value.vt = target;
    } else if (target == VT_DECIMAL) {
      std::memcpy(&value.decVal, ref, sizeof(DECIMAL));
      value.vt = VT_DECIMAL;  // after the DECIMAL: its first word overlays the type
    } else if (target == VT_EMPTY || target == VT_NULL || target == VT_RECORD) {
      return DISP_E_BADVARTYPE;
    } else {
      std::memcpy(&value.llVal, ref, ElementSize(target));
      value.vt = target;
    }
    VARIANT copy;
    HRESULT hr = DeepCopyPayload(&copy, &value);
    if (FAILED(hr)) return hr;
    hr = VariantClear(pvarDest);
    if (FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
    std::memcpy(pvarDest, &copy, sizeof(VARIANT));
    return S_OK;
  });
}
