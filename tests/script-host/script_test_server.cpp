// The script host's test server: an in-process COM server written by hand against the
// Windows documentation (no library of this project behind it), so that `kordal run` is tested
// against an IDispatch that behaves the way the documentation says, independently of ours.
// ProgID "Kordal.ScriptTest". Members are matched without regard to case; a property answers
// DISPATCH_PROPERTYGET only, a method DISPATCH_METHOD only (DISP_E_MEMBERNOTFOUND otherwise),
// and a wrong argument count gives DISP_E_BADPARAMCOUNT. Every Invoke except the read of
// `Calls` is recorded as "dispid:flags", so a test can show what a script really called.
// `LiveObjects` counts live objects and enumerators, so a test can check releases.
//
// Two more classes serve the same members to test type information from the registry. Their
// objects are lenient, as some servers are: a method also runs when it is read as a property
// (DISPATCH_PROPERTYGET with its arguments), so a client that probes names by reading them
// would run it. Neither describes itself through IDispatch::GetTypeInfo; the type library
// script_test_server.tlb, found beside the library and registered with it, does:
//   "Kordal.ScriptTest.Linked"    its class key names the library (CLSID\{...}\TypeLib)
//   "Kordal.ScriptTest.Unlinked"  its class key names none; only the library knows the class
// and their objects' `Persisted`, `Described`, `SelfDescribed` and `Bare` give lenient objects
// that no class created: one names Linked's class through IPersist, one describes itself through
// IProvideClassInfo (a coclass no key names), one through IDispatch::GetTypeInfo, one offers
// none of these.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "windows.h"

