// Host arrays and SAFEARRAYs: `KordalConvertQuenArray2SafeArray`, `KordalConvertSafeArray2QuenArray`
// and the element copy `FillSafeArray` between them, with the descriptor checks that come first.
//
// Shapes: a host array of n dimensions is nested arrays, dimension 1 outermost; its dimensions
// are read down the first elements. The SAFEARRAY's dimension k is index k of the index vector
// (the leftmost dimension first). FillSafeArray walks both together, one level per dimension,
// under library lock 11.
//
// Contract: a SAFEARRAY handed in is checked (CheckSafeArray) before any element is read; an
// array made here is destroyed again when filling it fails; the index vector and every temporary
// are freed on every path.
#include <algorithm>
#include <cmath>
#include <vector>

#include <host/array.h>
#include <host/error.h>
#include <oleauto.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/library_locks.h"
#include "kordal/base/ole_error.h"
#include "kordal/convert/value_conversion.h"

namespace kordal {
namespace {

constexpr USHORT kTypeFeatures = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD;

HRESULT Fail(HRESULT hr) {
  KordalGenComError(hr);
  return hr;
}

enum class Direction { ToSafeArray, ToHost };

// The element size and feature flag of each element type the copy table serves (and of the
// pointer types, whose arrays must not pass as arrays of numbers). 0: a type with no fixed size here.
ULONG ElementSize(VARTYPE t, USHORT* feature) {
  *feature = 0;
  switch (t) {
    case VT_I2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_INT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_R8:
    case VT_DATE:
    case VT_CY:
      return 8;
    case VT_UI1:
      return 1;
    case VT_BSTR:
      *feature = FADF_BSTR;
      return sizeof(BSTR);
    case VT_VARIANT:
      *feature = FADF_VARIANT;
      return sizeof(VARIANT);
    case VT_DISPATCH:
      *feature = FADF_DISPATCH;
      return sizeof(void*);
    case VT_UNKNOWN:
      *feature = FADF_UNKNOWN;
      return sizeof(void*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    default:
      return 0;
  }
}

struct Walk {
  SAFEARRAY* psa;
  VARTYPE elementType;
  Direction direction;
  std::vector<LONG> indices;
  UINT dims;
  ConvertSettings settings;
  bool addRef;
};

int64_t Truncated(const host::Usual& v) { return v.ToInt64(); }

HRESULT CopyToSafeArray(const host::Usual& e, void* p, Walk& w) {
  switch (w.elementType) {
    case VT_VARIANT:
      return UsualToVariant(e, static_cast<VARIANT*>(p), nullptr, w.settings);
    case VT_BSTR: {
      std::string_view text;
      std::string symbolText;
      if (e.IsString()) {
        text = e.GetString();
      } else if (e.IsSymbol()) {
        symbolText = std::string(host::Symbol2String(e.GetSymbol()));
        text = symbolText;
      } else {
        return Fail(DISP_E_TYPEMISMATCH);
      }
      BSTR* slot = static_cast<BSTR*>(p);
      BSTR fresh = KordalString2BSTR(text);
      if (fresh == nullptr) return kOutOfMemory;
      SysFreeString(*slot);
      *slot = fresh;
      return S_OK;
    }
    case VT_I2:
      if (!e.IsNumeric()) return Fail(DISP_E_TYPEMISMATCH);
      *static_cast<SHORT*>(p) = static_cast<SHORT>(static_cast<uint16_t>(Truncated(e)));
      return S_OK;
    case VT_INT:
    case VT_I4:
      if (!e.IsNumeric()) return Fail(DISP_E_TYPEMISMATCH);
      *static_cast<LONG*>(p) = static_cast<LONG>(static_cast<uint32_t>(Truncated(e)));
      return S_OK;
    case VT_BOOL:
      if (!e.IsLogic()) return Fail(DISP_E_TYPEMISMATCH);
      *static_cast<VARIANT_BOOL*>(p) = e.GetLogic() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_R4:
      if (!e.IsNumeric()) return Fail(DISP_E_TYPEMISMATCH);
      *static_cast<FLOAT*>(p) = static_cast<FLOAT>(e.ToDouble());
      return S_OK;
    case VT_R8:
      if (!e.IsNumeric()) return Fail(DISP_E_TYPEMISMATCH);
      *static_cast<DOUBLE*>(p) = e.ToDouble();
      return S_OK;
    case VT_DATE:
      if (!e.IsDate()) return Fail(DISP_E_TYPEMISMATCH);
      *static_cast<DATE*>(p) = double(e.GetDate()) - kAutomationDateBase;
      return S_OK;
    case VT_UI1:
      if (!e.IsNumeric()) return Fail(DISP_E_TYPEMISMATCH);
      *static_cast<BYTE*>(p) = static_cast<BYTE>(static_cast<uint64_t>(Truncated(e)) & 0xFF);
      return S_OK;
    default:
      return Fail(DISP_E_BADINDEX);
  }
}

// The day number of an Automation date: the integer part (toward zero) plus 2415019, refused when
// it does not fit a day number.
bool DayOfAutomationDate(double d, int32_t* day) {
  if (!std::isfinite(d)) return false;
  const double t = std::trunc(d) + kAutomationDateBase;
  if (t < double(INT32_MIN) || t > double(INT32_MAX)) return false;
  *day = static_cast<int32_t>(t);
  return true;
}

HRESULT CopyToHost(const void* p, host::Usual* out, Walk& w) {
  switch (w.elementType) {
    case VT_VARIANT: {
      HRESULT hr = S_OK;
      *out = VariantToUsual(static_cast<const VARIANT*>(p), w.addRef, nullptr, &hr);
      return hr;
    }
    case VT_BSTR:
      *out = host::Usual(KordalBSTR2String(*static_cast<const BSTR*>(p)));
      return S_OK;
    case VT_I2:
      *out = host::Usual(int32_t(*static_cast<const SHORT*>(p)));
      return S_OK;
    case VT_INT:
    case VT_I4:
      *out = host::Usual(int32_t(*static_cast<const LONG*>(p)));
      return S_OK;
    case VT_BOOL:
      *out = host::Usual(*static_cast<const VARIANT_BOOL*>(p) != 0);
      return S_OK;
    case VT_R4:
      *out = host::Usual(double(*static_cast<const FLOAT*>(p)));
      return S_OK;
    case VT_R8:
      *out = host::Usual(*static_cast<const DOUBLE*>(p));
      return S_OK;
    case VT_DATE: {
      int32_t day = 0;
      if (!DayOfAutomationDate(*static_cast<const DATE*>(p), &day)) return Fail(DISP_E_OVERFLOW);
      *out = host::Usual::Date(day);
      return S_OK;
    }
    case VT_UI1:
      *out = host::Usual(int32_t(*static_cast<const BYTE*>(p)));
      return S_OK;
    default:
      return Fail(DISP_E_BADINDEX);
  }
}

// `FillSafeArray` for one level: level counts from 1 and names this level's index position.
HRESULT FillSafeArray(host::Array& array, UINT level, Walk& w) {
  LibraryLockGuard lock(kLockArrayConversion);
  LONG lower = 0;
  HRESULT hr = SafeArrayGetLBound(w.psa, std::min(level, w.dims), &lower);
  if (FAILED(hr)) return Fail(hr);
  hr = SafeArrayLock(w.psa);
  if (FAILED(hr)) return Fail(hr);
  // Unlocks also when a raised error unwinds through the copy.
  struct Unlock {
    SAFEARRAY* psa;
    bool done = false;
    HRESULT Now() {
      done = true;
      return SafeArrayUnlock(psa);
    }
    ~Unlock() {
      if (!done) SafeArrayUnlock(psa);
    }
  } unlock{w.psa};
  HRESULT first = S_OK;
  const size_t n = array.Len();
  for (size_t i = 1; i <= n && SUCCEEDED(first); ++i) {
    const int64_t index = int64_t(lower) + int64_t(i) - 1;
    if (index > INT32_MAX) {
      first = Fail(DISP_E_BADINDEX);
      break;
    }
    w.indices[level - 1] = static_cast<LONG>(index);
    host::Usual element = array.Get(i);
    if (element.IsArray() && w.direction == Direction::ToSafeArray) {
      // An array nested deeper than the dimensions found down the first elements has no index
      // position of its own.
      if (level >= w.dims) {
        first = Fail(DISP_E_BADINDEX);
        break;
      }
      host::Array inner = element.GetArray();
      first = FillSafeArray(inner, level + 1, w);
      continue;
    }
    if (element.IsArray() && level < w.dims) {
      host::Array inner = element.GetArray();
      first = FillSafeArray(inner, level + 1, w);
      continue;
    }
    void* p = nullptr;
    hr = SafeArrayPtrOfIndex(w.psa, w.indices.data(), &p);
    if (FAILED(hr)) {
      first = Fail(hr);
      break;
    }
    if (w.direction == Direction::ToSafeArray) {
      first = CopyToSafeArray(element, p, w);
    } else {
      host::Usual value;
      first = CopyToHost(p, &value, w);
      if (SUCCEEDED(first)) array.Put(i, std::move(value));
    }
  }
  const HRESULT unlocked = unlock.Now();
  return FAILED(first) ? first : unlocked;
}

// Dimensions of a host array down its first elements (`ArrayGetDimensions`); false when they go
// deeper than kMaxArrayRank (an array that holds itself) or a length does not fit a ULONG.
bool HostArrayDimensions(const host::Array& array, std::vector<ULONG>* dims) {
  host::Array level = array;
  while (true) {
    const size_t n = level.Len();
    if (n > 0xFFFFFFFFu || dims->size() >= kMaxArrayRank) return false;
    dims->push_back(static_cast<ULONG>(n));
    if (n == 0) return true;
    host::Usual firstElement = level.Get(1);
    if (!firstElement.IsArray()) return true;
    level = firstElement.GetArray();
  }
}

host::Array NewNested(const std::vector<ULONG>& dims, size_t k) {
  host::Array a = host::Array::New(dims[k]);
  if (k + 1 < dims.size())
    for (size_t i = 1; i <= dims[k]; ++i) a.Put(i, host::Usual(NewNested(dims, k + 1)));
  return a;
}

}  // namespace

HRESULT CheckSafeArray(const SAFEARRAY* psa, VARTYPE elementType) noexcept {
  if (psa == nullptr) return E_INVALIDARG;
  if (psa->cDims == 0 || psa->cDims > kMaxArrayRank) return E_INVALIDARG;
  USHORT feature = 0;
  const ULONG size = ElementSize(elementType, &feature);
  if (size != 0 && psa->cbElements != size) return E_INVALIDARG;
  if ((psa->fFeatures & kTypeFeatures) != feature && size != 0) return E_INVALIDARG;
  uint64_t count = 1;
  for (UINT k = 0; k < psa->cDims; ++k) {
    const SAFEARRAYBOUND& b = psa->rgsabound[k];
    if (b.cElements > 0 && int64_t(b.lLbound) + int64_t(b.cElements) - 1 > INT32_MAX) return DISP_E_BADINDEX;
    if (b.cElements != 0 && count > kMaxArrayElements / b.cElements) return E_INVALIDARG;
    count *= b.cElements;
  }
  if (count > kMaxArrayElements) return E_INVALIDARG;
  if (count > 0 && psa->pvData == nullptr) return E_INVALIDARG;
  return S_OK;
}

HRESULT QuenArrayToSafeArray(const host::Array& array, VARIANT* v, const ConvertSettings& s) {
  if (v == nullptr) return Fail(E_INVALIDARG);
  const bool existing = (v->vt & VT_BYREF) != 0;
  const VARTYPE elementType = existing ? VARTYPE(v->vt & 0x9FFF) : VARTYPE(v->vt & 0xDFFF);
  std::vector<ULONG> dims;
  if (!HostArrayDimensions(array, &dims)) return Fail(DISP_E_BADINDEX);
  SAFEARRAY* psa = nullptr;
  if (existing) {
    if (v->pparray == nullptr || *v->pparray == nullptr) return Fail(E_INVALIDARG);
    psa = *v->pparray;
    HRESULT hr = CheckSafeArray(psa, elementType);
    // The caller's array must have the host array's rank, or the index vector would not fit it.
    if (SUCCEEDED(hr) && psa->cDims != dims.size()) hr = DISP_E_BADINDEX;
    if (FAILED(hr)) return Fail(hr);
  } else {
    std::vector<SAFEARRAYBOUND> bounds(dims.size());
    for (size_t k = 0; k < dims.size(); ++k) bounds[k] = {dims[k], s.lowerBound};
    psa = SafeArrayCreate(elementType, static_cast<UINT>(bounds.size()), bounds.data());
    if (psa == nullptr) return Fail(kOutOfMemory);
  }
  // A new array is destroyed again unless it reaches the VARIANT, also when a raised error
  // unwinds through the filling.
  struct DestroyUnlessKept {
    SAFEARRAY* psa;
    ~DestroyUnlessKept() {
      if (psa != nullptr) SafeArrayDestroy(psa);
    }
  } guard{existing ? nullptr : psa};
  Walk w{psa, elementType, Direction::ToSafeArray, std::vector<LONG>(dims.size(), 0), static_cast<UINT>(dims.size()),
         s,   false};
  host::Array top = array;
  const HRESULT hr = FillSafeArray(top, 1, w);
  if (FAILED(hr)) return hr;  // raised where it happened
  if (!existing) v->parray = psa;
  guard.psa = nullptr;
  return S_OK;
}

host::Array SafeArrayToQuenArray(const VARIANT* v, bool addRef, int32_t* lowerBound, HRESULT* hrOut) {
  HRESULT scratch = S_OK;
  HRESULT& hr = hrOut != nullptr ? *hrOut : scratch;
  hr = S_OK;
  if (v == nullptr || (v->vt & VT_ARRAY) == 0) {
    hr = Fail(E_INVALIDARG);
    return host::Array();
  }
  SAFEARRAY* psa = nullptr;
  if (v->vt & VT_BYREF) {
    if (v->pparray == nullptr) {
      hr = Fail(E_INVALIDARG);
      return host::Array();
    }
    psa = *v->pparray;
  } else {
    psa = v->parray;
  }
  // A VARIANT that names an array but holds none (an array never dimensioned) is an empty array.
  if (psa == nullptr) return host::Array::New(0);
  const VARTYPE elementType = VARTYPE(v->vt & VT_TYPEMASK);
  hr = CheckSafeArray(psa, elementType);
  if (FAILED(hr)) {
    Fail(hr);
    return host::Array();
  }
  const UINT dimCount = SafeArrayGetDim(psa);
  std::vector<ULONG> dims;
  for (UINT k = 1; k <= dimCount; ++k) {
    LONG lower = 0, upper = 0;
    if (FAILED(SafeArrayGetLBound(psa, k, &lower)) || FAILED(SafeArrayGetUBound(psa, k, &upper))) break;
    if (k == 1 && lowerBound != nullptr) *lowerBound = lower;
    const int64_t length = int64_t(upper) - int64_t(lower) + 1;
    dims.push_back(length > 0 ? static_cast<ULONG>(length) : 0);
  }
  if (dims.empty()) return host::Array::New(0);
  host::Array result = NewNested(dims, 0);
  Walk w{psa,
         elementType,
         Direction::ToHost,
         std::vector<LONG>(dims.size(), 0),
         static_cast<UINT>(dims.size()),
         ConvertSettings{},
         addRef};
  // A failed element copy leaves the remaining elements nil and is not reported.
  host::ProtectErrors([&] { FillSafeArray(result, 1, w); }, [](const host::Usual&) {});
  return result;
}

void KordalConvertQuenArray2SafeArray(const host::Array& array, VARIANT* v, bool passAsVariant, int32_t lowerBound) {
  ConvertSettings s;
  s.passAsVariant = passAsVariant;
  s.lowerBound = lowerBound;
  QuenArrayToSafeArray(array, v, s);
}

host::Array KordalConvertSafeArray2QuenArray(const VARIANT* v, bool addRef, int32_t* lowerBound) {
  return SafeArrayToQuenArray(v, addRef, lowerBound, nullptr);
}

}  // namespace kordal
