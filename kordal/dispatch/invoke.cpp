// The server-side Invoke: finding the name of a DISPID, converting the arguments, the dispatch by
// flags, the result, the write-back of by-reference arguments and the Automation exception.
//
// One protected block covers the whole call, in three phases: finding the default member of
// DISPID_VALUE, converting the arguments (a failure there is the argument's own HRESULT with
// *puArgErr set), and the call with its result and write-back (a failure there is
// DISP_E_EXCEPTION with the EXCEPINFO filled). Arguments live in a C++ vector for the call; the
// late-bound call sees by-reference arguments as references into it, so the callee's writes land
// there directly.
#include "kordal/dispatch/invoke.h"

#include <cstring>
#include <string>

#include <host/array.h>
#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/memory.h>
#include <host/process.h>
#include <host/symbol.h>
#include <host/text.h>
#include <oleauto.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/objects/com_interface.h"

namespace kordal {
namespace {

// Short names for the three flags Dispatch tests. A call whose only flag is
// DISPATCH_PROPERTYPUTREF matches none of them, so it ends in E_FAIL.
constexpr WORD kMethod = DISPATCH_METHOD;
constexpr WORD kGet = DISPATCH_PROPERTYGET;
constexpr WORD kPut = DISPATCH_PROPERTYPUT;

// Symbols built once, on the first call of N(), and shared by every Invoke. The last two are
// members that the IDispatch_ wrapper itself serves, not the served object.
struct Names {
  host::Symbol defaultValueDefinition = host::Sym("DefaultValueDefinition");
  host::Symbol asString = host::Sym("AsString");
  host::Symbol newEnum = host::Sym("_NewEnum");
  host::Symbol noMethod = host::Sym("NoMethod");
  host::Symbol noIVarGet = host::Sym("NoIVarGet");
  host::Symbol noIVarPut = host::Sym("NoIVarPut");
  host::Symbol lowerBound = host::Sym("DefaultLowerArrayBound__");
  host::Symbol componentInfo = host::Sym("KordalGetComponentInfo__");
};

// A function-local static, so the symbols are made on first use and C++ initialises them only
// once, even with concurrent callers.
const Names& N() {
  static const Names names;
  return names;
}

// One argument that arrived by reference: where it is among the host arguments and in the
// caller's array, its value at entry (arrays deep-copied) and its array's lower bound.
struct ByRefArgument {
  size_t hostIndex;    // 0-based
  size_t callerIndex;  // 0-based index into rgvarg
  // Compared with the argument's value after the call to decide whether to write back. Arrays are
  // cloned at entry because a callee changing the array in place would otherwise leave before and
  // after the same array.
  host::Usual atEntry;
  // The bound the caller's SAFEARRAY reported on conversion, so an array written back keeps the
  // caller's bounds rather than the wrapper default.
  int32_t lowerBound;
};

// The state of one Invoke, shared by all phases. args is in host order, with the first argument at
// index 0. byRefFlags stays empty unless some argument came by reference. rc starts at S_OK and
// changes only at Dispatch's fall-through or in IDispatchInvoke's error handler.
struct Call {
  IDispatch_& self;
  host::Usual served;
  DISPID id;
  host::Symbol name;
  std::vector<host::Usual> args;
  std::vector<bool> byRefFlags;
  std::vector<ByRefArgument> byRef;
  host::Usual result;
  host::Usual putValue;
  HRESULT rc = S_OK;
  ConvertSettings settings;
};

// Inside IDispatchInvoke's protected block this reaches the recover branch. Outside the arguments
// phase, that branch reports it as DISP_E_EXCEPTION.
[[noreturn]] void RaiseMemberNotFound() {
  KordalGenComError(DISP_E_MEMBERNOTFOUND);
  // A handler that returns would let the call go on without a member: leave for the recover
  // branch all the same.
  host::Break(host::Usual());
  // Reached only if Break returns; it keeps the [[noreturn]] promise.
  std::abort();
}

// With no by-reference argument the values go as they are. Otherwise SendClassParamsByRef passes
// references into c.args, where WriteBack later reads the callee's writes.
host::Usual CallMethod(Call& c, host::Symbol name) {
  if (c.byRef.empty()) return host::Send(c.served, name, host::Args(c.args.data(), c.args.size()));
  return SendClassParamsByRef(c.served, name, c.args, c.byRefFlags);
}

// The symbol a `DefaultValueDefinition` value names (a symbol, or a name as text).
host::Symbol SymbolOfValue(const host::Usual& v) {
  if (v.IsSymbol()) return v.GetSymbol();
  if (v.IsString()) return host::String2Symbol(v.GetString());
  // Any other value, nil included, gives a null symbol, which every caller treats as having no
  // default member.
  return {};
}

// The remaining arguments go to the default member of value: read when it is an access, called
// otherwise. Other values ignore them.
host::Usual ApplyToDefaultMember(const host::Usual& value, host::Args rest) {
  // For example, if value's DefaultValueDefinition names the access Item, then rest (2) becomes
  // IVarGet(value, Item, 2). If it names a method, the method is sent instead.
  if (!value.IsObject() || !host::IsAccess(value, N().defaultValueDefinition)) return value;
  const host::Symbol member = SymbolOfValue(host::IVarGet(value, N().defaultValueDefinition));
  if (member.IsNull()) return value;
  if (host::IsAccess(value, member)) return host::IVarGet(value, member, rest);
  return host::Send(value, member, rest);
}

void WriteToDefaultMember(const host::Usual& target, const host::Usual& value) {
  // Unlike ApplyToDefaultMember, a target without a default member raises, because the put value
  // has nowhere else to go.
  if (!target.IsObject() || !host::IsAccess(target, N().defaultValueDefinition)) RaiseMemberNotFound();
  const host::Symbol member = SymbolOfValue(host::IVarGet(target, N().defaultValueDefinition));
  if (member.IsNull()) RaiseMemberNotFound();
  host::IVarPut(target, member, value);
}

// The access takes its declared number of leading arguments. Any arguments left over index,
// through its default member, the value it returned. For example, with three arguments and an
// access declaring one, the access reads with a1, then the default member of that value gets a2
// and a3.
void ReadProperty(Call& c, WORD flags) {
  const size_t count = c.args.size();
  if (count == 0) {
    c.result = host::IVarGet(c.served, c.name);
    return;
  }
  int32_t n = AccessArgCount(c.served, c.name);
  // An access taking any number of arguments (-1), or declaring more than arrived, takes all of
  // them.
  if (n < 0 || size_t(n) > count) n = static_cast<int32_t>(count);
  const host::Usual value =
      n == 0 ? host::IVarGet(c.served, c.name) : host::IVarGet(c.served, c.name, host::Args(c.args.data(), size_t(n)));
  // After the clamp, n never exceeds count, so this means every argument went to the access.
  if (size_t(n) >= count) {
    c.result = value;
    return;
  }
  c.result = ApplyToDefaultMember(value, host::Args(c.args.data() + n, count - size_t(n)));
  // This is reached when Dispatch turned a put on an access into a get. The put value goes to the
  // default member of the indexed value, so Items(2) = x writes x there.
  if (flags & kPut) WriteToDefaultMember(c.result, c.putValue);
}

// The new value comes last, and any arguments before it are indices. For example, (i, j, v)
// becomes IVarPut(target, name, v, (i, j)). With no arguments the member is set to nil.
void Write(Call& c, const host::Usual& target, host::Symbol name) {
  const size_t count = c.args.size();
  if (count < 2) {
    host::IVarPut(target, name, count == 0 ? host::Usual() : c.args[0]);
    return;
  }
  host::IVarPut(target, name, c.args[count - 1], host::Args(c.args.data(), count - 1));
}

// Step 7: the dispatch by flags. "Start again" is the loop.
void Dispatch(Call& c, WORD flags) {
  const Names& n = N();
  for (;;) {
    // A get is tried first. A combined get|method flag therefore reaches properties and fields
    // before methods.
    if (flags & kGet) {
      if (host::IsAccess(c.served, c.name)) return ReadProperty(c, flags);
      if (host::IsField(c.served, c.name)) {
        c.result = host::IVarGet(c.served, c.name);
        return;
      }
      // A method may answer a get only when the caller also allowed a method call.
      if ((flags & kMethod) && host::IsMethodOf(c.served, c.name)) {
        c.result = CallMethod(c, c.name);
        return;
      }
      // These two names are served by the wrapper object, not by the served object.
      if (c.name == n.lowerBound || c.name == n.componentInfo) {
        c.result = host::IVarGet(host::Usual(&c.self), c.name);
        return;
      }
      // When the served class defines NoIVarGet, the read is attempted on the unknown name anyway,
      // with all arguments.
      if (host::IsMethodOf(c.served, n.noIVarGet)) {
        c.result = host::IVarGet(c.served, c.name, host::Args(c.args.data(), c.args.size()));
        return;
      }
      if ((flags & kMethod) && host::IsMethodOf(c.served, n.noMethod)) {
        c.result = CallMethod(c, c.name);
        return;
      }
      // A get that nothing serves raises here even when kMethod or kPut is also set; the later
      // branches are not tried.
      RaiseMemberNotFound();
    }
    if (flags & kMethod) {
      if (host::IsMethodOf(c.served, c.name)) {
        c.result = CallMethod(c, c.name);
        return;
      }
      // An access called as a method is read instead: the loop restarts with only kGet.
      if (host::IsAccess(c.served, c.name)) {
        flags = kGet;
        continue;
      }
      // NoMethod receives the DISPID as an extra last argument, never by reference. byRefFlags is
      // padded to cover it, and both vectors are trimmed again afterwards so WriteBack's indices
      // still match c.args.
      if (host::IsMethodOf(c.served, n.noMethod)) {
        c.args.emplace_back(static_cast<int32_t>(c.id));
        c.byRefFlags.resize(c.args.size() - 1);
        c.byRefFlags.push_back(false);
        c.result = SendClassParamsByRef(c.served, c.name, c.args, c.byRefFlags);
        c.args.pop_back();
        c.byRefFlags.pop_back();
        return;
      }
      RaiseMemberNotFound();
    }
    if (flags & kPut) {
      if (host::IsAssign(c.served, c.name)) return Write(c, c.served, c.name);
      // With an access but no assign, the last argument is the value to put and the rest index the
      // access. The loop restarts as a get so that ReadProperty hands the value to the default
      // member.
      if (host::IsAccess(c.served, c.name)) {
        if (!c.args.empty()) {
          c.putValue = c.args.back();
          c.args.pop_back();
          // A by-reference put value is no longer an argument: the write-back passes it over.
          if (c.byRefFlags.size() > c.args.size()) c.byRefFlags.resize(c.args.size());
        }
        flags |= kGet;
        continue;
      }
      if (host::IsField(c.served, c.name)) {
        host::IVarPut(c.served, c.name, c.args.empty() ? host::Usual() : c.args[0]);
        return;
      }
      // Only the lower bound is writable on the wrapper; the component-info name is read-only
      // here.
      if (c.name == n.lowerBound) {
        host::IVarPut(host::Usual(&c.self), c.name, c.args.empty() ? host::Usual() : c.args[0]);
        return;
      }
      // When the class defines NoIVarPut, the write goes ahead on the unknown name.
      if (host::IsMethodOf(c.served, n.noIVarPut)) return Write(c, c.served, c.name);
      RaiseMemberNotFound();
    }
    // No get, method or put flag is set. No error is raised; the result stays nil.
    c.rc = E_FAIL;
    return;
  }
}

// ---- the write-back of step 9 -------------------------------------------------------------------

bool Differs(const host::Usual& now, const host::Usual& before);

// Elements are compared 1-based, one by one, through Differs, so nested arrays are compared by
// content. A change of length alone counts as a difference.
bool ArraysDiffer(const host::Array& a, const host::Array& b) {
  const size_t n = a.Len();
  if (n != b.Len()) return true;
  for (size_t i = 1; i <= n; ++i)
    if (Differs(a.Get(i), b.Get(i))) return true;
  return false;
}

// A changed tag always counts as a change. Logic values compare by value, arrays by content (so an
// untouched array equals its clone from entry), and everything else by == on the dereferenced
// values.
bool Differs(const host::Usual& now, const host::Usual& before) {
  if (now.GetTag() != before.GetTag()) return true;
  switch (now.GetTag()) {
    case host::Tag::Logic:
      return now.GetLogic() != before.GetLogic();
    case host::Tag::Array:
      return ArraysDiffer(now.GetArray(), before.GetArray());
    default:
      return !(now.Deref() == before.Deref());
  }
}

// Raised during the call phase, so IDispatchInvoke reports it as DISP_E_EXCEPTION with the
// EXCEPINFO filled.
[[noreturn]] void RaiseWriteBack(HRESULT hr) {
  KordalGenComError(hr);
  host::Break(host::Usual());
  std::abort();
}

int64_t IntegerOf(const host::Usual& v) {
  if (!v.IsNumeric()) RaiseWriteBack(DISP_E_TYPEMISMATCH);
  return v.ToInt64();
}

// Writes the host value into the storage the caller's VARIANT points at, in that VARIANT's own
// type. The copied settings carry this argument's own lower bound.
void WriteBackOne(Call& c, VARIANT& caller, const ByRefArgument& arg) {
  const host::Usual& now = c.args[arg.hostIndex];
  const VARTYPE type = VARTYPE(caller.vt & ~VT_BYREF);
  ConvertSettings s = c.settings;
  s.lowerBound = arg.lowerBound;
  void* p = caller.byref;
  // An array reference is replaced through the VARIANT itself by QuenArrayToSafeArray, not through
  // p.
  if (type & VT_ARRAY) {
    if (!now.IsArray()) RaiseWriteBack(DISP_E_TYPEMISMATCH);
    QuenArrayToSafeArray(now.GetArray(), &caller, s);
    return;
  }
  switch (type) {
    case VT_VARIANT:
      UsualToVariant(now, static_cast<VARIANT*>(p), nullptr, s);
      return;
    case VT_I4:
    case VT_INT:
      *static_cast<LONG*>(p) = static_cast<LONG>(static_cast<uint32_t>(IntegerOf(now)));
      return;
    case VT_I2:
      *static_cast<SHORT*>(p) = static_cast<SHORT>(static_cast<uint16_t>(IntegerOf(now)));
      return;
    case VT_UI1:
      *static_cast<BYTE*>(p) = static_cast<BYTE>(static_cast<uint64_t>(IntegerOf(now)) & 0xFF);
      return;
    case VT_BOOL:
      if (!now.IsLogic()) RaiseWriteBack(DISP_E_TYPEMISMATCH);
      *static_cast<VARIANT_BOOL*>(p) = now.GetLogic() ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    case VT_R4:
      if (!now.IsNumeric()) RaiseWriteBack(DISP_E_TYPEMISMATCH);
      *static_cast<FLOAT*>(p) = static_cast<FLOAT>(now.ToDouble());
      return;
    case VT_R8:
      if (!now.IsNumeric()) RaiseWriteBack(DISP_E_TYPEMISMATCH);
      *static_cast<DOUBLE*>(p) = now.ToDouble();
      return;
    case VT_DATE:
      if (!now.IsDate()) RaiseWriteBack(DISP_E_TYPEMISMATCH);
      *static_cast<DATE*>(p) = double(now.GetDate()) - kAutomationDateBase;
      return;
    case VT_BSTR: {
      // Holds a symbol's text so that the view in text stays valid until the BSTR is made.
      std::string symbolText;
      std::string_view text;
      if (now.IsString()) {
        text = now.GetString();
      } else if (now.IsSymbol()) {
        symbolText = std::string(host::Symbol2String(now.GetSymbol()));
        text = symbolText;
      } else {
        RaiseWriteBack(DISP_E_TYPEMISMATCH);
      }
      // The new BSTR is made before the old one is freed, so a failed allocation raises with the
      // caller's string still in place.
      BSTR fresh = KordalString2BSTR(text);
      if (fresh == nullptr) RaiseWriteBack(kOutOfMemory);
      BSTR* slot = static_cast<BSTR*>(p);
      SysFreeString(*slot);
      *slot = fresh;
      return;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // Nil writes a null pointer. The caller's old pointer is released only after the new one has
      // been obtained, so a failure leaves the old one in place.
      void* fresh = nullptr;
      if (now.IsObject()) {
        VARTYPE ignored = 0;
        fresh = InterfacePointerOfObject(now, &ignored, true);
        if (fresh == nullptr) RaiseWriteBack(E_FAIL);
      } else if (!now.IsNil()) {
        RaiseWriteBack(DISP_E_TYPEMISMATCH);
      }
      IUnknown** slot = static_cast<IUnknown**>(p);
      if (*slot != nullptr) (*slot)->Release();
      *slot = static_cast<IUnknown*>(fresh);
      return;
    }
    case VT_EMPTY:
      if (!now.Is(host::Tag::Ptr)) RaiseWriteBack(DISP_E_TYPEMISMATCH);
      caller.byref = now.GetPtr();
      return;
    default:
      // Any other by-reference type is not written back and raises E_INVALIDARG.
      RaiseWriteBack(E_INVALIDARG);
  }
}

// From the last pair of the list to the first: the caller's array is in list order, so the first
// host argument is written first.
void WriteBack(Call& c, DISPPARAMS& params) {
  for (auto it = c.byRef.rbegin(); it != c.byRef.rend(); ++it) {
    // A put value that Dispatch removed from args has an index past the end and is skipped here.
    if (it->hostIndex >= c.args.size()) continue;
    // Unchanged arguments are not touched, so the caller's VARIANTs change only where the callee
    // changed a value.
    if (!Differs(c.args[it->hostIndex], it->atEntry)) continue;
    WriteBackOne(c, params.rgvarg[it->callerIndex], *it);
  }
}

// ---- the phases before the call ------------------------------------------------------------------

host::Usual BaseDefaultDefinition(host::Object&, host::Args) { return host::Usual(N().asString); }
// The served object's class name as text, which is what DISPID_VALUE reads on a class given the
// base accesses.
host::Usual BaseAsString(host::Object& self, host::Args) {
  return host::Usual(host::Symbol2String(host::ClassName(host::Usual(&self))));
}

// DISPID_VALUE: the member the served object's `DefaultValueDefinition` names, declaring the two
// base accesses on its class first when it has none (an `AsString` access the class already has
// is kept).
host::Symbol DefaultMemberOf(const host::Usual& served) {
  const Names& n = N();
  if (!host::IsAccess(served, n.defaultValueDefinition)) {
    // The accesses are declared on the class, so later calls on any instance of it find
    // DefaultValueDefinition and skip this block.
    host::Class* cls = host::FindClass(host::ClassName(served));
    if (cls == nullptr || host::DeclareAccess(cls, n.defaultValueDefinition, 0, BaseDefaultDefinition) == nullptr)
      RaiseMemberNotFound();
    if (cls->FindAccess(n.asString) == nullptr && host::DeclareAccess(cls, n.asString, 0, BaseAsString) == nullptr)
      RaiseMemberNotFound();
  }
  // With the base accesses, this names AsString, unless the class already had its own AsString
  // access.
  const host::Symbol s = SymbolOfValue(host::IVarGet(served, n.defaultValueDefinition));
  if (s.IsNull()) RaiseMemberNotFound();
  return s;
}

// Step 5: the caller's array holds the last argument first.
void ConvertArguments(Call& c, const DISPPARAMS& params, size_t* current) {
  const size_t count = params.cArgs;
  c.args.resize(count);
  for (size_t i = 0; i < count; ++i) {
    *current = i;
    const VARIANT& v = params.rgvarg[i];
    // For example, with three arguments rgvarg[0] becomes args[2] and rgvarg[2] becomes args[0].
    const size_t hostIndex = count - 1 - i;
    int32_t lowerBound = 1;
    HRESULT hr = S_OK;
    // lowerBound starts at 1 and receives a SAFEARRAY's own bound when the conversion reports one.
    c.args[hostIndex] = VariantToUsual(&v, true, &lowerBound, &hr);
    if (FAILED(hr)) {
      // Raised already; a handler that returned still must not let the call go on.
      host::Break(host::Usual());
    }
    if (v.vt & VT_BYREF) {
      const host::Usual& value = c.args[hostIndex];
      c.byRef.push_back({hostIndex, i, value.IsArray() ? host::Usual(value.GetArray().Clone()) : value, lowerBound});
    }
  }
  // The flags are built only when some argument came by reference, so CallMethod's emptiness test
  // picks the plain send otherwise.
  if (!c.byRef.empty()) {
    c.byRefFlags.assign(count, false);
    for (const ByRefArgument& b : c.byRef) c.byRefFlags[b.hostIndex] = true;
  }
}

std::string ExceptionSource(const Call& c) {
  // The search runs on the upper-cased text, so the switch matches in any case. For example,
  // "srv.exe /automation" leaves "SRV.EXE ".
  std::string commandLine = host::Upper(host::CommandLine());
  if (const size_t at = commandLine.find("/AUTOMATION"); at != std::string::npos) commandLine.resize(at);
  std::string source = "Error in ActiveX Server:";
  source += commandLine;
  source += "  Object:";
  source += host::Symbol2String(host::ClassName(c.served));
  source += "  Service: ";
  source += host::Symbol2String(c.name);
  return source;
}

std::string ExceptionDescription(const host::Usual& raised) {
  // Host Error objects give their formatted message; any other raised value gives its string form.
  if (host::ObjectAs<host::Error>(raised) != nullptr) return KordalErrorMessage(raised);
  return host::AsString(raised);
}

void FillExceptionInfo(const Call& c, const host::Usual& raised, EXCEPINFO* info) {
  std::memset(info, 0, sizeof *info);
  info->wCode = kInvokeExceptionCode;
  // A host error while building the strings goes to the empty handler. A field not yet set stays
  // null from the memset.
  host::ProtectErrors(
      [&] {
        info->bstrSource = KordalString2BSTR(ExceptionSource(c));
        info->bstrDescription = KordalString2BSTR(ExceptionDescription(raised));
      },
      [](const host::Usual&) {});
}

// Records how far the protected block got, so the handler can choose between the argument's
// HRESULT and DISP_E_EXCEPTION.
enum class Phase { DefaultMember, Arguments, Call };

}  // namespace

int32_t AccessArgCount(const host::Usual& object, host::Symbol name) noexcept {
  // A negative answer is split in two: an existing access takes any number of arguments (-1), and
  // no access at all gives 0.
  const int32_t n = host::GetAccessArgCount(object, name);
  if (n >= 0) return n;
  return host::IsAccess(object, name) ? -1 : 0;
}

host::Usual SendClassParamsByRef(const host::Usual& object, host::Symbol method, std::vector<host::Usual>& args,
                                 const std::vector<bool>& byRef) {
  // If the raised error's handler returns, the call is skipped and nil is returned.
  if (args.size() > kMaxByRefArguments) {
    KordalGenComError(DISP_E_BADPARAMCOUNT);
    return {};
  }
  // A fixed stack buffer, which is why the argument count is capped.
  host::Usual passed[kMaxByRefArguments];
  for (size_t i = 0; i < args.size(); ++i)
    passed[i] = (i < byRef.size() && byRef[i]) ? host::Usual::Ref(args[i]) : args[i];
  return host::Send(object, method, host::Args(passed, args.size()));
}

HRESULT IDispatchInvoke(IDispatch_& self, DISPID id, const IID*, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT* argErr) {
  // These checks come before any host work, so their codes return without EXCEPINFO or *puArgErr
  // being touched.
  if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr)) return E_INVALIDARG;
  if (params->cArgs > kMaxInvokeArguments) return DISP_E_BADPARAMCOUNT;
  // Past the by-reference cap, plain arguments are still accepted. A single by-reference argument
  // makes the count an error, because SendClassParamsByRef could not pass it.
  if (params->cArgs > kMaxByRefArguments) {
    for (UINT i = 0; i < params->cArgs; ++i)
      if (params->rgvarg[i].vt & VT_BYREF) return DISP_E_BADPARAMCOUNT;
  }
  // Settings are taken from the wrapper. addRefInterfaces gives interfaces in the result their own
  // reference.
  Call c{self, self.ServedObject(), id, {}, {}, {}, {}, {}, {}, S_OK, {}};
  c.settings.passAsVariant = self.passUsualAsVariant;
  c.settings.lowerBound = self.defaultLowerArrayBound;
  c.settings.addRefInterfaces = true;

  LibraryGlobals& g = Globals();
  // An optional collection before every call; the second flag chooses the forced kind.
  if (g.glCollectOnEveryObjectCall.load(std::memory_order_relaxed)) {
    if (g.glCallCollectionType.load(std::memory_order_relaxed))
      host::CollectForced();
    else
      host::Collect();
  }
  const PublicServiceTable* table = self.Table();

  // DISPID_VALUE is resolved later because DefaultMemberOf can raise and must run inside the
  // protected block.
  if (id == DISPID_VALUE) {
    // found inside the protected block below
  } else if (id == DISPID_NEWENUM) {
    c.name = N().newEnum;
  } else if (self.isGenericIDispatch) {
    // A generic IDispatch gets a null name, with no table lookup.
    c.name = host::Symbol{};
  } else if (id > kVirtualServiceBase) {
    // DISPIDs above kVirtualServiceBase carry a symbol number; for example, kVirtualServiceBase +
    // 5 asks for symbol number 5.
    c.name = host::SymbolFromNumber(static_cast<uint32_t>(id - kVirtualServiceBase));
    if (c.name.IsNull()) return DISP_E_MEMBERNOTFOUND;
  } else {
    // Without a public service table, every other DISPID is reported as not found.
    c.name = table == nullptr ? host::Symbol{} : table->SymbolOfDispid(id);
    if (c.name.IsNull()) return DISP_E_MEMBERNOTFOUND;
  }

  Phase phase = Phase::DefaultMember;
  size_t current = 0;
  host::ProtectErrors(
      [&] {
        if (id == DISPID_VALUE) c.name = DefaultMemberOf(c.served);
        phase = Phase::Arguments;
        ConvertArguments(c, *params, &current);
        phase = Phase::Call;
        Dispatch(c, flags);
        // `_NewEnum` makes a new enumerator for each caller: the reference it was created with
        // goes to the client, which gives it back with its last Release.
        if (c.name == N().newEnum) c.settings.addRefInterfaces = false;
        if (!c.result.IsNil() && result != nullptr) {
          // A result that cannot be converted is raised, so it is reported as DISP_E_EXCEPTION.
          if (FAILED(UsualToVariant(c.result, result, nullptr, c.settings))) host::Break(host::Usual());
        }
        // Runs even when the result is nil. Its errors are also reported as DISP_E_EXCEPTION.
        WriteBack(c, *params);
      },
      [&](const host::Usual& raised) {
        if (phase == Phase::Arguments) {
          // The raised value's own HRESULT, with DISP_E_TYPEMISMATCH when it carries none.
          // EXCEPINFO is left untouched.
          c.rc = HresultOfRaised(raised, DISP_E_TYPEMISMATCH);
          if (argErr != nullptr) *argErr = static_cast<UINT>(current);
          return;
        }
        c.rc = DISP_E_EXCEPTION;
        if (excepInfo != nullptr) FillExceptionInfo(c, raised, excepInfo);
        // An exception from the call names no argument, so *puArgErr is 0.
        if (argErr != nullptr) *argErr = 0;
      });
  return c.rc;
}

