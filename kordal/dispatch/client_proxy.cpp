// The automation proxy: `IDispatch_`'s client-side members (the hooks `NoMethod`, `NoIVarGet`,
// `NoIVarPut`, `InvokeHelper`, the remote `GetIDsOfNames`, `Invoke`, `GetTypeInfoCount`,
// `GetTypeInfo`, `ExceptionHandler`, `ClassName`, `AsString`, `Release`). See client_proxy.h for
// the contract.
#include "kordal/dispatch/client_proxy.h"

#include <array>
#include <new>
#include <cstring>
#include <string>

#include <host/array.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/memory.h>
#include <host/process.h>
#include <host/symbol.h>
#include <host/text.h>
#include <oleauto.h>
#include <typelib.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/library_locks.h"
#include "kordal/base/ole_error.h"
#include "kordal/base/text_buffers.h"
#include "kordal/convert/value_conversion.h"

namespace kordal {
namespace {

const GUID kNullIid{};

// Reads the proxy's interface pointer as the remote IDispatch; it is null when the proxy holds
// none, and every caller checks for that.
IDispatch* Remote(IDispatch_& proxy) noexcept { return static_cast<IDispatch*>(proxy.InterfacePtr()); }

// Each cache slot has its own library lock, so look-ups in different slots do not wait on one
// another.
int LockOf(ProxyCache slot) noexcept {
  switch (slot) {
    case ProxyCache::kMethod:
      return kLockProxyCall;
    case ProxyCache::kGet:
      return kLockProxyGet;
    case ProxyCache::kPut:
      return kLockProxyPut;
  }
  // Reached only for a value outside the three enumerators; such a value falls back to the method
  // lock.
  return kLockProxyCall;
}

// A cache is a host array of alternating symbols and DISPIDs (one pair per two elements), kept in
// slot 1 to 3 of `dispidCaches`; it is created on first use and appended to under its lock.
host::Array CacheOf(IDispatch_& proxy, ProxyCache slot) {
  // When the outer array is missing or has fewer than three elements, a fresh three-element array
  // replaces it, and the entries of a shorter array are not kept. Callers hold the slot's lock.
  host::Array caches = proxy.dispidCaches.GetArray();
  if (caches.IsNull() || caches.Len() < 3) {
    caches = host::Array::New(3);
    proxy.dispidCaches = caches;
  }
  const size_t i = static_cast<size_t>(slot);
  // Slots are 1-based, so slot 2 is the second element of `caches`.
  host::Array cache = caches.Get(i).GetArray();
  if (cache.IsNull()) {
    cache = host::Array::New();
    caches.Put(i, host::Usual(cache));
  }
  return cache;
}

// Walks the cache without copying its elements (a look-up takes two array references, whatever
// the cache's size).
bool LookUpCache(IDispatch_& proxy, host::Symbol name, ProxyCache slot, DISPID* id) {
  // The lock is taken before `dispidCaches` is read, so an append, which may move the array,
  // cannot run during the walk.
  LibraryLockGuard lock(LockOf(slot));
  const host::Usual& all = proxy.dispidCaches;
  if (!all.IsArray()) return false;
  const host::Array caches = all.GetArray();
  const size_t i = static_cast<size_t>(slot);
  // Slot i is 1-based: slot 3 needs at least three elements and is read at `begin()[2]`.
  if (caches.Len() < i) return false;
  const host::Usual& c = caches.begin()[i - 1];
  if (!c.IsArray()) return false;
  const host::Array cache = c.GetArray();
  // Pairs are read in steps of two, and `p + 1 < end` skips a trailing element with no DISPID.
  // Example: for [#Foo, 5, #Bar, 7] and #Bar, the pair at 0 does not match, the pair at 2 does,
  // and id becomes 7.
  for (const host::Usual* p = cache.begin(); p + 1 < cache.end(); p += 2) {
    if (p->GetSymbol() == name) {
      *id = p[1].GetLong();
      return true;
    }
  }
  return false;
}

void AppendToCache(IDispatch_& proxy, host::Symbol name, ProxyCache slot, DISPID id) {
  // Both appends happen under one lock, so a look-up sees either the whole pair or neither part.
  LibraryLockGuard lock(LockOf(slot));
  host::Array cache = CacheOf(proxy, slot);
  cache.Append(host::Usual(name));
  cache.Append(host::Usual(int32_t(id)));
}

// The proxy's error for hr, with the proxy as method self.
host::Ref<KordalOLEBaseError> NewProxyError(IDispatch_& proxy, HRESULT hr) {
  // `Init` receives hr as a 32-bit integer and the proxy as its last argument. The two middle
  // arguments stay nil.
  host::Ref<KordalOLEBaseError> e = host::New<KordalOLEBaseError>();
  e->Init(host::Usual(static_cast<int32_t>(hr)), host::Usual(), host::Usual(),
          host::Usual(static_cast<host::Object*>(&proxy)));
  return e;
}

void SendToExceptionHandler(IDispatch_& proxy, const host::Ref<KordalOLEBaseError>& e) {
  // The symbol is built once, on the first call.
  static const host::Symbol kHandler = host::Sym("ExceptionHandler");
  host::Usual arg(e);
  // The error is sent by name through the host, so whichever `ExceptionHandler` the proxy's class
  // answers with handles it. The one declared in RegisterClientProxy raises the error.
  host::Send(host::Usual(static_cast<host::Object*>(&proxy)), kHandler, host::Args(&arg, 1));
}

// The name that error reports give for a DISPID: the remote type information's first name when the
// remote object answers ITypeInfo, else the calling routine's name, else the member name.
host::Symbol ServiceName(IDispatch_& proxy, DISPID id, host::Symbol member) {
  std::string found;
  IDispatch* remote = Remote(proxy);
  void* typeInfo = nullptr;
  // The ITypeInfo is asked of the remote object itself. A failing QueryInterface, or one that
  // gives null, skips straight to the caller-name fallback.
  if (remote != nullptr && SUCCEEDED(remote->QueryInterface(IID_ITypeInfo, &typeInfo)) && typeInfo != nullptr) {
    auto* info = static_cast<ITypeInfo*>(typeInfo);
    BSTR name = nullptr;
    UINT got = 0;
    // With room for one name, GetNames gives the member's own name. `got` guards against a success
    // that returned nothing.
    if (SUCCEEDED(info->GetNames(id, &name, 1, &got)) && got >= 1) found = KordalBSTR2String(name);
    // This runs on both paths. When GetNames failed, `name` is still null, and SysFreeString does
    // nothing with null.
    SysFreeString(name);
    info->Release();
  }
  // CallerName(2) is the routine two call levels up.
  if (found.empty()) found = host::CallerName(2);
  const std::string upper = host::Upper(found);
  // The test works on the upper-cased name, so case is ignored. An empty name, or one of the three
  // hooks (for example "NoIVarGet" reached through the caller fallback), gives the member symbol
  // instead. Reports therefore name the member, not the hook.
  if (upper.empty() || upper.find("NOMETHOD") != std::string::npos || upper.find("NOIVARGET") != std::string::npos ||
      upper.find("NOIVARPUT") != std::string::npos)
    return member;
  return host::String2Symbol(found);
}

// The facility is HRESULT bits 16 to 28. Example: DISP_E_MEMBERNOTFOUND, 0x80020003, shifts to
// 0x8002, and masking with 0x1FFF leaves 2, which is FACILITY_DISPATCH.
bool IsFacilityDispatch(HRESULT hr) noexcept { return ((uint32_t(hr) >> 16) & 0x1FFF) == FACILITY_DISPATCH; }

// The interface object a value holds, or null.
IUnknown_* InterfaceObjectIn(const host::Usual& v) noexcept {
  // The value is dereferenced first, so a by-reference argument yields the object its variable
  // holds. dynamic_cast gives null for host objects that are not interface objects.
  return v.Deref().IsObject() ? dynamic_cast<IUnknown_*>(v.Deref().GetObject()) : nullptr;
}

// A new wrapper made by the conversion (with add-reference) holds one client-side count too many;
// this hands it back so that the wrapper owns exactly the reference its finaliser gives back.
void SettleNewWrapper(const host::Usual& v) noexcept {
  // Server-side objects are left alone; only client-side wrappers have their count lowered.
  if (IUnknown_* o = InterfaceObjectIn(v); o != nullptr && !o->IsServerSide()) o->AdjustClientSideRefCount(-1);
}

// The host type a typed variable keeps, as a VARIANT type; VT_EMPTY for an untyped variable.
VARTYPE TypedVariableType(host::Tag tag) noexcept {
  // VT_EMPTY doubles as "no typed target". Every tag not listed, including untyped variables,
  // takes it.
  switch (tag) {
    case host::Tag::Byte:
      return VT_UI1;
    case host::Tag::Short:
      return VT_I2;
    case host::Tag::Word:
      return VT_UI2;
    case host::Tag::DWord:
      return VT_UI4;
    case host::Tag::Real4:
      return VT_R4;
    case host::Tag::Real8:
      return VT_R8;
    default:
      return VT_EMPTY;
  }
}

// value converted to the type of a typed variable; false when it has no such form.
bool ConvertForTypedVariable(const host::Usual& value, host::Tag tag, host::Usual* out) {
  // A value that already has the variable's tag is stored as it is, with no VARIANT round trip.
  if (value.GetTag() == tag) {
    *out = value.Deref();
    return true;
  }
  const VARTYPE vt = TypedVariableType(tag);
  if (tag == host::Tag::DWord && value.IsNumeric()) {
    // Numbers above 0x7FFFFFFF arrive as FLOAT, which would travel as a negative VT_I4.
    const double d = value.ToDouble();
    // The range test runs first, so the cast only ever sees values that fit. NaN fails every
    // comparison and is rejected. Example: 3000000000.0 passes and becomes DWORD 3000000000. 1.5
    // fails, because the cast back gives 1.0.
    if (!(d >= 0 && d <= 4294967295.0 && d == static_cast<double>(static_cast<uint64_t>(d)))) return false;
    *out = host::Usual::DWord(static_cast<uint32_t>(d));
    return true;
  }
  // Only scalars can be converted. Arrays, objects, symbols and the like leave the variable
  // unchanged.
  const bool scalar = value.IsNumeric() || value.IsString() || value.IsLogic() || value.IsDate();
  if (!scalar) return false;
  VARIANT source, target;
  VariantInit(&source);
  VariantInit(&target);
  ConvertSettings settings;
  bool ok = false;
  // UsualToVariant may raise a host error. The handler turns that into false, so the failure
  // reaches ResetOutParameters as an untaken value rather than escaping.
  host::ProtectErrors([&] { ok = SUCCEEDED(UsualToVariant(value, &source, nullptr, settings)); },
                      [&](const host::Usual&) { ok = false; });
  // On success, `target` holds `vt`, so the union member read in the switch below matches the tag.
  if (ok) ok = SUCCEEDED(VariantChangeType(&target, &source, 0, vt));
  if (ok) {
    switch (tag) {
      case host::Tag::Byte:
        *out = host::Usual::Byte(target.bVal);
        break;
      case host::Tag::Short:
        *out = host::Usual::Short(target.iVal);
        break;
      case host::Tag::Word:
        *out = host::Usual::Word(target.uiVal);
        break;
      case host::Tag::DWord:
        *out = host::Usual::DWord(target.ulVal);
        break;
      case host::Tag::Real4:
        *out = host::Usual::Real4(target.fltVal);
        break;
      case host::Tag::Real8:
        *out = host::Usual::Real8(target.dblVal);
        break;
      default:
        ok = false;
    }
  }
  // Both VARIANTs are cleared on every path, including failure, because VariantClear of a VT_EMPTY
  // variant frees nothing.
  VariantClear(&source);
  VariantClear(&target);
  return ok;
}

// `ResetOutParameters`: the hook's by-reference arguments receive the list's new values. Returns
// false when a typed variable could not take its value (it is left unchanged).
bool ResetOutParameters(host::Args args, std::span<ProxyArgument> list) {
  bool allTaken = true;
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    if (!args.IsByRef(i)) continue;
    // The list holds the last argument first, so argument i pairs with list[n-1-i]. Example: with
    // three arguments, argument 0 takes list[2].
    const host::Usual& fresh = list[n - 1 - i].value;
    // Target() is the caller's variable that the reference points at; the write goes there, not
    // into `args`.
    host::Usual& variable = args.data()[i].Target();
    const host::Tag tag = variable.GetTag();
    // An untyped variable takes whatever came back, of any type.
    if (TypedVariableType(tag) == VT_EMPTY) {
      variable = fresh;
      continue;
    }
    host::Usual converted;
    // A failure does not stop the loop, so the remaining by-reference arguments are still written
    // before the caller reports the mismatch.
    if (ConvertForTypedVariable(fresh, tag, &converted))
      variable = std::move(converted);
    else
      allTaken = false;
  }
  return allTaken;
}

// Raises DISP_E_MEMBERNOTFOUND for a name the remote object does not know.
void RaiseMemberNotFound(IDispatch_& proxy, host::Symbol name) {
  // Unlike the other failures, an unknown name is raised at once through the current handler and
  // does not pass through `ExceptionHandler`.
  host::Ref<KordalOLEBaseError> e = NewProxyError(proxy, DISP_E_MEMBERNOTFOUND);
  e->FuncSym = name;
  host::Raise(host::Usual(e));
}

bool TooManyArguments(IDispatch_& proxy, size_t count, host::Symbol name) {
  // Exactly kMaxProxyArguments (64) arguments are allowed; 65 gives DISP_E_BADPARAMCOUNT. The
  // check runs before any buffer of that size is filled, and callers answer nil when it returns
  // true.
  if (count <= kMaxProxyArguments) return false;
  host::Ref<KordalOLEBaseError> e = NewProxyError(proxy, DISP_E_BADPARAMCOUNT);
  e->FuncSym = name;
  SendToExceptionHandler(proxy, e);
  return true;
}

// Whether converting the list can fail only for want of memory: values passed by value of the
// scalar types (a protected block costs about as much as the conversions it guards). An
// out-of-memory error raised there reaches the caller's handler, and CallVariants frees what
// was built if that handler breaks out of the call.
bool ConvertsWithoutError(std::span<const ProxyArgument> list) noexcept {
  for (const ProxyArgument& a : list) {
    // Any by-reference element needs a store and an owning conversion, so the whole list goes
    // through the protected path.
    if (a.byRef) return false;
    switch (a.value.GetTag()) {
      case host::Tag::Nil:
      case host::Tag::Long:
      case host::Tag::Float:
      case host::Tag::Logic:
      case host::Tag::Date:
      case host::Tag::Byte:
      case host::Tag::Short:
      case host::Tag::Word:
      case host::Tag::DWord:
      case host::Tag::Real4:
      case host::Tag::Real8:
      case host::Tag::String:
        continue;
      // Tags not listed, such as arrays, objects and symbols, may fail for reasons other than
      // memory.
      default:
        return false;
    }
  }
  return true;
}

// The VARIANTs of one call: the arguments, their by-reference stores and the result. They are
// cleared when the call ends, also when an error handler breaks out of it.
struct CallVariants {
  // Only the first `list.size()` elements are initialised. Callers keep that size within
  // kMaxProxyArguments through TooManyArguments.
  explicit CallVariants(std::span<ProxyArgument> l) noexcept : list(l) {
    for (size_t i = 0; i < list.size(); ++i) {
      VariantInit(&args[i]);
      VariantInit(&stores[i]);
    }
    VariantInit(&result);
  }
  // A VT_BYREF result points at memory the result does not own, so only a by-value result is
  // cleared.
  ~CallVariants() {
    Clear();
    if ((result.vt & VT_BYREF) == 0) VariantClear(&result);
  }
  CallVariants(const CallVariants&) = delete;
  CallVariants& operator=(const CallVariants&) = delete;

