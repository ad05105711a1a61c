// Property sets: the conversions between host values and PROPVARIANTs, the property collection's
// moves into and out of one property set, and the host classes `IPropertySetStorage` and
// `IPropertyStorage` (see property_sets.h for the layout and the contract).
//
// One call of ReadMultiple or WriteMultiple holds, for its length only:
//
//   | block                  | size                                   | owner / released by        |
//   |------------------------|----------------------------------------|----------------------------|
//   | name buffer            | kPropertyNameBufferBytes, zeroed       | NameBuffer (MemFree)       |
//   | PROPSPEC[pairs]        | pairs x 16; lpwstr points into the     | std::vector                |
//   |                        |   name buffer                          |                            |
//   | PROPVARIANT[pairs]     | pairs x 24; BSTRs and vector blocks    | PropVariantBatch           |
//   |                        |   inside                               |   (PropVariantClear each)  |
#include "kordal/storage/property_sets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include <host/array.h>
#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/memory.h>
#include <host/symbol.h>
#include <host/text.h>
#include <oleauto.h>
#include <winnls.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/ole_error.h"
#include "kordal/base/scode.h"
#include "kordal/collections/bplus_tree_list.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/ids/guid.h"
#include "kordal/objects/com_object.h"
#include "kordal/storage/property_collection.h"
#include "kordal/storage/storage_wrappers.h"

