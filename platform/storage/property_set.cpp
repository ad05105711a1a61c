// Reading and writing the OLE property set stream format: the stream header, sections, the
// dictionary and code page properties, and every typed value with its padding to four bytes
// (strings in the set's code page, vectors, vectors of PROPVARIANTs nested in each other).
#include <algorithm>

#include "combaseapi.h"
#include "oleauto.h"
#include "property_set.h"
#include "winnls.h"

namespace kp::stg {

namespace {

// Converts between the byte image of an OLE property set stream and in-memory sections and values,
// in both directions. ParsePropertySet checks the stream header and section table. ParseSection
// then reads each section's code page and dictionary and keeps every other property as raw typed
// bytes, sized by MeasureTyped. DecodeValue later turns those bytes into a PROPVARIANT through
// GetTyped, and EncodeValue produces them through PutTyped. SerializePropertySet and
// SerializeSection lay the sections back out with fresh offsets. Every string and vector depends
// on the section's code page, so that value must be known before any value is read or written.
constexpr size_t kStreamHeaderSize = 28;
constexpr size_t kSectionEntrySize = 20;
constexpr uint32_t kMaxSections = 2;

// Rounds up to a multiple of four, the alignment of every value in the stream: Pad4(5) is 8,
// Pad4(8) stays 8.
inline size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

// VT_TYPEMASK strips the vector and array flags before the base comparison, so a vector of
// VT_DECIMAL also counts. Any array flag counts on its own.
bool NeedsVersion1(VARTYPE t) {
  VARTYPE base = t & VT_TYPEMASK;
  return base == VT_INT || base == VT_UINT || base == VT_DECIMAL || (t & VT_ARRAY);
}

// The element types a VT_VECTOR may hold. Variable-length kinds are listed explicitly; any other
// type qualifies only if it has a fixed scalar size.
bool VectorElementAllowed(VARTYPE t) {
  switch (t) {
    case VT_BSTR:
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_CF:
    case VT_VARIANT:
      return true;
    case VT_INT:
    case VT_UINT:
      return false;
    default:
      return ScalarSize(t) != 0;
  }
}

// Measures one value of type t (without the type header) at p, at most avail bytes. Returns
// its size including the padding of strings, or SIZE_MAX when it does not fit or is unknown.
size_t MeasureBody(VARTYPE t, const uint8_t* p, size_t avail, int depth, bool inVector, bool* v1);

// Every value begins with a 4-byte header: a 16-bit type and 16 reserved bits. The result is
// capped at avail, so trailing padding may be cut off at the end of a section; ParseSection
// restores it by zero-filling.
size_t MeasureTyped(const uint8_t* p, size_t avail, int depth, bool inVector, bool* v1) {
  if (avail < 4) return SIZE_MAX;
  VARTYPE t = Get16(p);
  if (NeedsVersion1(t)) *v1 = true;
  // A vector element may be neither a stream or storage reference nor a bare VT_VARIANT. It may
  // still be another vector, which the depth limit in MeasureBody bounds.
  if (inVector && (IsIndirectType(t) || t == VT_VARIANT)) return SIZE_MAX;
  size_t n = MeasureBody(t, p + 4, avail - 4, depth, inVector, v1);
  if (n == SIZE_MAX) return SIZE_MAX;
  return std::min(Pad4(4 + n), avail);
}

// A length-prefixed body whose count is in units of unit bytes. For example, a VT_LPWSTR count of
// 3 with unit 2 gives 6 bytes of text, and Pad4(4 + 6) is 12.
size_t MeasureString(const uint8_t* p, size_t avail, size_t unit) {
  if (avail < 4) return SIZE_MAX;
  // The count is widened to 64 bits so that count * unit cannot wrap before it is compared with
  // the bytes left.
  uint64_t n = uint64_t(Get32(p)) * unit;
  if (n > avail - 4) return SIZE_MAX;
  return std::min<size_t>(Pad4(4 + size_t(n)), avail);
}

size_t MeasureBody(VARTYPE t, const uint8_t* p, size_t avail, int depth, bool inVector, bool* v1) {
  if (t & VT_VECTOR) {
    VARTYPE et = t & ~VARTYPE(VT_VECTOR);
    if (!VectorElementAllowed(et)) return SIZE_MAX;
    if (depth >= kMaxNestedVectors) return SIZE_MAX;
    if (avail < 4) return SIZE_MAX;
    uint32_t count = Get32(p);
    size_t used = 4;
    size_t fixed = ScalarSize(et);
    // Fixed-size elements are measured in one step, and the padding comes after the whole run. For
    // example, 3 two-byte elements give Pad4(4 + 6) = 12.
    if (fixed) {
      uint64_t n = uint64_t(count) * fixed;
      if (n > avail - used) return SIZE_MAX;
      return std::min<size_t>(Pad4(used + size_t(n)), avail);
    }
    // Every other element takes at least four bytes: a count bounded by the bytes left keeps
    // the walk short.
    if (uint64_t(count) * 4 > avail - used) return SIZE_MAX;
    for (uint32_t i = 0; i < count; ++i) {
      size_t n;
      switch (et) {
        case VT_VARIANT:
          n = MeasureTyped(p + used, avail - used, depth + 1, true, v1);
          break;
        case VT_LPWSTR:
          n = MeasureString(p + used, avail - used, 2);
          break;
        case VT_CF:
          n = MeasureString(p + used, avail - used, 1);
          break;
        default:
          n = MeasureString(p + used, avail - used, 1);
          break;
      }
      if (n == SIZE_MAX) return SIZE_MAX;
      used += n;
    }
    // Each element size is already padded by MeasureTyped or MeasureString, so the sum needs no
    // further padding.
    return used;
  }
  if (t & (VT_ARRAY | VT_BYREF | VT_RESERVED)) return SIZE_MAX;
  (void)inVector;
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
      return 0;
    case VT_DECIMAL:
      return avail >= 16 ? 16 : SIZE_MAX;
    case VT_BSTR:
    case VT_LPSTR:
    case VT_STREAM:
    case VT_STORAGE:
    case VT_STREAMED_OBJECT:
    case VT_STORED_OBJECT:
    case VT_BLOB:
    case VT_BLOB_OBJECT:
      return MeasureString(p, avail, 1);
    case VT_CF: {
      size_t n = MeasureString(p, avail, 1);
      // A clipboard value's length includes its own 4-byte format tag, so any length below 4 is
      // malformed.
      if (n == SIZE_MAX || Get32(p) < 4) return SIZE_MAX;
      return n;
    }
    case VT_LPWSTR:
      return MeasureString(p, avail, 2);
    default: {
      size_t f = ScalarSize(t);
      // Unknown types, and scalars larger than the bytes left, both report SIZE_MAX.
      if (!f || f > avail) return SIZE_MAX;
      return f;
    }
  }
}

// Appends encoded integers and raw bytes to a caller-owned vector. Pad works on the vector's total
// size, so it aligns relative to the start of that vector.
class Out {
 public:
  explicit Out(std::vector<uint8_t>* v) : v_(v) {}
  void U16(uint16_t x) {
    uint8_t b[2];
    Put16(b, x);
    v_->insert(v_->end(), b, b + 2);
  }
  void U32(uint32_t x) {
    uint8_t b[4];
    Put32(b, x);
    v_->insert(v_->end(), b, b + 4);
  }
  void Bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    v_->insert(v_->end(), b, b + n);
  }
  void Pad() {
    while (v_->size() % 4) v_->push_back(0);
  }
  size_t Size() const { return v_->size(); }