namespace {

// {6D1C5E2A-3B7F-4C1D-9A8E-2F4B6C8D0E13}
const CLSID kClsid = {0x6D1C5E2A, 0x3B7F, 0x4C1D, {0x9A, 0x8E, 0x2F, 0x4B, 0x6C, 0x8D, 0x0E, 0x13}};
// Registration writes this text while DllGetClassObject compares kClsid, so both must name the
// same class.
const char kClsidText[] = "{6D1C5E2A-3B7F-4C1D-9A8E-2F4B6C8D0E13}";
const char kProgId[] = "Kordal.ScriptTest";
// {0A065641-6813-4FC6-8E8D-EED7B0F82109}
const CLSID kLinkedClsid = {0x0A065641, 0x6813, 0x4FC6, {0x8E, 0x8D, 0xEE, 0xD7, 0xB0, 0xF8, 0x21, 0x09}};
// {DE152FEE-0CD6-4C50-8686-C7F885FCC736}
const CLSID kUnlinkedClsid = {0xDE152FEE, 0x0CD6, 0x4C50, {0x86, 0x86, 0xC7, 0xF8, 0x85, 0xFC, 0xC7, 0x36}};
// {F148BB0A-FF2E-404B-884C-06928E96C554}: a coclass of the library only
const CLSID kDescribedChildClsid = {0xF148BB0A, 0xFF2E, 0x404B, {0x88, 0x4C, 0x06, 0x92, 0x8E, 0x96, 0xC5, 0x54}};
// {0EBDF1F3-B5C4-4F9B-8865-530089919CE1}: the members' dispinterface in the library
const IID kInterfaceIid = {0x0EBDF1F3, 0xB5C4, 0x4F9B, {0x88, 0x65, 0x53, 0x00, 0x89, 0x91, 0x9C, 0xE1}};
// The text goes into the TypeLib key and kLibGuid into UnRegisterTypeLib; the two must agree.
const char kLibId[] = "{B92E8BAE-89E8-41F9-A355-1FC8B4E2E85A}";
const GUID kLibGuid = {0xB92E8BAE, 0x89E8, 0x41F9, {0xA3, 0x55, 0x1F, 0xC8, 0xB4, 0xE2, 0xE8, 0x5A}};

// One registered class, read by registration, by DllGetClassObject and by the factory it creates.
struct ServedClass {
  const CLSID* clsid;
  const char* clsidText;
  const char* progId;
  bool lenient;
  bool namesLibrary;  // its class key names the type library
};
// Factories keep a reference to a row, which is only sound because the array has static storage.
const ServedClass kClasses[] = {
    {&kClsid, kClsidText, kProgId, false, false},
    {&kLinkedClsid, "{0A065641-6813-4FC6-8E8D-EED7B0F82109}", "Kordal.ScriptTest.Linked", true, true},
    {&kUnlinkedClsid, "{DE152FEE-0CD6-4C50-8686-C7F885FCC736}", "Kordal.ScriptTest.Unlinked", true, false},
};

// The scode that Fail reports, either directly or inside EXCEPINFO.
constexpr HRESULT kFailCode = static_cast<HRESULT>(0x80040211);

// g_live counts TestObject and ItemEnum instances and g_locks counts LockServer calls;
// DllCanUnloadNow needs both at zero.
std::atomic<long> g_live{0};
std::atomic<long> g_locks{0};

// The DISPIDs are numbered consecutively from 1 and appear as numbers in the Calls text, so
// inserting one in the middle renumbers all those after it.
enum Id : DISPID {
  kName = 1,
  kValue,
  kTwice,
  kItem,
  kItems,
  kFail,
  kSwap,
  kIncrement,
  kSend,
  kSendCount,
  kCalls,
  kClearCalls,
  kChild,
  kLiveObjects,
  kSame,
  kTypeOf,
  kEcho,
  kMatrix,
  kWords,
  kNothing,
  kRegisterActive,
  kRevokeActive,
  kCount,
  kBig,
  kMoney,
  kPersisted,
  kDescribed,
  kBare,
  kSelfDescribed,
};

// kProperty is read and written, kReadOnly only read, kMethod only called, and kIndexed is read
// with an index or written with an index and a value.
enum class Kind { kProperty, kReadOnly, kMethod, kIndexed };

struct Member {
  DISPID id;
  const char* name;
  Kind kind;
  // Compared exactly for methods only; an indexed read checks for one positional argument itself.
  int arguments;  // of a method or an indexed read
};

// Searched linearly both by name and by DISPID, and the last match wins, so names must differ
// regardless of case. _NewEnum uses the standard DISPID_NEWENUM.
const Member kMembers[] = {
    {kName, "Name", Kind::kProperty, 0},
    {kValue, "Value", Kind::kProperty, 0},
    {kTwice, "Twice", Kind::kMethod, 1},
    {kItem, "Item", Kind::kIndexed, 1},
    {kItems, "Items", Kind::kProperty, 0},
    {kFail, "Fail", Kind::kMethod, 1},
    {kSwap, "Swap", Kind::kMethod, 2},
    {kIncrement, "Increment", Kind::kMethod, 1},
    {kSend, "Send", Kind::kMethod, 0},
    {kSendCount, "SendCount", Kind::kReadOnly, 0},
    {kCalls, "Calls", Kind::kReadOnly, 0},
    {kClearCalls, "ClearCalls", Kind::kMethod, 0},
    {kChild, "Child", Kind::kReadOnly, 0},
    {kLiveObjects, "LiveObjects", Kind::kReadOnly, 0},
    {kSame, "Same", Kind::kMethod, 1},
    {kTypeOf, "TypeOf", Kind::kMethod, 1},
    {kEcho, "Echo", Kind::kMethod, 1},
    {kMatrix, "Matrix", Kind::kReadOnly, 0},
    {kWords, "Words", Kind::kReadOnly, 0},
    {kNothing, "Nothing", Kind::kMethod, 0},
    {kRegisterActive, "RegisterActive", Kind::kMethod, 0},
    {kRevokeActive, "RevokeActive", Kind::kMethod, 1},
    {kCount, "Count", Kind::kReadOnly, 0},
    {kBig, "Big", Kind::kReadOnly, 0},
    {kMoney, "Money", Kind::kReadOnly, 0},
    {kPersisted, "Persisted", Kind::kReadOnly, 0},
    {kDescribed, "Described", Kind::kReadOnly, 0},
    {kBare, "Bare", Kind::kReadOnly, 0},
    {kSelfDescribed, "SelfDescribed", Kind::kReadOnly, 0},
    {DISPID_NEWENUM, "_NewEnum", Kind::kReadOnly, 0},
};

// Folds ASCII letters only, and the two names must end together: "name" matches "Name", while
// "Names" and "Nam" do not.
bool SameName(const OLECHAR* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    OLECHAR x = *a;
    char y = *b;
    if (x >= u'a' && x <= u'z') x = static_cast<OLECHAR>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != static_cast<OLECHAR>(y)) return false;
  }
  return *a == 0 && *b == 0;
}

