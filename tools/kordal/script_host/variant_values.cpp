// Values between Lua and OLE Automation.
//   Lua -> VARIANT: nil VT_EMPTY, boolean VT_BOOL, integer VT_I4 (VT_R8 outside its range),
//   number VT_R8, string VT_BSTR (UTF-8 checked), sequence VT_ARRAY|VT_VARIANT (1-based table,
//   lower bound 0), COM object VT_DISPATCH. Anything else is refused with a reason.
//   VARIANT -> Lua: VT_EMPTY/VT_NULL nil, the integer types integers, VT_R4/R8/CY/DATE/DECIMAL
//   numbers, VT_BOOL booleans, VT_BSTR strings, VT_DISPATCH (and VT_UNKNOWN that answers
//   IDispatch) objects, VT_ERROR nil for a missing argument and its SCODE otherwise, arrays
//   tables (1-based whatever their lower bound; several dimensions nest, leftmost outermost),
//   VT_BYREF the value referred to.
// Neither direction raises for a bad value: each reports why in a ConvertError.
#include <cstdio>
#include <cstring>

#include "com_internal.h"
#include "kpguids.h"
#include "utf_text.h"

namespace kordal_script {

namespace {

// Bounds both the index buffer PushArray keeps on its stack and the number of dimensions it
// accepts; a SAFEARRAY with more dimensions, or with none, is refused as an unsupported variant.
constexpr UINT kMaxArrayDims = 8;

// Indexed by the Lua type codes 0 (nil) through 8 (thread); anything outside, such as LUA_TNONE
// (-1), is described as "value".
const char* TypeName(int luaType) {
  static const char* const kNames[] = {"nil",   "boolean",  "light userdata", "number", "string",
                                       "table", "function", "userdata",       "thread"};
  return luaType >= 0 && luaType < 9 ? kNames[luaType] : "value";
}

// Records the status and returns false, so a failing step can report and leave in one `return
// Fail(...)`.
bool Fail(ConvertError* error, ConvertStatus status) {
  error->status = status;
  return false;
}

// Validates and measures before allocating, so a bad string never allocates a BSTR and the BSTR
// gets exactly `units` characters. On bad UTF-8, the offset of the first bad byte is written into
// the error.
bool StringToBstr(lua_State* L, int index, VARIANT* out, ConvertError* error) {
  size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  size_t units = 0;
  if (!Utf8ToUtf16Length(text, size, &units, &error->offset)) return Fail(error, ConvertStatus::kInvalidUtf8);
  // Checked before the cast to UINT below, so a huge count cannot wrap into a small allocation.
  if (units > kMaxBstrUnits) return Fail(error, ConvertStatus::kTooLong);
  BSTR bstr = SysAllocStringLen(nullptr, static_cast<UINT>(units));
  if (!bstr) return Fail(error, ConvertStatus::kOutOfMemory);
  Utf8ToUtf16(text, size, bstr);
  out->vt = VT_BSTR;
  out->bstrVal = bstr;
  return true;
}

// The number of elements of a table whose keys are exactly 1..n, or -1.
lua_Integer SequenceLength(lua_State* L, int index) {
  // Example: keys {1,2,3} give count 3 and largest 3, so 3; keys {1,3} give count 2 and largest 3,
  // so -1; an empty table gives 0.
  lua_Integer count = 0, largest = 0;
  lua_pushnil(L);
  while (lua_next(L, index)) {
    // Drops the value and keeps the key for lua_next; `index` must be absolute because this push
    // shifts relative indices.
    lua_pop(L, 1);
    // Also stops at kMaxArrayElements keys, which caps both the walk and the array size.
    if (!lua_isinteger(L, -1) || lua_tointeger(L, -1) < 1 || count >= kMaxArrayElements) {
      // Pops the key lua_next left, since the walk ends early here.
      lua_pop(L, 1);
      return -1;
    }
    if (lua_tointeger(L, -1) > largest) largest = lua_tointeger(L, -1);
    ++count;
  }
  // `count` distinct positive integer keys, the largest of them `count`: exactly 1..count.
  return largest == count ? count : -1;
}

// Elements convert at depth + 1, so a table that contains itself ends in kTooDeep instead of
// recursing forever. On failure `out` still holds the array with the elements converted so far.
bool TableToArray(lua_State* L, int index, VARIANT* out, int depth, ConvertError* error) {
  if (IsRef(L, index)) return Fail(error, ConvertStatus::kRefNotAllowed);
  const lua_Integer count = SequenceLength(L, index);
  if (count < 0) return Fail(error, ConvertStatus::kNotSequence);
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
  if (!array) return Fail(error, ConvertStatus::kOutOfMemory);
  out->vt = VT_ARRAY | VT_VARIANT;  // owned by `out` from here on
  out->parray = array;
  VARIANT* elements = nullptr;
  if (FAILED(error->hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&elements))))
    return Fail(error, ConvertStatus::kArrayFailed);
  bool ok = true;
  // Lua index i + 1 fills array slot i, so t[1] lands at lower bound 0.
  for (lua_Integer i = 0; ok && i < count; ++i) {
    lua_rawgeti(L, index, i + 1);
    ok = LuaToVariant(L, lua_gettop(L), &elements[i], depth + 1, error);
    lua_pop(L, 1);
  }
  SafeArrayUnaccessData(array);
  return ok;
}