 private:
  std::vector<uint8_t>* v_;
};

// CodePageString: byte count (NUL included), the text, padding.
HRESULT PutCodePageWide(Out& o, const char16_t* s, size_t n, uint16_t cp) {
  if (cp == kCodePageUnicode) {
    o.U32(uint32_t((n + 1) * 2));
    for (size_t i = 0; i < n; ++i) o.U16(s[i]);
    o.U16(0);
  } else {
    std::string mb;
    // Fails when the text cannot be represented in the set's code page; nothing is appended in
    // that case.
    if (!WideToCodePage(cp, s, n, &mb)) return HRESULT(0x80070459);  // ERROR_NO_UNICODE_TRANSLATION
    o.U32(uint32_t(mb.size() + 1));
    o.Bytes(mb.data(), mb.size());
    o.Bytes("", 1);
  }
  o.Pad();
  return S_OK;
}

// A VT_LPSTR value is text in the system code page; a Unicode set keeps it as UTF-16.
HRESULT PutLpstr(Out& o, const char* s, uint16_t cp) {
  // A null pointer is written as an empty string, with a count of 1 for the NUL alone.
  size_t n = s ? std::strlen(s) : 0;
  if (cp == kCodePageUnicode) {
    std::u16string w;
    if (!CodePageToWide(CP_ACP, s ? s : "", n, &w)) return HRESULT(0x80070459);
    return PutCodePageWide(o, w.data(), w.size(), cp);
  }
  o.U32(uint32_t(n + 1));
  o.Bytes(s ? s : "", n);
  o.Bytes("", 1);
  o.Pad();
  return S_OK;
}

HRESULT PutBstr(Out& o, BSTR s, uint16_t cp) {
  // A null BSTR is written as a zero count with no text, which sets it apart from an empty BSTR (a
  // count covering just the NUL).
  if (!s) {
    o.U32(0);
    return S_OK;
  }
  return PutCodePageWide(o, s, SysStringLen(s), cp);
}

// VT_LPWSTR is always UTF-16 whatever the code page, and its count is in characters including the
// NUL, not in bytes.
void PutLpwstr(Out& o, const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  o.U32(uint32_t(n + 1));
  for (size_t i = 0; i < n; ++i) o.U16(s[i]);
  o.U16(0);
  o.Pad();
}