  // Clear may run twice, once after a failed conversion and again in the destructor. The second
  // pass finds every VARIANT set to VT_EMPTY and frees nothing.
  void Clear() noexcept {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!isByRef[i] && (args[i].vt == VT_DISPATCH || args[i].vt == VT_UNKNOWN)) {
        // The pointer of an interface object went in without a reference of its own.
        if (IUnknown_* o = InterfaceObjectIn(list[i].value); o != nullptr && o->InterfacePtr() == args[i].punkVal) {
          VariantInit(&args[i]);
          continue;
        }
      }
      // When the argument points into its store's payload, the store's type is set to the payload
      // type, so the VariantClear below frees it. Example: VT_BYREF|VT_BSTR gives the store
      // VT_BSTR, and its string is freed. VariantClear of the by-reference argument itself frees
      // nothing it points at.
      if (isByRef[i] && (args[i].vt & VT_TYPEMASK) != VT_VARIANT && args[i].byref == &stores[i].llVal)
        stores[i].vt = VARTYPE(args[i].vt & ~VT_BYREF);  // the store holds the payload the target refers to
      VariantClear(&args[i]);
      VariantClear(&stores[i]);
    }
  }

  std::span<ProxyArgument> list;
  std::array<VARIANT, kMaxProxyArguments> args;
  std::array<VARIANT, kMaxProxyArguments> stores;
  // Set only for elements that reached conversion. Clear and the write-back skip all others.
  std::array<bool, kMaxProxyArguments> isByRef{};
  VARIANT result;
};