// Pushes the element of type `vt` stored at `data` (the payload of a VARIANT, what a
// VT_BYREF points at, or an array element).
bool PushStored(lua_State* L, VARTYPE vt, const void* data, int depth, ConvertError* error);

// Builds one table per dimension, recursing for dimensions dim + 1 through dims, and fills
// `indices` one slot per dimension. At the last dimension it reads the element. Example: a 2x3
// array whose bounds are 0..1 and 1..3 becomes a table of 2 tables of 3, and element (0, 1) ends
// at t[1][1].
bool PushArrayDimension(lua_State* L, SAFEARRAY* array, VARTYPE vt, UINT dims, UINT dim, LONG* indices, int depth,
                        ConvertError* error) {
  LONG lower = 0, upper = -1;
  if (FAILED(error->hr = SafeArrayGetLBound(array, dim, &lower)) ||
      FAILED(error->hr = SafeArrayGetUBound(array, dim, &upper)))
    return Fail(error, ConvertStatus::kArrayFailed);
  // Computed in long long so that bounds like INT_MIN..INT_MAX (2^32 elements) do not overflow. An
  // upper bound below the lower one, as in 0..-1, means an empty dimension.
  const long long count = upper >= lower ? static_cast<long long>(upper) - lower + 1 : 0;
  if (count > kMaxArrayElements) return Fail(error, ConvertStatus::kTooLong);
  if (!lua_checkstack(L, 4)) return Fail(error, ConvertStatus::kTooDeep);
  lua_createtable(L, static_cast<int>(count), 0);
  for (long long i = 0; i < count; ++i) {
    indices[dim - 1] = static_cast<LONG>(lower + i);
    bool ok;
    if (dim < dims) {
      ok = PushArrayDimension(L, array, vt, dims, dim + 1, indices, depth, error);
    } else {
      void* element = nullptr;
      ok = SUCCEEDED(error->hr = SafeArrayPtrOfIndex(array, indices, &element));
      if (!ok) error->status = ConvertStatus::kArrayFailed;
      ok = ok && PushStored(L, vt, element, depth + 1, error);
    }
    // A failing inner call has already removed what it pushed, so only this dimension's partly
    // built table is left to pop.
    if (!ok) {
      lua_pop(L, 1);
      return false;
    }
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return true;
}

// A null SAFEARRAY pointer becomes nil. `vt` is the element type with the VT_ARRAY flag already
// removed.
bool PushArray(lua_State* L, VARTYPE vt, SAFEARRAY* array, int depth, ConvertError* error) {
  if (!array) {
    lua_pushnil(L);
    return true;
  }
  const UINT dims = SafeArrayGetDim(array);
  if (dims == 0 || dims > kMaxArrayDims) {
    error->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    return Fail(error, ConvertStatus::kUnsupportedVariant);
  }
  // The lock holds the array in place while its elements are read by pointer; it is undone whether
  // or not the walk succeeds.
  if (FAILED(error->hr = SafeArrayLock(array))) return Fail(error, ConvertStatus::kArrayFailed);
  LONG indices[kMaxArrayDims] = {};
  const bool ok = PushArrayDimension(L, array, vt, dims, 1, indices, depth, error);
  SafeArrayUnlock(array);
  return ok;
}

// A null BSTR is treated as length 0 and becomes the empty string. The buffer is sized by
// Utf16ToUtf8Length, and the result length is the byte count Utf16ToUtf8 reports.
bool PushBstr(lua_State* L, BSTR text) {
  const size_t units = text ? SysStringLen(text) : 0;
  const size_t bytes = Utf16ToUtf8Length(text, units);
  luaL_Buffer buffer;
  char* out = luaL_buffinitsize(L, &buffer, bytes);
  luaL_pushresultsize(&buffer, Utf16ToUtf8(text, units, out));
  return true;
}

// Only a VT_UNKNOWN that answers IDispatch reaches scripts; a null pointer becomes nil.
bool PushUnknown(lua_State* L, IUnknown* unknown, ConvertError* error) {
  if (!unknown) {
    lua_pushnil(L);
    return true;
  }
  IDispatch* dispatch = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || !dispatch) {
    error->vt = VT_UNKNOWN;
    return Fail(error, ConvertStatus::kUnsupportedVariant);
  }
  // PushObject takes its own reference; drop ours before it can raise.
  dispatch->Release();
  PushObject(L, dispatch);
  return true;
}

