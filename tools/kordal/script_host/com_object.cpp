// COM objects as Lua values. `obj.Name` reads a property, `obj.Name = v` writes one, and
// `obj:Name(...)` calls a method or reads an indexed property.
//
// A name is resolved once per object with GetIDsOfNames (so it matches as the server matches
// it) and probed with DISPATCH_PROPERTYGET alone: a property answers with its value, a method
// answers DISP_E_MEMBERNOTFOUND (and is never run by the probe), an indexed property answers
// that it needs arguments. What the name turned out to be is cached in the object's member
// table (its user value): a property as its DISPID, a method or an indexed property as the
// callable that invokes it. So a property read or a method call costs one Invoke once the
// name is known.
//
// The callable of a member (upvalues: scratch, name, DISPID, flags, the object) must be called
// with the object it came from as its first argument, as `obj:Name(...)` does.
#include <cstdio>

#include "com_internal.h"
#include "kpguids.h"

namespace kordal_script {

namespace {

constexpr int kUpScratch = 1, kUpName = 2, kUpId = 3, kUpFlags = 4, kUpOwner = 5;

[[noreturn]] void RaiseReleased(lua_State* L, const char* action) {
  char message[256];
  std::snprintf(message, sizeof message, "cannot %s: the object was released (com.release)", action);
  RaiseText(L, message);
}

ComObject* LiveObjectAt(lua_State* L, int index, const char* action) {
  auto* object = static_cast<ComObject*>(luaL_testudata(L, index, kObjectMeta));
  if (!object) return nullptr;
  if (!object->dispatch) RaiseReleased(L, action);
  return object;
}

void CheckKey(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) return;
  char message[256];
  std::snprintf(message, sizeof message, "members of a COM object are named by strings, not by a %s",
                luaL_typename(L, index));
  RaiseText(L, message);
}

// Pushes the member table of the object at 1 (creating it on first use).
void PushMemberTable(lua_State* L) {
  if (lua_getiuservalue(L, 1, 1) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 8);
  lua_pushvalue(L, -1);
  lua_setiuservalue(L, 1, 1);
}

DISPID ResolveName(lua_State* L, ComObject* self, int nameIndex) {
  char16_t name[kMaxNameUnits + 1];
  NameToUtf16(L, nameIndex, name, kMaxNameUnits + 1, "a member name");
  LPOLESTR names[1] = {name};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = self->dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (SUCCEEDED(hr)) return id;
  char message[2048];
  if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND) {
    std::snprintf(message, sizeof message, "the object has no member named '%s'", lua_tostring(L, nameIndex));
  } else {
    char what[1200];
    std::snprintf(what, sizeof what, "looking up '%s'", lua_tostring(L, nameIndex));
    FormatHresult(message, sizeof message, what, hr, nullptr);
  }
  RaiseText(L, message);
}

// The object at 1 of a metamethod (upvalue 2 is the object metatable). Lua calls metamethods
// with their object, but the debug library can call them with anything.
ComObject* SelfOfMetamethod(lua_State* L, const char* action) {
  if (!lua_getmetatable(L, 1) || !lua_rawequal(L, -1, lua_upvalueindex(2))) {
    char message[256];
    std::snprintf(message, sizeof message, "a COM object was expected, not a %s", luaL_typename(L, 1));
    RaiseText(L, message);
  }
  lua_pop(L, 1);
  auto* self = static_cast<ComObject*>(lua_touserdata(L, 1));
  if (!self->dispatch) RaiseReleased(L, action);
  return self;
}

int MemberCall(lua_State* L) {
  // The callable holds its object (upvalue kUpOwner), so the identity test is exact.
  if (!lua_rawequal(L, 1, lua_upvalueindex(kUpOwner))) {
    const char* name = lua_tostring(L, lua_upvalueindex(kUpName));
    char message[2400];
    std::snprintf(message, sizeof message, "'%s' is called as object:%s(...), with the object it belongs to", name,
                  name);
    RaiseText(L, message);
  }
  auto* self = static_cast<ComObject*>(lua_touserdata(L, 1));
  if (!self->dispatch) RaiseReleased(L, "call a method");
  const DISPID id = static_cast<DISPID>(lua_tointeger(L, lua_upvalueindex(kUpId)));
  const WORD flags = static_cast<WORD>(lua_tointeger(L, lua_upvalueindex(kUpFlags)));
  return CallMember(L, self, id, flags, 2, lua_gettop(L) - 1, lua_upvalueindex(kUpName), nullptr);
}

// Pushes the callable of member `id` of the object at 1, named by the string at nameIndex.
void PushMemberCallable(lua_State* L, int nameIndex, DISPID id, WORD flags) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, nameIndex);
  lua_pushinteger(L, id);
  lua_pushinteger(L, flags);
  lua_pushvalue(L, 1);  // the object; the cycle through its member table is the collector's to break
  lua_pushcclosure(L, MemberCall, 5);
}