// Room for up to kMaxProxyArguments list elements, of which only the used ones are constructed.
class ArgumentBuffer {
 public:
  // Callers check the count with TooManyArguments first, so n never exceeds the storage's room.
  explicit ArgumentBuffer(size_t n) noexcept : n_(n) {
    for (size_t i = 0; i < n_; ++i) new (Slot(i)) ProxyArgument();
  }
  ~ArgumentBuffer() {
    for (size_t i = 0; i < n_; ++i) Slot(i)->~ProxyArgument();
  }
  ArgumentBuffer(const ArgumentBuffer&) = delete;
  ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
  ProxyArgument& operator[](size_t i) noexcept { return *Slot(i); }
  std::span<ProxyArgument> Span() noexcept { return {Slot(0), n_}; }

 private:
  // std::launder is needed because the objects were created by placement new in raw bytes.
  ProxyArgument* Slot(size_t i) noexcept { return std::launder(reinterpret_cast<ProxyArgument*>(storage_)) + i; }
  // Raw bytes avoid constructing and destroying all 64 elements on every call; only the n used
  // slots ever hold objects.
  alignas(ProxyArgument) unsigned char storage_[kMaxProxyArguments * sizeof(ProxyArgument)];
  size_t n_;
};

// The members are declared only on `IDispatch_` (see RegisterClientProxy), so `self` is taken to
// be a proxy.
IDispatch_& ProxyOf(host::Object& self) { return static_cast<IDispatch_&>(self); }

}  // namespace