// Reads through memcpy because `data` may be a VT_BYREF target or an array element, with no
// alignment guarantee for T.
template <typename T>
T Load(const void* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

bool PushStored(lua_State* L, VARTYPE vt, const void* data, int depth, ConvertError* error) {
  if (depth > kMaxNesting) return Fail(error, ConvertStatus::kTooDeep);
  if (!lua_checkstack(L, 4)) return Fail(error, ConvertStatus::kTooDeep);
  // Tested before the switch because a type with VT_ARRAY set matches none of the cases; the
  // payload is then a SAFEARRAY pointer.
  if (vt & VT_ARRAY) return PushArray(L, static_cast<VARTYPE>(vt & VT_TYPEMASK), Load<SAFEARRAY*>(data), depth, error);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      lua_pushnil(L);
      return true;
    case VT_I1:
      lua_pushinteger(L, Load<signed char>(data));
      return true;
    case VT_UI1:
      lua_pushinteger(L, Load<unsigned char>(data));
      return true;
    case VT_I2:
      lua_pushinteger(L, Load<int16_t>(data));
      return true;
    case VT_UI2:
      lua_pushinteger(L, Load<uint16_t>(data));
      return true;
    case VT_I4:
    case VT_INT:
      lua_pushinteger(L, Load<int32_t>(data));
      return true;
    case VT_UI4:
    case VT_UINT:
      lua_pushinteger(L, Load<uint32_t>(data));
      return true;
    case VT_I8:
      lua_pushinteger(L, Load<int64_t>(data));
      return true;
    // Values above LUA_MAXINTEGER become floats, so 2^63 arrives as about 9.223372036854776e18 and
    // may lose low bits.
    case VT_UI8: {
      const uint64_t value = Load<uint64_t>(data);
      if (value > static_cast<uint64_t>(LUA_MAXINTEGER))
        lua_pushnumber(L, static_cast<lua_Number>(value));
      else
        lua_pushinteger(L, static_cast<lua_Integer>(value));
      return true;
    }
    case VT_R4:
      lua_pushnumber(L, Load<float>(data));
      return true;
    case VT_R8:
    // A date reaches scripts as its raw double, with no conversion.
    case VT_DATE:
      lua_pushnumber(L, Load<double>(data));
      return true;
    case VT_CY:
      // Currency is an integer scaled by 10000: a stored 123456 becomes 12.3456.
      lua_pushnumber(L, static_cast<lua_Number>(Load<int64_t>(data)) / 10000.0);
      return true;
    case VT_DECIMAL: {
      const DECIMAL value = Load<DECIMAL>(data);
      double number = 0;
      if (FAILED(error->hr = VarR8FromDec(&value, &number))) {
        error->vt = vt;
        return Fail(error, ConvertStatus::kUnsupportedVariant);
      }
      lua_pushnumber(L, number);
      return true;
    }
    case VT_BOOL:
      lua_pushboolean(L, Load<VARIANT_BOOL>(data) != 0);
      return true;
    case VT_ERROR: {
      const SCODE code = Load<SCODE>(data);
      // DISP_E_PARAMNOTFOUND marks an omitted optional argument, so it reads as nil; any other
      // SCODE is passed on as an integer, negative for failure codes.
      if (code == DISP_E_PARAMNOTFOUND)
        lua_pushnil(L);
      else
        lua_pushinteger(L, code);
      return true;
    }
    case VT_BSTR:
      return PushBstr(L, Load<BSTR>(data));
    case VT_DISPATCH: {
      IDispatch* dispatch = Load<IDispatch*>(data);
      if (dispatch)
        PushObject(L, dispatch);
      else
        lua_pushnil(L);
      return true;
    }
    case VT_UNKNOWN:
      return PushUnknown(L, Load<IUnknown*>(data), error);
    case VT_VARIANT:
      // The payload here is a whole VARIANT, as in an array of variants or a by-reference variant,
      // so it goes back through PushVariant one level deeper.
      return PushVariant(L, static_cast<const VARIANT*>(data), depth + 1, error);
    default:
      error->vt = vt;
      return Fail(error, ConvertStatus::kUnsupportedVariant);
  }
}

}  // namespace

