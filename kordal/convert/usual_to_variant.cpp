// Host value to VARIANT (`KordalConvertUsual2Variant`): the first row of the conversion table
// that fits the value decides the VARIANT type and payload; in by-reference mode the payload goes
// into the caller's store VARIANT and the target refers to it.
//
// Contract: the target is cleared first (and the store, in by-reference mode); on a failure the
// target keeps what the clearing and the by-reference set-up put there and nothing is leaked.
#include <cmath>
#include <cstring>

#include <host/class.h>
#include <host/symbol.h>
#include <oleauto.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/convert/value_conversion.h"

namespace kordal {
namespace {

HRESULT Fail(HRESULT hr) {
  KordalGenComError(hr);
  return hr;
}

// A FLOAT that the host prints without a decimal separator and without a sign travels as the
// 32 bits of an unsigned number. Integral values beyond 32 bits, infinities and NaN keep their
// value as VT_R8 instead of being cut.
bool FloatTravelsAsUnsigned(double d) { return std::isfinite(d) && d >= 0 && d <= 4294967295.0 && d == std::trunc(d); }

HRESULT NewBstr(std::string_view text, BSTR* out) {
  *out = KordalString2BSTR(text);  // raises 0x80000002 itself when it cannot allocate
  return *out == nullptr ? kOutOfMemory : S_OK;
}

// Writes the payload of value's row into dest (its vt untouched) and its type into *vt.
HRESULT ConvertRow(const host::Usual& value, VARIANT* dest, VARTYPE* vt, const ConvertSettings& s) {
  switch (value.GetTag()) {
    case host::Tag::String:
      *vt = VT_BSTR;
      return NewBstr(value.GetString(), &dest->bstrVal);
    case host::Tag::Symbol:
      if (!Globals().glTreatSymbolAsString.load(std::memory_order_relaxed)) return Fail(DISP_E_BADVARTYPE);
      *vt = VT_BSTR;
      return NewBstr(host::Symbol2String(value.GetSymbol()), &dest->bstrVal);
    case host::Tag::Long:
      *vt = VT_I4;
      dest->lVal = value.GetLong();
      return S_OK;
    case host::Tag::DWord:
      *vt = VT_I4;
      dest->ulVal = value.GetDWord();
      return S_OK;
    case host::Tag::Short:
      *vt = VT_I2;
      dest->iVal = value.GetShort();
      return S_OK;
    case host::Tag::Word:
      *vt = VT_I2;
      dest->uiVal = value.GetWord();
      return S_OK;
    case host::Tag::Byte:
      *vt = VT_UI1;
      dest->bVal = value.GetByte();
      return S_OK;
    case host::Tag::Logic:
      *vt = VT_BOOL;
      dest->boolVal = value.GetLogic() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case host::Tag::Object: {
      void* p = InterfacePointerOfObject(value, vt, s.addRefInterfaces);
      if (p == nullptr && value.GetObject() != nullptr) return DISP_E_EXCEPTION;  // raised inside
      dest->byref = p;
      return S_OK;
    }
    case host::Tag::Date:
      *vt = VT_DATE;
      dest->date = double(value.GetDate()) - kAutomationDateBase;
      return S_OK;
    case host::Tag::Array: {
      *vt = VT_ARRAY | VT_VARIANT;
      VARIANT holder;
      VariantInit(&holder);
      holder.vt = VT_ARRAY | VT_VARIANT;
      const HRESULT hr = QuenArrayToSafeArray(value.GetArray(), &holder, s);
      if (FAILED(hr)) return hr;
      dest->parray = holder.parray;
      return S_OK;
    }
    case host::Tag::Psz: {
      *vt = VT_BSTR;
      const char* p = value.GetPsz();
      return NewBstr(p == nullptr ? std::string_view() : std::string_view(p), &dest->bstrVal);
    }
    case host::Tag::Float: {
      const double d = value.GetFloat();
      if (FloatTravelsAsUnsigned(d)) {
        *vt = VT_I4;
        dest->ulVal = static_cast<ULONG>(d);
      } else {
        *vt = VT_R8;
        dest->dblVal = d;
      }
      return S_OK;
    }
    case host::Tag::Real8:
      *vt = VT_R8;
      dest->dblVal = value.GetFloat();
      return S_OK;
    case host::Tag::Real4:
      *vt = VT_R4;
      dest->fltVal = value.GetReal4();
      return S_OK;
    default:
      return Fail(DISP_E_BADVARTYPE);
  }
}

}  // namespace

HRESULT UsualToVariant(const host::Usual& value, VARIANT* target, VARIANT* store, const ConvertSettings& s) {
  if (target == nullptr) return Fail(E_INVALIDARG);
  const host::Usual& v = value.Deref();
  const host::Tag tag = v.GetTag();
  VariantClear(target);
  if (store != nullptr) {
    VariantClear(store);
    target->vt = s.passAsVariant ? VARTYPE(VT_BYREF | VT_VARIANT) : VARTYPE(VT_BYREF);
    target->pvarVal = store;
  }
  if (tag == host::Tag::Ptr) {
    target->vt = VT_BYREF;
    target->byref = v.GetPtr();
    return S_OK;
  }
  if (tag == host::Tag::Nil) {
    if (store != nullptr) return Fail(DISP_E_BADVARTYPE);
    target->vt = VT_EMPTY;
    target->llVal = 0;
    return S_OK;
  }
  VARIANT* dest = store != nullptr ? store : target;
  VARTYPE vt = VT_EMPTY;
  const HRESULT hr = ConvertRow(v, dest, &vt, s);
  if (FAILED(hr)) return hr;
  if (store == nullptr) {
    target->vt = vt;
  } else if (s.passAsVariant || tag == host::Tag::Array) {
    store->vt = vt;
    target->vt = VT_BYREF | VT_VARIANT;
    target->pvarVal = store;
  } else {
    target->vt = VT_BYREF | vt;
    target->byref = &store->llVal;
  }
  return S_OK;
}

void KordalConvertUsual2Variant(const host::Usual& value, VARIANT* target, VARIANT* byRefStore, bool passAsVariant,
                                int32_t lowerBound) {
  ConvertSettings s;
  s.passAsVariant = passAsVariant;
  s.lowerBound = lowerBound;
  UsualToVariant(value, target, byRefStore, s);
}

}  // namespace kordal