HRESULT ProxyGetIDsOfNames(IDispatch_& proxy, const IID* riid, std::span<const std::string_view> names, LCID lcid,
                           DISPID* ids) {
  // Zero names, more than 64 names, or a null `ids` are rejected before the remote object is
  // touched.
  if (names.empty() || names.size() > kMaxProxyNames || ids == nullptr) return E_INVALIDARG;
  IDispatch* remote = Remote(proxy);
  if (remote == nullptr) return E_POINTER;
  // Each name gets a wide-character copy in a host Unicode object. Its pointer must stay valid
  // until the remote call returns.
  std::array<host::Ref<Unicode>, kMaxProxyNames> texts;
  std::array<LPOLESTR, kMaxProxyNames> pointers{};
  for (size_t i = 0; i < names.size(); ++i) {
    texts[i] = host::New<Unicode>();
    texts[i]->Init(names[i]);
    pointers[i] = const_cast<LPOLESTR>(texts[i]->Str());
  }
  // A null riid is passed as the all-zero IID, which is what IDispatch::GetIDsOfNames expects.
  const HRESULT hr = remote->GetIDsOfNames(riid != nullptr ? *riid : kNullIid, pointers.data(),
                                           static_cast<UINT>(names.size()), lcid, ids);
  // Each text is given Axit only after the call, once the remote object has finished with the
  // pointers.
  for (size_t i = 0; i < names.size(); ++i) texts[i]->Axit();
  return hr;
}

