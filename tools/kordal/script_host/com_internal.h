// What the files of the script host share: the boxes behind COM objects and enumerators, the
// per-state call scratch, value conversion and error raising.
//
// Error discipline: these functions are called from Lua C functions, and Lua raises errors by
// longjmp. So nothing here keeps a C++ object with a destructor in a frame that may raise;
// whatever a call owns (argument VARIANTs, the result, EXCEPINFO strings) lives in a CallScratch
// that the call releases before it raises, or that Lua's collector clears if an allocation
// failure unwinds past it.
#pragma once

#include <cstddef>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "oaidl.h"
#include "objbase.h"
#include "oleauto.h"

namespace kordal_script {

// Registry names of the metatables.
inline constexpr const char* kObjectMeta = "com.object";
inline constexpr const char* kRefMeta = "com.ref";
inline constexpr const char* kEnumMeta = "com.enumerator";
inline constexpr const char* kScratchMeta = "com.scratch";
inline constexpr const char* kTypeInfoMeta = "com.typeinfo";

// Limits, each enforced where the value comes in.
inline constexpr int kMaxArguments = 1024;           // arguments of one call
inline constexpr int kMaxNesting = 32;               // tables in tables / arrays in arrays
inline constexpr size_t kMaxNameUnits = 1024;        // UTF-16 units of a member, ProgID or display name
inline constexpr size_t kMaxBstrUnits = 0x3FFFFFF0;  // what one BSTR may hold (its byte length fits 31 bits)
inline constexpr lua_Integer kMaxArrayElements = 0x7FFFFFF;
inline constexpr int kInlineArguments = 8;

// A COM object as a full userdata; its user values cache what its names turned out to be and
// the type information that describes it (see com_object.cpp).
struct ComObject {
  IDispatch* dispatch;  // null once released
  CLSID createdAs;      // the class the script created it by, when hasClass
  bool hasClass;
};

// An enumerator of com.each.
struct EnumBox {
  IEnumVARIANT* enumerator;  // null once exhausted or collected
};

// Everything one Invoke owns. One per state is shared (an upvalue of every function of the
// module); a call made while it is busy (from a finaliser that runs during another call) gets
// a temporary one on the Lua stack.
struct CallScratch {
  VARIANT inlineArgs[kInlineArguments];
  VARIANT inlineTargets[kInlineArguments];
  VARIANT* args;     // rgvarg, reversed order as IDispatch::Invoke wants it
  VARIANT* targets;  // what by-reference arguments point at, parallel to args
  VARIANT* heap;     // args and targets when more than kInlineArguments are needed
  size_t capacity;
  size_t used;
  VARIANT result;
  EXCEPINFO excep;
  bool busy;
};

// ---- call_scratch.cpp ----
CallScratch* AcquireScratch(lua_State* L);  // may push a temporary scratch userdata
void ReleaseScratch(CallScratch* scratch);  // clears what the call owned
int ScratchGc(lua_State* L);
// Pushes a new scratch userdata (for the module's shared one).
CallScratch* NewScratch(lua_State* L);

// Invokes `id` with the `count` Lua values from `first` as arguments. Pushes the result (one
// value) unless flags is a property put (nothing pushed); returns the number pushed. With
// `probe`, DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT and DISP_E_PARAMNOTOPTIONAL are
// returned there (with -1) instead of raised. `nameIndex` is the stack index of the member's
// name, for messages.
int CallMember(lua_State* L, ComObject* self, DISPID id, WORD flags, int first, int count, int nameIndex,
               HRESULT* probe);

// ---- variant_values.cpp ----
enum class ConvertStatus {
  kOk,
  kInvalidUtf8,
  kTooLong,
  kUnsupportedLuaType,
  kNotSequence,
  kTooDeep,
  kReleasedObject,
  kRefNotAllowed,
  kOutOfMemory,
  kUnsupportedVariant,
  kArrayFailed,
};
struct ConvertError {
  ConvertStatus status = ConvertStatus::kOk;
  size_t offset = 0;  // byte offset of bad UTF-8
  int luaType = 0;
  VARTYPE vt = 0;
  HRESULT hr = S_OK;
};
// Converts the Lua value at `index` into `out` (which must be VT_EMPTY). On failure `out` is
// still a valid VARIANT (possibly holding part of the value) that the owner clears.
bool LuaToVariant(lua_State* L, int index, VARIANT* out, int depth, ConvertError* error);
// Pushes the value of `v` (borrowed: not cleared). On failure pushes nothing.
bool PushVariant(lua_State* L, const VARIANT* v, int depth, ConvertError* error);
// "invalid UTF-8 at byte 3", "a function cannot be passed to COM", ...
void DescribeConvertError(const ConvertError& error, char* text, size_t size);
bool IsRef(lua_State* L, int index);

// ---- com_object.cpp ----
// Wraps `dispatch` (AddRef'd here; the caller keeps its own reference). `createdAs` is the class
// the script named to get it, when it named one (com.CreateObject, com.GetObject by class).
void PushObject(lua_State* L, IDispatch* dispatch, const CLSID* createdAs = nullptr);
ComObject* CheckLiveObject(lua_State* L, int index);
// The object at `index`, or null when the value is not a COM object (released or not).
ComObject* ToObject(lua_State* L, int index);
void RegisterObjectMeta(lua_State* L, int scratchIndex);
// Releases the object at `index` now (and the type information it holds of its own); a released
// object stays a valid Lua value that refuses to be used.
void ReleaseObject(lua_State* L, int index, ComObject* object);
// com.methods(obj, name...): declares names of methods, for servers that neither describe
// their members nor answer a property read of a method with DISP_E_MEMBERNOTFOUND.
int DeclareMethods(lua_State* L);
// com.put(obj, name, indices..., value): writes an indexed property (Lua has no syntax for it).
int PutIndexed(lua_State* L);

// ---- script_errors.cpp ----
// Raises "<where><text>" as a Lua error; never returns.
[[noreturn]] void RaiseText(lua_State* L, const char* text);
// Formats "<what>: <source>: <description> (HRESULT 0x...)" or "<what>: <system text> (HRESULT
// 0x...)"; fills EXCEPINFO through its deferred fill-in first.
void FormatHresult(char* text, size_t size, const char* what, HRESULT hr, EXCEPINFO* excep);
// Converts a name at `index` to NUL-terminated UTF-16 in `out` (room for capacity units),
// raising a clear error for invalid UTF-8, embedded NULs or too long a name.
void NameToUtf16(lua_State* L, int index, char16_t* out, size_t capacity, const char* what);

}  // namespace kordal_script
