// Fuzz target of the server-side Invoke: each input is decoded into a served object, a DISPID,
// dispatch flags and a DISPPARAMS of VARIANTs of every type (by reference too, arrays of one to
// three dimensions, nested VARIANTs, null BSTRs, null pointers, SAFEARRAY descriptors whose
// element size, features, data pointer or rank contradict their data), and Invoke is called
// through the real COM pointer. Afterwards everything the input put into the VARIANTs, and
// everything the write-back put there, is freed, so that LeakSanitizer sees what Invoke leaks.
//
// The descriptors are only ever damaged in ways a reader can detect (a smaller rank or count than
// the data, a wrong element size or feature flag, no data): a count larger than the data cannot
// be detected by anyone and is not generated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/com_objects.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_object.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t Word() { return uint16_t(Byte() | (Byte() << 8)); }
  uint32_t Dword() { return uint32_t(Word()) | (uint32_t(Word()) << 16); }
  double Double() {
    uint64_t bits = uint64_t(Dword()) | (uint64_t(Dword()) << 32);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  bool More() const { return i_ < n_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

class Target : public host::Object {
 public:
  int32_t n = 0;
  std::string Name;
  host::Usual kept;
};

class Loose : public host::Object {};

void RegisterClasses() {
  host::ClassDef<Target>("FuzzTarget")
      .Access("Value", [](Target& t) { return t.n; })
      .Assign("Value", [](Target& t, int32_t v) { return t.n = v; })
      .Field("Name", &Target::Name)
      .Access("Item", 1, [](Target&, host::Args a) { return a.At(0); })
      .Access("Items", [](Target&) { return host::CreateInstance("FuzzTarget"); })
      .Access("DefaultValueDefinition", [](Target&) { return host::Sym("Item"); })
      .Assign("Slot", [](Target& t, host::Usual v, host::Usual) { return t.kept = v; })
      .Method("Echo", [](Target&, host::Args a) { return a.At(0); })
      .Method("Self", [](Target& t) { return host::Usual(static_cast<host::Object*>(&t)); })
      .Method("Array",
              [](Target&) {
                return host::Usual(host::Array::Of({1, "x", host::Array::Of({2.5, true})}));
              })
      .Method("Change",
              [](Target&, host::Args a) {
                for (size_t i = 0; i < a.size(); ++i) {
                  const host::Usual& v = a.At(i);
                  switch (i % 4) {
                    case 0:
                      a.Set(i, host::Usual(std::string("changed")));
                      break;
                    case 1:
                      a.Set(i, v.IsNumeric() ? host::Usual(v.ToDouble() + 1) : host::Usual(int32_t(i)));
                      break;
                    case 2:
                      a.Set(i, host::Usual(host::Array::Of({int32_t(i), "y"})));
                      break;
                    default:
                      a.Set(i, host::CreateInstance("FuzzLoose"));
                  }
                }
                return host::Usual(int32_t(a.size()));
              })
      .Method("Fail", [](Target&) { return host::RaiseError(host::EG_ARG, "fuzz failure"); });
  host::ClassDef<Loose>("FuzzLoose")
      .Method("NoMethod", [](Loose&, host::Args a) { return host::Usual(int32_t(a.size())); })
      .Method("NoIVarGet", [](Loose&, host::Args a) { return a.At(0); })
      .Method("NoIVarPut", [](Loose&, host::Args a) { return a.At(1); });
}

struct Served {
  host::Usual object;
  host::Usual server;
  IDispatch* dispatch = nullptr;
};

Served Serve(const char* cls) {
  Served s;
  s.object = host::CreateInstance(cls);
  s.server = host::CreateInstance("ActiveXServer", s.object);
  auto* com = host::ObjectAs<kordal::COMObject>(s.server);
  void* p = nullptr;
  static_cast<IUnknown*>(com->InterfacePtr())->QueryInterface(IID_IDispatch, &p);
  s.dispatch = static_cast<IDispatch*>(p);
  return s;
}

// Everything one input allocates outside the VARIANTs of rgvarg: by-reference slots.
struct Storage {
  std::vector<std::unique_ptr<VARIANT>> slots;  // payload holders of by-reference VARIANTs
  std::vector<std::unique_ptr<VARIANT>> inner;  // VARIANTs referred to by VT_BYREF|VT_VARIANT
};

const VARTYPE kTypes[] = {VT_EMPTY,   VT_NULL, VT_I2,       VT_I4,    VT_R4,   VT_R8,      VT_CY,
                          VT_DATE,    VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN,
                          VT_DECIMAL, VT_UI1,  VT_INT,      VT_VOID,  VT_I8,   VT_UI4,     0x0FFF};
const VARTYPE kElementTypes[] = {VT_VARIANT, VT_BSTR, VT_I2,  VT_I4,  VT_R4, VT_R8,
                                 VT_DATE,    VT_BOOL, VT_UI1, VT_INT, VT_CY};

BSTR NewBstr(Reader& r) {
  const uint8_t len = r.Byte() % 12;
  if (len == 11) return nullptr;
  std::u16string s;
  for (uint8_t i = 0; i < len; ++i) s.push_back(char16_t(r.Byte() % 4 == 0 ? 0 : 'a' + r.Byte() % 26));
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), UINT(s.size()));
}

