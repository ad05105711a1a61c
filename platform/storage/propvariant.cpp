// PROPVARIANT helpers (PropVariantClear, PropVariantCopy, FreePropVariantArray) and the
// mapping between property set format identifiers and their stream or storage names
// (FmtIdToPropStgName, PropStgNameToFmtId). Strings and counted arrays belong to the COM task
// allocator, BSTRs to the BSTR allocator.
#include "combaseapi.h"
#include "oleauto.h"
#include "storage_internal.h"

namespace kp::stg {

namespace {

// Nested vectors of PROPVARIANTs deeper than this are refused rather than followed.
constexpr int kMaxVariantDepth = 64;

// Frees what a PROPVARIANT owns according to its vt, then zeroes the whole value so vt reads
// VT_EMPTY. An unknown type returns STG_E_INVALIDPARAMETER and leaves the value untouched. depth
// counts nested VT_VARIANT vectors, starting at 0 from PropVariantClear.
HRESULT ClearImpl(PROPVARIANT* pv, int depth) {
  if (depth > kMaxVariantDepth) return STG_E_INVALIDPARAMETER;
  VARTYPE vt = pv->vt;
  // A by-reference value points at memory the variant does not own, so only the variant itself is
  // zeroed.
  if (vt & VT_BYREF) {
    std::memset(pv, 0, sizeof *pv);
    return S_OK;
  }
  if (vt & VT_VECTOR) {
    VARTYPE et = vt & VT_TYPEMASK;
    // A vector without a block (a malformed value from a caller) has no elements to free.
    ULONG n = pv->cac.pElems != nullptr ? pv->cac.cElems : 0;
    // Each element kind is released with the allocator it came from: BSTRs with SysFreeString,
    // strings and payloads with CoTaskMemFree, nested variants by recursion. The block itself is
    // freed after the switch.
    switch (et) {
      case VT_BSTR:
        for (ULONG i = 0; i < n; ++i) SysFreeString(pv->cabstr.pElems[i]);
        break;
      case VT_LPSTR:
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(pv->calpstr.pElems[i]);
        break;
      case VT_LPWSTR:
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(pv->calpwstr.pElems[i]);
        break;
      case VT_CF:
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(pv->caclipdata.pElems[i].pClipData);
        break;
      case VT_BSTR_BLOB:
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(pv->cabstrblob.pElems[i].pData);
        break;
      case VT_VARIANT:
        for (ULONG i = 0; i < n; ++i) {
          HRESULT hr = ClearImpl(&pv->capropvar.pElems[i], depth + 1);
          if (FAILED(hr)) return hr;
        }
        break;
      default:
        // Plain scalar vectors own nothing per element. A type with no scalar size is refused
        // before anything is freed.
        if (!ScalarSize(et)) return STG_E_INVALIDPARAMETER;
    }
    // Freeing a null block does nothing, which covers the malformed vector above.
    CoTaskMemFree(pv->cac.pElems);
    std::memset(pv, 0, sizeof *pv);
    return S_OK;
  }
  if (vt & VT_ARRAY) {
    // A null SAFEARRAY is accepted. A failed destroy returns its error and leaves the variant as
    // it was.
    HRESULT hr = pv->parray ? SafeArrayDestroy(pv->parray) : S_OK;
    if (FAILED(hr)) return hr;
    std::memset(pv, 0, sizeof *pv);
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    // These hold their value inline in the variant and own no memory.
    case VT_DECIMAL:
      break;
    case VT_BSTR:
      SysFreeString(pv->bstrVal);
      break;
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_CLSID:
      // pszVal, pwszVal and puuid share the same union slot, so one free covers all three types.
      CoTaskMemFree(pv->pszVal);
      break;
    case VT_BLOB:
    case VT_BLOB_OBJECT:
      CoTaskMemFree(pv->blob.pBlobData);
      break;
    case VT_BSTR_BLOB:
      CoTaskMemFree(pv->bstrblobVal.pData);
      break;
    case VT_CF:
      // The CLIPDATA struct and its payload are two separate task allocations. The payload is
      // freed first, while the struct is still reachable.
      if (pv->pclipdata) CoTaskMemFree(pv->pclipdata->pClipData);
      CoTaskMemFree(pv->pclipdata);
      break;
    case VT_STREAM:
    case VT_STREAMED_OBJECT:
    case VT_STORAGE:
    case VT_STORED_OBJECT:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Interface values hold one reference, which is dropped here.
      if (pv->punkVal) pv->punkVal->Release();
      break;
    default:
      if (!ScalarSize(vt)) return STG_E_INVALIDPARAMETER;
  }
  std::memset(pv, 0, sizeof *pv);
  return S_OK;
}

// Copies n bytes into a fresh task allocation. At least one byte is always allocated, so a
// non-null result means success even when n is 0, and callers test only for null.
void* DupBytes(const void* p, size_t n) {
  void* q = CoTaskMemAlloc(n ? n : 1);
  if (q && n) std::memcpy(q, p, n);
  return q;
}

// Deep copy of src into dst. dst starts as a bitwise copy, then each owned pointer is replaced by
// a fresh allocation. On failure dst may still share src's pointers, which is why PropVariantCopy
// zeroes it. Recursion through VT_VARIANT vectors stops past kMaxVariantDepth.
HRESULT CopyImpl(PROPVARIANT* dst, const PROPVARIANT* src, int depth) {
  if (depth > kMaxVariantDepth) return STG_E_INVALIDPARAMETER;
  *dst = *src;
  VARTYPE vt = src->vt;
  // A by-reference value is copied as the pointer alone and owns nothing.
  if (vt & VT_BYREF) return S_OK;
  if (vt & VT_VECTOR) {
    VARTYPE et = vt & VT_TYPEMASK;
    ULONG n = src->cac.cElems;
    size_t es = ScalarSize(et);
    // Pointer-holding and struct element kinds override the scalar size. es stays 0 for a type
    // that has no scalar size and is not listed here, and such vectors are refused.
    switch (et) {
      case VT_BSTR:
      case VT_LPSTR:
      case VT_LPWSTR:
        es = sizeof(void*);
        break;
      case VT_CF:
        es = sizeof(CLIPDATA);
        break;
      case VT_BSTR_BLOB:
        es = sizeof(BSTRBLOB);
        break;
      case VT_VARIANT:
        es = sizeof(PROPVARIANT);
        break;
      default:
        break;
    }
    if (!es) return STG_E_INVALIDPARAMETER;
    if (n != 0 && src->cac.pElems == nullptr) {  // elements counted but none given
      std::memset(dst, 0, sizeof *dst);
      return STG_E_INVALIDPARAMETER;
    }
    // The block is zeroed so that, after a failure part way, ClearImpl meets null entries for the
    // elements not yet copied and frees only real copies. For n == 0 one byte is still allocated,
    // so pElems is non-null.
    void* elems = CoTaskMemAlloc(n ? size_t(n) * es : 1);
    if (!elems) return E_OUTOFMEMORY;
    std::memset(elems, 0, n ? size_t(n) * es : 1);
    dst->cac.pElems = static_cast<CHAR*>(elems);
    dst->cac.cElems = n;
    bool ok = true;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < n && ok; ++i) {
      switch (et) {
        case VT_BSTR: {
          BSTR s = src->cabstr.pElems[i];
          // SysAllocStringLen with SysStringLen copies the exact length, including embedded nulls,
          // rather than stopping at the first null.
          dst->cabstr.pElems[i] = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
          ok = !s || dst->cabstr.pElems[i];
          break;
        }
        case VT_LPSTR: {
          LPSTR s = src->calpstr.pElems[i];
          dst->calpstr.pElems[i] = s ? static_cast<LPSTR>(DupBytes(s, std::strlen(s) + 1)) : nullptr;
          ok = !s || dst->calpstr.pElems[i];
          break;
        }
        case VT_LPWSTR: {
          LPWSTR s = src->calpwstr.pElems[i];
          size_t len = 0;
          if (s)
            while (s[len]) ++len;
          // The length is counted in 16-bit units and includes the terminator, e.g. "ab" gives (2
          // + 1) * 2 = 6 bytes.
          dst->calpwstr.pElems[i] = s ? static_cast<LPWSTR>(DupBytes(s, (len + 1) * 2)) : nullptr;
          ok = !s || dst->calpwstr.pElems[i];
          break;
        }
        case VT_CF: {
          const CLIPDATA& c = src->caclipdata.pElems[i];
          dst->caclipdata.pElems[i] = c;
          // cbSize counts the 4-byte clipboard format field as well as the data, so cbSize 10
          // copies 6 data bytes. Sizes under 4 copy nothing but still get a one-byte block.
          size_t n2 = c.cbSize >= 4 ? c.cbSize - 4 : 0;
          dst->caclipdata.pElems[i].pClipData = static_cast<BYTE*>(DupBytes(c.pClipData, n2));
          ok = dst->caclipdata.pElems[i].pClipData != nullptr;
          break;
        }
        case VT_BSTR_BLOB: {
          const BSTRBLOB& b = src->cabstrblob.pElems[i];
          dst->cabstrblob.pElems[i] = b;
          dst->cabstrblob.pElems[i].pData = static_cast<BYTE*>(DupBytes(b.pData, b.cbSize));
          ok = dst->cabstrblob.pElems[i].pData != nullptr;
          break;
        }
        case VT_VARIANT:
          hr = CopyImpl(&dst->capropvar.pElems[i], &src->capropvar.pElems[i], depth + 1);
          ok = SUCCEEDED(hr);
          break;
        default:
          // Scalar elements are copied byte for byte at offset i * es; e.g. with 4-byte elements,
          // element 3 starts at byte 12.
          std::memcpy(static_cast<BYTE*>(elems) + i * es, src->caub.pElems + i * es, es);
          break;
      }
    }
    if (!ok) {
      // Frees the copies made so far and the block. A failed nested copy keeps its own code; an
      // allocation failure becomes E_OUTOFMEMORY.
      ClearImpl(dst, depth);
      return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    return S_OK;
  }
  if (vt & VT_ARRAY) {
    // A null array stays as the null pointer already copied.
    if (!src->parray) return S_OK;
    return SafeArrayCopy(src->parray, &dst->parray);
  }
  switch (vt) {
    case VT_BSTR:
      if (src->bstrVal) {
        dst->bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!dst->bstrVal) return E_OUTOFMEMORY;
      }
      return S_OK;
    case VT_LPSTR:
      if (src->pszVal) {
        dst->pszVal = static_cast<LPSTR>(DupBytes(src->pszVal, std::strlen(src->pszVal) + 1));
        if (!dst->pszVal) return E_OUTOFMEMORY;
      }
      return S_OK;
    case VT_LPWSTR:
      if (src->pwszVal) {
        size_t len = 0;
        while (src->pwszVal[len]) ++len;
        dst->pwszVal = static_cast<LPWSTR>(DupBytes(src->pwszVal, (len + 1) * 2));
        if (!dst->pwszVal) return E_OUTOFMEMORY;
      }
      return S_OK;
    case VT_CLSID:
      if (src->puuid) {
        dst->puuid = static_cast<CLSID*>(DupBytes(src->puuid, sizeof(CLSID)));
        if (!dst->puuid) return E_OUTOFMEMORY;
      }
      return S_OK;
    case VT_BLOB:
    case VT_BLOB_OBJECT:
      // Blobs are copied even when cbSize is 0; DupBytes then returns a one-byte block, so success
      // is still a non-null pointer.
      dst->blob.pBlobData = static_cast<BYTE*>(DupBytes(src->blob.pBlobData, src->blob.cbSize));
      return dst->blob.pBlobData ? S_OK : E_OUTOFMEMORY;
    case VT_BSTR_BLOB:
      dst->bstrblobVal.pData = static_cast<BYTE*>(DupBytes(src->bstrblobVal.pData, src->bstrblobVal.cbSize));
      return dst->bstrblobVal.pData ? S_OK : E_OUTOFMEMORY;
    case VT_CF:
      if (src->pclipdata) {
        auto* c = static_cast<CLIPDATA*>(CoTaskMemAlloc(sizeof(CLIPDATA)));
        if (!c) return E_OUTOFMEMORY;
        *c = *src->pclipdata;
        size_t n = c->cbSize >= 4 ? c->cbSize - 4 : 0;
        c->pClipData = static_cast<BYTE*>(DupBytes(src->pclipdata->pClipData, n));
        if (!c->pClipData) {
          CoTaskMemFree(c);
          return E_OUTOFMEMORY;
        }
        dst->pclipdata = c;
      }
      return S_OK;
    case VT_STREAM:
    case VT_STREAMED_OBJECT:
    case VT_STORAGE:
    case VT_STORED_OBJECT:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // The copy shares the source's interface object and takes one more reference on it.
      if (dst->punkVal) dst->punkVal->AddRef();
      return S_OK;
    case VT_EMPTY:
    case VT_NULL:
    case VT_DECIMAL:
      return S_OK;
    default:
      // The remaining types are inline scalars, already copied by the struct assignment at the
      // top.
      return ScalarSize(vt) ? S_OK : STG_E_INVALIDPARAMETER;
  }
}

// Thirty-two symbols, one for each 5-bit value 0..31; value v selects the character at index v.
const char kNameMap[] = "abcdefghijklmnopqrstuvwxyz012345";
// Twenty-six characters of 5 bits hold 130 bits, enough for the 128 bits of an FMTID with 2 to
// spare.
constexpr int kFmtIdNameChars = 26;

// Pairs a well-known FMTID with its fixed stream name; FmtIdToPropStgName looks these up.
struct WellKnownName {
  const GUID* fmtid;
  const char16_t* name;
};

}  // namespace

}  // namespace kp::stg