namespace kordal {
namespace {

// The HRESULT reaches the host as a signed 32-bit long, so failure codes show as negative numbers.
host::Usual Code(HRESULT hr) { return host::Usual(static_cast<int32_t>(hr)); }

// The code a value raised inside a call stands for: a number as it is, a library error's HRESULT,
// E_FAIL for anything else (and for a number that is no failure).
HRESULT CodeOfRaised(const host::Usual& raisedIn) {
  const host::Usual& raised = raisedIn.Deref();
  if (raised.IsNumeric()) {
    // The number is taken as 32 bits and reinterpreted; a success code such as 0 becomes E_FAIL,
    // so a caught raise never reads as success.
    const auto hr = static_cast<HRESULT>(DwordArg(raised));
    return FAILED(hr) ? hr : E_FAIL;
  }
  const HRESULT hr = HresultOfRaised(raised, E_FAIL);
  // Only a generic E_FAIL answer is examined further: a host error whose GenCode is EG_MEM is
  // reported as kOutOfMemory.
  if (hr == E_FAIL)
    if (const auto* e = host::ObjectAs<host::Error>(raised); e != nullptr && e->GenCode == host::EG_MEM)
      return kOutOfMemory;
  return FAILED(hr) ? hr : E_FAIL;
}

// Runs body (answering an HRESULT) with every raised error caught and turned into its code, and
// memory exhaustion into 0x80000002. Nothing leaves it.
template <class Body>
HRESULT Guarded(Body&& body) noexcept {
  HRESULT hr = E_FAIL;
  host::Usual caught;
  // `Boundary` is the outer net for anything that leaves `ProtectErrors` another way; when it
  // reports an incomplete run, `caught` holds what ended the body.
  const bool completed = host::Boundary(
      [&] {
        hr =
            host::ProtectErrors([&] { return body(); }, [](const host::Usual& raised) { return CodeOfRaised(raised); });
      },
      &caught);
  return completed ? hr : CodeOfRaised(caught);
}

// Compares the class symbol; a value that is not an object never matches.
bool IsClassNamed(const host::Usual& v, host::Symbol name) { return v.IsObject() && host::ClassName(v) == name; }

// Objects of host applications that stand for their `Value` (known only by class name).
bool IsValueHolder(const host::Usual& v) {
  static const host::Symbol kAmount = host::Sym("ZEBAMOUNT");
  static const host::Symbol kDateTime = host::Sym("ZEBDATETIME");
  static const host::Symbol kDayPostCount = host::Sym("ZEBDAYPOSTCNT");
  return IsClassNamed(v, kAmount) || IsClassNamed(v, kDateTime) || IsClassNamed(v, kDayPostCount);
}

// The nil marker: a FILETIME of zero.
void SetNil(PROPVARIANT* p) {
  // Zeroing the whole PROPVARIANT makes the FILETIME payload zero and leaves `PropVariantClear`
  // nothing to free.
  std::memset(p, 0, sizeof *p);
  p->vt = VT_FILETIME;
}

// A vector of n nil markers in *target; false when the block cannot be had.
HRESULT NewNilVector(size_t n, PROPVARIANT* target) {
  // `cElems` is a ULONG and the byte size must not overflow, so larger counts are refused before
  // anything is allocated.
  if (n > 0xFFFFFFFFu || n > SIZE_MAX / sizeof(PROPVARIANT)) return DISP_E_BADVARTYPE;
  PROPVARIANT* elems = nullptr;
  if (n > 0) {
    // The block comes from the COM task allocator because `PropVariantClear` frees vector blocks
    // with `CoTaskMemFree`.
    elems = static_cast<PROPVARIANT*>(CoTaskMemAlloc(n * sizeof(PROPVARIANT)));
    if (elems == nullptr) return kOutOfMemory;
    // Every slot is a nil marker before the vector is published, so a vector that is only partly
    // converted can still be cleared.
    for (size_t i = 0; i < n; ++i) SetNil(&elems[i]);
  }
  // `*target` is written only after the allocation succeeded, so on failure it stays as the caller
  // left it.
  std::memset(target, 0, sizeof *target);
  target->vt = kVariantVector;
  target->capropvar.cElems = static_cast<ULONG>(n);
  target->capropvar.pElems = elems;
  return S_OK;
}

// The conversion into a target the caller zeroed. May raise (text conversion, a holder's
// `Value`); answers the code of a value it cannot store. *target is valid for PropVariantClear
// on every path.
HRESULT ToPropVariant(const host::Usual& valueIn, PROPVARIANT* target, VisitedArrays* visited, uint32_t depth) {
  const host::Usual value = valueIn.Deref();
  switch (value.GetTag()) {
    case host::Tag::Nil:
      target->vt = VT_FILETIME;  // the payload stays as the caller left it
      return S_OK;
    case host::Tag::String: {
      // A null BSTR from the text conversion is reported as out of memory.
      BSTR b = KordalString2BSTR(value.GetString());
      if (b == nullptr) return kOutOfMemory;
      target->vt = VT_BSTR;
      target->bstrVal = b;
      return S_OK;
    }
    case host::Tag::Long:
      target->vt = VT_I4;
      target->lVal = value.GetLong();
      return S_OK;
    case host::Tag::Float:
      target->vt = VT_R8;
      target->dblVal = value.GetFloat();
      return S_OK;
    case host::Tag::Date:
      target->vt = VT_DATE;
      // The host day number is shifted by kPropVariantDateBase; `DayNumberOf` adds it back, so a
      // whole day d is stored as d − base and read as trunc(d − base) + base = d.
      target->date = static_cast<double>(value.GetDate()) - kPropVariantDateBase;
      return S_OK;
    case host::Tag::Logic:
      target->vt = VT_BOOL;
      target->boolVal = value.GetLogic() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case host::Tag::Array: {
      // The depth counts nested arrays and value holders together, which bounds the recursion.
      if (depth >= kMaxPropVariantNesting) return DISP_E_BADVARTYPE;
      host::Array a = value.GetArray();
      // The identity is the array's representation, which every reference to the same array
      // shares.
      const void* identity = a.Rep();
      // A snapshot: host code run by an element's conversion cannot move the elements under us.
      std::vector<host::Usual> items(a.begin(), a.end());
      HRESULT hr = NewNilVector(items.size(), target);
      if (FAILED(hr)) return hr;
      // The vector is allocated before the check, so an array met earlier keeps its length but all
      // its slots stay nil. `visited` is not emptied between siblings, so this also covers a
      // repeat that is not a cycle.
      if (!visited->insert(identity).second) return S_OK;  // met before: its slots stay nil
      for (size_t i = 0; i < items.size(); ++i) {
        // The slot stays the nil marker until its conversion fills it, even when a raise leaves
        // this loop half-way.
        PROPVARIANT* slot = &target->capropvar.pElems[i];
        // A raise from this call leaves the slot as the nil marker, and the caller's clear frees
        // the slots filled before it.
        hr = ToPropVariant(items[i], slot, visited, depth + 1);
        if (FAILED(hr)) {
          // The failed slot is cleared and reset so that nothing it half-held leaks and the vector
          // stays clearable; slots before it remain filled.
          PropVariantClear(slot);
          SetNil(slot);
          return hr;
        }
      }
      return S_OK;
    }
    case host::Tag::Object:
      // A holder's `Value` is host code and may raise; `Guarded` in the public entry points turns
      // that into a code.
      if (IsValueHolder(value)) {
        if (depth >= kMaxPropVariantNesting) return DISP_E_BADVARTYPE;
        return ToPropVariant(host::IVarGet(value, host::Sym("Value")), target, visited, depth + 1);
      }
      return DISP_E_BADVARTYPE;
    default:
      return DISP_E_BADVARTYPE;
  }
}

// The integer part of a PROPVARIANT date as a host day number; false when it has none.
bool DayNumberOf(double date, int32_t* day) {
  // NaN and infinities have no day.
  if (!std::isfinite(date)) return false;
  // The value is truncated toward zero: date 1.75 gives day 1 + base, and −0.5 gives day 0 + base.
  const double whole = std::trunc(date) + kPropVariantDateBase;
  // The range test before the cast keeps the float-to-int conversion defined.
  if (whole < INT32_MIN || whole > INT32_MAX) return false;
  *day = static_cast<int32_t>(whole);
  return true;
}

// Declared ahead because `FromVector` and `FromPropVariant` call each other.
HRESULT FromPropVariant(const PROPVARIANT& p, host::Usual* value, uint32_t depth);

// The elements of a counted vector of scalars, each converted by its element type.
template <class T, class Make>
HRESULT ScalarVector(ULONG count, const T* elems, host::Usual* value, Make make) {
  // A nonzero count with no block is refused rather than read.
  if (count > 0 && elems == nullptr) return STG_E_INVALIDPARAMETER;
  // Host arrays are 1-based, hence the `i + 1` in `Put`.
  host::Array a = host::Array::New(count);
  for (ULONG i = 0; i < count; ++i) a.Put(i + 1, make(elems[i]));
  *value = host::Usual(a);
  return S_OK;
}

HRESULT FromVector(const PROPVARIANT& p, host::Usual* value, uint32_t depth) {
  // This bounds nesting through VT_VARIANT vectors that hold vectors.
  if (depth >= kMaxPropVariantNesting) return STG_E_INVALIDPARAMETER;
  // Masking drops the VT_VECTOR flag and leaves the element type.
  const VARTYPE element = p.vt & VT_TYPEMASK;
  switch (element) {
    case VT_VARIANT: {
      const ULONG n = p.capropvar.cElems;
      if (n > 0 && p.capropvar.pElems == nullptr) return STG_E_INVALIDPARAMETER;
      host::Array a = host::Array::New(n);
      for (ULONG i = 0; i < n; ++i) {
        host::Usual e;
        // One failing element fails the whole vector; `*value` is then not assigned, so no partial
        // array escapes.
        const HRESULT hr = FromPropVariant(p.capropvar.pElems[i], &e, depth + 1);
        if (FAILED(hr)) return hr;
        a.Put(i + 1, e);
      }
      *value = host::Usual(a);
      return S_OK;
    }
    case VT_I1:
      // Signed chars are reinterpreted as unsigned bytes: −1 becomes 255.
      return ScalarVector(p.cac.cElems, p.cac.pElems, value, [](CHAR c) { return host::Usual::Byte(uint8_t(c)); });
    case VT_UI1:
      return ScalarVector(p.caub.cElems, p.caub.pElems, value, [](UCHAR c) { return host::Usual::Byte(c); });
    case VT_I2:
      return ScalarVector(p.cai.cElems, p.cai.pElems, value, [](SHORT s) { return host::Usual::Short(s); });
    case VT_UI2:
      return ScalarVector(p.caui.cElems, p.caui.pElems, value, [](USHORT w) { return host::Usual::Word(w); });
    case VT_I4:
      return ScalarVector(p.cal.cElems, p.cal.pElems, value, [](LONG l) { return host::Usual(int32_t(l)); });
    case VT_UI4:
      return ScalarVector(p.caul.cElems, p.caul.pElems, value, [](ULONG d) { return host::Usual::DWord(d); });
    case VT_R4:
      // Floats are widened to double, the only host float.
      return ScalarVector(p.caflt.cElems, p.caflt.pElems, value, [](FLOAT f) { return host::Usual(double(f)); });
    case VT_R8:
      return ScalarVector(p.cadbl.cElems, p.cadbl.pElems, value, [](DOUBLE d) { return host::Usual(d); });
    case VT_BOOL:
      return ScalarVector(p.cabool.cElems, p.cabool.pElems, value,
                          [](VARIANT_BOOL b) { return host::Usual(b != VARIANT_FALSE); });
    case VT_DATE:
      return ScalarVector(p.cadate.cElems, p.cadate.pElems, value, [](DATE d) {
        int32_t day = 0;
        // An element with no day becomes nil instead of failing the vector.
        return DayNumberOf(d, &day) ? host::Usual::Date(day) : host::Usual();
      });
    case VT_FILETIME:
      return ScalarVector(p.cafiletime.cElems, p.cafiletime.pElems, value,
                          [](const FILETIME&) { return host::Usual(); });
    case VT_BSTR:
      return ScalarVector(p.cabstr.cElems, p.cabstr.pElems, value,
                          [](BSTR b) { return host::Usual(KordalBSTR2String(b)); });
    default:
      *value = host::Usual();
      return S_FALSE;
  }
}

HRESULT FromPropVariant(const PROPVARIANT& p, host::Usual* value, uint32_t depth) {
  *value = host::Usual();
  // A by-reference or SAFEARRAY PROPVARIANT carries a pointer where the scalar would be: it is not
  // read as one.
  if ((p.vt & (VT_BYREF | VT_ARRAY)) != 0) return S_FALSE;
  // Vectors are routed before the switch because the switch masks the flag away.
  if ((p.vt & VT_VECTOR) != 0) return FromVector(p, value, depth);
  switch (p.vt & VT_TYPEMASK) {
    case VT_FILETIME:
    // A FILETIME is the nil marker; VT_NULL also reads as nil. VT_EMPTY is not among these cases
    // and falls to the default.
    case VT_NULL:
      return S_OK;
    case VT_BOOL:
      *value = host::Usual(p.boolVal != VARIANT_FALSE);
      return S_OK;
    case VT_BSTR:
      *value = host::Usual(KordalBSTR2String(p.bstrVal));
      return S_OK;
    case VT_DATE: {
      int32_t day = 0;
      // A non-finite date or one outside the int32 day range reads as nil with S_FALSE.
      if (!DayNumberOf(p.date, &day)) return S_FALSE;
      *value = host::Usual::Date(day);
      return S_OK;
    }
    case VT_I1:
      *value = host::Usual::Byte(static_cast<uint8_t>(p.cVal));
      return S_OK;
    case VT_UI1:
      *value = host::Usual::Byte(p.bVal);
      return S_OK;
    case VT_I2:
      *value = host::Usual::Short(p.iVal);
      return S_OK;
    case VT_UI2:
      *value = host::Usual::Word(p.uiVal);
      return S_OK;
    case VT_I4:
      *value = host::Usual(static_cast<int32_t>(p.lVal));
      return S_OK;
    case VT_UI4:
      *value = host::Usual::DWord(p.ulVal);
      return S_OK;
    case VT_R4:
      *value = host::Usual(static_cast<double>(p.fltVal));
      return S_OK;
    case VT_R8:
      *value = host::Usual(p.dblVal);
      return S_OK;
    case VT_STORAGE:
      // The wrapper takes a reference of its own: the PROPVARIANT keeps the one it holds.
      if (p.pStorage != nullptr) {
        // The added reference belongs to the wrapper. The batch's `PropVariantClear` later
        // releases the PROPVARIANT's own, so the sub-storage outlives the read; `ReadSteps`
        // reports these names, and the loader opens each one as a nested collection.
        p.pStorage->AddRef();
        *value = WrapInterface("IStorage", p.pStorage);
      }
      return S_OK;
    default:
      // Unhandled types answer S_FALSE with `*value` left nil from the top of the function.
      return S_FALSE;
  }
}

// ---- the blocks of one ReadMultiple or WriteMultiple call ------------------------------------

struct MemFreeDeleter {
  // Pairs with `host::MemAlloc` in `NameBuffer::Allocate`.
  void operator()(void* p) const noexcept { host::MemFree(p); }
};

// The zeroed name buffer of one call; names are appended one after the other.
class NameBuffer {
 public:
  // Called once per `WriteSteps` or `ReadSteps`; calling it again would drop the earlier block and
  // every pointer handed out from it.
  bool Allocate() {
    block_.reset(host::MemAlloc(kPropertyNameBufferBytes));
    return block_ != nullptr;
  }
  // The UTF-16 form of name, NUL-terminated, in the buffer; null when it does not fit (or the
  // code page refuses the text). A name is taken up to its first NUL, as the conversion does.
  LPOLESTR Append(std::string_view name) {
    // Cutting the name at its first NUL makes the stored name match what a NUL-terminated reader
    // sees.
    const size_t nul = name.find('\0');
    if (nul != std::string_view::npos) name = name.substr(0, nul);
    // A name with more bytes than the whole buffer can never fit, so it is refused before any
    // conversion.
    if (name.size() > kPropertyNameBufferBytes) return nullptr;
    const int units =
        name.empty() ? 0 : MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    // Zero units for a non-empty name means the code page refused the text.
    if (units < 0 || (units == 0 && !name.empty())) return nullptr;
    // One extra unit is for the terminator: in a code page where each of its letters is one unit,
    // "Abc" takes (3 + 1) × 2 = 8 bytes.
    const size_t bytes = (static_cast<size_t>(units) + 1) * sizeof(WCHAR);
    // The test is against the space left, so `used_ + bytes` cannot overflow.
    if (bytes > kPropertyNameBufferBytes - used_) return nullptr;
    // Texts lie end to end in a block that is never reallocated, so returned pointers stay valid
    // for the buffer's life. The PROPSPECs point here, so the buffer must outlive the
    // `ReadMultiple`/`WriteMultiple` call.
    auto* text = reinterpret_cast<LPOLESTR>(static_cast<char*>(block_.get()) + used_);
    if (units > 0) MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), text, units);
    text[units] = 0;
    used_ += bytes;
    return text;
  }