// Damage that must be refused before anything is read; undone before the array is destroyed.
struct Damage {
  SAFEARRAY* psa = nullptr;
  SAFEARRAY saved{};
};

void FillScalar(Reader& r, VARTYPE t, VARIANT* v, IDispatch* self, int depth);

SAFEARRAY* NewArray(Reader& r, VARTYPE* elementType, IDispatch* self, int depth, std::vector<Damage>& damages) {
  const UINT dims = 1 + r.Byte() % 3;
  SAFEARRAYBOUND b[3];
  for (UINT k = 0; k < dims; ++k) b[k] = {ULONG(r.Byte() % 4), LONG(int8_t(r.Byte())) % 3};
  VARTYPE t = kElementTypes[r.Byte() % (sizeof kElementTypes / sizeof kElementTypes[0])];
  *elementType = t;
  SAFEARRAY* psa = SafeArrayCreate(t, dims, b);
  if (psa == nullptr) return nullptr;
  // Elements, in memory order.
  ULONG count = 1;
  for (UINT k = 0; k < dims; ++k) count *= b[k].cElements;
  char* data = static_cast<char*>(psa->pvData);
  for (ULONG i = 0; i < count; ++i) {
    void* p = data + size_t(i) * psa->cbElements;
    if (t == VT_VARIANT) {
      VARIANT* e = static_cast<VARIANT*>(p);
      VARTYPE et = kTypes[r.Byte() % (sizeof kTypes / sizeof kTypes[0])];
      if (depth < 1 && r.Byte() % 8 == 0) {
        VARTYPE inner = VT_VARIANT;
        SAFEARRAY* nested = NewArray(r, &inner, self, depth + 1, damages);
        if (nested != nullptr) {
          e->vt = VARTYPE(VT_ARRAY | inner);
          e->parray = nested;
        }
      } else if (depth < 2) {
        FillScalar(r, et, e, self, depth + 1);
      }
    } else if (t == VT_BSTR) {
      *static_cast<BSTR*>(p) = NewBstr(r);
    } else {
      for (ULONG k = 0; k < psa->cbElements; ++k) static_cast<uint8_t*>(p)[k] = r.Byte();
    }
  }
  // Damage a reader can detect, kept so that SafeArrayDestroy still frees what was made.
  const uint8_t damage = r.Byte();
  // Dropping a dimension of 0 elements would make an empty array look full: only the count may
  // shrink, never grow past the data.
  // Only arrays the call never frees are damaged: nested ones may be replaced by a write-back.
  if (depth == 0 && ((damage == 1 && dims > 1 && b[0].cElements > 0) || damage == 2)) {
    damages.push_back({psa, *psa});
    if (damage == 1) psa->cDims = USHORT(dims - 1);  // fewer dimensions than the data
    if (damage == 2) psa->rgsabound[0].cElements = psa->rgsabound[0].cElements / 2;
  }
  return psa;
}

void FillScalar(Reader& r, VARTYPE t, VARIANT* v, IDispatch* self, int depth) {
  VariantInit(v);
  v->vt = t;
  switch (t) {
    case VT_BSTR:
      v->bstrVal = NewBstr(r);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (r.Byte() % 2 && self != nullptr) {
        self->AddRef();
        v->pdispVal = self;
      } else {
        v->pdispVal = nullptr;
      }
      break;
    case VT_DECIMAL: {
      DECIMAL d{};
      d.scale = BYTE(r.Byte() % 30);
      d.sign = BYTE(r.Byte() & 0x80);
      d.Hi32 = r.Dword();
      d.Lo64 = uint64_t(r.Dword()) << 32 | r.Dword();
      v->decVal = d;
      v->vt = VT_DECIMAL;
      break;
    }
    case VT_VARIANT:
      v->vt = VT_EMPTY;  // a VARIANT by value cannot hold a VARIANT
      break;
    case VT_ERROR:
      v->scode = (r.Byte() % 2) ? DISP_E_PARAMNOTFOUND : SCODE(r.Dword());
      break;
    case VT_R8:
    case VT_DATE:
      v->dblVal = r.Double();
      break;
    default:
      v->llVal = int64_t(uint64_t(r.Dword()) | (uint64_t(r.Dword()) << 32));
  }
  (void)depth;
}