using namespace kp::stg;

// A null pointer is treated as nothing to clear. Exceptions become E_UNEXPECTED so none cross the
// API boundary.
STDAPI PropVariantClear(PROPVARIANT* pvar) {
  if (!pvar) return S_OK;
  try {
    return ClearImpl(pvar, 0);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
  if (!pvarDest || !pvarSrc) return E_INVALIDARG;
  try {
    HRESULT hr = CopyImpl(pvarDest, pvarSrc, 0);
    // A failed copy may leave dst sharing src's pointers. Zeroing dst keeps a later
    // PropVariantClear on it from freeing src's memory.
    if (FAILED(hr)) std::memset(pvarDest, 0, sizeof *pvarDest);
    return hr;
  } catch (...) {
    std::memset(pvarDest, 0, sizeof *pvarDest);
    return E_UNEXPECTED;
  }
}

STDAPI FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars) {
  // A null array is accepted only with a count of zero.
  if (!rgvars) return cVariants ? E_INVALIDARG : S_OK;
  HRESULT result = S_OK;
  // Clearing continues after a failure, and the last failing code is returned.
  for (ULONG i = 0; i < cVariants; ++i) {
    HRESULT hr = PropVariantClear(&rgvars[i]);
    if (FAILED(hr)) {
      // Whatever cannot be released is at least not handed back as if it were still valid.
      std::memset(&rgvars[i], 0, sizeof rgvars[i]);
      result = hr;
    }
  }
  return result;
}