 private:
  std::unique_ptr<void, MemFreeDeleter> block_;
  size_t used_ = 0;
};

// PROPVARIANTs that are cleared when the batch goes, whatever way the call ends.
class PropVariantBatch {
 public:
  // Every element is initialised, so the destructor's clear is valid even when filling stopped
  // early.
  explicit PropVariantBatch(size_t n) : vars_(n) {
    for (PROPVARIANT& v : vars_) PropVariantInit(&v);
  }
  // After an explicit `ClearAll` each element is VT_EMPTY, so the destructor's second clear frees
  // nothing twice.
  ~PropVariantBatch() { ClearAll(); }
  PropVariantBatch(const PropVariantBatch&) = delete;
  PropVariantBatch& operator=(const PropVariantBatch&) = delete;
  PROPVARIANT* data() { return vars_.data(); }
  PROPVARIANT& operator[](size_t i) { return vars_[i]; }
  // Clears every element; the first failure of a clear, else S_OK.
  HRESULT ClearAll() noexcept {
    HRESULT first = S_OK;
    for (PROPVARIANT& v : vars_) {
      // A vector that names elements it does not have holds nothing to free, and PropVariantClear
      // would walk the null block.
      if ((v.vt & VT_VECTOR) != 0 && v.cac.cElems != 0 && v.cac.pElems == nullptr) PropVariantInit(&v);
      const HRESULT hr = PropVariantClear(&v);
      // Only the first failing clear is kept; the rest are still cleared.
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
  }

 private:
  // Sized once and never resized, so `data()` stays valid for the whole call.
  std::vector<PROPVARIANT> vars_;
};

PROPSPEC NamedSpec(LPOLESTR name) {
  PROPSPEC s{};
  s.ulKind = PRSPEC_LPWSTR;
  s.lpwstr = name;
  return s;
}

// The companion key is kDirtyFlagPrefix followed by the name: the companion of "Total" is the
// prefix character plus "Total".
std::string CompanionName(std::string_view name) {
  std::string s(1, kDirtyFlagPrefix);
  s.append(name);
  return s;
}

bool IsCompanionKey(std::string_view key) { return !key.empty() && key.front() == kDirtyFlagPrefix; }

// Only a collection listed by a `BPlusTreeList` exposes its tree; any other gives null, which
// `ReadSteps` answers with E_INVALIDARG.
BPlusTree* TreeOf(PropertyCollection& c) {
  auto* list = dynamic_cast<BPlusTreeList*>(c.List());
  return list != nullptr ? &list->Tree() : nullptr;
}

// ---- WriteMultiple / ReadMultiple --------------------------------------------------------------

HRESULT WriteSteps(IPropertyStorage* properties, PropertyCollection& collection, bool dirtyFlags,
                   std::vector<host::Ref<Property>>* nested, bool* bufferFailed) {
  // The buffer comes first. Its failure is also flagged through `bufferFailed`, so the host
  // methods can raise out-of-memory.
  NameBuffer names;
  if (!names.Allocate()) {
    *bufferFailed = true;
    return kOutOfMemory;
  }
  // A snapshot of references: the properties stay alive while they are converted.
  const std::vector<host::Ref<Property>> all = collection.Properties();
  // An empty collection writes nothing and succeeds, even when `properties` is null.
  if (all.empty()) return S_OK;
  // With dirty flags each property takes two slots: 5 properties give 10 pairs, the plain ones at
  // 0–4 and their companions at 5–9.
  const size_t pairs = all.size() * (dirtyFlags ? 2 : 1);
  if (pairs > kMaxPropertyPairs) return E_FAIL;
  if (properties == nullptr) return E_POINTER;

  std::vector<PROPSPEC> specs(pairs);
  PropVariantBatch values(pairs);
  VisitedArrays visited;
  for (size_t i = 0; i < all.size(); ++i) {
    const Property& p = *all[i];
    // A name of the companions' form would be read back as a companion.
    if (dirtyFlags && IsCompanionKey(p.Name())) return STG_E_INVALIDNAME;
    LPOLESTR name = names.Append(p.Name());
    if (name == nullptr) return E_FAIL;
    specs[i] = NamedSpec(name);
    // A nested collection is not converted. It is written as VT_STORAGE and handed to the caller,
    // which saves the collection into the sub-storage made under this name.
    if (p.Nested() != nullptr) {
      values[i].vt = VT_STORAGE;  // a null storage: the set makes an empty one under this name
      nested->push_back(all[i]);
      continue;
    }
    // A raise here leaves the function; the batch destructor clears whatever was filled.
    const HRESULT hr = ToPropVariant(p.Value(), &values[i], &visited, 0);
    if (FAILED(hr)) return hr;
  }
  if (dirtyFlags) {
    for (size_t i = 0; i < all.size(); ++i) {
      // Companion names go into the same buffer after all plain names, so both halves together
      // must fit in kPropertyNameBufferBytes.
      LPOLESTR name = names.Append(CompanionName(all[i]->Name()));
      if (name == nullptr) return E_FAIL;
      specs[all.size() + i] = NamedSpec(name);
      values[all.size() + i].vt = VT_BOOL;
      values[all.size() + i].boolVal = all[i]->IsDirty() ? VARIANT_TRUE : VARIANT_FALSE;
    }
  }
  // kFirstNamedPropid is the first PROPID that `WriteMultiple` assigns to string-named properties
  // that do not yet exist in the set.
  HRESULT hr = properties->WriteMultiple(static_cast<ULONG>(pairs), specs.data(), values.data(), kFirstNamedPropid);
  // Clearing explicitly lets a failed clear be reported when the write itself succeeded.
  const HRESULT cleared = values.ClearAll();
  if (SUCCEEDED(hr) && FAILED(cleared)) hr = cleared;
  return hr;
}

HRESULT ReadSteps(IPropertyStorage* properties, PropertyCollection& target, bool flagsStored,
                  std::vector<std::string>* nestedNames, bool* bufferFailed) {
  NameBuffer names;
  if (!names.Allocate()) {
    *bufferFailed = true;
    return kOutOfMemory;
  }
  BPlusTree* tree = TreeOf(target);
  if (tree == nullptr) return E_INVALIDARG;
  // The keys are the names already in the target's tree; the loader seeds them from the set's
  // enumeration before this call.
  const uint32_t count = tree->KeyCount();
  if (count == 0) return S_OK;
  if (count > kMaxPropertyPairs) return E_FAIL;
  if (properties == nullptr) return E_POINTER;

  // The keys in key order; with stored flags, the plain names first and then, in the same order,
  // the companion of each (found by name, so that no order of the keys can mismatch them).
  std::vector<std::string> keys;
  keys.reserve(count);
  // The walk follows key order and stops at the end of the tree.
  for (bool more = tree->GoFirst(); more && !tree->EOT(); more = tree->GoNext()) {
    const host::Usual key = tree->CurrentKey();
    // Keys that are not strings are turned into text.
    keys.emplace_back(key.IsString() ? std::string(key.GetString()) : host::AsString(key));
  }
  // The walk moved the collection's cursor, so it is reset.
  target.ResetCursor();
  size_t plain = keys.size();
  if (flagsStored) {
    std::vector<std::string> ordered;
    std::vector<std::string> companions;
    for (std::string& k : keys) (IsCompanionKey(k) ? companions : ordered).push_back(std::move(k));
    // Every plain name needs exactly one companion, so uneven halves are refused.
    if (ordered.size() != companions.size()) return E_FAIL;
    std::sort(companions.begin(), companions.end());
    plain = ordered.size();
    for (size_t i = 0; i < plain; ++i) {
      std::string c = CompanionName(ordered[i]);
      // For plain names A and B, `ordered` becomes A, B, then the companions of A and B, so slot
      // plain + i holds the flag of slot i.
      if (!std::binary_search(companions.begin(), companions.end(), c)) return E_FAIL;
      ordered.push_back(std::move(c));
    }
    keys = std::move(ordered);
  }

  // All names are converted before the tree is emptied, so a name that does not fit leaves the
  // target untouched.
  std::vector<PROPSPEC> specs(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    LPOLESTR name = names.Append(keys[i]);
    if (name == nullptr) return E_FAIL;
    specs[i] = NamedSpec(name);
  }
  PropVariantBatch values(keys.size());

  // The seeded properties are dropped and rebuilt below from what is read; from here on, a failure
  // leaves the target empty or partly filled.
  tree->DeleteAll();
  target.ResetCursor();
  // A name missing from the set comes back VT_EMPTY, which converts to nil with S_FALSE and does
  // not stop the loop.
  HRESULT hr = properties->ReadMultiple(static_cast<ULONG>(keys.size()), specs.data(), values.data());
  if (FAILED(hr)) return hr;
  for (size_t i = 0; i < plain; ++i) {
    host::Usual value;
    const HRESULT converted = FromPropVariant(values[i], &value, 0);
    if (FAILED(converted)) return converted;
    // Storage-valued entries are reported by name, and only when the caller asked for them.
    if (host::ObjectAs<StorageWrapper>(value) != nullptr && nestedNames != nullptr) nestedNames->push_back(keys[i]);
    host::Ref<Property> p = host::New<Property>();
    if (!p) return kOutOfMemory;
    p->Init(host::Usual(keys[i]), value);
    // A nil answer from `AddProperty` is taken as a failure.
    if (target.AddProperty(host::Usual(p)).IsNil()) return E_FAIL;
  }
  if (flagsStored) {
    for (size_t i = 0; i < plain; ++i) {
      host::Usual flag;
      const HRESULT converted = FromPropVariant(values[plain + i], &flag, 0);
      // A companion that does not read as a logic value fails the whole read.
      if (FAILED(converted) || !flag.IsLogic()) return E_FAIL;
      // Only a true flag changes anything; a false one leaves the property as `Init` left it.
      if (flag.GetLogic())
        if (Property* p = target.Find(keys[i]); p != nullptr) p->MakeDirty();
    }
  }
  // A failed clear outranks `hr`, which here is S_OK or S_FALSE.
  const HRESULT cleared = values.ClearAll();
  return FAILED(cleared) ? cleared : hr;
}

}  // namespace

