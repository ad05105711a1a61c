// SAFEARRAY: descriptors, element storage, bounds, locking, element access and copies.
// Index vectors and the bounds given to SafeArrayCreate run from the leftmost dimension;
// the descriptor stores its bounds reversed (rgsabound[0] is the rightmost dimension) and
// the leftmost index varies fastest in memory, so that SafeArrayRedim on the rightmost
// dimension only grows or cuts the end of the block.
//
// Descriptors made here have a 16-byte prefix in front: the element interface's IID for
// FADF_HAVEIID arrays, or the VARTYPE in its last 4 bytes for FADF_HAVEVARTYPE arrays.
#include "oleaut_internal.h"

#include <cstdlib>
#include <cstring>

using namespace kp::oleaut;

namespace {

// Room for a 16-byte IID, or a VARTYPE kept in the last 4 bytes; the SAFEARRAY pointer handed out
// points just past it.
constexpr size_t kPrefixBytes = 16;
constexpr UINT kMaxDims = 0xFFFF;  // cDims is a USHORT
// lock refuses to count past this value with E_UNEXPECTED.
constexpr ULONG kMaxLocks = 0xFFFF;
// Element storage beyond this is refused as out of memory rather than attempted.
constexpr uint64_t kMaxDataBytes = uint64_t(1) << 40;
// With any of these flags, the destroy functions free neither descriptor nor data (the data is
// only released and zeroed), SafeArrayRedim refuses, and SafeArrayCopy drops them from its copy.
constexpr USHORT kCallerOwned = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// SafeArrayCopyData requires source and target to agree on these flags.
constexpr USHORT kTypeFlags = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD;

// Meaningful only for descriptors from SafeArrayAllocDescriptor here, which places the prefix
// right before the descriptor.
char* PrefixOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefixBytes; }

// SAFEARRAY already contains one bound, so e.g. cDims 3 adds two more SAFEARRAYBOUNDs.
size_t DescriptorBytes(UINT cDims) { return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND); }

// Total element count, or false when it overflows the storage limit.
bool ElementCount(const SAFEARRAY* psa, uint64_t* count) {
  // Each multiplication is checked against kMaxDataBytes before it happens, so n cannot wrap:
  // counts 2^20 then 2^21 fail because 2^20 > 2^40 / 2^21. Any zero dimension makes the count 0.
  uint64_t n = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    uint64_t c = psa->rgsabound[i].cElements;
    if (c != 0 && n > kMaxDataBytes / c) return false;
    n *= c;
  }
  if (psa->cbElements != 0 && n > kMaxDataBytes / psa->cbElements) return false;
  *count = n;
  return true;
}

// An overflowing shape counts as empty, so callers with existing storage then touch no elements.
uint64_t CountOrZero(const SAFEARRAY* psa) {
  uint64_t n = 0;
  return ElementCount(psa, &n) ? n : 0;
}

// Releases elements [first, end) and nulls each slot, so a later release of the same range does
// nothing more; plain-data and record elements are left alone.
void ReleaseElements(SAFEARRAY* psa, uint64_t first, uint64_t end) {
  if (psa->pvData == nullptr) return;
  char* data = static_cast<char*>(psa->pvData);
  for (uint64_t i = first; i < end; ++i) {
    void* p = data + i * psa->cbElements;
    if (psa->fFeatures & FADF_BSTR) {
      BSTR* b = static_cast<BSTR*>(p);
      SysFreeString(*b);
      *b = nullptr;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      IUnknown** u = static_cast<IUnknown**>(p);
      if (*u != nullptr) (*u)->Release();
      *u = nullptr;
    } else if (psa->fFeatures & FADF_VARIANT) {
      VariantClear(static_cast<VARIANT*>(p));
    }
  }
}