// Widens each byte to one UTF-16 unit, which is correct only for ASCII; the caller owns the
// returned BSTR.
BSTR Bstr(const std::string& ascii) {
  std::u16string wide(ascii.begin(), ascii.end());
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// The flag prefixes come first, then the base type, which indexes the table by its VARTYPE value.
// VT_BYREF|VT_VARIANT gives "VT_BYREF|VT_VARIANT", and a base past the table, such as VT_I8 (20),
// gives "VT_20".
std::string TypeName(VARTYPE vt) {
  static const char* const kBase[] = {"VT_EMPTY", "VT_NULL", "VT_I2",      "VT_I4",     "VT_R4",
                                      "VT_R8",    "VT_CY",   "VT_DATE",    "VT_BSTR",   "VT_DISPATCH",
                                      "VT_ERROR", "VT_BOOL", "VT_VARIANT", "VT_UNKNOWN"};
  std::string name;
  if (vt & VT_BYREF) name += "VT_BYREF|";
  if (vt & VT_ARRAY) name += "VT_ARRAY|";
  const VARTYPE base = vt & VT_TYPEMASK;
  name += base < sizeof kBase / sizeof kBase[0] ? kBase[base] : "VT_" + std::to_string(base);
  return name;
}

// Arguments in call order (DISPPARAMS holds them reversed); by-reference variants resolved.
const VARIANT* Arg(const DISPPARAMS* params, UINT k) {
  // k counts from the first argument: with cArgs 2, k = 0 reads rgvarg[1]. The caller keeps k
  // below cArgs. Only a by-reference VARIANT is unwrapped, by one level; other by-reference types
  // come back as they are.
  const VARIANT* v = &params->rgvarg[params->cArgs - 1 - k];
  return v->vt == (VT_BYREF | VT_VARIANT) ? v->pvarVal : v;
}

// VariantChangeType converts strings, doubles and the like, so "7" gives 7. On failure out is left
// unchanged.
HRESULT ToLong(const VARIANT* v, LONG* out) {
  VARIANT converted;
  VariantInit(&converted);
  HRESULT hr = VariantChangeType(&converted, v, 0, VT_I4);
  if (SUCCEEDED(hr)) *out = converted.lVal;
  return hr;
}

// The path of this library, or "" when it cannot be found.
std::string ModulePath() {
  // FROM_ADDRESS finds the module that holds this function. UNCHANGED_REFCOUNT means no
  // FreeLibrary is needed.
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&ModulePath), &self))
    return "";
  char path[4096];
  const DWORD n = GetModuleFileNameA(self, path, sizeof path);
  // A result that fills the buffer may be truncated, so it counts as not found.
  return n == 0 || n >= sizeof path ? "" : std::string(path, n);
}

// The type library beside the library: the same name, ending in .tlb instead of .so.
std::u16string TypeLibraryPath() {
  std::string path = ModulePath();
  // Only a path ending in ".so" gives a result: /x/libtest.so becomes /x/libtest.tlb, and any
  // other ending gives an empty path, which callers turn into E_FAIL.
  if (path.size() < 3 || path.compare(path.size() - 3, 3, ".so") != 0) return u"";
  path.replace(path.size() - 3, 3, ".tlb");
  return std::u16string(path.begin(), path.end());  // the test paths are ASCII
}