// ---- conversions -------------------------------------------------------------------------------

HRESULT UsualToPropVariant(const host::Usual& value, PROPVARIANT* target, VisitedArrays* visited) {
  if (target == nullptr) return E_POINTER;
  // Without a caller's set, each call starts fresh. A caller's set carries over between calls, so
  // arrays it already holds convert to nil slots.
  VisitedArrays own;
  if (visited == nullptr) visited = &own;
  return Guarded([&] { return ToPropVariant(value, target, visited, 0); });
}

bool Usual2PropVariant(const host::Usual& value, PROPVARIANT* target, VisitedArrays* visited) {
  const HRESULT hr = UsualToPropVariant(value, target, visited);
  if (FAILED(hr)) {
    KordalGenComError(hr);
    return false;
  }
  return true;
}

// `*value` is nil until the conversion has fully succeeded.
HRESULT PropVariantToUsual(const PROPVARIANT& source, host::Usual* value) {
  *value = host::Usual();
  host::Usual out;
  const HRESULT hr = Guarded([&] { return FromPropVariant(source, &out, 0); });
  // A half-built array is not handed out.
  if (SUCCEEDED(hr)) *value = out;
  return hr;
}

// True only for S_OK. S_FALSE, a type with no conversion, answers false without raising; a failure
// raises as well.
bool PropVariant2Usual(const PROPVARIANT* source, host::Usual* value) {
  if (source == nullptr) {
    *value = host::Usual();
    return false;
  }
  const HRESULT hr = PropVariantToUsual(*source, value);
  if (FAILED(hr)) {
    KordalGenComError(hr);
    return false;
  }
  return hr == S_OK;
}