// Writes a scalar of the size ScalarSize reports, reading it from the host value at p. Any size
// other than 1, 2, 4, 8 or 16 writes nothing.
void PutFixed(Out& o, VARTYPE t, const void* p) {
  size_t f = ScalarSize(t);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  switch (f) {
    case 1:
      o.Bytes(b, 1);
      break;
    case 2:
      o.U16(*reinterpret_cast<const uint16_t*>(b));
      break;
    case 4:
      o.U32(*reinterpret_cast<const uint32_t*>(b));
      break;
    case 8: {
      uint64_t v;
      std::memcpy(&v, b, 8);
      // Eight-byte values go out as two 32-bit halves, low half first.
      o.U32(uint32_t(v));
      o.U32(uint32_t(v >> 32));
      break;
    }
    case 16: {
      uint8_t g[16];
      PutGuid(g, *reinterpret_cast<const GUID*>(b));
      o.Bytes(g, 16);
      break;
    }
  }
}

HRESULT PutTyped(Out& o, const PROPVARIANT& v, uint16_t cp, int depth, bool inVector, bool* v1);

HRESULT PutBody(Out& o, const PROPVARIANT& v, uint16_t cp, int depth, bool* v1) {
  VARTYPE t = v.vt;
  // All counted-array members of the union share a count-and-pointer layout, so cac gives the
  // count and pointer for any element type.
  if (t & VT_VECTOR) {
    VARTYPE et = t & ~VARTYPE(VT_VECTOR);
    if (!VectorElementAllowed(et)) return STG_E_INVALIDPARAMETER;
    if (depth >= kMaxNestedVectors) return STG_E_INVALIDPARAMETER;
    ULONG n = v.cac.cElems;
    if (n && !v.cac.pElems) return STG_E_INVALIDPARAMETER;
    o.U32(n);
    size_t fixed = ScalarSize(et);
    for (ULONG i = 0; i < n; ++i) {
      HRESULT hr = S_OK;
      switch (et) {
        case VT_BSTR:
          hr = PutBstr(o, v.cabstr.pElems[i], cp);
          break;
        case VT_LPSTR:
          hr = PutLpstr(o, v.calpstr.pElems[i], cp);
          break;
        case VT_LPWSTR:
          PutLpwstr(o, v.calpwstr.pElems[i]);
          break;
        case VT_CF: {
          const CLIPDATA& c = v.caclipdata.pElems[i];
          // cbSize counts the 4-byte format tag, so the data is cbSize - 4. For example, cbSize 10
          // writes a length of 10, the format, 6 data bytes and 2 pad bytes. A cbSize below 4 is
          // treated as no data.
          size_t data = c.cbSize >= 4 ? c.cbSize - 4 : 0;
          if (data && !c.pClipData) return STG_E_INVALIDPARAMETER;
          o.U32(uint32_t(data + 4));
          o.U32(uint32_t(c.ulClipFmt));
          o.Bytes(c.pClipData, data);
          o.Pad();
          break;
        }
        case VT_VARIANT:
          hr = PutTyped(o, v.capropvar.pElems[i], cp, depth + 1, true, v1);
          break;
        default:
          // Fixed-size elements are reached by byte offset from the start of the array, i * fixed,
          // whatever their real element type.
          PutFixed(o, et, v.caub.pElems + i * fixed);
          break;
      }
      if (FAILED(hr)) return hr;
    }
    // Fixed-size runs are padded only once, after the last element.
    o.Pad();
    return S_OK;
  }
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
      return S_OK;
    case VT_DECIMAL: {
      // The first two bytes stay zero; they are the reserved slot that overlaps the type in the
      // host layout.
      uint8_t d[16] = {};
      d[2] = v.decVal.scale;
      d[3] = v.decVal.sign;
      Put32(d + 4, v.decVal.Hi32);
      Put64(d + 8, v.decVal.Lo64);
      o.Bytes(d, 16);
      return S_OK;
    }
    case VT_BSTR:
      return PutBstr(o, v.bstrVal, cp);
    case VT_LPSTR:
      return PutLpstr(o, v.pszVal, cp);
    case VT_LPWSTR:
      PutLpwstr(o, v.pwszVal);
      return S_OK;
    case VT_BLOB:
    case VT_BLOB_OBJECT:
      if (v.blob.cbSize && !v.blob.pBlobData) return STG_E_INVALIDPARAMETER;
      o.U32(v.blob.cbSize);
      o.Bytes(v.blob.pBlobData, v.blob.cbSize);
      o.Pad();
      return S_OK;
    case VT_CF: {
      if (!v.pclipdata) return STG_E_INVALIDPARAMETER;
      const CLIPDATA& c = *v.pclipdata;
      size_t data = c.cbSize >= 4 ? c.cbSize - 4 : 0;
      if (data && !c.pClipData) return STG_E_INVALIDPARAMETER;
      o.U32(uint32_t(data + 4));
      o.U32(uint32_t(c.ulClipFmt));
      o.Bytes(c.pClipData, data);
      o.Pad();
      return S_OK;
    }
    case VT_CLSID:
      if (!v.puuid) return STG_E_INVALIDPARAMETER;
      PutFixed(o, VT_CLSID, v.puuid);
      return S_OK;
    default:
      if (!ScalarSize(t)) return STG_E_INVALIDPARAMETER;
      // Scalar members all start where cVal does in the union, so its address serves for any
      // fixed-size type.
      PutFixed(o, t, &v.cVal);
      return S_OK;
  }
}

