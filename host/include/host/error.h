// Errors: the Error class, the current error handler of each thread (ErrorBlock), raising, and
// protected blocks.
//
// Raising evaluates the thread's handler with the error; a handler that returns lets the raiser go
// on, and the raise answers the handler's value (a failed late-bound call returns it). A handler
// that wants to leave calls Break(value), which unwinds to the nearest protected block (Protect),
// whose recover branch receives the value. With no handler installed, the default handler reports
// the error on standard error and breaks to the nearest protected block or entry-point boundary
// (Boundary); with neither on the stack it reports and returns nil, so the raiser goes on.
//
// Break uses a private C++ exception type. Code between a Break and its Protect must be
// exception-safe and must not swallow it with catch (...); entry points called from C or COM wrap
// their body in Boundary so that nothing crosses them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "host/export.h"
#include "host/object.h"
#include "host/symbol.h"
#include "host/usual.h"

namespace host {

// Generic error codes (Error:GenCode) and their texts (GenCodeText).
enum : int32_t {
  EG_ARG = 1,           // "Argument error"
  EG_BOUND = 2,         // "Bound error"
  EG_STROVERFLOW = 3,   // "String overflow"
  EG_NUMOVERFLOW = 4,   // "Numeric overflow"
  EG_ZERODIV = 5,       // "Zero divisor"
  EG_NUMERR = 6,        // "Numeric error"
  EG_SYNTAX = 7,        // "Syntax error"
  EG_MEM = 11,          // "Memory low"
  EG_NOFUNC = 12,       // "Undefined function"
  EG_NOMETHOD = 13,     // "No exported method"
  EG_NOVAR = 14,        // "Variable does not exist"
  EG_NOVARMETHOD = 16,  // "No exported variable"
  EG_CREATE = 20,       // "Create error"
  EG_OPEN = 21,         // "Open error"
  EG_CLOSE = 22,        // "Close error"
  EG_READ = 23,         // "Read error"
  EG_WRITE = 24,        // "Write error"
  EG_PRINT = 25,        // "Print error"
  EG_UNSUPPORTED = 30,  // "Operation not supported"
  EG_LIMIT = 31,        // "Limit exceeded"
  EG_CORRUPTION = 32,   // "Corruption detected"
  EG_DATATYPE = 33,     // "Data type error"
  EG_DATAWIDTH = 34,    // "Data width error"
  EG_SHARED = 36,       // "Exclusive required"
  EG_LOCK = 41,         // "Lock error"
  EG_NOCLASS = 44,      // "Class not found"
  EG_PROTECTION = 45,   // "Protection error"
  EG_WRONGCLASS = 46,   // "Wrong class"
  EG_NULLVAR = 47,      // "Null variable"
  EG_EXCEPTION = 50,    // "Exception" (a C++ exception left a method)
};
// The generic text of a code ("" for 0, "Unknown error" for a code not listed).
HOST_API std::string_view GenCodeText(int32_t genCode) noexcept;

// Severity values.
inline constexpr int32_t ES_WARNING = 1;
inline constexpr int32_t ES_ERROR = 2;

// The host class "Error". Every field is an exported host field of the same name.
class HOST_API Error : public Object {
 public:
  std::string SubSystem;  // "HOST" for the runtime's own errors
  int32_t SubCode = 0;
  std::string SubCodeText;
  int32_t GenCode = 0;
  int32_t OsCode = 0;
  int32_t Severity = ES_ERROR;
  bool CanDefault = false;
  bool CanRetry = false;
  bool CanSubstitute = false;
  std::string Description;
  std::string Operation;
  Symbol FuncSym;  // the routine that raised (or the member name)
  void* FuncPtr = nullptr;
  std::string FileName;
  std::string Arg;         // the offending argument or name, as text
  int32_t ArgType = 0;     // Tag of the offending value
  int32_t ArgNum = 0;      // 1-based; 0 none
  int32_t ArgTypeReq = 0;  // Tag wanted
  Usual MethodSelf;        // the object the failed call was sent to
  int32_t Tries = 0;
  void* FileHandle = nullptr;
  int32_t MaxSize = 0;
  int32_t SubstituteType = 0;
  Symbol CallFuncSym;  // the caller of the raising routine