// The PROPVARIANT block itself is freed with `host::MemFree`, so `p` must have come from the host
// allocator.
void ReleasePropVariant(PROPVARIANT* p) noexcept {
  if (p == nullptr) return;
  PropVariantClear(p);
  host::MemFree(p);
}

// ---- the property collection's entries ---------------------------------------------------------

HRESULT WritePropertiesOf(IPropertyStorage* properties, const PropertyCollection& collection, bool dirtyFlags,
                          std::vector<host::Ref<Property>>* nested) {
  // Nested properties found before a failure are still handed to the caller.
  std::vector<host::Ref<Property>> found;
  bool bufferFailed = false;
  // Walking the collection moves its cursor only: its properties are not changed.
  auto& c = const_cast<PropertyCollection&>(collection);
  // `bufferFailed` is not consulted here; the out-of-memory code still comes back through `hr`.
  const HRESULT hr = Guarded([&] { return WriteSteps(properties, c, dirtyFlags, &found, &bufferFailed); });
  if (nested != nullptr) nested->insert(nested->end(), found.begin(), found.end());
  return hr;
}

HRESULT ReadPropertiesOf(IPropertyStorage* properties, PropertyCollection& target, bool flagsStored,
                         std::vector<std::string>* nestedNames) {
  bool bufferFailed = false;
  return Guarded([&] { return ReadSteps(properties, target, flagsStored, nestedNames, &bufferFailed); });
}

