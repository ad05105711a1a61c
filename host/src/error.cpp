// Errors: the Error class, generic error texts, the per-thread handler, raising, breaking out to
// protected blocks, and the default handler that reports and unwinds.
#include <cstdio>
#include <new>

#include "internal.h"

namespace host {
namespace {

thread_local Usual t_handler;  // nil: the default handler
thread_local int t_protectDepth = 0;
thread_local int t_raiseDepth = 0;
constexpr int kMaxRaiseDepth = 32;  // a handler that keeps raising ends here

std::mutex g_reportMu;

}  // namespace

std::string_view GenCodeText(int32_t code) noexcept {
  switch (code) {
    case 0:
      return "";
    case EG_ARG:
      return "Argument error";
    case EG_BOUND:
      return "Bound error";
    case EG_STROVERFLOW:
      return "String overflow";
    case EG_NUMOVERFLOW:
      return "Numeric overflow";
    case EG_ZERODIV:
      return "Zero divisor";
    case EG_NUMERR:
      return "Numeric error";
    case EG_SYNTAX:
      return "Syntax error";
    case EG_MEM:
      return "Memory low";
    case EG_NOFUNC:
      return "Undefined function";
    case EG_NOMETHOD:
      return "No exported method";
    case EG_NOVAR:
      return "Variable does not exist";
    case EG_NOVARMETHOD:
      return "No exported variable";
    case EG_CREATE:
      return "Create error";
    case EG_OPEN:
      return "Open error";
    case EG_CLOSE:
      return "Close error";
    case EG_READ:
      return "Read error";
    case EG_WRITE:
      return "Write error";
    case EG_PRINT:
      return "Print error";
    case EG_UNSUPPORTED:
      return "Operation not supported";
    case EG_LIMIT:
      return "Limit exceeded";
    case EG_CORRUPTION:
      return "Corruption detected";
    case EG_DATATYPE:
      return "Data type error";
    case EG_DATAWIDTH:
      return "Data width error";
    case EG_SHARED:
      return "Exclusive required";
    case EG_LOCK:
      return "Lock error";
    case EG_NOCLASS:
      return "Class not found";
    case EG_PROTECTION:
      return "Protection error";
    case EG_WRONGCLASS:
      return "Wrong class";
    case EG_NULLVAR:
      return "Null variable";
    case EG_EXCEPTION:
      return "Exception";
    default:
      return "Unknown error";
  }
}

void Error::Traverse(Visitor& v) {
  Object::Traverse(v);
  v(MethodSelf);
}
void Error::ClearRefs() {
  Object::ClearRefs();
  MethodSelf = Usual();
}

static Register errorClass([] {
  ClassDef<Error>("Error")
      .Field("SubSystem", &Error::SubSystem)
      .Field("SubCode", &Error::SubCode)
      .Field("SubCodeText", &Error::SubCodeText)
      .Field("GenCode", &Error::GenCode)
      .Field("OsCode", &Error::OsCode)
      .Field("Severity", &Error::Severity)
      .Field("CanDefault", &Error::CanDefault)
      .Field("CanRetry", &Error::CanRetry)
      .Field("CanSubstitute", &Error::CanSubstitute)
      .Field("Description", &Error::Description)
      .Field("Operation", &Error::Operation)
      .Field("FuncSym", &Error::FuncSym)
      .Field("FuncPtr", &Error::FuncPtr)
      .Field("FileName", &Error::FileName)
      .Field("Arg", &Error::Arg)
      .Field("ArgType", &Error::ArgType)
      .Field("ArgNum", &Error::ArgNum)
      .Field("ArgTypeReq", &Error::ArgTypeReq)
      .Field("MethodSelf", &Error::MethodSelf)
      .Field("Tries", &Error::Tries)
      .Field("FileHandle", &Error::FileHandle)
      .Field("MaxSize", &Error::MaxSize)
      .Field("SubstituteType", &Error::SubstituteType)
      .Field("CallFuncSym", &Error::CallFuncSym);
});

Ref<Error> NewError(int32_t genCode, std::string_view description) {
  Ref<Error> e = New<Error>();
  if (!e) return e;
  e->GenCode = genCode;
  e->Description = std::string(description);
  e->SubSystem = "HOST";
  e->Severity = ES_ERROR;
  std::string here = CallerName(0), caller = CallerName(1);
  if (!here.empty()) e->FuncSym = String2Symbol(here);
  if (!caller.empty()) e->CallFuncSym = String2Symbol(caller);
  return e;
}

std::string ErrorText(const Error& e) {
  std::string s = e.Severity == ES_WARNING ? "Warning" : "Error";
  if (e.GenCode != 0) {
    s += ": ";
    s += Upper(GenCodeText(e.GenCode));
  }
  if (!e.Description.empty()) {
    s += ": ";
    s += e.Description;
  }
  if (!e.SubSystem.empty() || e.SubCode != 0) {
    s += " (" + e.SubSystem;
    if (e.SubCode != 0) s += " " + std::to_string(e.SubCode);
    if (!e.SubCodeText.empty()) s += " " + e.SubCodeText;
    s += ")";
  }
  if (!e.FuncSym.IsNull()) {
    s += " Function: ";
    s += Symbol2String(e.FuncSym);
  }
  if (e.ArgNum != 0) s += " Argument " + std::to_string(e.ArgNum);
  if (!e.Arg.empty()) s += " Arg: " + e.Arg;
  if (e.ArgType != 0 || e.ArgTypeReq != 0) {
    s += " Type: ";
    s += TypeName(e.ArgType);
    if (e.ArgTypeReq != 0 && e.ArgTypeReq != e.ArgType) {
      s += " Requested type: ";
      s += TypeName(e.ArgTypeReq);
    }
  }
  return s;
}

namespace detail {

void ReportLine(std::string_view text) noexcept {
  std::lock_guard<std::mutex> g(g_reportMu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

ProtectFrame::ProtectFrame() noexcept : nameDepth(NameDepth()) { ++t_protectDepth; }
ProtectFrame::~ProtectFrame() { --t_protectDepth; }
void ProtectFrame::Unwound() noexcept { TrimNames(nameDepth); }
bool InProtectedFrame() noexcept { return t_protectDepth > 0; }

Usual ErrorFromException(std::exception_ptr ep) noexcept {
  try {
    int32_t code = EG_EXCEPTION;
    std::string what = "unknown C++ exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::bad_alloc&) {
      code = EG_MEM;
      what = "out of memory";
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    Ref<Error> e = New<Error>();
    if (!e) return Usual();
    e->GenCode = code;
    e->Description = what;
    e->SubSystem = "HOST";
    return Usual(e);
  } catch (...) {
    return Usual();
  }
}

Usual RaiseFor(int32_t genCode, std::string_view description, Symbol funcSym, const Usual* self, int32_t argNum,
               const Usual* offending, Tag wanted, std::string_view argText) {
  Ref<Error> e = NewError(genCode, description);
  if (!e) return Usual();
  if (!funcSym.IsNull()) e->FuncSym = funcSym;
  if (self) e->MethodSelf = self->Deref();
  e->ArgNum = argNum;
  if (offending) {
    e->ArgType = int32_t(offending->GetTag());
    if (argText.empty() && !offending->IsObject()) e->Arg = AsStringPlain(*offending);
  }
  if (!argText.empty()) e->Arg = std::string(argText);
  e->ArgTypeReq = int32_t(wanted);
  return Raise(Usual(e));
}

Usual RaiseConv(const ConvError& c, Symbol funcSym, const Usual* self) {
  Ref<Error> e = NewError(EG_DATATYPE, c.argNum > 0 ? "argument " + std::to_string(c.argNum) + " has the wrong type"
                                                    : std::string("value of the wrong type"));
  if (!e) return Usual();
  if (!funcSym.IsNull()) e->FuncSym = funcSym;
  if (self) e->MethodSelf = self->Deref();
  e->ArgNum = c.argNum;
  e->ArgType = int32_t(c.have);
  e->ArgTypeReq = int32_t(c.want);
  return Raise(Usual(e));
}

Usual RaiseException(std::exception_ptr ep, Symbol funcSym, const Usual* self) {
  Usual u = ErrorFromException(ep);
  if (auto* e = ObjectAs<Error>(u)) {
    if (!funcSym.IsNull()) e->FuncSym = funcSym;
    if (self) e->MethodSelf = self->Deref();
  }
  return Raise(u);
}

}  // namespace detail

Usual DefaultErrorBlock() {
  static Usual* block = new Usual(MakeBlock([](Args a) -> Usual {
    Usual err = a[0];
    if (auto* e = ObjectAs<Error>(err))
      detail::ReportLine(ErrorText(*e));
    else
      detail::ReportLine("Error: " + AsStringPlain(err));
    if (detail::InProtectedFrame()) Break(err);
    return Usual();
  }));
  return *block;
}

namespace {

const Usual& BreakBlock() {
  static const Usual* block = new Usual(MakeBlock([](Args a) -> Usual {
    Break(a[0]);
    return Usual();
  }));
  return *block;
}

}  // namespace

Usual MakeBreakBlock() { return BreakBlock(); }

namespace detail {

BreakingHandlerScope::BreakingHandlerScope() noexcept : saved_(std::move(t_handler)) { t_handler = BreakBlock(); }
BreakingHandlerScope::~BreakingHandlerScope() { t_handler = std::move(saved_); }

}  // namespace detail

Usual ErrorBlock() { return t_handler.IsNil() ? DefaultErrorBlock() : t_handler; }

Usual ErrorBlock(const Usual& handler) {
  Usual old = ErrorBlock();
  const Usual& h = handler.Deref();
  t_handler = (h.IsNil() || ExactEqual(h, DefaultErrorBlock())) ? Usual() : h;
  return old;
}

Usual Raise(const Usual& error) {
  if (t_raiseDepth >= kMaxRaiseDepth) {
    detail::ReportLine("error handler keeps raising; giving up: " + AsStringPlain(error));
    return Usual();
  }
  ++t_raiseDepth;
  struct Down {
    ~Down() { --t_raiseDepth; }
  } down;
  Usual handler = ErrorBlock();
  // A handler that cannot be evaluated would raise again: fall back to the default one.
  if (!handler.IsCodeBlock() && !handler.IsObject()) handler = DefaultErrorBlock();
  Usual arg = error.Deref();
  return Eval(handler, Args(&arg, 1));
}

Usual RaiseError(int32_t genCode, std::string_view description, int32_t argNum, const Usual* offending, Tag wanted) {
  return detail::RaiseFor(genCode, description, Symbol{}, nullptr, argNum, offending, wanted);
}

void Break(const Usual& value) {
  if (detail::InProtectedFrame()) throw detail::BreakSignal{value.Deref()};
  detail::ReportLine("Break outside a protected block: " + AsStringPlain(value));
}

}  // namespace host