  void Traverse(Visitor& v) override;
  void ClearRefs() override;
};

// A new Error with GenCode, Description, SubSystem "HOST", Severity ES_ERROR, FuncSym the current
// routine and CallFuncSym its caller (from the name stack).
HOST_API Ref<Error> NewError(int32_t genCode, std::string_view description = {});
// One line describing an error: what the default handler writes on standard error.
HOST_API std::string ErrorText(const Error& e);

// The thread's current handler (a code block, or an object with Eval); the default handler's
// block when none was installed.
HOST_API Usual ErrorBlock();
// Replaces the thread's handler and returns the previous one; nil restores the default handler.
HOST_API Usual ErrorBlock(const Usual& handler);
// The default handler as a code block.
HOST_API Usual DefaultErrorBlock();

// Evaluates the current handler with the error (any value; normally an Error) and returns what
// the handler returned. A handler that breaks does not return here.
HOST_API Usual Raise(const Usual& error);
// Shorthand: raises NewError(genCode, description) with optional argument details.
HOST_API Usual RaiseError(int32_t genCode, std::string_view description, int32_t argNum = 0,
                          const Usual* offending = nullptr, Tag wanted = Tag::Nil);

namespace detail {
// The private unwinding type. Not derived from std::exception on purpose.
struct BreakSignal {
  Usual value;
};
// Per-thread bookkeeping of the protected frames on the stack.
struct HOST_API ProtectFrame {
  ProtectFrame() noexcept;
  ~ProtectFrame();
  ProtectFrame(const ProtectFrame&) = delete;
  ProtectFrame& operator=(const ProtectFrame&) = delete;
  void Unwound() noexcept;  // restores the name stack depth of the frame
  size_t nameDepth;
};
HOST_API bool InProtectedFrame() noexcept;
// For the extent of a scope, the thread's handler is the one MakeBreakBlock gives; the handler
// that was installed before (or the default) is back when the scope ends. Moves the handler in
// and out of the thread's slot, where ErrorBlock(h) would compare and copy it twice.
class HOST_API BreakingHandlerScope {
 public:
  BreakingHandlerScope() noexcept;
  ~BreakingHandlerScope();
  BreakingHandlerScope(const BreakingHandlerScope&) = delete;
  BreakingHandlerScope& operator=(const BreakingHandlerScope&) = delete;

 private:
  Usual saved_;
};
// Turns a C++ exception caught at a boundary into an Error value.
HOST_API Usual ErrorFromException(std::exception_ptr e) noexcept;
}  // namespace detail

// Leaves for the nearest protected block (or boundary) with value. Outside any, it reports on
// standard error and returns (the caller goes on).
HOST_API void Break(const Usual& value);

// Runs body; when a Break unwinds out of it, runs recover with the broken value instead.
// body() and recover(const Usual&) return the same type (or body is void and recover too).
template <class Body, class Recover>
auto Protect(Body&& body, Recover&& recover) -> std::invoke_result_t<Body&> {
  detail::ProtectFrame frame;
  try {
    return body();
  } catch (detail::BreakSignal& s) {
    frame.Unwound();
    Usual v = std::move(s.value);
    return recover(v);
  }
}

// A handler that breaks with the error it gets (what ProtectErrors installs).
HOST_API Usual MakeBreakBlock();

// Protect with the thread's handler replaced for the body by one that breaks with the error, so
// every error raised inside reaches recover. The previous handler is back afterwards either way.
template <class Body, class Recover>
auto ProtectErrors(Body&& body, Recover&& recover) -> std::invoke_result_t<Body&> {
  detail::BreakingHandlerScope breaking;
  return Protect(std::forward<Body>(body), std::forward<Recover>(recover));
}

// The entry-point boundary: runs body and keeps every Break and C++ exception inside. Returns
// true when body completed; otherwise false, with the broken value (or an Error made from the
// exception) in *caught when given. Use it in every extern "C" function and COM method.
template <class Body>
bool Boundary(Body&& body, Usual* caught = nullptr) noexcept {
  try {
    detail::ProtectFrame frame;
    try {
      body();
      return true;
    } catch (detail::BreakSignal& s) {
      frame.Unwound();
      if (caught) *caught = std::move(s.value);
      return false;
    }
  } catch (...) {
    if (caught) *caught = detail::ErrorFromException(std::current_exception());
    return false;
  }
}

}  // namespace host