HRESULT ReadPropertyNamesOf(IPropertyStorage* properties, const std::vector<PROPID>& ids,
                            std::vector<std::string>* names) {
  // `names` always ends up with one entry per id, empty where no name is known.
  names->assign(ids.size(), std::string());
  if (properties == nullptr) return E_POINTER;
  // With no ids, the call is still made, with a zero count and no output array.
  if (ids.empty()) return properties->ReadPropertyNames(0, ids.data(), nullptr);
  std::vector<LPOLESTR> wide(ids.size(), nullptr);
  const HRESULT hr = properties->ReadPropertyNames(static_cast<ULONG>(ids.size()), ids.data(), wide.data());
  for (size_t i = 0; i < wide.size(); ++i) {
    // Ids without a name come back null and keep their empty string.
    if (wide[i] == nullptr) continue;
    if (SUCCEEDED(hr)) {
      int32_t bytes = 0;
      (*names)[i] = UnicodeToAnsi(wide[i], -1, &bytes);
    }
    // Every name returned is freed, on failure too.
    CoTaskMemFree(wide[i]);
  }
  // On failure every name is blanked, so no partial result is handed out.
  if (FAILED(hr)) names->assign(ids.size(), std::string());
  return hr;
}

HRESULT WritePropertyNamesOf(IPropertyStorage* properties, const std::vector<PROPID>& ids,
                             const std::vector<std::string>& names) {
  if (ids.size() != names.size()) return STG_E_INVALIDPARAMETER;
  if (properties == nullptr) return E_POINTER;
  std::vector<std::u16string> wide(names.size());
  std::vector<LPOLESTR> pointers(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    // `find` answers npos, the largest size_t, when there is no NUL, so `min` keeps the full size.
    const size_t len = std::min(n.size(), n.find('\0'));
    const int units = len == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, n.data(), static_cast<int>(len), nullptr, 0);
    if (units < 0 || (units == 0 && len > 0)) return E_INVALIDARG;
    // The string is zero-filled with one extra unit, which stays as the terminator.
    wide[i].assign(static_cast<size_t>(units) + 1, u'\0');
    if (units > 0)
      MultiByteToWideChar(CP_ACP, 0, n.data(), static_cast<int>(len), reinterpret_cast<LPWSTR>(wide[i].data()), units);
    pointers[i] = reinterpret_cast<LPOLESTR>(wide[i].data());
  }
  // The pointers refer into `wide`, which lives until this call returns.
  return properties->WritePropertyNames(static_cast<ULONG>(ids.size()), ids.data(), pointers.data());
}