HRESULT PutTyped(Out& o, const PROPVARIANT& v, uint16_t cp, int depth, bool inVector, bool* v1) {
  // Mirrors the checks in MeasureTyped, so whatever is written here can be measured again when it
  // is read back.
  if (inVector && (IsIndirectType(v.vt) || v.vt == VT_VARIANT)) return STG_E_INVALIDPARAMETER;
  if (v.vt & (VT_ARRAY | VT_BYREF | VT_RESERVED)) return STG_E_INVALIDPARAMETER;
  // Stream and storage references are never encoded as values here; EncodeIndirect writes their
  // names instead.
  if (IsIndirectType(v.vt)) return STG_E_INVALIDPARAMETER;
  if (NeedsVersion1(v.vt)) *v1 = true;
  o.U16(v.vt);
  o.U16(0);
  HRESULT hr = PutBody(o, v, cp, depth, v1);
  if (FAILED(hr)) return hr;
  o.Pad();
  return S_OK;
}

// Reading back, on bytes already measured: every length below was checked by MeasureBody.
class In {
 public:
  In(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint32_t U32() {
    uint32_t v = pos_ + 4 <= n_ ? Get32(p_ + pos_) : 0;
    pos_ += 4;
    return v;
  }
  uint16_t U16() {
    uint16_t v = pos_ + 2 <= n_ ? Get16(p_ + pos_) : 0;
    pos_ += 2;
    return v;
  }
  const uint8_t* Here() const { return p_ + pos_; }
  size_t Left() const { return pos_ <= n_ ? n_ - pos_ : 0; }
  void Skip(size_t n) { pos_ += n; }
  void Align() { pos_ = Pad4(pos_); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// The count is in bytes for both encodings. In a Unicode set the text is read in 16-bit pairs, and
// an odd final byte is ignored.
HRESULT GetCodePageWide(In& in, uint16_t cp, std::u16string* out) {
  uint32_t n = in.U32();
  if (n > in.Left()) return STG_E_INVALIDHEADER;
  const uint8_t* p = in.Here();
  out->clear();
  if (cp == kCodePageUnicode) {
    for (uint32_t i = 0; i + 1 < n; i += 2) out->push_back(char16_t(Get16(p + i)));
  } else {
    if (!CodePageToWide(cp, reinterpret_cast<const char*>(p), n, out)) return HRESULT(0x80070459);
  }
  // The stored text ends with its NUL; one is dropped, embedded ones stay.
  if (!out->empty() && out->back() == 0) out->pop_back();
  in.Skip(n);
  in.Align();
  return S_OK;
}

// Text stored in a Unicode set comes back converted to the system code page. Otherwise the bytes
// are copied as stored, with all trailing NULs removed. The result is allocated with
// CoTaskMemAlloc.
HRESULT GetLpstr(In& in, uint16_t cp, LPSTR* out) {
  std::string s;
  if (cp == kCodePageUnicode) {
    std::u16string w;
    HRESULT hr = GetCodePageWide(in, cp, &w);
    if (FAILED(hr)) return hr;
    if (!WideToCodePage(CP_ACP, w.data(), w.size(), &s)) return HRESULT(0x80070459);
  } else {
    uint32_t n = in.U32();
    if (n > in.Left()) return STG_E_INVALIDHEADER;
    s.assign(reinterpret_cast<const char*>(in.Here()), n);
    while (!s.empty() && s.back() == 0) s.pop_back();
    in.Skip(n);
    in.Align();
  }
  auto* p = static_cast<LPSTR>(CoTaskMemAlloc(s.size() + 1));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  *out = p;
  return S_OK;
}

HRESULT GetBstr(In& in, uint16_t cp, BSTR* out) {
  std::u16string w;
  HRESULT hr = GetCodePageWide(in, cp, &w);
  if (FAILED(hr)) return hr;
  *out = SysAllocStringLen(w.data(), UINT(w.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT GetLpwstr(In& in, LPWSTR* out) {
  uint32_t n = in.U32();
  // This count is in characters, so two bytes are checked for each one.
  if (uint64_t(n) * 2 > in.Left()) return STG_E_INVALIDHEADER;
  const uint8_t* p = in.Here();
  size_t len = n;
  while (len > 0 && Get16(p + 2 * (len - 1)) == 0) --len;
  auto* s = static_cast<LPWSTR>(CoTaskMemAlloc((len + 1) * 2));
  if (!s) return E_OUTOFMEMORY;
  for (size_t i = 0; i < len; ++i) s[i] = char16_t(Get16(p + 2 * i));
  s[len] = 0;
  *out = s;
  in.Skip(size_t(n) * 2);
  in.Align();
  return S_OK;
}

HRESULT GetClip(In& in, CLIPDATA* c) {
  uint32_t n = in.U32();
  // The length includes the format tag, so it must be at least 4. cbSize keeps that total, to
  // match what PutBody expects.
  if (n < 4 || n > in.Left()) return STG_E_INVALIDHEADER;
  c->cbSize = n;
  c->ulClipFmt = LONG(in.U32());
  // At least one byte is allocated, so pClipData is non-null even when there is no data.
  c->pClipData = static_cast<BYTE*>(CoTaskMemAlloc(n - 4 ? n - 4 : 1));
  if (!c->pClipData) return E_OUTOFMEMORY;
  std::memcpy(c->pClipData, in.Here(), n - 4);
  in.Skip(n - 4);
  in.Align();
  return S_OK;
}

void GetFixed(In& in, VARTYPE t, void* dst) {
  size_t f = ScalarSize(t);
  const uint8_t* p = in.Here();
  uint8_t* d = static_cast<uint8_t*>(dst);
  switch (f) {
    case 1:
      *d = *p;
      break;
    case 2: {
      uint16_t v = Get16(p);
      std::memcpy(d, &v, 2);
      break;
    }
    case 4: {
      uint32_t v = Get32(p);
      std::memcpy(d, &v, 4);
      break;
    }
    case 8: {
      uint64_t v = Get64(p);
      std::memcpy(d, &v, 8);
      break;
    }
    case 16:
      GetGuid(p, reinterpret_cast<GUID*>(d));
      break;
  }
  // Advances by the scalar size, so a type of unknown size moves nothing.
  in.Skip(f);
}

HRESULT GetTyped(In& in, uint16_t cp, int depth, PROPVARIANT* out, std::u16string* indirect);

HRESULT GetBody(In& in, VARTYPE t, uint16_t cp, int depth, PROPVARIANT* out, std::u16string* indirect) {
  std::memset(out, 0, sizeof *out);
  if (t & VT_VECTOR) {
    VARTYPE et = t & ~VARTYPE(VT_VECTOR);
    // es below is the host element size, not the stream size; the element array is allocated with
    // it.
    if (!VectorElementAllowed(et) || depth >= kMaxNestedVectors) return STG_E_INVALIDHEADER;
    uint32_t n = in.U32();
    size_t es;
    switch (et) {
      case VT_BSTR:
      case VT_LPSTR:
      case VT_LPWSTR:
        es = sizeof(void*);
        break;
      case VT_CF:
        es = sizeof(CLIPDATA);
        break;
      case VT_VARIANT:
        es = sizeof(PROPVARIANT);
        break;
      default:
        es = ScalarSize(et);
        break;
    }
    // The measured bytes bound the count: at least one byte per element.
    if (n > in.Left()) return STG_E_INVALIDHEADER;
    void* elems = CoTaskMemAlloc(n ? size_t(n) * es : 1);
    if (!elems) return E_OUTOFMEMORY;
    // The array is zero-filled before any element is read. If an element fails, PropVariantClear
    // then frees only the elements that were filled and sees nulls for the rest.
    std::memset(elems, 0, n ? size_t(n) * es : 1);
    out->vt = t;
    out->cac.cElems = n;
    out->cac.pElems = static_cast<CHAR*>(elems);
    HRESULT hr = S_OK;
    // The loop stops at the first failing element. Nested variants get no indirect slot, so a
    // stream or storage reference inside a vector fails.
    for (uint32_t i = 0; i < n && SUCCEEDED(hr); ++i) {
      switch (et) {
        case VT_BSTR:
          hr = GetBstr(in, cp, &out->cabstr.pElems[i]);
          break;
        case VT_LPSTR:
          hr = GetLpstr(in, cp, &out->calpstr.pElems[i]);
          break;
        case VT_LPWSTR:
          hr = GetLpwstr(in, &out->calpwstr.pElems[i]);
          break;
        case VT_CF:
          hr = GetClip(in, &out->caclipdata.pElems[i]);
          break;
        case VT_VARIANT:
          hr = GetTyped(in, cp, depth + 1, &out->capropvar.pElems[i], nullptr);
          break;
        default:
          GetFixed(in, et, static_cast<uint8_t*>(elems) + i * es);
          break;
      }
    }
    in.Align();
    if (FAILED(hr)) {
      PropVariantClear(out);
      return hr;
    }
    return S_OK;
  }
  out->vt = t;
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
      return S_OK;
    case VT_DECIMAL: {
      const uint8_t* p = in.Here();
      if (in.Left() < 16) return STG_E_INVALIDHEADER;
      out->decVal.scale = p[2];
      out->decVal.sign = p[3];
      out->decVal.Hi32 = Get32(p + 4);
      out->decVal.Lo64 = Get64(p + 8);
      out->vt = VT_DECIMAL;  // the type shares its bytes with wReserved
      in.Skip(16);
      return S_OK;
    }
    case VT_BSTR:
      return GetBstr(in, cp, &out->bstrVal);
    case VT_LPSTR:
      return GetLpstr(in, cp, &out->pszVal);
    case VT_LPWSTR:
      return GetLpwstr(in, &out->pwszVal);
    case VT_STREAM:
    case VT_STORAGE:
    case VT_STREAMED_OBJECT:
    case VT_STORED_OBJECT: {
      // The value of an indirect type is only a name. It is handed back through indirect, and the
      // variant keeps the indirect type with a null pointer.
      if (!indirect) return STG_E_INVALIDHEADER;
      std::u16string name;
      HRESULT hr = GetCodePageWide(in, cp, &name);
      if (FAILED(hr)) return hr;
      *indirect = name;
      out->punkVal = nullptr;
      return S_OK;
    }
    case VT_BLOB:
    case VT_BLOB_OBJECT: {
      uint32_t n = in.U32();
      if (n > in.Left()) return STG_E_INVALIDHEADER;
      out->blob.cbSize = n;
      // At least one byte is allocated, so even an empty blob has a non-null pointer.
      out->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(n ? n : 1));
      if (!out->blob.pBlobData) {
        out->vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
      std::memcpy(out->blob.pBlobData, in.Here(), n);
      in.Skip(n);
      in.Align();
      return S_OK;
    }
    case VT_CF: {
      auto* c = static_cast<CLIPDATA*>(CoTaskMemAlloc(sizeof(CLIPDATA)));
      if (!c) {
        out->vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
      HRESULT hr = GetClip(in, c);
      if (FAILED(hr)) {
        CoTaskMemFree(c);
        out->vt = VT_EMPTY;
        return hr;
      }
      out->pclipdata = c;
      return S_OK;
    }
    case VT_CLSID: {
      auto* g = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
      if (!g) {
        out->vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
      GetFixed(in, VT_CLSID, g);
      out->puuid = g;
      return S_OK;
    }
    default:
      if (!ScalarSize(t)) {
        out->vt = VT_EMPTY;
        return STG_E_INVALIDHEADER;
      }
      GetFixed(in, t, &out->cVal);
      // Aligns after short scalars: a VT_I2 takes 2 bytes and then 2 pad bytes.
      in.Align();
      return S_OK;
  }
}

// Reads the type and skips the reserved 16 bits. It aligns after the body so that the next vector
// element, or the end of the value, starts on four bytes.
HRESULT GetTyped(In& in, uint16_t cp, int depth, PROPVARIANT* out, std::u16string* indirect) {
  VARTYPE t = in.U16();
  in.U16();
  HRESULT hr = GetBody(in, t, cp, depth, out, indirect);
  in.Align();
  return hr;
}

// Each entry holds an id, a length and a name. The length is in characters in a Unicode set and in
// bytes otherwise, and it includes the NUL. Only Unicode names are padded to four bytes. A
// repeated id replaces the earlier name.
HRESULT ParseDictionary(const uint8_t* p, size_t avail, Section* s) {
  if (avail < 4) return STG_E_INVALIDHEADER;
  uint32_t count = Get32(p);
  size_t pos = 4;
  // Each entry takes at least eight bytes.
  if (uint64_t(count) * 8 > avail - pos) return STG_E_INVALIDHEADER;
  for (uint32_t i = 0; i < count; ++i) {
    if (avail - pos < 8) return STG_E_INVALIDHEADER;
    PROPID id = Get32(p + pos);
    uint32_t len = Get32(p + pos + 4);
    pos += 8;
    // The limit leaves room for the terminating NUL that the stored length includes.
    if (len > kMaxPropertyNameChars + 1) return STG_E_INVALIDHEADER;
    std::u16string name;
    if (s->codepage == kCodePageUnicode) {
      if (uint64_t(len) * 2 > avail - pos) return STG_E_INVALIDHEADER;
      for (uint32_t c = 0; c < len; ++c) name.push_back(char16_t(Get16(p + pos + 2 * c)));
      pos += Pad4(size_t(len) * 2);
      if (pos > avail) pos = avail;
    } else {
      if (len > avail - pos) return STG_E_INVALIDHEADER;
      if (!CodePageToWide(s->codepage, reinterpret_cast<const char*>(p + pos), len, &name)) return STG_E_INVALIDHEADER;
      pos += len;
    }
    while (!name.empty() && name.back() == 0) name.pop_back();
    if (id == PID_DICTIONARY || id == PID_CODEPAGE) return STG_E_INVALIDHEADER;
    s->names[id] = std::move(name);
  }
  s->hasDictionary = true;
  return S_OK;
}

// A section is its byte size, a property count, and then a table of (id, offset) pairs. Each
// offset is relative to the section start and must fall after the table and inside the section.
HRESULT ParseSection(const uint8_t* base, size_t size, Section* s) {
  if (size < 8) return STG_E_INVALIDHEADER;
  uint32_t secSize = Get32(base);
  uint32_t count = Get32(base + 4);
  // A section claiming more bytes than the stream holds is cut to what is there.
  if (secSize < 8) return STG_E_INVALIDHEADER;
  size_t limit = std::min<size_t>(secSize, size);
  if (uint64_t(count) * 8 > limit - 8) return STG_E_INVALIDHEADER;
  size_t tableEnd = 8 + size_t(count) * 8;
  std::map<PROPID, uint32_t> offsets;
  for (uint32_t i = 0; i < count; ++i) {
    PROPID id = Get32(base + 8 + 8 * i);
    uint32_t off = Get32(base + 12 + 8 * i);
    if (off < tableEnd || off >= limit) return STG_E_INVALIDHEADER;
    // A property id that appears twice rejects the whole section.
    if (!offsets.emplace(id, off).second) return STG_E_INVALIDHEADER;
  }
  s->hasCodepage = false;
  // The code page is read before the loop. std::map visits ids in ascending order, so
  // PID_DICTIONARY (0) would otherwise be met before PID_CODEPAGE (1), and the dictionary's names
  // depend on it.
  auto cpIt = offsets.find(PID_CODEPAGE);
  if (cpIt != offsets.end()) {
    uint32_t off = cpIt->second;
    // The code page property must be a VT_I2: a 4-byte header and then the 16-bit value at offset
    // 4.
    if (limit - off < 6 || Get16(base + off) != VT_I2) return STG_E_INVALIDHEADER;
    s->codepage = Get16(base + off + 4);
    s->hasCodepage = true;
  } else {
    // Without the property the set's strings are in the system code page.
    s->codepage = uint16_t(GetACP());
  }
  for (auto [id, off] : offsets) {
    if (id == PID_CODEPAGE) continue;
    if (id == PID_DICTIONARY) {
      HRESULT hr = ParseDictionary(base + off, limit - off, s);
      if (FAILED(hr)) return hr;
      continue;
    }
    bool v1 = false;
    // Values are not decoded here, only measured and kept as raw bytes; DecodeValue interprets
    // them later with the section's code page.
    size_t n = MeasureTyped(base + off, limit - off, 0, false, &v1);
    if (n == SIZE_MAX) return STG_E_INVALIDHEADER;
    StoredValue v;
    v.bytes.assign(base + off, base + off + n);
    v.bytes.resize(Pad4(n), 0);
    v.needsVersion1 = v1;
    s->props[id] = std::move(v);
  }
  return S_OK;
}

// Blocks are laid out in this order: dictionary, code page, then the properties in ascending id
// order. Offsets are assigned one after another after the table. They stay four-byte aligned as
// long as each block's size is a multiple of four, which the padding here, in ParseSection and in
// PutTyped provides.
void SerializeSection(const Section& s, std::vector<uint8_t>* out) {
  std::vector<std::pair<PROPID, std::vector<uint8_t>>> blocks;
  // A dictionary that was read in is written back even when it now holds no names.
  if (s.hasDictionary || !s.names.empty()) {
    std::vector<uint8_t> d;
    Out o(&d);
    o.U32(uint32_t(s.names.size()));
    for (const auto& [id, name] : s.names) {
      o.U32(id);
      if (s.codepage == kCodePageUnicode) {
        o.U32(uint32_t(name.size() + 1));
        for (char16_t c : name) o.U16(c);
        o.U16(0);
        o.Pad();
      } else {
        std::string mb;
        WideToCodePage(s.codepage, name.data(), name.size(), &mb);
        o.U32(uint32_t(mb.size() + 1));
        o.Bytes(mb.data(), mb.size());
        o.Bytes("", 1);
      }
    }
    o.Pad();
    blocks.emplace_back(PID_DICTIONARY, std::move(d));
  }
  // Only a code page that was stored in the section is written; one taken from GetACP is not.
  if (s.hasCodepage) {
    std::vector<uint8_t> c;
    Out o(&c);
    o.U16(VT_I2);
    o.U16(0);
    o.U16(s.codepage);
    o.U16(0);
    blocks.emplace_back(PID_CODEPAGE, std::move(c));
  }
  for (const auto& [id, v] : s.props) blocks.emplace_back(id, v.bytes);
  // With three blocks, for example, the table ends at 8 + 3 * 8 = 32, which is where the first
  // block starts.
  size_t tableEnd = 8 + blocks.size() * 8;
  size_t total = tableEnd;
  for (auto& b : blocks) total += b.second.size();
  Out o(out);
  size_t start = o.Size();
  o.U32(uint32_t(total));
  o.U32(uint32_t(blocks.size()));
  size_t at = tableEnd;
  for (auto& b : blocks) {
    o.U32(b.first);
    o.U32(uint32_t(at));
    at += b.second.size();
  }
  for (auto& b : blocks) o.Bytes(b.second.data(), b.second.size());
  (void)start;
}

}  // namespace

// These four types store the name of a separate stream or storage in place of a value.
bool IsIndirectType(VARTYPE vt) {
  return vt == VT_STREAM || vt == VT_STORAGE || vt == VT_STREAMED_OBJECT || vt == VT_STORED_OBJECT;
}

// Both conversions first ask for the output size and then convert. Empty input succeeds with empty
// output, and lengths beyond the int range of the Windows API fail.
bool CodePageToWide(uint32_t cp, const char* s, size_t n, std::u16string* out) {
  out->clear();
  if (n == 0) return true;
  if (n > 0x7FFFFFFF) return false;
  int need = MultiByteToWideChar(cp, 0, s, int(n), nullptr, 0);
  if (need <= 0) return false;
  out->resize(size_t(need));
  return MultiByteToWideChar(cp, 0, s, int(n), out->data(), need) == need;
}

bool WideToCodePage(uint32_t cp, const char16_t* s, size_t n, std::string* out) {
  out->clear();
  if (n == 0) return true;
  if (n > 0x3FFFFFFF) return false;
  int need = WideCharToMultiByte(cp, 0, s, int(n), nullptr, 0, nullptr, nullptr);
  if (need <= 0) return false;
  out->resize(size_t(need));
  return WideCharToMultiByte(cp, 0, s, int(n), out->data(), need, nullptr, nullptr) == need;
}

// The header is laid out as a 0xFFFE marker, the version, the OS version, a class id and a section
// count at byte 24. Then follows one 20-byte entry per section: a format id and an offset from the
// stream start.
HRESULT ParsePropertySet(const uint8_t* data, size_t size, PropertySetImage* out) {
  if (size < kStreamHeaderSize) return STG_E_INVALIDHEADER;
  if (Get16(data) != 0xFFFE) return STG_E_INVALIDHEADER;
  out->version = Get16(data + 2);
  if (out->version > 1) return STG_E_INVALIDHEADER;
  out->osVersion = Get32(data + 4);
  GetGuid(data + 8, &out->clsid);
  uint32_t n = Get32(data + 24);
  if (n < 1 || n > kMaxSections) return STG_E_INVALIDHEADER;
  // The section count is at most kMaxSections, so this product cannot overflow.
  if (kStreamHeaderSize + n * kSectionEntrySize > size) return STG_E_INVALIDHEADER;
  out->sections.clear();
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = data + kStreamHeaderSize + i * kSectionEntrySize;
    Section s;
    GetGuid(e, &s.fmtid);
    uint32_t off = Get32(e + 16);
    if (off < kStreamHeaderSize + n * kSectionEntrySize || off >= size) return STG_E_INVALIDHEADER;
    // Each section gets every byte up to the end of the stream; ParseSection trims that to the
    // section's own size.
    HRESULT hr = ParseSection(data + off, size - off, &s);
    if (FAILED(hr)) return hr;
    out->sections.push_back(std::move(s));
  }
  return S_OK;
}

// The version is raised to 1 when any stored value needs it and is never lowered. Section offsets
// are written as 0 and patched just before each section is appended. With one section, for
// example, that section starts at 28 + 20 = 48.
HRESULT SerializePropertySet(const PropertySetImage& img, std::vector<uint8_t>* out) {
  out->clear();
  uint16_t version = img.version;
  for (const auto& s : img.sections)
    for (const auto& [id, v] : s.props)
      if (v.needsVersion1) version = 1;
  Out o(out);
  o.U16(0xFFFE);
  o.U16(version);
  o.U32(img.osVersion);
  uint8_t g[16];
  PutGuid(g, img.clsid);
  o.Bytes(g, 16);
  o.U32(uint32_t(img.sections.size()));
  size_t tableAt = out->size();
  for (size_t i = 0; i < img.sections.size(); ++i) {
    PutGuid(g, img.sections[i].fmtid);
    o.Bytes(g, 16);
    o.U32(0);
  }
  for (size_t i = 0; i < img.sections.size(); ++i) {
    // The patch goes through an index into out, not a saved pointer, because appending may
    // reallocate the vector.
    Put32(out->data() + tableAt + i * kSectionEntrySize + 16, uint32_t(out->size()));
    SerializeSection(img.sections[i], out);
  }
  return S_OK;
}

// The output is reset first, so a failed encoding may leave partial bytes behind but never stale
// ones. needsVersion1 is set by PutTyped as it goes.
HRESULT EncodeValue(const PROPVARIANT& v, uint16_t codepage, StoredValue* out) {
  out->bytes.clear();
  out->needsVersion1 = false;
  Out o(&out->bytes);
  return PutTyped(o, v, codepage, 0, false, &out->needsVersion1);
}

// Writes a 4-byte type header and then the name as a code page string, which is the layout GetBody
// reads back for the indirect types.
HRESULT EncodeIndirect(VARTYPE vt, const std::u16string& name, uint16_t codepage, StoredValue* out) {
  out->bytes.clear();
  out->needsVersion1 = false;
  Out o(&out->bytes);
  o.U16(vt);
  o.U16(0);
  return PutCodePageWide(o, name.data(), name.size(), codepage);
}

// Expects bytes laid out as ParseSection or EncodeValue leave them. The same code page as the
// section's must be passed, or strings are decoded wrongly.
HRESULT DecodeValue(const StoredValue& v, uint16_t codepage, PROPVARIANT* out, std::u16string* indirectName) {
  In in(v.bytes.data(), v.bytes.size());
  return GetTyped(in, codepage, 0, out, indirectName);
}

}  // namespace kp::stg
