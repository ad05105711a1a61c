// One IDispatch::Invoke from a script: arguments converted into the call scratch (reversed, as
// DISPPARAMS wants them; com.ref values passed as VT_BYREF|VT_VARIANT and written back after
// the call), the result pushed, and failures raised with the server's EXCEPINFO. The scratch
// is released before anything is raised, so a failed call leaks nothing and a script may call
// again at once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_internal.h"
#include "kpguids.h"

namespace kordal_script {

namespace {

void ResetScratch(CallScratch* scratch) {
  std::memset(static_cast<void*>(scratch), 0, sizeof *scratch);  // every VARIANT VT_EMPTY
  scratch->args = scratch->inlineArgs;
  scratch->targets = scratch->inlineTargets;
  scratch->capacity = kInlineArguments;
}

bool EnsureCapacity(CallScratch* scratch, size_t count) {
  if (count <= scratch->capacity) return true;
  // count <= kMaxArguments, so the size cannot overflow.
  auto* heap = static_cast<VARIANT*>(std::calloc(2 * count, sizeof(VARIANT)));
  if (!heap) return false;
  std::free(scratch->heap);
  scratch->heap = heap;
  scratch->args = heap;
  scratch->targets = heap + count;
  scratch->capacity = count;
  return true;
}

const char* NameAt(lua_State* L, int nameIndex) {
  const char* name = lua_tostring(L, nameIndex);
  return name ? name : "?";
}

// Whether clearing `v` has nothing to free (the common scalar case, cleared without a call).
bool OwnsNothing(VARTYPE vt) {
  if (vt & VT_BYREF) return true;
  if (vt & VT_ARRAY) return false;
  return vt != VT_BSTR && vt != VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_RECORD;
}

void Clear(VARIANT* v) {
  if (OwnsNothing(v->vt))
    v->vt = VT_EMPTY;
  else
    VariantClear(v);
}

// Numbers, booleans and nil, converted without the general machinery; false for other types.
bool ScalarToVariant(lua_State* L, int index, int type, VARIANT* out) {
  if (type == LUA_TNUMBER) {
    // lua_isinteger, not lua_tointegerx: 3.0 is a float and goes as VT_R8.
    const bool isInteger = lua_isinteger(L, index);
    const lua_Integer value = isInteger ? lua_tointeger(L, index) : 0;
    if (isInteger && value >= INT32_MIN && value <= INT32_MAX) {
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(value);
    } else {
      out->vt = VT_R8;
      out->dblVal = static_cast<double>(lua_tonumber(L, index));
    }
    return true;
  }
  if (type == LUA_TBOOLEAN) {
    out->vt = VT_BOOL;
    out->boolVal = lua_toboolean(L, index) ? VARIANT_TRUE : VARIANT_FALSE;
    return true;
  }
  return type == LUA_TNIL;  // stays VT_EMPTY
}

// Pushes the common result types directly; false for the others.
bool PushScalarResult(lua_State* L, const VARIANT* v) {
  switch (v->vt) {
    case VT_EMPTY:
      lua_pushnil(L);
      return true;
    case VT_I4:
      lua_pushinteger(L, v->lVal);
      return true;
    case VT_R8:
      lua_pushnumber(L, v->dblVal);
      return true;
    case VT_BOOL:
      lua_pushboolean(L, v->boolVal != 0);
      return true;
    default:
      return false;
  }
}

[[noreturn]] void RaiseAfterRelease(lua_State* L, CallScratch* scratch, const char* text) {
  ReleaseScratch(scratch);
  RaiseText(L, text);
}

}  // namespace

CallScratch* NewScratch(lua_State* L) {
  auto* scratch = static_cast<CallScratch*>(lua_newuserdatauv(L, sizeof(CallScratch), 0));
  ResetScratch(scratch);
  luaL_setmetatable(L, kScratchMeta);
  return scratch;
}

CallScratch* AcquireScratch(lua_State* L) {
  auto* shared = static_cast<CallScratch*>(lua_touserdata(L, lua_upvalueindex(1)));
  // A shared scratch already finalised (only the debug library can reach it) is not reused.
  CallScratch* scratch = shared && !shared->busy && shared->args ? shared : NewScratch(L);
  scratch->busy = true;
  return scratch;
}

void ReleaseScratch(CallScratch* scratch) {
  for (size_t i = 0; i < scratch->used; ++i) {
    Clear(&scratch->args[i]);  // a VT_BYREF slot owns nothing
    Clear(&scratch->targets[i]);
  }
  scratch->used = 0;
  Clear(&scratch->result);
  EXCEPINFO& excep = scratch->excep;
  if (excep.bstrSource || excep.bstrDescription || excep.bstrHelpFile || excep.pfnDeferredFillIn || excep.scode ||
      excep.wCode) {
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    std::memset(&excep, 0, sizeof excep);
  }
  scratch->busy = false;
}

int ScratchGc(lua_State* L) {
  auto* scratch = static_cast<CallScratch*>(luaL_checkudata(L, 1, kScratchMeta));
  if (scratch->args) {
    ReleaseScratch(scratch);
    std::free(scratch->heap);
    scratch->heap = nullptr;
    scratch->args = scratch->targets = nullptr;
  }
  return 0;
}

int CallMember(lua_State* L, ComObject* self, DISPID id, WORD flags, int first, int count, int nameIndex,
               HRESULT* probe) {
  char message[4096];
  if (count < 0 || count > kMaxArguments) {
    std::snprintf(message, sizeof message, "%s: too many arguments (at most %d)", NameAt(L, nameIndex), kMaxArguments);
    RaiseText(L, message);
  }
  CallScratch* scratch = AcquireScratch(L);
  if (!EnsureCapacity(scratch, static_cast<size_t>(count)))
    RaiseAfterRelease(L, scratch, "out of memory for the arguments of a call");
  scratch->used = static_cast<size_t>(count);
  bool anyRef = false;
  for (int k = 0; k < count; ++k) {
    const int index = first + k;
    VARIANT* slot = &scratch->args[count - 1 - k];
    const int type = lua_type(L, index);
    if (ScalarToVariant(L, index, type, slot)) continue;
    ConvertError error;
    bool ok;
    if (type == LUA_TTABLE && IsRef(L, index)) {
      anyRef = true;
      VARIANT* target = &scratch->targets[count - 1 - k];
      lua_getfield(L, index, "value");
      ok = LuaToVariant(L, -1, target, 0, &error);
      lua_pop(L, 1);
      slot->vt = VT_BYREF | VT_VARIANT;
      slot->pvarVal = target;
    } else {
      ok = LuaToVariant(L, index, slot, 0, &error);
    }
    if (!ok) {
      char reason[512];
      DescribeConvertError(error, reason, sizeof reason);
      if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))
        std::snprintf(message, sizeof message, "%s: cannot assign: %s", NameAt(L, nameIndex), reason);
      else
        std::snprintf(message, sizeof message, "%s: argument %d: %s", NameAt(L, nameIndex), k + 1, reason);
      RaiseAfterRelease(L, scratch, message);
    }
  }

  DISPID putId = DISPID_PROPERTYPUT;
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  DISPPARAMS params{scratch->args, put ? &putId : nullptr, static_cast<UINT>(count), put ? 1u : 0u};
  UINT argError = 0;
  const HRESULT hr = self->dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                            put ? nullptr : &scratch->result, &scratch->excep, &argError);
  if (FAILED(hr)) {
    if (probe && (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTOPTIONAL)) {
      ReleaseScratch(scratch);
      *probe = hr;
      return -1;
    }
    char what[512];
    if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argError < static_cast<UINT>(count) && !put)
      std::snprintf(what, sizeof what, "%s (argument %d)", NameAt(L, nameIndex), count - static_cast<int>(argError));
    else
      std::snprintf(what, sizeof what, "%s", NameAt(L, nameIndex));
    FormatHresult(message, sizeof message, what, hr, &scratch->excep);
    RaiseAfterRelease(L, scratch, message);
  }

  // By-reference arguments get what the server left in them.
  for (int k = 0; anyRef && k < count; ++k) {
    const int index = first + k;
    if (!IsRef(L, index)) continue;
    ConvertError error;
    if (!PushVariant(L, &scratch->targets[count - 1 - k], 0, &error)) {
      char reason[512];
      DescribeConvertError(error, reason, sizeof reason);
      std::snprintf(message, sizeof message, "%s: by-reference argument %d: %s", NameAt(L, nameIndex), k + 1, reason);
      RaiseAfterRelease(L, scratch, message);
    }
    lua_setfield(L, index, "value");
  }
  if (put) {
    ReleaseScratch(scratch);
    return 0;
  }
  ConvertError error;
  if (!PushScalarResult(L, &scratch->result) && !PushVariant(L, &scratch->result, 0, &error)) {
    char reason[512];
    DescribeConvertError(error, reason, sizeof reason);
    std::snprintf(message, sizeof message, "%s: result: %s", NameAt(L, nameIndex), reason);
    RaiseAfterRelease(L, scratch, message);
  }
  ReleaseScratch(scratch);
  return 1;
}

}  // namespace kordal_script