DISPID ProxyDispidOfName(IDispatch_& proxy, host::Symbol name, ProxyCache slot) {
  DISPID id = DISPID_UNKNOWN;
  // The flag is read once, so the look-up and the append agree even if it changes during the call.
  const bool useCache = proxy.enableDISPIDCache;
  if (useCache && LookUpCache(proxy, name, slot, &id)) return id;
  // Errors raised while converting or asking are swallowed here, and the answer is DISPID_UNKNOWN.
  // Raising is left to the hooks.
  host::ProtectErrors(
      [&] {
        const std::string_view text = host::Symbol2String(name);
        DISPID found = DISPID_UNKNOWN;
        // A name answered with DISPID_UNKNOWN is never cached, so the remote object is asked again
        // on each later call.
        if (SUCCEEDED(ProxyGetIDsOfNames(proxy, &kNullIid, std::span(&text, 1), kProxyNameLocale, &found)) &&
            found != DISPID_UNKNOWN) {
          id = found;
          if (useCache) AppendToCache(proxy, name, slot, id);
        }
      },
      [&](const host::Usual&) { id = DISPID_UNKNOWN; });
  return id;
}

host::Usual InvokeHelper(IDispatch_& proxy, DISPID id, std::span<ProxyArgument> list, VARTYPE resultType, WORD flags,
                         host::Symbol name) {
  // The count is checked before CallVariants is built, because its arrays hold only 64 elements.
  if (TooManyArguments(proxy, list.size(), name)) return {};
  if (flags == 0) flags = DISPATCH_METHOD;
  const size_t count = list.size();
  CallVariants call(list);
  auto& args = call.args;
  auto& stores = call.stores;
  auto& isByRef = call.isByRef;
  const ConvertSettings plain{proxy.passUsualAsVariant, proxy.defaultLowerArrayBound, false};
  // A by-reference store owns a reference of its own: the remote method may release what it finds
  // there and put something else in, as COM's in/out rules allow.
  const ConvertSettings owning{proxy.passUsualAsVariant, proxy.defaultLowerArrayBound, true};
  bool converted = true;
  auto convertAll = [&] {
    bool seenValue = false;
    // Conversion stops at the first failing element, leaving later elements VT_EMPTY for Clear.
    for (size_t i = 0; i < count && converted; ++i) {
      const host::Usual& v = list[i].value;
      // The list runs last argument first. Nil values before the first real value are trailing
      // arguments and stay VT_EMPTY. A nil after one becomes the VT_ERROR/DISP_E_PARAMNOTFOUND
      // marker for an omitted argument. Example: Foo(NIL, 1) gives [1, NIL], and list[1] becomes
      // the marker.
      if (v.IsNil() && !list[i].byRef) {
        if (seenValue) {
          args[i].vt = VT_ERROR;
          args[i].scode = DISP_E_PARAMNOTFOUND;
        }
        continue;
      }
      seenValue = true;
      // Recorded only here, for elements that take part in the call.
      isByRef[i] = list[i].byRef;
      if (v.IsNil()) {
        // A variable that holds nothing yet still travels by reference, so that an out
        // argument can receive its value.
        args[i].vt = VT_BYREF | VT_VARIANT;
        args[i].pvarVal = &stores[i];
        continue;
      }
      // A by-reference value gets a store that `args[i]` points into. A by-value one is converted
      // straight into `args[i]`, without its own reference.
      const HRESULT hr =
          list[i].byRef ? UsualToVariant(v, &args[i], &stores[i], owning) : UsualToVariant(v, &args[i], nullptr, plain);
      if (FAILED(hr)) converted = false;
    }
  };
  if (ConvertsWithoutError(list))
    convertAll();
  else
    host::ProtectErrors(convertAll, [&](const host::Usual&) { converted = false; });

  // The elements converted so far are freed and the remote Invoke is never called. The handler
  // receives DISP_E_BADVARTYPE, and the call answers nil.
  if (!converted) {
    call.Clear();
    host::Ref<KordalOLEBaseError> e = NewProxyError(proxy, DISP_E_BADVARTYPE);
    e->FuncSym = ServiceName(proxy, id, name);
    e->Description = "Invalid argument type";
    SendToExceptionHandler(proxy, e);
    return {};
  }

  // A property put must name its value argument DISPID_PROPERTYPUT. That argument is list[0], the
  // first element of rgvarg.
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  // With no arguments, rgvarg is null and cArgs is 0.
  params.rgvarg = count > 0 ? args.data() : nullptr;
  params.cArgs = static_cast<UINT>(count);
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  // For 0 or VT_VOID, pvarResult is null, so the remote method is not asked for a value.
  const bool wantsResult = resultType != 0 && resultType != VT_VOID;
  VARIANT& result = call.result;
  EXCEPINFO excep{};
  UINT argErr = 0;
  IDispatch* remote = Remote(proxy);
  // A proxy without a remote pointer fails with E_POINTER and takes the same error path as a
  // failing call.
  const HRESULT hr = remote == nullptr ? E_POINTER
                                       : remote->Invoke(id, kNullIid, kProxyCallLocale, flags, &params,
                                                        wantsResult ? &result : nullptr, &excep, &argErr);
  if (FAILED(hr)) {
    host::Ref<KordalOLEBaseError> e = NewProxyError(proxy, hr);
    // Codes in the dispatch facility get no service name, except DISP_E_BADINDEX. Every other code
    // is reported under ServiceName's choice.
    e->FuncSym = (IsFacilityDispatch(hr) && hr != DISP_E_BADINDEX) ? host::Symbol() : ServiceName(proxy, id, name);
    std::string source, description;
    // Only DISP_E_EXCEPTION fills EXCEPINFO. The deferred fill-in runs first, and the three
    // strings are freed here because the caller owns them.
    if (hr == DISP_E_EXCEPTION) {
      if (excep.pfnDeferredFillIn != nullptr) excep.pfnDeferredFillIn(&excep);
      source = KordalBSTR2String(excep.bstrSource);
      description = KordalBSTR2String(excep.bstrDescription);
      SysFreeString(excep.bstrSource);
      SysFreeString(excep.bstrDescription);
      SysFreeString(excep.bstrHelpFile);
    }
    // Source and description are joined with two spaces; for other codes, both are empty.
    e->SubCodeText = source + "  " + description;
    // The handler may raise and leave the call. The destructor of `call` still frees every
    // VARIANT.
    SendToExceptionHandler(proxy, e);
  }

  // Write-back of by-reference arguments: the list receives what the remote object left.
  for (size_t i = 0; i < count; ++i) {
    // The write-back also runs after a failed call, so the list receives whatever the remote
    // object left.
    if (!isByRef[i]) continue;
    host::Usual fresh;
    // A conversion error gives nil for that argument instead of stopping the write-back.
    host::ProtectErrors([&] { fresh = VariantToUsual(&args[i], true, nullptr, nullptr); },
                        [&](const host::Usual&) { fresh = host::Usual(); });
    SettleNewWrapper(fresh);
    list[i].value = std::move(fresh);
  }

  host::Usual answer;
  if (wantsResult) {
    // After a failure, the result is read only for its type, which gives the empty value of that
    // type, or nil if that conversion raises.
    if (FAILED(hr)) {
      host::Usual ptr = host::Usual::Ptr(&result);
      host::ProtectErrors([&] { answer = KordalConvertVariant2EmptyUsual(ptr); },
                          [&](const host::Usual&) { answer = host::Usual(); });
    } else {
      answer = VariantToUsual(&result, true, nullptr, nullptr);
      SettleNewWrapper(answer);
    }
  }
  return answer;
}