// Deep-copies n elements into zeroed storage; on failure what was copied is released.
HRESULT CopyElements(const SAFEARRAY* src, void* dstData, uint64_t n) {
  // dstData must be zeroed, because on failure ReleaseElements frees the slots already written.
  const char* from = static_cast<const char*>(src->pvData);
  char* to = static_cast<char*>(dstData);
  ULONG size = src->cbElements;
  USHORT f = src->fFeatures;
  // Arrays without owned references are copied bytewise in one go.
  if ((f & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT)) == 0) {
    std::memcpy(to, from, n * size);
    return S_OK;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const void* s = from + i * size;
    void* d = to + i * size;
    HRESULT hr = S_OK;
    if (f & FADF_BSTR) {
      BSTR b = *static_cast<BSTR const*>(s);
      if (b != nullptr) {
        // Copying by byte length keeps embedded zeros and odd byte lengths of the source string.
        BSTR c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
        if (c == nullptr) hr = E_OUTOFMEMORY;
        *static_cast<BSTR*>(d) = c;
      }
    } else if (f & (FADF_UNKNOWN | FADF_DISPATCH)) {
      IUnknown* u = *static_cast<IUnknown* const*>(s);
      if (u != nullptr) u->AddRef();
      *static_cast<IUnknown**>(d) = u;
    } else {
      // VariantCopy clears its destination first, so the zeroed slot is given a defined empty
      // VARIANT before the copy.
      VariantInit(static_cast<VARIANT*>(d));
      hr = VariantCopy(static_cast<VARIANT*>(d), static_cast<const VARIANT*>(s));
    }
    if (FAILED(hr)) {
      // A view carrying src's features and element size but pointing at dstData lets
      // ReleaseElements free the i copies already made.
      SAFEARRAY view = *src;
      view.pvData = dstData;
      ReleaseElements(&view, 0, i);
      return hr;
    }
  }
  return S_OK;
}

// BSTR and VARIANT arrays get their VARTYPE stored, interface arrays an IID, and every other valid
// element type only FADF_HAVEVARTYPE.
HRESULT FlagsForType(VARTYPE vt, USHORT* flags) {
  if (!IsValidArrayElementType(vt)) return E_INVALIDARG;
  switch (vt) {
    case VT_BSTR:
      *flags = FADF_BSTR | FADF_HAVEVARTYPE;
      break;
    case VT_VARIANT:
      *flags = FADF_VARIANT | FADF_HAVEVARTYPE;
      break;
    case VT_UNKNOWN:
      *flags = FADF_UNKNOWN | FADF_HAVEIID;
      break;
    case VT_DISPATCH:
      *flags = FADF_DISPATCH | FADF_HAVEIID;
      break;
    default:
      *flags = FADF_HAVEVARTYPE;
      break;
  }
  return S_OK;
}