// ---- host classes and functions ----------------------------------------------------------------

namespace {

void* PtrArg(const host::Usual& v) {
  const host::Usual& p = v.Deref();
  // Accepts a raw pointer value or a COM interface wrapper, whose interface pointer is used.
  if (p.Is(host::Tag::Ptr)) return p.GetPtr();
  if (auto* o = host::ObjectAs<AbstractCOMInterface>(p); o != nullptr) return o->InterfacePtr();
  return nullptr;
}

// A nil argument takes the fallback; anything else goes through `DwordArg`.
DWORD DwordOr(const host::Usual& v, DWORD fallback) { return v.Deref().IsNil() ? fallback : DwordArg(v); }

// Identifiers (one or an array) as PROPIDs; *arrayMode tells which.
std::vector<PROPID> IdsOf(const host::Usual& x, bool* arrayMode) {
  const host::Usual& v = x.Deref();
  std::vector<PROPID> ids;
  *arrayMode = v.IsArray();
  if (*arrayMode) {
    host::Array a = v.GetArray();
    for (const host::Usual& e : a) ids.push_back(DwordArg(e));
  } else {
    ids.push_back(DwordArg(v));
  }
  return ids;
}

std::string TextOf(const host::Usual& v) {
  const host::Usual& t = v.Deref();
  // Anything other than a string becomes an empty name.
  return t.IsString() ? std::string(t.GetString()) : std::string();
}

// The host's visited list: the arrays it holds, by identity.
VisitedArrays VisitedOf(const host::Usual& list) {
  VisitedArrays v;
  if (list.Deref().IsArray())
    for (const host::Usual& e : list.Deref().GetArray())
      if (e.IsArray()) v.insert(e.GetArray().Rep());
  return v;
}

host::Usual VisitedList(const VisitedArrays& v) {
  host::Array a = host::Array::New(0);
  for (const void* rep : v)
    a.Append(host::Usual(host::Array::FromRep(static_cast<host::detail::ArrayRep*>(const_cast<void*>(rep)))));
  return host::Usual(a);
}

void RegisterPropertySetStorageClass() {
  using W = PropertySetStorageWrapper;
  host::ClassDef<W>("IPropertySetStorage", "IUnknown_")
      .Method("Create",
              [](W& s, host::Args a) {
                const GUID* fmtid = GuidOf(a.At(0));
                const host::Usual& cls = a.At(1);
                // A nil class argument gives a null CLSID.
                const CLSID* clsid = cls.IsNil() ? nullptr : GuidOf(cls);
                IPropertyStorage* out = nullptr;
                HRESULT hr = E_POINTER;
                // The answer is E_INVALIDARG for a bad format id, E_POINTER when the wrapper holds
                // no interface, else the result of `Create`.
                if (s.Raw() != nullptr && fmtid != nullptr)
                  hr = s.Raw()->Create(*fmtid, clsid, DwordOr(a.At(2), PROPSETFLAG_NONSIMPLE),
                                       DwordOr(a.At(3), kStorageCreateMode), &out);
                else if (fmtid == nullptr)
                  hr = E_INVALIDARG;
                host::Usual w;
                if (SUCCEEDED(hr)) w = WrapInterface("IPropertyStorage", out);
                // The out argument is always set, to nil on failure.
                a.Set(4, w);
                // `Create` and `Delete` raise a failure as well as answering it; `Open` and `Enum`
                // only answer it.
                if (FAILED(hr)) KordalGenComError(hr);
                return Code(hr);
              })
      .Method("Open",
              [](W& s, host::Args a) {
                const GUID* fmtid = GuidOf(a.At(0));
                IPropertyStorage* out = nullptr;
                HRESULT hr = fmtid == nullptr ? E_INVALIDARG : E_POINTER;
                if (s.Raw() != nullptr && fmtid != nullptr)
                  hr = s.Raw()->Open(*fmtid, DwordOr(a.At(1), kStorageOpenMode), &out);
                host::Usual w;
                if (SUCCEEDED(hr)) w = WrapInterface("IPropertyStorage", out);
                a.Set(2, w);
                return Code(hr);
              })
      .Method("Delete",
              [](W& s, host::Args a) {
                const GUID* fmtid = GuidOf(a.At(0));
                HRESULT hr = fmtid == nullptr ? E_INVALIDARG : E_POINTER;
                if (s.Raw() != nullptr && fmtid != nullptr) hr = s.Raw()->Delete(*fmtid);
                if (FAILED(hr)) KordalGenComError(hr);
                return Code(hr);
              })
      .Method("Enum", [](W& s, host::Args a) {
        IEnumSTATPROPSETSTG* out = nullptr;
        const HRESULT hr = s.Raw() == nullptr ? E_POINTER : s.Raw()->Enum(&out);
        host::Usual w;
        if (SUCCEEDED(hr)) w = WrapInterface("IEnumStatPropSetStg", out);
        a.Set(0, w);
        return Code(hr);
      });
}

void RegisterPropertyStorageClass() {
  using W = PropertyStorageWrapper;
  host::ClassDef<W>("IPropertyStorage", "IUnknown_")
      .Method("WriteMultiple",
              [](W& s, host::Args a) {
                auto* c = host::ObjectAs<PropertyCollection>(a.At(0));
                if (c == nullptr) return Code(E_INVALIDARG);
                const bool d = a.At(1).IsLogic() && a.At(1).GetLogic();
                std::vector<host::Ref<Property>> nested;
                bool bufferFailed = false;
                const HRESULT hr = Guarded([&] { return WriteSteps(s.Raw(), *c, d, &nested, &bufferFailed); });
                // On a buffer failure the error is raised and answered, and the list argument is
                // left untouched.
                if (bufferFailed) {
                  KordalGenComError(kOutOfMemory);
                  return Code(kOutOfMemory);
                }
                // Nested properties are appended to the caller's array in place when one was
                // passed; otherwise a new array is stored in the argument.
                host::Array list = a.At(2).IsArray() ? a.At(2).GetArray() : host::Array::New(0);
                for (const host::Ref<Property>& p : nested) list.Append(host::Usual(p));
                if (!a.At(2).IsArray()) a.Set(2, host::Usual(list));
                return Code(hr);
              })
      .Method("ReadMultiple",
              [](W& s, host::Args a) {
                auto* c = host::ObjectAs<PropertyCollection>(a.At(0));
                if (c == nullptr) return Code(E_INVALIDARG);
                const bool d = a.At(1).IsLogic() && a.At(1).GetLogic();
                // A nil third argument means no nested names are wanted, and `ReadSteps` then
                // collects none.
                const bool wantNames = !a.At(2).IsNil();
                std::vector<std::string> nested;
                bool bufferFailed = false;
                const HRESULT hr =
                    Guarded([&] { return ReadSteps(s.Raw(), *c, d, wantNames ? &nested : nullptr, &bufferFailed); });
                if (bufferFailed) {
                  KordalGenComError(kOutOfMemory);
                  return Code(kOutOfMemory);
                }
                if (wantNames) {
                  host::Array list = a.At(2).IsArray() ? a.At(2).GetArray() : host::Array::New(0);
                  for (const std::string& n : nested) list.Append(host::Usual(n));
                  if (!a.At(2).IsArray()) a.Set(2, host::Usual(list));
                }
                return Code(hr);
              })
      .Method("ReadPropertyNames",
              [](W& s, host::Args a) {
                bool arrayMode = false;
                const std::vector<PROPID> ids = IdsOf(a.At(0), &arrayMode);
                std::vector<std::string> names;
                const HRESULT hr = ReadPropertyNamesOf(s.Raw(), ids, &names);
                // In array mode the names come back as an array, empty on failure; otherwise as
                // one string.
                if (arrayMode) {
                  host::Array out = host::Array::New(0);
                  if (SUCCEEDED(hr))
                    for (const std::string& n : names) out.Append(host::Usual(n));
                  a.Set(1, host::Usual(out));
                } else {
                  a.Set(1, host::Usual(SUCCEEDED(hr) && !names.empty() ? names.front() : std::string()));
                }
                return Code(hr);
              })
      .Method("WritePropertyNames",
              [](W& s, host::Args a) {
                bool arrayMode = false;
                const std::vector<PROPID> ids = IdsOf(a.At(0), &arrayMode);
                std::vector<std::string> names;
                if (arrayMode) {
                  if (!a.At(1).IsArray()) return Code(STG_E_INVALIDPARAMETER);
                  for (const host::Usual& n : a.At(1).GetArray()) names.push_back(TextOf(n));
                } else {
                  names.push_back(TextOf(a.At(1)));
                }
                // A count mismatch between ids and names is caught inside `WritePropertyNamesOf`.
                return Code(WritePropertyNamesOf(s.Raw(), ids, names));
              })
      .Method(
          "Commit",
          [](W& s, host::Args a) { return Code(s.Raw() == nullptr ? E_POINTER : s.Raw()->Commit(DwordArg(a.At(0)))); })
      .Method("Enum", [](W& s, host::Args a) {
        IEnumSTATPROPSTG* out = nullptr;
        const HRESULT hr = s.Raw() == nullptr ? E_POINTER : s.Raw()->Enum(&out);
        host::Usual w;
        if (SUCCEEDED(hr)) w = WrapInterface("IEnumStatPropStg", out);
        a.Set(0, w);
        return Code(hr);
      });
}

}  // namespace