// Writes a property-set name into oszName: a fixed name for a well-known FMTID, otherwise \005
// followed by the 16 bytes spelled as 26 characters. The longest fixed name and the encoded form
// both take 27 characters plus the terminator, so the buffer must hold 28 units.
STDAPI FmtIdToPropStgName(const FMTID* pfmtid, LPOLESTR oszName) {
  if (!pfmtid || !oszName) return E_INVALIDARG;
  static const WellKnownName known[] = {
      {&FMTID_SummaryInformation, u"\005SummaryInformation"},
      {&FMTID_DocSummaryInformation, u"\005DocumentSummaryInformation"},
      {&FMTID_UserDefinedProperties, u"\005DocumentSummaryInformation"},
  };
  // DocSummaryInformation and UserDefinedProperties map to the same stream name, so
  // PropStgNameToFmtId maps that name back to DocSummaryInformation only.
  for (const auto& k : known) {
    if (*k.fmtid == *pfmtid) {
      size_t i = 0;
      for (; k.name[i]; ++i) oszName[i] = k.name[i];
      oszName[i] = 0;
      return S_OK;
    }
  }
  uint8_t bytes[16];
  // bytes holds the FMTID in the order PutGuid writes; GetGuid reads the same order when the name
  // is decoded.
  PutGuid(bytes, *pfmtid);
  oszName[0] = 5;
  // 128 bits taken five at a time, least significant bit of the first byte first; the last
  // group has only three bits.
  for (int c = 0; c < kFmtIdNameChars; ++c) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) {
      // e.g. character 1 takes bits 5..9: bits 5, 6 and 7 of byte 0, then bits 0 and 1 of byte 1.
      int bit = c * 5 + b;
      if (bit < 128 && (bytes[bit / 8] >> (bit % 8)) & 1) v |= 1u << b;
    }
    oszName[1 + c] = char16_t(kNameMap[v]);
  }
  oszName[1 + kFmtIdNameChars] = 0;
  return S_OK;
}