int ObjectIndex(lua_State* L) {
  ComObject* self = SelfOfMetamethod(L, "read a member");
  CheckKey(L, 2);
  lua_settop(L, 2);
  PushMemberTable(L);  // 3
  lua_pushvalue(L, 2);
  const int kind = lua_rawget(L, 3);  // 4
  if (kind == LUA_TFUNCTION) return 1;
  if (kind == LUA_TNUMBER) {
    const DISPID id = static_cast<DISPID>(lua_tointeger(L, 4));
    return CallMember(L, self, id, DISPATCH_PROPERTYGET, 0, 0, 2, nullptr);
  }
  lua_pop(L, 1);
  const DISPID id = ResolveName(L, self, 2);
  HRESULT probe = S_OK;
  if (CallMember(L, self, id, DISPATCH_PROPERTYGET, 0, 0, 2, &probe) == 1) {
    lua_pushvalue(L, 2);
    lua_pushinteger(L, id);
    lua_rawset(L, 3);
    return 1;
  }
  // Not readable without arguments: a method, or a property that takes an index.
  const WORD flags = probe == DISP_E_MEMBERNOTFOUND ? DISPATCH_METHOD : DISPATCH_PROPERTYGET;
  PushMemberCallable(L, 2, id, flags);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, -2);
  lua_rawset(L, 3);
  return 1;
}

int ObjectNewIndex(lua_State* L) {
  ComObject* self = SelfOfMetamethod(L, "assign a member");
  CheckKey(L, 2);
  lua_settop(L, 3);
  if (IsRef(L, 3)) RaiseText(L, "com.ref can only be passed as an argument of a call, not assigned");
  PushMemberTable(L);  // 4
  lua_pushvalue(L, 2);
  const int kind = lua_rawget(L, 4);  // 5
  DISPID id;
  if (kind == LUA_TNUMBER) {
    id = static_cast<DISPID>(lua_tointeger(L, 5));
  } else if (kind == LUA_TFUNCTION) {
    lua_getupvalue(L, 5, kUpId);
    id = static_cast<DISPID>(lua_tointeger(L, -1));
  } else {
    id = ResolveName(L, self, 2);
  }
  lua_settop(L, 3);
  HRESULT probe = S_OK;
  if (CallMember(L, self, id, DISPATCH_PROPERTYPUT, 3, 1, 2, &probe) == 0) return 0;
  // An object value may be a reference assignment (Set in Visual Basic).
  if (probe == DISP_E_MEMBERNOTFOUND && luaL_testudata(L, 3, kObjectMeta) &&
      CallMember(L, self, id, DISPATCH_PROPERTYPUTREF, 3, 1, 2, &probe) == 0)
    return 0;
  char what[1200];
  char message[2048];
  std::snprintf(what, sizeof what, "cannot assign '%s'", lua_tostring(L, 2));
  FormatHresult(message, sizeof message, what, probe, nullptr);
  RaiseText(L, message);
}

int ObjectGc(lua_State* L) {
  auto* object = static_cast<ComObject*>(luaL_checkudata(L, 1, kObjectMeta));
  if (object->dispatch) {
    IDispatch* dispatch = object->dispatch;
    object->dispatch = nullptr;
    dispatch->Release();
  }
  return 0;
}

IUnknown* Identity(IDispatch* dispatch) {
  IUnknown* unknown = nullptr;
  if (dispatch && SUCCEEDED(dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown))) && unknown)
    unknown->Release();  // only the address is compared; the object itself holds it
  return unknown;
}

int ObjectEq(lua_State* L) {
  auto* a = static_cast<ComObject*>(luaL_testudata(L, 1, kObjectMeta));
  auto* b = static_cast<ComObject*>(luaL_testudata(L, 2, kObjectMeta));
  lua_pushboolean(L, a && b && a->dispatch && b->dispatch && Identity(a->dispatch) == Identity(b->dispatch));
  return 1;
}

int ObjectToString(lua_State* L) {
  auto* object = static_cast<ComObject*>(luaL_checkudata(L, 1, kObjectMeta));
  if (object->dispatch)
    lua_pushfstring(L, "com.object: %p", static_cast<void*>(object->dispatch));
  else
    lua_pushliteral(L, "com.object (released)");
  return 1;
}

}  // namespace

void PushObject(lua_State* L, IDispatch* dispatch) {
  auto* object = static_cast<ComObject*>(lua_newuserdatauv(L, sizeof(ComObject), 1));
  object->dispatch = nullptr;
  luaL_setmetatable(L, kObjectMeta);
  dispatch->AddRef();
  object->dispatch = dispatch;
}

ComObject* CheckLiveObject(lua_State* L, int index) {
  ComObject* object = LiveObjectAt(L, index, "use it");
  if (!object) {
    char message[256];
    std::snprintf(message, sizeof message, "a COM object was expected, not a %s", luaL_typename(L, index));
    RaiseText(L, message);
  }
  return object;
}

void RegisterObjectMeta(lua_State* L, int scratchIndex) {
  static const luaL_Reg kMethods[] = {
      {"__index", ObjectIndex}, {"__newindex", ObjectNewIndex}, {"__gc", ObjectGc}, {"__close", ObjectGc},
      {"__eq", ObjectEq},       {"__tostring", ObjectToString}, {nullptr, nullptr},
  };
  luaL_newmetatable(L, kObjectMeta);
  lua_pushvalue(L, scratchIndex);
  lua_pushvalue(L, -2);
  luaL_setfuncs(L, kMethods, 2);  // upvalues: the scratch, the metatable itself
  lua_pushboolean(L, false);
  lua_setfield(L, -2, "__metatable");  // scripts cannot replace or inspect it
  lua_pop(L, 1);
}

}  // namespace kordal_script