// One argument: a scalar, an array, or a reference to either (or to a VARIANT).
void MakeArgument(Reader& r, VARIANT* v, Storage& st, IDispatch* self, std::vector<Damage>& damages) {
  const uint8_t kind = r.Byte();
  const bool byRef = kind & 0x40;
  const bool isArray = (kind & 0x30) == 0x30;
  VariantInit(v);
  if (isArray) {
    VARTYPE et = VT_VARIANT;
    SAFEARRAY* psa = NewArray(r, &et, self, 0, damages);
    if (psa == nullptr) return;
    VARTYPE named = et;
    const uint8_t lie = r.Byte();
    if (lie == 7) {  // the VARIANT names another element type than the array has
      named = kElementTypes[r.Byte() % (sizeof kElementTypes / sizeof kElementTypes[0])];
    } else if (lie == 8 || lie == 9 || lie == 10) {
      // Restored before any other damage recorded for this array, so the original comes back.
      Damage d{psa, *psa};
      if (lie == 8) psa->cbElements = psa->cbElements + 1;
      if (lie == 9) psa->fFeatures ^= FADF_BSTR;
      if (lie == 10 && psa->rgsabound[0].cElements > 0) psa->pvData = nullptr;
      damages.push_back(d);
    }
    if (byRef) {
      auto slot = std::make_unique<VARIANT>();
      VariantInit(slot.get());
      slot->vt = VARTYPE(VT_ARRAY | named);
      slot->parray = psa;
      v->vt = VARTYPE(VT_BYREF | VT_ARRAY | named);
      v->pparray = &slot->parray;
      st.slots.push_back(std::move(slot));
    } else {
      v->vt = VARTYPE(VT_ARRAY | named);
      v->parray = psa;
    }
    return;
  }
  VARTYPE t = kTypes[(kind & 0x3F) % (sizeof kTypes / sizeof kTypes[0])];
  if (!byRef) {
    FillScalar(r, t, v, self, 0);
    return;
  }
  if (t == VT_VARIANT) {
    auto target = std::make_unique<VARIANT>();
    VARTYPE it = kTypes[r.Byte() % (sizeof kTypes / sizeof kTypes[0])];
    FillScalar(r, it, target.get(), self, 1);
    v->vt = VT_BYREF | VT_VARIANT;
    v->pvarVal = r.Byte() == 0xFF ? nullptr : target.get();
    st.inner.push_back(std::move(target));
    return;
  }
  auto slot = std::make_unique<VARIANT>();
  FillScalar(r, t, slot.get(), self, 0);
  v->vt = VARTYPE(VT_BYREF | t);
  v->byref = (r.Byte() == 0xFF) ? nullptr : &slot->llVal;
  if (t == VT_EMPTY || t == VT_NULL) v->byref = reinterpret_cast<void*>(uintptr_t(r.Byte()) << 4);
  st.slots.push_back(std::move(slot));
}

void FreeArgument(VARIANT* v) {
  if (v->vt & VT_BYREF) return;  // the payload lives in Storage
  VariantClear(v);
}

// Each slot holds its payload with its own type word: cleared as that type.
void FreeStorage(Storage& st) {
  for (auto& s : st.slots) VariantClear(s.get());
  for (auto& s : st.inner) VariantClear(s.get());
}

Served gTarget, gLoose;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterClasses();
  for (const char* name : {"IUnknown", "IDispatch", "IClassFactory", "IExternalConnection", "IEnumVARIANT"})
    kordal::KordalRegisterCOMInterface(host::Sym(name));
  gTarget = Serve("FuzzTarget");
  gLoose = Serve("FuzzLoose");
  // Host errors go to the protected blocks, not to standard error.
  host::ErrorBlock(host::MakeBlock([](host::Args a) {
    host::Break(a[0]);
    return host::Usual();
  }));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  const uint8_t which = r.Byte();
  Served& s = (which & 1) ? gLoose : gTarget;
  static const char16_t* kNames[] = {u"Value", u"Name",  u"Item",   u"Items", u"Slot",     u"Echo",
                                     u"Self",  u"Array", u"Change", u"Fail",  u"Whatever", u"DefaultLowerArrayBound__"};
  DISPID id = 0;
  const uint8_t pick = r.Byte();
  if (pick < 200) {
    LPOLESTR name = const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(kNames[pick % 12]));
    if (FAILED(s.dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id))) id = DISPID(r.Dword());
  } else if (pick < 230) {
    id = pick < 215 ? DISPID_VALUE : DISPID_NEWENUM;
  } else {
    id = DISPID(r.Dword());
  }
  const WORD flags = WORD(r.Byte() & 0x0F);
  UINT count = r.Byte() % 9;
  if (r.Byte() == 0xEE) count = 129 + r.Byte() % 4;
  std::vector<VARIANT> args(count);
  Storage st;
  std::vector<Damage> damages;
  for (UINT i = 0; i < count; ++i) MakeArgument(r, &args[i], st, s.dispatch, damages);
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{args.empty() ? nullptr : args.data(), (flags & DISPATCH_PROPERTYPUT) ? &named : nullptr, count,
               (flags & DISPATCH_PROPERTYPUT) && count > 0 ? 1u : 0u};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO info;
  std::memset(&info, 0, sizeof info);
  UINT argErr = 0;
  const bool withResult = r.Byte() % 4 != 0;
  s.dispatch->Invoke(id, IID_NULL, 0, flags, &p, withResult ? &result : nullptr, &info, &argErr);
  VariantClear(&result);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  // Latest damage first, so that each array gets its original descriptor back.
  for (auto it = damages.rbegin(); it != damages.rend(); ++it) *it->psa = it->saved;
  for (VARIANT& v : args) FreeArgument(&v);
  FreeStorage(st);
  if ((which & 0x0E) == 0x0E) host::CollectForced();
  return 0;
}