// Compare-and-swap loop: a failed or spurious exchange reloads now and the limit test runs again,
// so the count never exceeds kMaxLocks.
HRESULT lock(SAFEARRAY* psa) {
  ULONG now = __atomic_load_n(&psa->cLocks, __ATOMIC_RELAXED);
  do {
    if (now >= kMaxLocks) return E_UNEXPECTED;
  } while (!__atomic_compare_exchange_n(&psa->cLocks, &now, now + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  return S_OK;
}

// Same loop downward; an unlock with no lock held returns E_UNEXPECTED instead of wrapping below
// zero.
HRESULT unlock(SAFEARRAY* psa) {
  ULONG now = __atomic_load_n(&psa->cLocks, __ATOMIC_RELAXED);
  do {
    if (now == 0) return E_UNEXPECTED;
  } while (!__atomic_compare_exchange_n(&psa->cLocks, &now, now - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  return S_OK;
}

// Destroy and redim functions refuse with DISP_E_ARRAYISLOCKED whenever this count is nonzero.
bool IsLocked(const SAFEARRAY* psa) { return __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE) != 0; }

// rgIndices needs cDims entries, leftmost first; the leftmost one pairs with rgsabound[cDims - 1]
// and has stride 1. With bounds given as {2, lb 0}, {3, lb 1}, indices (1, 2) give offset 1 + 1 *
// 2 = 3 elements.
HRESULT PtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** out) {
  if (psa->pvData == nullptr) return E_INVALIDARG;
  uint64_t offset = 0, stride = 1;
  for (UINT d = 0; d < psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
    // Done in 64 bits so that an index far from a negative lower bound does not overflow the
    // subtraction.
    int64_t rel = int64_t(rgIndices[d]) - b.lLbound;
    if (rel < 0 || uint64_t(rel) >= b.cElements) return DISP_E_BADINDEX;
    offset += uint64_t(rel) * stride;
    stride *= b.cElements;
  }
  *out = static_cast<char*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

// *out is nulled first so every failure path leaves a null result. A given iid is stored only for
// interface arrays, replacing the default from SafeArrayAllocDescriptorEx; if data allocation
// fails, the descriptor is freed again.
HRESULT create(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound, const GUID* iid, SAFEARRAY** out) {
  *out = nullptr;
  if (cDims == 0 || cDims > kMaxDims || rgsabound == nullptr) return E_INVALIDARG;
  SAFEARRAY* psa = nullptr;
  HRESULT hr = SafeArrayAllocDescriptorEx(vt, cDims, &psa);
  if (FAILED(hr)) return hr;
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  if (iid != nullptr && (psa->fFeatures & FADF_HAVEIID)) std::memcpy(PrefixOf(psa), iid, sizeof(GUID));
  hr = SafeArrayAllocData(psa);
  if (FAILED(hr)) {
    SafeArrayDestroyDescriptor(psa);
    return hr;
  }
  *out = psa;
  return S_OK;
}

}  // namespace

WINOLEAUTAPI SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (cDims == 0 || cDims > kMaxDims) return E_INVALIDARG;
  // calloc zeroes prefix and descriptor, so features, locks, element size, bounds and pvData all
  // start at zero; the caller must set cbElements and bounds before SafeArrayAllocData.
  char* base = static_cast<char*>(std::calloc(1, kPrefixBytes + DescriptorBytes(cDims)));
  if (base == nullptr) return E_OUTOFMEMORY;
  auto* psa = reinterpret_cast<SAFEARRAY*>(base + kPrefixBytes);
  psa->cDims = static_cast<USHORT>(cDims);
  *ppsaOut = psa;
  return S_OK;
}

WINOLEAUTAPI SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  USHORT flags = 0;
  HRESULT hr = FlagsForType(vt, &flags);
  if (FAILED(hr)) return hr;
  SAFEARRAY* psa = nullptr;
  hr = SafeArrayAllocDescriptor(cDims, &psa);
  if (FAILED(hr)) return hr;
  psa->fFeatures = flags;
  psa->cbElements = ElementSize(vt);
  if (flags & FADF_HAVEIID) {
    const GUID& iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    std::memcpy(PrefixOf(psa), &iid, sizeof(GUID));
  } else {
    DWORD stored = vt;
    // Stored as a DWORD in the prefix's last 4 bytes, where SafeArrayGetVartype and SafeArrayCopy
    // expect it.
    std::memcpy(PrefixOf(psa) + kPrefixBytes - sizeof(DWORD), &stored, sizeof stored);
  }
  *ppsaOut = psa;
  return S_OK;
}

WINOLEAUTAPI SafeArrayAllocData(SAFEARRAY* psa) {
  // A descriptor whose element size was never set is rejected; too large a shape returns
  // E_OUTOFMEMORY.
  if (psa == nullptr || psa->cDims == 0 || psa->cbElements == 0) return E_INVALIDARG;
  uint64_t n = 0;
  if (!ElementCount(psa, &n)) return E_OUTOFMEMORY;
  uint64_t bytes = n * psa->cbElements;
  // Zeroed storage means every BSTR and interface slot starts null and every VARIANT starts as
  // VT_EMPTY.
  void* data = std::calloc(1, bytes == 0 ? 1 : bytes);  // an empty array still has storage
  if (data == nullptr) return E_OUTOFMEMORY;
  psa->pvData = data;
  return S_OK;
}

WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  SAFEARRAY* psa = nullptr;
  // Any failure shows up only as a null result; the HRESULT is dropped.
  create(vt, cDims, rgsabound, nullptr, &psa);
  return psa;
}

WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra) {
  SAFEARRAY* psa = nullptr;
  // pvExtra is read as an IID only for interface arrays; for other element types it is ignored.
  create(vt, cDims, rgsabound, static_cast<const GUID*>(pvExtra), &psa);
  return psa;
}

WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

WINOLEAUTAPI SafeArrayDestroyData(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  if (psa->pvData == nullptr) return S_OK;
  // A shape that overflows the limit releases nothing.
  uint64_t n = CountOrZero(psa);
  ReleaseElements(psa, 0, n);
  // Storage owned by the caller is released and zeroed but kept, with pvData unchanged.
  if (psa->fFeatures & kCallerOwned) {
    std::memset(psa->pvData, 0, n * psa->cbElements);
  } else {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

WINOLEAUTAPI SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  if (!(psa->fFeatures & kCallerOwned)) std::free(PrefixOf(psa));
  return S_OK;
}

WINOLEAUTAPI SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  // The lock test comes before either step, so a locked array is left entirely intact.
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  HRESULT hr = SafeArrayDestroyData(psa);
  if (FAILED(hr)) return hr;
  return SafeArrayDestroyDescriptor(psa);
}

WINOLEAUTAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

WINOLEAUTAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
  // nDim counts from 1 at the leftmost dimension, which the reversed storage keeps at
  // rgsabound[cDims - 1].
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

WINOLEAUTAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
  return S_OK;
}

WINOLEAUTAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

WINOLEAUTAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
  USHORT f = psa->fFeatures;
  // A stored VARTYPE wins; otherwise the type is inferred from the feature flags, BSTR checked
  // first, and HAVEIID without an interface flag reports VT_UNKNOWN.
  if (f & FADF_HAVEVARTYPE) {
    DWORD stored;
    std::memcpy(&stored, PrefixOf(psa) + kPrefixBytes - sizeof(DWORD), sizeof stored);
    *pvt = static_cast<VARTYPE>(stored);
  } else if (f & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (f & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (f & (FADF_UNKNOWN | FADF_HAVEIID)) {
    *pvt = VT_UNKNOWN;
  } else if (f & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else if (f & FADF_RECORD) {
    *pvt = VT_RECORD;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

WINOLEAUTAPI SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid) {
  // Only arrays flagged FADF_HAVEIID carry an IID in the prefix; all others are rejected.
  if (psa == nullptr || pguid == nullptr || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
  std::memcpy(pguid, PrefixOf(psa), sizeof(GUID));
  return S_OK;
}

WINOLEAUTAPI SafeArraySetIID(SAFEARRAY* psa, REFGUID guid) {
  if (psa == nullptr || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
  std::memcpy(PrefixOf(psa), &guid, sizeof(GUID));
  return S_OK;
}

WINOLEAUTAPI SafeArrayLock(SAFEARRAY* psa) { return psa == nullptr ? E_INVALIDARG : lock(psa); }

WINOLEAUTAPI SafeArrayUnlock(SAFEARRAY* psa) { return psa == nullptr ? E_INVALIDARG : unlock(psa); }

WINOLEAUTAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  // Takes a lock that the caller must end with SafeArrayUnaccessData; pvData may be null for an
  // array without storage.
  HRESULT hr = lock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

WINOLEAUTAPI SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

WINOLEAUTAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) return E_INVALIDARG;
  // No lock is taken, so the pointer stays usable only while nothing redims or destroys the array.
  return PtrOfIndex(psa, rgIndices, ppvData);
}

WINOLEAUTAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (psa == nullptr || rgIndices == nullptr || pv == nullptr) return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    // The lock held during the read makes concurrent destroy or redim calls fail with
    // DISP_E_ARRAYISLOCKED instead of freeing the element.
    HRESULT hr = lock(psa);
    if (FAILED(hr)) return hr;
    void* elem = nullptr;
    hr = PtrOfIndex(psa, rgIndices, &elem);
    if (SUCCEEDED(hr)) {
      USHORT f = psa->fFeatures;
      if (f & FADF_BSTR) {
        BSTR b = *static_cast<BSTR*>(elem), copy = nullptr;
        if (b != nullptr) {
          copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
          if (copy == nullptr) hr = E_OUTOFMEMORY;
        }
        // pv is written only on success; a null BSTR element yields null. The caller owns the
        // copy, the added reference or the copied VARIANT.
        if (SUCCEEDED(hr)) *static_cast<BSTR*>(pv) = copy;
      } else if (f & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* u = *static_cast<IUnknown**>(elem);
        if (u != nullptr) u->AddRef();
        *static_cast<IUnknown**>(pv) = u;
      } else if (f & FADF_VARIANT) {
        VARIANT* out = static_cast<VARIANT*>(pv);
        VariantInit(out);  // pv is an output: whatever it held is not ours to free
        hr = VariantCopy(out, static_cast<VARIANT*>(elem));
      } else if (f & FADF_RECORD) {
        hr = E_NOTIMPL;
      } else {
        std::memcpy(pv, elem, psa->cbElements);
      }
    }
    // Reached on every path after a successful lock, so a failed copy never leaves the array
    // locked.
    unlock(psa);
    return hr;
  });
}

WINOLEAUTAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (psa == nullptr || rgIndices == nullptr) return E_INVALIDARG;
  USHORT f = psa->fFeatures;
  // Null pv is allowed only for BSTR and interface arrays, where it stores a null element.
  if (pv == nullptr && !(f & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH))) return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    HRESULT hr = lock(psa);
    if (FAILED(hr)) return hr;
    void* elem = nullptr;
    hr = PtrOfIndex(psa, rgIndices, &elem);
    if (SUCCEEDED(hr)) {
      if (f & FADF_BSTR) {
        BSTR b = static_cast<BSTR>(pv), copy = nullptr;
        if (b != nullptr) {
          copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
          if (copy == nullptr) hr = E_OUTOFMEMORY;
        }
        // The old string is freed only once the copy exists, so a failed allocation leaves the
        // element as it was.
        if (SUCCEEDED(hr)) {
          SysFreeString(*static_cast<BSTR*>(elem));
          *static_cast<BSTR*>(elem) = copy;
        }
      } else if (f & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* u = static_cast<IUnknown*>(pv);
        IUnknown** slot = static_cast<IUnknown**>(elem);
        // AddRef before Release means storing the pointer the slot already holds never drops its
        // count to zero in between.
        if (u != nullptr) u->AddRef();
        IUnknown* old = *slot;
        *slot = u;
        if (old != nullptr) old->Release();
      } else if (f & FADF_VARIANT) {
        hr = VariantCopy(static_cast<VARIANT*>(elem), static_cast<VARIANT*>(pv));
      } else if (f & FADF_RECORD) {
        hr = E_NOTIMPL;
      } else {
        std::memcpy(elem, pv, psa->cbElements);
      }
    }
    unlock(psa);
    return hr;
  });
}

WINOLEAUTAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (psa == nullptr) return S_OK;
  // Record arrays are refused up front; a null source returns S_OK with a null copy.
  if (psa->fFeatures & FADF_RECORD) return E_NOTIMPL;
  return kp::Guarded([&]() -> HRESULT {
    SAFEARRAY* copy = nullptr;
    HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
    if (FAILED(hr)) return hr;
    // The prefix (vartype or IID) exists only where a flag says so.
    if (psa->fFeatures & FADF_HAVEIID)
      std::memcpy(PrefixOf(copy), PrefixOf(psa), sizeof(GUID));
    else if (psa->fFeatures & FADF_HAVEVARTYPE)
      std::memcpy(PrefixOf(copy) + kPrefixBytes - sizeof(DWORD), PrefixOf(psa) + kPrefixBytes - sizeof(DWORD),
                  sizeof(DWORD));
    // The copy owns its descriptor and data, so the caller-owned flags are cleared and
    // SafeArrayDestroy frees both.
    copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~kCallerOwned);
    copy->cbElements = psa->cbElements;
    // Bounds are copied in their stored, reversed order, so no reordering is needed.
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    if (psa->pvData != nullptr) {
      hr = SafeArrayAllocData(copy);
      if (SUCCEEDED(hr)) hr = CopyElements(psa, copy->pvData, CountOrZero(psa));
      // CopyElements has already released what it copied, so only the raw block and the descriptor
      // remain to free.
      if (FAILED(hr)) {
        std::free(copy->pvData);
        copy->pvData = nullptr;
        SafeArrayDestroyDescriptor(copy);
        return hr;
      }
    }
    *ppsaOut = copy;
    return S_OK;
  });
}