// Enumerates its own copy of the items, so a later write to Items does not change an enumeration
// in progress. It counts in g_live like a TestObject.
class ItemEnum final : public IEnumVARIANT {
 public:
  // A null array gives an enumerator that yields nothing.
  ItemEnum(SAFEARRAY* items, ULONG position) : position_(position) {
    ++g_live;
    if (items) SafeArrayCopy(items, &items_);
  }
  ~ItemEnum() {
    if (items_) SafeArrayDestroy(items_);
    --g_live;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumVARIANT) {
      *ppv = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG now = --refs_;
    if (now == 0) delete this;
    return now;
  }
  // Reads the first dimension from index position_ on. With 3 items and celt 5 it fills 3, sets
  // fetched to 3 and returns S_FALSE. SafeArrayGetElement copies each VARIANT, so the caller owns
  // them.
  HRESULT Next(ULONG celt, VARIANT* out, ULONG* fetched) override {
    ULONG done = 0;
    const ULONG total = items_ ? items_->rgsabound[0].cElements : 0;
    for (; done < celt && position_ < total; ++done, ++position_) {
      LONG index = static_cast<LONG>(position_);
      VariantInit(&out[done]);
      SafeArrayGetElement(items_, &index, &out[done]);
    }
    if (fetched) *fetched = done;
    return done == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    // Moving past the end is allowed; later calls to Next then yield nothing.
    position_ += celt;
    return S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  // The clone copies the array again and starts at the current position, so the clone and the
  // original advance independently.
  HRESULT Clone(IEnumVARIANT** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) ItemEnum(items_, position_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // Starts at 1: the creator holds the first reference and hands it to the caller.
  std::atomic<ULONG> refs_{1};
  SAFEARRAY* items_ = nullptr;
  ULONG position_;
};

// What an object offers besides IDispatch.
enum class Extra { kNone, kPersist, kClassInfo, kTypeInfo };

// Type information from the type library beside this library.
HRESULT TypeInfoOfGuid(const GUID& guid, ITypeInfo** info) {
  *info = nullptr;
  // The library is loaded with REGKIND_NONE, so looking up type information never registers
  // anything.
  const std::u16string path = TypeLibraryPath();
  ITypeLib* library = nullptr;
  // A missing .tlb path gives E_FAIL without trying a load.
  HRESULT hr = path.empty() ? E_FAIL : LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  hr = library->GetTypeInfoOfGuid(guid, info);
  library->Release();
  return hr;
}

// One class serves all three ProgIDs and the objects made by Child, Persisted, Described,
// SelfDescribed and Bare. clsid_, lenient_ and extra_ are fixed at construction.
class TestObject final : public IDispatch, public IPersist, public IProvideClassInfo {
 public:
  // The defaults give a strict object of the main class that offers nothing besides IDispatch.
  explicit TestObject(const CLSID& clsid = kClsid, bool lenient = false, Extra extra = Extra::kNone)
      : clsid_(clsid), lenient_(lenient), extra_(extra) {
    ++g_live;
    VariantInit(&value_);
  }
  ~TestObject() {
    SysFreeString(name_);
    VariantClear(&value_);
    if (items_) SafeArrayDestroy(items_);
    --g_live;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IPersist and IProvideClassInfo are always implemented but only answered when extra_ selects
    // them, so Bare and factory-made objects give E_NOINTERFACE for both.
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
    } else if (riid == IID_IPersist && extra_ == Extra::kPersist) {
      *ppv = static_cast<IPersist*>(this);
    } else if (riid == IID_IProvideClassInfo && extra_ == Extra::kClassInfo) {
      *ppv = static_cast<IProvideClassInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG now = --refs_;
    if (now == 0) delete this;
    return now;
  }
  // Objects made by Persisted and its neighbours all report kLinkedClsid here.
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
  }
  // Always the library-only coclass, whatever clsid_ is.
  HRESULT GetClassInfo(ITypeInfo** info) override {
    if (!info) return E_POINTER;
    return TypeInfoOfGuid(kDescribedChildClsid, info);
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_INVALIDARG;
    *count = extra_ == Extra::kTypeInfo ? 1 : 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    // Only index 0 exists, and only with kTypeInfo.
    if (extra_ != Extra::kTypeInfo || index != 0) return DISP_E_BADINDEX;
    return TypeInfoOfGuid(kInterfaceIid, info);
  }
  // Only names[0] is resolved. Any further names, which would be named arguments, fail the whole
  // call with DISP_E_UNKNOWNNAME, though ids[0] is still filled: {"Twice", "x"} gives {3,
  // DISPID_UNKNOWN}.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const Member& m : kMembers)
      if (SameName(names[0], m.name)) ids[0] = m.id;
    if (ids[0] == DISPID_UNKNOWN || count > 1) hr = DISP_E_UNKNOWNNAME;
    return hr;
  }

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argError) override {
    // The string work in Calls and TypeOf can throw bad_alloc, and it is turned into a return code
    // here.
    try {
      return InvokeMember(id, flags, params, result, excep, argError);
    } catch (...) {
      return E_OUTOFMEMORY;  // no exception leaves a COM method
    }
  }

 private:
  HRESULT InvokeMember(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argError) {
    // Recording comes before all checks, so rejected calls appear too. Reads of Calls are skipped
    // so that reading it does not change it.
    if (id != kCalls) Record(id, flags);
    if (!params) return E_INVALIDARG;
    const Member* member = nullptr;
    for (const Member& m : kMembers)
      if (m.id == id) member = &m;
    if (!member) return DISP_E_MEMBERNOTFOUND;
    VARIANT ignored;
    VariantInit(&ignored);
    // Callers may pass no result; the value then goes to a local.
    if (!result) result = &ignored;
    // PUT and PUTREF are treated alike.
    const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
    const UINT positional = params->cArgs - params->cNamedArgs;
    switch (member->kind) {
      case Kind::kMethod:
        // Any object accepts a call that sets DISPATCH_METHOD, even together with PROPERTYGET. A
        // pure property read runs the method only on a lenient object.
        if (!(flags & DISPATCH_METHOD) && !(lenient_ && (flags & DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
        if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
        // The count must match exactly: Swap with one argument gives DISP_E_BADPARAMCOUNT.
        if (params->cArgs != static_cast<UINT>(member->arguments)) return DISP_E_BADPARAMCOUNT;
        return CallMethod(id, params, result, excep, argError);
      case Kind::kIndexed:
        if (put) {
          // A write of Item needs the index as the positional argument and the value as the one
          // named argument; the named DISPID is not checked here.
          if (params->cArgs != 2 || params->cNamedArgs != 1) return DISP_E_BADPARAMCOUNT;
          return PutItem(params);
        }
        if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        // Only positional arguments are counted, so exactly one index is needed.
        if (positional != 1) return DISP_E_BADPARAMCOUNT;
        return GetItem(Arg(params, 0), result);
      case Kind::kProperty:
        if (put) {
          // A property write must carry exactly one argument, and it must be named
          // DISPID_PROPERTYPUT.
          if (params->cArgs != 1 || params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return DISP_E_BADPARAMCOUNT;
          return PutProperty(id, Arg(params, 0));
        }
        // A read of a writable property is then checked like a read-only member.
        [[fallthrough]];
      case Kind::kReadOnly:
        // Writing a read-only member reports an unknown member, not a wrong count.
        if (put) return DISP_E_MEMBERNOTFOUND;
        if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        // Reads take no arguments; leniency does not change this.
        if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
        return GetProperty(id, result);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  // Callers get a copy they can free independently; no items gives null.
  SAFEARRAY* ItemsSnapshot() const {
    SAFEARRAY* copy = nullptr;
    if (items_) SafeArrayCopy(items_, &copy);
    return copy;
  }
  // Counts the first dimension only; PutProperty admits one-dimensional arrays only.
  LONG ItemCount() const { return items_ ? static_cast<LONG>(items_->rgsabound[0].cElements) : 0; }

  HRESULT GetProperty(DISPID id, VARIANT* result) {
    switch (id) {
      case kName:
        result->vt = VT_BSTR;
        // An unset Name (null) reads as an empty string, since its length is 0.
        result->bstrVal = SysAllocStringLen(name_, SysStringLen(name_));
        return S_OK;
      case kValue:
        return VariantCopy(result, &value_);
      case kItems:
        result->vt = VT_ARRAY | VT_VARIANT;
        result->parray = ItemsSnapshot();
        // With no items set, Items reads as VT_EMPTY rather than an empty array.
        if (!result->parray) result->vt = VT_EMPTY;
        return S_OK;
      case kSendCount:
        result->vt = VT_I4;
        result->lVal = sends_;
        return S_OK;
      case kCalls: {
        std::string text;
        for (size_t i = 0; i < recorded_; ++i)
          text += (i ? " " : "") + std::to_string(calls_[i].id) + ":" + std::to_string(calls_[i].flags);
        // At 256 entries " ..." is appended, and later calls are dropped until ClearCalls.
        if (recorded_ == kMaxRecorded) text += " ...";
        result->vt = VT_BSTR;
        result->bstrVal = Bstr(text);
        return S_OK;
      }
      case kChild:
        result->vt = VT_DISPATCH;
        // Each read makes a new strict object of the main class, so Same(Child) on two reads gives
        // false. The first reference goes to the caller.
        result->pdispVal = new TestObject;
        return S_OK;
      case kPersisted:
      case kDescribed:
      case kBare:
      case kSelfDescribed: {
        const Extra extra = id == kPersisted       ? Extra::kPersist
                            : id == kDescribed     ? Extra::kClassInfo
                            : id == kSelfDescribed ? Extra::kTypeInfo
                                                   : Extra::kNone;
        result->vt = VT_DISPATCH;
        // All four are lenient and report kLinkedClsid; they differ only in what extra_ lets them
        // offer.
        result->pdispVal = new TestObject(kLinkedClsid, true, extra);
        return S_OK;
      }
      case kLiveObjects:
        result->vt = VT_I4;
        // Includes enumerators and every child, not only factory objects.
        result->lVal = static_cast<LONG>(g_live.load());
        return S_OK;
      case kCount:
        result->vt = VT_I4;
        result->lVal = ItemCount();
        return S_OK;
      case kBig:
        result->vt = VT_I8;
        // 1 << 40 plus 1 is 1099511627777, too large for VT_I4.
        result->llVal = (1LL << 40) + 1;
        return S_OK;
      case kMoney:
        result->vt = VT_CY;
        // CY is a fixed-point value scaled by 10000, so 123456 stands for 12.3456.
        result->cyVal.int64 = 123456;  // 12.3456
        return S_OK;
      case kMatrix: {
        // SAFEARRAYBOUND is {element count, lower bound}, so both dimensions start at 1, and
        // clients must honour the lower bounds.
        SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 1}};  // rows 1..2, columns 1..3
        SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
        if (!array) return E_OUTOFMEMORY;
        for (LONG i = 1; i <= 2; ++i)
          for (LONG j = 1; j <= 3; ++j) {
            LONG index[2] = {i, j};
            // The value at index {i, j} is 10 * i + j, so {2, 3} holds 23.
            LONG value = 10 * i + j;
            SafeArrayPutElement(array, index, &value);
          }
        result->vt = VT_ARRAY | VT_I4;
        result->parray = array;
        return S_OK;
      }
      case kWords: {
        // Three elements with lower bound 5, so the indices are 5 to 7.
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 5, 3);
        if (!array) return E_OUTOFMEMORY;
        const char* words[] = {"alpha", "beta", "gamma"};
        for (LONG i = 0; i < 3; ++i) {
          LONG index = 5 + i;
          BSTR word = Bstr(words[i]);
          // SafeArrayPutElement stores its own copy of the BSTR, which is why the local one is
          // freed.
          SafeArrayPutElement(array, &index, word);
          SysFreeString(word);
        }
        result->vt = VT_ARRAY | VT_BSTR;
        result->parray = array;
        return S_OK;
      }
      case DISPID_NEWENUM:
        result->vt = VT_UNKNOWN;
        // Each read of _NewEnum gives an enumerator over a fresh copy, starting at the first item.
        result->punkVal = new ItemEnum(items_, 0);
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  HRESULT PutProperty(DISPID id, const VARIANT* value) {
    switch (id) {
      case kName: {
        VARIANT text;
        VariantInit(&text);
        // Any convertible value is stored as text, so 42 becomes "42"; a failed conversion keeps
        // the old name.
        HRESULT hr = VariantChangeType(&text, value, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        SysFreeString(name_);
        name_ = text.bstrVal;
        return S_OK;
      }
      case kValue:
        // VariantCopy frees the old value before copying.
        return VariantCopy(&value_, value);
      case kItems: {
        // Only a one-dimensional array of VARIANT is accepted. The copy is made before the old
        // array is freed, so a failed copy keeps the old items.
        if (value->vt != (VT_ARRAY | VT_VARIANT) || SafeArrayGetDim(value->parray) != 1) return DISP_E_TYPEMISMATCH;
        SAFEARRAY* copy = nullptr;
        HRESULT hr = SafeArrayCopy(value->parray, &copy);
        if (FAILED(hr)) return hr;
        if (items_) SafeArrayDestroy(items_);
        items_ = copy;
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  // Item(i) is 1-based, as collections of Automation are.
  HRESULT GetItem(const VARIANT* indexArg, VARIANT* result) {
    LONG index = 0;
    if (FAILED(ToLong(indexArg, &index))) return DISP_E_TYPEMISMATCH;
    // Item(1) reads element 0. With 3 items, Item(0) and Item(4) give DISP_E_BADINDEX.
    if (index < 1 || index > ItemCount()) return DISP_E_BADINDEX;
    --index;
    return SafeArrayGetElement(items_, &index, result);
  }
  // The first argument is the 1-based index and the second the value. Writes only replace elements
  // and never grow the array.
  HRESULT PutItem(const DISPPARAMS* params) {
    LONG index = 0;
    if (FAILED(ToLong(Arg(params, 0), &index))) return DISP_E_TYPEMISMATCH;
    if (index < 1 || index > ItemCount()) return DISP_E_BADINDEX;
    --index;
    return SafeArrayPutElement(items_, &index, const_cast<VARIANT*>(Arg(params, 1)));
  }

  HRESULT CallMethod(DISPID id, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argError) {
    switch (id) {
      case kTwice: {
        LONG value = 0;
        if (FAILED(ToLong(Arg(params, 0), &value))) {
          if (argError) *argError = 0;
          return DISP_E_TYPEMISMATCH;
        }
        result->vt = VT_I4;
        // Multiplies in LONG after conversion, so "21" gives 42.
        result->lVal = value * 2;
        return S_OK;
      }
      case kFail: {
        VARIANT text;
        VariantInit(&text);
        if (FAILED(VariantChangeType(&text, Arg(params, 0), 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
        // Without EXCEPINFO the text is freed and the bare code returned. With it, the description
        // BSTR passes to the caller and the return value is DISP_E_EXCEPTION.
        if (!excep) {
          VariantClear(&text);
          return kFailCode;
        }
        // Zeroing leaves every field not set below null or 0.
        std::memset(excep, 0, sizeof *excep);
        excep->bstrSource = Bstr(kProgId);
        excep->bstrDescription = text.bstrVal;
        excep->scode = kFailCode;
        return DISP_E_EXCEPTION;
      }
      case kSwap: {
        // Checks the raw arguments, so argError uses rgvarg's reversed order: k = 0 means the last
        // argument.
        for (UINT k = 0; k < 2; ++k)
          if (params->rgvarg[k].vt != (VT_BYREF | VT_VARIANT)) {
            if (argError) *argError = k;
            return DISP_E_TYPEMISMATCH;
          }
        // The VARIANT structures are swapped whole, moving ownership of their contents without any
        // copy.
        VARIANT held = *params->rgvarg[0].pvarVal;
        *params->rgvarg[0].pvarVal = *params->rgvarg[1].pvarVal;
        *params->rgvarg[1].pvarVal = held;
        return S_OK;
      }
      case kIncrement: {
        // Only a VARIANT passed by reference can be changed. A string "41" converts, the old
        // content is cleared, and it becomes VT_I4 42.
        VARIANT* target = params->rgvarg[0].vt == (VT_BYREF | VT_VARIANT) ? params->rgvarg[0].pvarVal : nullptr;
        LONG value = 0;
        if (!target || FAILED(ToLong(target, &value))) {
          if (argError) *argError = 0;
          return DISP_E_TYPEMISMATCH;
        }
        VariantClear(target);
        target->vt = VT_I4;
        target->lVal = value + 1;
        return S_OK;
      }
      case kSend:
        // The count is read through SendCount.
        ++sends_;
        result->vt = VT_BSTR;
        result->bstrVal = Bstr("sent");
        return S_OK;
      case kClearCalls:
        // The ClearCalls call was recorded before it ran and is erased with the rest, so Calls
        // reads empty until the next call.
        recorded_ = 0;
        return S_OK;
      case kSame: {
        const VARIANT* other = Arg(params, 0);
        IUnknown* mine = nullptr;
        IUnknown* theirs = nullptr;
        // Identity is compared through IUnknown. A value that is not an object, or a null object,
        // leaves theirs null and gives false.
        QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
        if (other->vt == VT_DISPATCH && other->pdispVal)
          other->pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
        result->vt = VT_BOOL;
        result->boolVal = mine == theirs ? VARIANT_TRUE : VARIANT_FALSE;
        if (mine) mine->Release();
        if (theirs) theirs->Release();
        return S_OK;
      }
      case kTypeOf: {
        // Reads the raw argument without Arg, so by-reference passing shows: a by-reference
        // VARIANT holding an I4 gives "VT_BYREF|VT_VARIANT->VT_I4".
        const VARIANT* raw = &params->rgvarg[0];
        std::string name = TypeName(raw->vt);
        if (raw->vt == (VT_BYREF | VT_VARIANT)) name += "->" + TypeName(raw->pvarVal->vt);
        result->vt = VT_BSTR;
        result->bstrVal = Bstr(name);
        return S_OK;
      }
      case kEcho:
        // VariantCopyInd follows by-reference values, so the result is always a plain value.
        return VariantCopyInd(result, &params->rgvarg[0]);
      case kNothing:
        return S_OK;
      case kRegisterActive: {
        DWORD cookie = 0;
        // A strong registration holds a reference to this object until RevokeActive receives the
        // returned cookie.
        HRESULT hr = RegisterActiveObject(static_cast<IDispatch*>(this), clsid_, ACTIVEOBJECT_STRONG, &cookie);
        if (FAILED(hr)) return hr;
        result->vt = VT_I4;
        result->lVal = static_cast<LONG>(cookie);
        return S_OK;
      }
      case kRevokeActive: {
        LONG cookie = 0;
        if (FAILED(ToLong(Arg(params, 0), &cookie))) return DISP_E_TYPEMISMATCH;
        return RevokeActiveObject(static_cast<DWORD>(cookie), nullptr);
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  // Starts at 1 for the creator, as in ItemEnum.
  std::atomic<ULONG> refs_{1};
  const CLSID clsid_;
  const bool lenient_;
  const Extra extra_;
  BSTR name_ = nullptr;
  VARIANT value_;
  SAFEARRAY* items_ = nullptr;
  LONG sends_ = 0;
  // The record of calls: fixed and cheap, so that it does not weigh on the benchmark.
  static constexpr size_t kMaxRecorded = 256;
  struct Call {
    DISPID id;
    WORD flags;
  };
  void Record(DISPID id, WORD flags) {
    // Calls past kMaxRecorded are dropped silently; the Calls text then ends in " ...".
    if (recorded_ < kMaxRecorded) calls_[recorded_++] = {id, flags};
  }
  Call calls_[kMaxRecorded] = {};
  size_t recorded_ = 0;
};

// One factory per DllGetClassObject call, bound to one kClasses row. Its objects take their class
// and leniency from that row and never offer extras.
class Factory final : public IClassFactory {
 public:
  explicit Factory(const ServedClass& served) : served_(served) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG now = --refs_;
    if (now == 0) delete this;
    return now;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) TestObject(*served_.clsid, served_.lenient);
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(riid, ppv);
    // Releasing the first reference after QueryInterface deletes the object when QueryInterface
    // failed; otherwise only the caller's reference remains.
    object->Release();
    return hr;
  }
  // Only adjusts the counter that DllCanUnloadNow reads.
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ++g_locks;
    else
      --g_locks;
    return S_OK;
  }

 private:
  // Refers to a row of the static kClasses, which outlives every factory.
  const ServedClass& served_;
  std::atomic<ULONG> refs_{1};
};

// A null valueName sets the key's default value. The size includes the terminating NUL, as REG_SZ
// data should.
bool SetKey(const std::string& key, const char* valueName, const std::string& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  LONG status = RegSetValueExA(h, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>(value.size() + 1));
  RegCloseKey(h);
  return status == ERROR_SUCCESS;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  const ServedClass* served = nullptr;
  for (const ServedClass& c : kClasses)
    if (rclsid == *c.clsid) served = &c;
  // An unknown CLSID fails before any factory is allocated.
  if (!served) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) Factory(*served);
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

// Factories are not counted in g_live, so an outstanding factory does not keep the library loaded.
STDAPI DllCanUnloadNow(void) { return g_live == 0 && g_locks == 0 ? S_OK : S_FALSE; }

namespace {

HRESULT RegisterServer() {
  const std::string path = ModulePath();
  if (path.empty()) return E_UNEXPECTED;
  for (const ServedClass& c : kClasses) {
    const std::string clsidKey = std::string("CLSID\\") + c.clsidText;
    // For each class this writes the ProgID key and the CLSID key with InprocServer32 set to this
    // library. Only a class with namesLibrary gets the TypeLib and Version keys.
    const bool ok = SetKey(c.progId, nullptr, "Kordal script host test server") &&
                    SetKey(std::string(c.progId) + "\\CLSID", nullptr, c.clsidText) &&
                    SetKey(clsidKey, nullptr, "Kordal script host test server") &&
                    SetKey(clsidKey + "\\InprocServer32", nullptr, path) &&
                    SetKey(clsidKey + "\\InprocServer32", "ThreadingModel", "Both") &&
                    SetKey(clsidKey + "\\ProgID", nullptr, c.progId) &&
                    (!c.namesLibrary || (SetKey(clsidKey + "\\TypeLib", nullptr, kLibId) &&
                                         SetKey(clsidKey + "\\Version", nullptr, "1.0")));
    // The first failing key stops registration with E_FAIL; keys written before it stay.
    if (!ok) return E_FAIL;
  }
  const std::u16string library = TypeLibraryPath();
  ITypeLib* types = nullptr;
  // REGKIND_REGISTER registers the library found beside this one, and its result becomes the
  // result of registration.
  HRESULT hr = library.empty() ? E_FAIL : LoadTypeLibEx(library.c_str(), REGKIND_REGISTER, &types);
  if (types) types->Release();
  return hr;
}

}  // namespace

// Default visibility exports the function from the shared library so the registering program can
// find it.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer(void) {
  try {
    return RegisterServer();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) {
  // Errors are ignored, so a partly registered server is still cleared. A 128-byte buffer holds
  // "CLSID\" plus a 38-character GUID text.
  for (const ServedClass& c : kClasses) {
    RegDeleteTreeA(HKEY_CLASSES_ROOT, c.progId);
    char key[128];
    std::snprintf(key, sizeof key, "CLSID\\%s", c.clsidText);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, key);
  }
  // Version 1.0 with locale 0; the function reports S_OK however the deletions went.
  UnRegisterTypeLib(kLibGuid, 1, 0, 0, SYS_WIN32);
  return S_OK;
}