void RegisterInvoke() {
  SetDispatchInvokeHandler(&IDispatchInvoke);
  // Lets host code pass chosen arguments by reference. The third argument is the argument array,
  // and the fourth holds the per-argument flags.
  host::Def("_SendClassParamsByRef", [](host::Args a) {
    const host::Usual& object = a.At(0);
    const host::Usual& method = a.At(1);
    // Any value other than a symbol or text gives a null method name.
    const host::Symbol name = method.IsSymbol()   ? method.GetSymbol()
                              : method.IsString() ? host::String2Symbol(method.GetString())
                                                  : host::Symbol{};
    if (!a.At(2).IsArray()) {
      KordalGenComError(E_INVALIDARG);
      return host::Usual();
    }
    host::Array list = a.At(2).GetArray();
    std::vector<host::Usual> args(list.begin(), list.end());
    std::vector<bool> flags;
    // Only a logic true marks an argument by reference. A missing or non-array flag list passes
    // everything by value.
    if (a.At(3).IsArray())
      for (const host::Usual& f : a.At(3).GetArray()) flags.push_back(f.IsLogic() && f.GetLogic());
    host::Usual r = SendClassParamsByRef(object, name, args, flags);
    // Copies the new values back into the host array, 1-based, so the host caller sees the
    // callee's by-reference writes.
    for (size_t i = 0; i < args.size() && i < list.Len(); ++i) list.Put(i + 1, args[i]);
    return r;
  });
}

}  // namespace kordal