WINOLEAUTAPI SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
  if (psaSource == nullptr || psaTarget == nullptr) return E_INVALIDARG;
  // Shape, element size and type flags must match, and the source must have storage.
  if (psaSource == psaTarget) return S_OK;
  if (psaSource->cDims != psaTarget->cDims || psaSource->cbElements != psaTarget->cbElements ||
      (psaSource->fFeatures & kTypeFlags) != (psaTarget->fFeatures & kTypeFlags) || psaSource->pvData == nullptr ||
      (psaSource->fFeatures & FADF_RECORD))
    return E_INVALIDARG;
  for (UINT i = 0; i < psaSource->cDims; ++i)
    if (psaSource->rgsabound[i].cElements != psaTarget->rgsabound[i].cElements ||
        psaSource->rgsabound[i].lLbound != psaTarget->rgsabound[i].lLbound)
      return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    uint64_t n = CountOrZero(psaSource);
    // Copy into fresh storage first so a failure leaves the target as it was.
    void* fresh = std::calloc(1, n * psaSource->cbElements == 0 ? 1 : n * psaSource->cbElements);
    if (fresh == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = CopyElements(psaSource, fresh, n);
    if (FAILED(hr)) {
      std::free(fresh);
      return hr;
    }
    // Old target elements are released, then the fresh block is adopted if the target had none, or
    // its bytes are moved into the existing block, which keeps caller-owned storage at the same
    // address.
    ReleaseElements(psaTarget, 0, n);
    if (psaTarget->pvData == nullptr) {
      psaTarget->pvData = fresh;
    } else {
      std::memcpy(psaTarget->pvData, fresh, n * psaSource->cbElements);
      std::free(fresh);
    }
    return S_OK;
  });
}

WINOLEAUTAPI SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  // Only rgsabound[0], the rightmost dimension, changes, including its lower bound.
  if (psa == nullptr || psaboundNew == nullptr || psa->cDims == 0) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  if (psa->fFeatures & (kCallerOwned | FADF_FIXEDSIZE)) return E_INVALIDARG;
  return kp::Guarded([&]() -> HRESULT {
    uint64_t oldCount = CountOrZero(psa);
    // The new count is computed on a temporarily changed bound that is restored at once, so a
    // refusal leaves the descriptor unchanged.
    SAFEARRAYBOUND saved = psa->rgsabound[0];
    psa->rgsabound[0].cElements = psaboundNew->cElements;
    uint64_t newCount = 0;
    bool fits = ElementCount(psa, &newCount);
    psa->rgsabound[0] = saved;
    if (!fits) return E_OUTOFMEMORY;
    if (psa->pvData != nullptr) {
      size_t size = psa->cbElements;
      size_t newBytes = newCount * size == 0 ? 1 : newCount * size;
      // Leftmost counts 3 and rightmost 4 hold 12 elements; redimming the rightmost to 2 keeps
      // elements 0..5 and releases 6..11.
      if (newCount < oldCount) {
        // The rightmost dimension varies slowest: the cut elements are the block's tail.
        ReleaseElements(psa, newCount, oldCount);
        void* shrunk = std::realloc(psa->pvData, newBytes);
        // A failed shrinking realloc keeps the old, larger block, which still holds every kept
        // element.
        if (shrunk != nullptr) psa->pvData = shrunk;  // else the larger block still serves
      } else if (newCount > oldCount) {
        void* grown = std::realloc(psa->pvData, newBytes);
        if (grown == nullptr) return E_OUTOFMEMORY;  // old storage and elements untouched
        // New slots are zeroed so BSTR, interface and VARIANT elements start empty.
        std::memset(static_cast<char*>(grown) + oldCount * size, 0, (newCount - oldCount) * size);
        psa->pvData = grown;
      }
    }
    // Without storage, only the bound is updated.
    psa->rgsabound[0] = *psaboundNew;
    return S_OK;
  });
}