// Without a metatable, lua_getmetatable pushes nothing and false is returned with the stack
// unchanged; otherwise both metatables are popped after the raw comparison.
bool IsRef(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE || !lua_getmetatable(L, index)) return false;
  luaL_getmetatable(L, kRefMeta);
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

bool LuaToVariant(lua_State* L, int index, VARIANT* out, int depth, ConvertError* error) {
  if (depth > kMaxNesting || !lua_checkstack(L, 4)) return Fail(error, ConvertStatus::kTooDeep);
  // Made absolute because the converters push onto the stack (lua_next, lua_rawgeti), which would
  // shift a relative index.
  index = lua_absindex(L, index);
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      out->vt = VT_EMPTY;
      return true;
    case LUA_TBOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = lua_toboolean(L, index) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        const lua_Integer value = lua_tointeger(L, index);
        // Example: 2147483647 becomes VT_I4 and 2147483648 becomes VT_R8. Floats, even integral
        // ones such as 3.0, always become VT_R8.
        if (value >= INT32_MIN && value <= INT32_MAX) {
          out->vt = VT_I4;
          out->lVal = static_cast<LONG>(value);
          return true;
        }
      }
      out->vt = VT_R8;
      out->dblVal = static_cast<double>(lua_tonumber(L, index));
      return true;
    case LUA_TSTRING:
      return StringToBstr(L, index, out, error);
    case LUA_TTABLE:
      return TableToArray(L, index, out, depth, error);
    // Only userdata that ToObject recognises becomes VT_DISPATCH. Other userdata falls through and
    // is refused with its Lua type.
    case LUA_TUSERDATA: {
      auto* object = ToObject(L, index);
      if (object) {
        if (!object->dispatch) return Fail(error, ConvertStatus::kReleasedObject);
        // The VARIANT holds its own reference, separate from the script object's.
        object->dispatch->AddRef();
        out->vt = VT_DISPATCH;
        out->pdispVal = object->dispatch;
        return true;
      }
      break;
    }
    default:
      break;
  }
  error->luaType = lua_type(L, index);
  return Fail(error, ConvertStatus::kUnsupportedLuaType);
}

// The stack top is saved so that anything pushed before a failure is discarded and the stack is
// left as it was.
bool PushVariant(lua_State* L, const VARIANT* v, int depth, ConvertError* error) {
  const int top = lua_gettop(L);
  bool ok;
  if (v->vt & VT_BYREF) {
    const VARTYPE vt = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
    ok = v->byref ? PushStored(L, vt, v->byref, depth, error) : (lua_pushnil(L), true);
  } else if (v->vt == VT_DECIMAL) {
    ok = PushStored(L, VT_DECIMAL, &v->decVal, depth, error);
  } else {
    ok = PushStored(L, v->vt, &v->llVal, depth, error);
  }
  if (!ok) lua_settop(L, top);
  return ok;
}

// The text is formatted with snprintf, so it is cut to `size` bytes and always terminated when
// `size` is nonzero.
void DescribeConvertError(const ConvertError& error, char* text, size_t size) {
  switch (error.status) {
    case ConvertStatus::kOk:
      std::snprintf(text, size, "no error");
      break;
    case ConvertStatus::kInvalidUtf8:
      std::snprintf(text, size, "string is not valid UTF-8 (bad byte at offset %zu)", error.offset);
      break;
    case ConvertStatus::kTooLong:
      std::snprintf(text, size, "string or array is too long for COM");
      break;
    case ConvertStatus::kUnsupportedLuaType:
      std::snprintf(text, size, "a %s cannot be passed to COM", TypeName(error.luaType));
      break;
    case ConvertStatus::kNotSequence:
      std::snprintf(text, size, "table is not a sequence (only tables with keys 1..n become arrays)");
      break;
    case ConvertStatus::kTooDeep:
      std::snprintf(text, size, "value nests more than %d levels deep (a table that contains itself?)", kMaxNesting);
      break;
    case ConvertStatus::kReleasedObject:
      std::snprintf(text, size, "object was released");
      break;
    case ConvertStatus::kRefNotAllowed:
      std::snprintf(text, size, "com.ref can only be passed directly as an argument of a call");
      break;
    case ConvertStatus::kOutOfMemory:
      std::snprintf(text, size, "out of memory");
      break;
    case ConvertStatus::kUnsupportedVariant:
      std::snprintf(text, size, "the server gave a value of type 0x%04X, which scripts cannot hold",
                    static_cast<unsigned>(error.vt));
      break;
    case ConvertStatus::kArrayFailed:
      std::snprintf(text, size, "array access failed (HRESULT 0x%08X)", static_cast<unsigned>(error.hr));
      break;
  }
}

}  // namespace kordal_script