// Inverse of FmtIdToPropStgName. The two summary names match in any letter case, and encoded names
// accept letters of either case. A wrong length, prefix or character gives STG_E_INVALIDNAME.
STDAPI PropStgNameToFmtId(const LPOLESTR oszName, FMTID* pfmtid) {
  if (!oszName || !pfmtid) return E_INVALIDARG;
  size_t len = 0;
  while (oszName[len] && len <= CCH_MAX_PROPSTG_NAME) ++len;
  // The scan stops one unit past the limit, so a longer name is found too long without reading to
  // its end.
  if (len > CCH_MAX_PROPSTG_NAME) return STG_E_INVALIDNAME;
  std::u16string n(oszName, len);
  // An exact match is checked first; the case-insensitive checks below catch other spellings of
  // the same two names.
  if (n == u"\005SummaryInformation") {
    *pfmtid = FMTID_SummaryInformation;
    return S_OK;
  }
  if (NamesEqualNoCase(n, u"\005DocumentSummaryInformation")) {
    *pfmtid = FMTID_DocSummaryInformation;
    return S_OK;
  }
  if (NamesEqualNoCase(n, u"\005SummaryInformation")) {
    *pfmtid = FMTID_SummaryInformation;
    return S_OK;
  }
  // An encoded name is exactly 27 units: \005 followed by 26 characters.
  if (n.size() != 1 + size_t(kFmtIdNameChars) || n[0] != 5) return STG_E_INVALIDNAME;
  uint8_t bytes[16] = {};
  for (int c = 0; c < kFmtIdNameChars; ++c) {
    char16_t ch = n[1 + c];
    unsigned v;
    // 'a'..'z' and 'A'..'Z' give 0..25, and '0'..'5' give 26..31, matching kNameMap in either
    // letter case.
    if (ch >= u'a' && ch <= u'z')
      v = ch - u'a';
    else if (ch >= u'A' && ch <= u'Z')
      v = ch - u'A';
    else if (ch >= u'0' && ch <= u'5')
      v = 26 + (ch - u'0');
    else
      return STG_E_INVALIDNAME;
    for (int b = 0; b < 5; ++b) {
      int bit = c * 5 + b;
      // The last character covers bits 125..129. Only its low three bits land in the FMTID, so it
      // must decode to 0..7, which is 'a'..'h' or 'A'..'H'.
      if (bit < 128) {
        if ((v >> b) & 1) bytes[bit / 8] |= uint8_t(1u << (bit % 8));
      } else if ((v >> b) & 1) {
        return STG_E_INVALIDNAME;  // the two padding bits are always zero
      }
    }
  }
  GetGuid(bytes, pfmtid);
  return S_OK;
}