host::Usual ProxyCallMethod(IDispatch_& proxy, host::Symbol name, host::Args args) {
  const DISPID id = ProxyDispidOfName(proxy, name, ProxyCache::kMethod);
  // The return covers the path on which the raise hands control back.
  if (id == DISPID_UNKNOWN) {
    RaiseMemberNotFound(proxy, name);
    return {};
  }
  if (TooManyArguments(proxy, args.size(), name)) return {};
  const size_t n = args.size();
  ArgumentBuffer list(n);
  // The list is reversed. Example: arguments (a, b, c) give [c, b, a].
  for (size_t i = 0; i < n; ++i) list[n - 1 - i] = ProxyArgument{args.At(i), args.IsByRef(i)};
  host::Usual answer = InvokeHelper(proxy, id, list.Span(), VT_VARIANT, DISPATCH_METHOD, name);
  // This runs after every argument has been written back, so the type mismatch reaches the handler
  // last.
  if (!ResetOutParameters(args, list.Span())) {
    host::Ref<KordalOLEBaseError> e = NewProxyError(proxy, DISP_E_TYPEMISMATCH);
    e->FuncSym = name;
    SendToExceptionHandler(proxy, e);
  }
  return answer;
}

host::Usual ProxyGetProperty(IDispatch_& proxy, host::Symbol name, host::Args indexes) {
  const DISPID id = ProxyDispidOfName(proxy, name, ProxyCache::kGet);
  if (id == DISPID_UNKNOWN) {
    RaiseMemberNotFound(proxy, name);
    return {};
  }
  if (TooManyArguments(proxy, indexes.size(), name)) return {};
  const size_t n = indexes.size();
  ArgumentBuffer list(n);
  for (size_t i = 0; i < n; ++i) list[n - 1 - i] = ProxyArgument{indexes.At(i), indexes.IsByRef(i)};
  return InvokeHelper(proxy, id, list.Span(), VT_VARIANT, DISPATCH_PROPERTYGET, name);
}

host::Usual ProxyPutProperty(IDispatch_& proxy, host::Symbol name, const host::Usual& value, host::Args indexes) {
  const DISPID id = ProxyDispidOfName(proxy, name, ProxyCache::kPut);
  if (id == DISPID_UNKNOWN) {
    RaiseMemberNotFound(proxy, name);
    return {};
  }
  // The count includes the assigned value, so 64 indexes already exceed the limit.
  if (TooManyArguments(proxy, indexes.size() + 1, name)) return {};
  const size_t n = indexes.size();
  ArgumentBuffer list(n + 1);
  // The value goes at list[0], the last position in call order, and the indexes follow reversed.
  // Example: indexes (i1, i2) give [value, i2, i1].
  list[0] = ProxyArgument{value.Deref(), false};
  for (size_t i = 0; i < n; ++i) list[n - i] = ProxyArgument{indexes.At(i), indexes.IsByRef(i)};
  InvokeHelper(proxy, id, list.Span(), 0, DISPATCH_PROPERTYPUT, name);
  // The answer is the value assigned, not anything the remote object returned.
  return value.Deref();
}