void RegisterPropertySets() {
  RegisterPropertySetStorageClass();
  RegisterPropertyStorageClass();

  host::Def("Usual2PropVariant", [](host::Args a) {
    // The target must point at a writable PROPVARIANT that the caller zeroed, as `ToPropVariant`
    // expects.
    auto* target = static_cast<PROPVARIANT*>(PtrArg(a.At(1)));
    if (target == nullptr) {
      KordalGenComError(E_POINTER);
      return host::Usual(false);
    }
    // The visited list is read from argument 2 and written back, so successive calls can share it.
    VisitedArrays visited = VisitedOf(a.At(2));
    const bool done = Usual2PropVariant(a.At(0), target, &visited);
    a.Set(2, VisitedList(visited));
    return host::Usual(done);
  });
  host::Def("PropVariant2Usual", [](host::Args a) {
    host::Usual value;
    // A null pointer gives nil and false without raising.
    const bool converted = PropVariant2Usual(static_cast<const PROPVARIANT*>(PtrArg(a.At(0))), &value);
    a.Set(1, value);
    return host::Usual(converted);
  });
  // The pointer argument may be a raw pointer or an interface wrapper, as `PtrArg` accepts.
  host::Def("ReleasePropVariant", [](host::Args a) { ReleasePropVariant(static_cast<PROPVARIANT*>(PtrArg(a.At(0)))); });
}

}  // namespace kordal