// ---- host members ------------------------------------------------------------------------------

void RegisterClientProxy() {
  // When the host class is missing, nothing is declared.
  host::Class* cls = host::FindClass(host::Sym("IDispatch_"));
  if (cls == nullptr) return;
  using host::Args;
  using host::Object;
  using host::Usual;

  host::DeclareMethod(cls, host::Sym("NoMethod"), [](Object& self, Args a) -> Usual {
    // NoMethodName gives the name the host failed to find.
    return ProxyCallMethod(ProxyOf(self), host::NoMethodName(), a);
  });
  host::DeclareMethod(cls, host::Sym("NoIVarGet"), [](Object& self, Args a) -> Usual {
    // The name may arrive as a symbol or a string. The remaining arguments are the indexes.
    const host::Symbol name = a.At(0).IsSymbol() ? a.At(0).GetSymbol() : host::String2Symbol(a.At(0).GetString());
    return ProxyGetProperty(ProxyOf(self), name, a.Sub(1));
  });
  host::DeclareMethod(cls, host::Sym("NoIVarPut"), [](Object& self, Args a) -> Usual {
    const host::Symbol name = a.At(0).IsSymbol() ? a.At(0).GetSymbol() : host::String2Symbol(a.At(0).GetString());
    // The second argument is the value; the arguments after it are the indexes.
    return ProxyPutProperty(ProxyOf(self), name, a.At(1), a.Sub(2));
  });
  // InvokeHelper(DISPID, list of {value, VT}, count, result VT, flags, name): the list's
  // by-reference elements receive what came back.
  host::DeclareMethod(
      cls, host::Sym("InvokeHelper"),
      [](Object& self, Args a) -> Usual {
        IDispatch_& proxy = ProxyOf(self);
        // Each element is either a {value, VT} array or a bare value, which is passed by value.
        host::Array source = a.At(1).GetArray();
        size_t n = source.IsNull() ? 0 : source.Len();
        // The count argument applies only when it is at least 0 and below the list's length.
        // Example: with three elements, count 2 gives 2, while count 5 or a non-number gives 3.
        if (a.At(2).IsNumeric() && a.At(2).ToDouble() >= 0 && a.At(2).ToDouble() < double(n))
          n = size_t(a.At(2).ToInt64());
        const host::Symbol name = a.At(5).GetSymbol();
        if (TooManyArguments(proxy, n, name)) return {};
        ArgumentBuffer list(n);
        for (size_t i = 0; i < n; ++i) {
          host::Array pair = source.Get(i + 1).GetArray();
          const Usual value = !pair.IsNull() ? pair.Get(1) : source.Get(i + 1);
          // Only the VT_BYREF bit of the pair's VT matters here; the other bits are not read.
          const bool byRef = !pair.IsNull() && (pair.Get(2).ToInt64() & VT_BYREF) != 0;
          list[i] = ProxyArgument{value, byRef};
        }
        const WORD flags = a.At(4).IsNumeric() ? WORD(a.At(4).ToInt64()) : WORD(DISPATCH_METHOD);
        // The list is used in the order given, without reversal, so the caller supplies the last
        // argument first.
        Usual answer = InvokeHelper(proxy, a.At(0).GetLong(), list.Span(), VARTYPE(a.At(3).ToInt64()), flags, name);
        for (size_t i = 0; i < n; ++i)
          if (list[i].byRef)
            if (host::Array pair = source.Get(i + 1).GetArray(); !pair.IsNull()) pair.Put(1, list[i].value);
        return answer;
      },
      host::Visibility::Hidden);
  // GetIDsOfNames(riid PTR, names array, count, lcid, @ids)
  host::DeclareMethod(cls, host::Sym("GetIDsOfNames"), [](Object& self, Args a) -> Usual {
    host::Array names = a.At(1).GetArray();
    // Without a numeric count, the array's length is used.
    const double wanted = a.At(2).IsNumeric() ? a.At(2).ToDouble() : double(names.IsNull() ? 0 : names.Len());
    host::Array out = host::Array::New();
    HRESULT hr = E_INVALIDARG;
    // An invalid count leaves hr as E_INVALIDARG, and @ids receives an empty array.
    if (!names.IsNull() && wanted >= 1 && wanted <= double(kMaxProxyNames) && size_t(wanted) <= names.Len()) {
      const size_t n = size_t(wanted);
      std::array<std::string, kMaxProxyNames> texts;
      std::array<std::string_view, kMaxProxyNames> views;
      for (size_t i = 0; i < n; ++i) {
        // `texts` owns the characters that `views` point at until the call returns.
        texts[i] = std::string(names.Get(i + 1).GetString());
        views[i] = texts[i];
      }
      std::array<DISPID, kMaxProxyNames> ids{};
      hr = ProxyGetIDsOfNames(ProxyOf(self), static_cast<const IID*>(a.At(0).GetPtr()), std::span(views.data(), n),
                              a.At(3).IsNumeric() ? LCID(a.At(3).ToInt64()) : kProxyNameLocale, ids.data());
      if (SUCCEEDED(hr))
        for (size_t i = 0; i < n; ++i) out.Append(int32_t(ids[i]));
    }
    // @ids is set on every path, with an empty array on failure.
    a.Set(4, Usual(out));
    return int32_t(hr);
  });
  // Invoke(DISPID, riid PTR, lcid, flags, DISPPARAMS PTR, result PTR, EXCEPINFO PTR, @argErr)
  host::DeclareMethod(cls, host::Sym("Invoke"), [](Object& self, Args a) -> Usual {
    IDispatch* remote = Remote(ProxyOf(self));
    UINT argErr = 0;
    HRESULT hr = E_POINTER;
    if (a.At(4).GetPtr() == nullptr) {
      hr = E_INVALIDARG;  // IDispatch::Invoke requires the DISPPARAMS; a remote server need not check
    } else if (remote != nullptr) {
      const auto* riid = static_cast<const IID*>(a.At(1).GetPtr());
      hr = remote->Invoke(a.At(0).GetLong(), riid != nullptr ? *riid : kNullIid, LCID(a.At(2).ToInt64()),
                          WORD(a.At(3).ToInt64()), static_cast<DISPPARAMS*>(a.At(4).GetPtr()),
                          static_cast<VARIANT*>(a.At(5).GetPtr()), static_cast<EXCEPINFO*>(a.At(6).GetPtr()), &argErr);
    }
    // argErr is written even when the remote object was not called, and is 0 then.
    a.Set(7, Usual(int32_t(argErr)));
    return int32_t(hr);
  });
  host::DeclareMethod(cls, host::Sym("GetTypeInfoCount"), [](Object& self, Args a) -> Usual {
    IDispatch* remote = Remote(ProxyOf(self));
    UINT count = 0;
    const HRESULT hr = remote == nullptr ? E_POINTER : remote->GetTypeInfoCount(&count);
    // On failure, the count argument receives 0.
    a.Set(0, Usual(int32_t(SUCCEEDED(hr) ? count : 0)));
    return int32_t(hr);
  });
  host::DeclareMethod(cls, host::Sym("GetTypeInfo"), [](Object& self, Args a) -> Usual {
    IDispatch* remote = Remote(ProxyOf(self));
    ITypeInfo* info = nullptr;
    const HRESULT hr =
        remote == nullptr ? E_POINTER : remote->GetTypeInfo(UINT(a.At(0).ToInt64()), LCID(a.At(1).ToInt64()), &info);
    // On success, the caller receives the pointer GetTypeInfo returned, and with it the reference
    // that GetTypeInfo added; the proxy keeps none.
    a.Set(2, SUCCEEDED(hr) ? Usual::Ptr(info) : Usual(int32_t(0)));
    return int32_t(hr);
  });
  host::DeclareMethod(cls, host::Sym("ExceptionHandler"),
                      [](Object&, Args a) -> Usual { return host::Raise(a.At(0)); });
  host::DeclareAccess(cls, host::Sym("ClassName"), 0, [](Object& self, Args) -> Usual {
    IDispatch_& proxy = ProxyOf(self);
    // A name that was set wins; otherwise the host class name is given.
    if (!proxy.className.empty()) return Usual(proxy.className);
    return Usual(host::Symbol2String(host::ClassName(Usual(&self))));
  });
  host::DeclareAssign(cls, host::Sym("ClassName"), 0, [](Object& self, Args a) -> Usual {
    IDispatch_& proxy = ProxyOf(self);
    // Values that are neither string nor symbol leave the name as it was, and the current name is
    // returned.
    if (a.At(0).IsString())
      proxy.className = std::string(a.At(0).GetString());
    else if (a.At(0).IsSymbol())
      proxy.className = std::string(host::Symbol2String(a.At(0).GetSymbol()));
    return Usual(proxy.className);
  });
  host::DeclareMethod(cls, host::Sym("AsString"), [](Object& self, Args) -> Usual {
    std::string text = host::AsStringPlain(Usual(&self));
    IDispatch_& proxy = ProxyOf(self);
    if (!proxy.className.empty()) {
      static constexpr std::string_view kOwn = "IDISPATCH_";
      // Only the first "IDISPATCH_" in the host's text is replaced. Example: with className
      // "Shell", it becomes "SHELL".
      if (const size_t at = text.find(kOwn); at != std::string::npos)
        text.replace(at, kOwn.size(), host::Upper(proxy.className));
    }
    return Usual(text);
  });
  host::DeclareMethod(cls, host::Sym("Release"), [](Object& self, Args) -> Usual {
    IDispatch_& proxy = ProxyOf(self);
    // A client-side proxy forces a host collection before releasing, unless a collection is
    // already running. The answer is the count HostRelease gives.
    if (!proxy.IsServerSide() && !host::InCollect()) host::CollectForced();
    return Usual(uint32_t(proxy.HostRelease()));
  });
}

}  // namespace kordal
