// COM objects as Lua values. `obj.Name` reads a property, `obj.Name = v` writes one, and
// `obj:Name(...)` calls a method or reads an indexed property.
//
// A name is resolved once per object with GetIDsOfNames (so it matches as the server matches
// it). Its kind comes from type information where some describes the object: its own
// (IDispatch::GetTypeInfo, else IProvideClassInfo), else that of its class (IPersist's CLSID,
// else the one the script created it by) in the class's registered type library, looked up once
// per class and state. Names nothing describes are probed with DISPATCH_PROPERTYGET alone: a
// property answers with its value, a method answers DISP_E_MEMBERNOTFOUND (and is never run by
// the probe), an indexed property answers that it needs arguments. What the name turned out to
// be is cached per object, so a property read or a method call costs one Invoke once the name
// is known:
//
//   user value 1  property table  name -> DISPID of a property (read by __index each time)
//   user value 2  member table    name -> the callable of a method or an indexed property;
//                                 [kSelfKey] -> the object
//   user value 3  description     a com.typeinfo box, or false when nothing describes the object
//                                 (nil until the first name is resolved)
//
// A box the object got from itself is its own and is released with the object; a class's box
// lives in the per-state class table (registry[&kClassTableKey], CLSID bytes -> box or false)
// and is released when the state closes.
//
// All objects start with the shared metatable (com.object), whose __index resolves names. When
// an object gets its first callable it gets a metatable of its own, a copy of the shared one
// whose __index is its member table: `obj:Name(...)` then finds the callable by a plain table
// lookup, and only names the table lacks reach the resolver (the member table's own __index).
// Every object metatable carries kObjectMarker, which is how an object is recognised.
//
// The callable of a member (upvalues: scratch, name, MemberInfo, the object) must be called
// with the object it came from as its first argument, as `obj:Name(...)` does.
#include <cstdio>

#include "com_internal.h"
#include "kpguids.h"
#include "member_kind.h"
#include "registered_type_library.h"

namespace kordal_script {

namespace {

constexpr int kUpScratch = 1, kUpName = 2, kUpInfo = 3, kUpOwner = 4;
constexpr int kPropertyTable = 1, kMemberTable = 2, kDescription = 3;
constexpr int kObjectUserValues = 3;
const char kObjectMarker = 0;   // key (by address) in every object metatable
const char kSelfKey = 0;        // key (by address) of the object in its member table
const char kClassTableKey = 0;  // key (by address) of the class table in the registry
constexpr const char* kMemberTableMeta = "com.members";

struct MemberInfo {
  DISPID id;
  WORD flags;
};

struct TypeInfoBox {
  ITypeInfo* info;  // null when released (or when the class has none)
  bool shared;      // a class's, in the class table; otherwise the object's own
};

void ReleaseBox(TypeInfoBox* box) {
  if (!box->info) return;
  ITypeInfo* info = box->info;
  box->info = nullptr;
  info->Release();
}

int TypeInfoGc(lua_State* L) {
  ReleaseBox(static_cast<TypeInfoBox*>(luaL_checkudata(L, 1, kTypeInfoMeta)));
  return 0;
}

// Pushes an empty box. It exists before the COM call that fills it, so that an allocation
// failure never strands a reference.
TypeInfoBox* NewTypeInfoBox(lua_State* L, bool shared) {
  auto* box = static_cast<TypeInfoBox*>(lua_newuserdatauv(L, sizeof(TypeInfoBox), 0));
  box->info = nullptr;
  box->shared = shared;
  luaL_setmetatable(L, kTypeInfoMeta);
  return box;
}

// Pushes the class table's entry for `clsid`, looking the class up on first use: its box, or
// false when no registered type library describes it.
void PushClassDescription(lua_State* L, const CLSID& clsid) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kClassTableKey);
  const int table = lua_gettop(L);
  lua_pushlstring(L, reinterpret_cast<const char*>(&clsid), sizeof clsid);
  const int key = table + 1;
  lua_pushvalue(L, key);
  if (lua_rawget(L, table) == LUA_TNIL) {
    lua_pop(L, 1);
    TypeInfoBox* box = NewTypeInfoBox(L, true);
    if (FAILED(RegisteredInterfaceOf(clsid, &box->info))) {
      lua_pop(L, 1);
      lua_pushboolean(L, false);
    }
    lua_pushvalue(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, table);
  }
  lua_replace(L, table);
  lua_settop(L, table);
}

// The type information that describes the object at 1, found on first use (see the top of
// the file); borrowed: the object's user value keeps it. Null when nothing describes it.
ITypeInfo* DescriptionOf(lua_State* L, ComObject* self) {
  const int top = lua_gettop(L);
  int type = lua_getiuservalue(L, 1, kDescription);
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    TypeInfoBox* own = NewTypeInfoBox(L, false);
    if (FAILED(OwnTypeInfo(self->dispatch, &own->info))) {
      lua_pop(L, 1);
      CLSID clsid;
      if (PersistedClassId(self->dispatch, &clsid))
        PushClassDescription(L, clsid);
      else if (self->hasClass)
        PushClassDescription(L, self->createdAs);
      else
        lua_pushboolean(L, false);
    }
    lua_pushvalue(L, -1);
    lua_setiuservalue(L, 1, kDescription);
    type = lua_type(L, -1);
  }
  ITypeInfo* info = type == LUA_TUSERDATA ? static_cast<TypeInfoBox*>(lua_touserdata(L, -1))->info : nullptr;
  lua_settop(L, top);
  return info;
}

[[noreturn]] void RaiseReleased(lua_State* L, const char* action) {
  char message[256];
  std::snprintf(message, sizeof message, "cannot %s: the object was released (com.release)", action);
  RaiseText(L, message);
}

ComObject* LiveObjectAt(lua_State* L, int index, const char* action) {
  ComObject* object = ToObject(L, index);
  if (object && !object->dispatch) RaiseReleased(L, action);
  return object;
}

// The object at 1 of a metamethod. Lua calls metamethods with their object, but the debug
// library can call them with anything.
ComObject* SelfOfMetamethod(lua_State* L, const char* action) {
  ComObject* self = LiveObjectAt(L, 1, action);
  if (!self) {
    char message[256];
    std::snprintf(message, sizeof message, "a COM object was expected, not a %s", luaL_typename(L, 1));
    RaiseText(L, message);
  }
  return self;
}

void CheckKey(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) return;
  char message[256];
  std::snprintf(message, sizeof message, "members of a COM object are named by strings, not by a %s",
                luaL_typename(L, index));
  RaiseText(L, message);
}

// Pushes user value `which` of the object at 1 if it is a table; otherwise pushes nothing and
// returns false.
bool PushUserTable(lua_State* L, int which) {
  if (lua_getiuservalue(L, 1, which) == LUA_TTABLE) return true;
  lua_pop(L, 1);
  return false;
}

// `name` receives the name in UTF-16 (room for kMaxNameUnits + 1 units).
DISPID ResolveName(lua_State* L, ComObject* self, int nameIndex, char16_t* name) {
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

int MemberCall(lua_State* L) {
  // The callable holds its object, so the identity test is exact.
  if (!lua_rawequal(L, 1, lua_upvalueindex(kUpOwner))) {
    const char* name = lua_tostring(L, lua_upvalueindex(kUpName));
    char message[2400];
    std::snprintf(message, sizeof message, "'%s' is called as object:%s(...), with the object it belongs to", name,
                  name);
    RaiseText(L, message);
  }
  auto* self = static_cast<ComObject*>(lua_touserdata(L, 1));
  if (!self->dispatch) RaiseReleased(L, "call a method");
  const auto* info = static_cast<const MemberInfo*>(lua_touserdata(L, lua_upvalueindex(kUpInfo)));
  return CallMember(L, self, info->id, info->flags, 2, lua_gettop(L) - 1, lua_upvalueindex(kUpName), nullptr);
}

// Pushes the member table of the object at 1, creating it, and the object's own metatable
// whose __index it is, on first use.
void PushMemberTable(lua_State* L) {
  if (PushUserTable(L, kMemberTable)) return;
  lua_createtable(L, 0, 4);
  const int members = lua_gettop(L);
  lua_pushvalue(L, 1);
  lua_rawsetp(L, members, &kSelfKey);
  luaL_setmetatable(L, kMemberTableMeta);
  lua_pushvalue(L, members);
  lua_setiuservalue(L, 1, kMemberTable);

  // The object's own metatable: the shared one's fields (__gc included, so the object stays
  // marked for finalisation), with the member table as __index.
  lua_createtable(L, 0, 12);
  const int own = lua_gettop(L);
  luaL_getmetatable(L, kObjectMeta);
  lua_pushnil(L);
  while (lua_next(L, own + 1)) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, own);
  }
  lua_pop(L, 1);
  lua_pushvalue(L, members);
  lua_setfield(L, own, "__index");
  lua_setmetatable(L, 1);
}

// Caches the callable of member `id` (named by the string at 2) for the object at 1 and
// leaves it on the stack.
void PushNewCallable(lua_State* L, DISPID id, WORD flags) {
  PushMemberTable(L);
  const int members = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(kUpScratch));
  lua_pushvalue(L, 2);
  auto* info = static_cast<MemberInfo*>(lua_newuserdatauv(L, sizeof(MemberInfo), 0));
  info->id = id;
  info->flags = flags;
  lua_pushvalue(L, 1);  // the object; the cycle through its member table is the collector's to break
  lua_pushcclosure(L, MemberCall, 4);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, -2);
  lua_rawset(L, members);
}

// __index of the shared metatable, and (through MemberTableIndex) of names an object's member
// table lacks: (object, name).
int ObjectIndex(lua_State* L) {
  ComObject* self = SelfOfMetamethod(L, "read a member");
  CheckKey(L, 2);
  lua_settop(L, 2);
  if (PushUserTable(L, kPropertyTable)) {  // 3
    lua_pushvalue(L, 2);
    if (lua_rawget(L, 3) == LUA_TNUMBER) {
      const DISPID id = static_cast<DISPID>(lua_tointeger(L, 4));
      return CallMember(L, self, id, DISPATCH_PROPERTYGET, 0, 0, 2, nullptr);
    }
    lua_settop(L, 2);
  }
  char16_t name[kMaxNameUnits + 1];
  const DISPID id = ResolveName(L, self, 2, name);
  ITypeInfo* description = DescriptionOf(L, self);
  const MemberKind kind = description ? KindFromTypeInfo(description, name) : MemberKind::kUnknown;
  if (kind == MemberKind::kMethod || kind == MemberKind::kIndexedProperty) {
    PushNewCallable(L, id, kind == MemberKind::kMethod ? DISPATCH_METHOD : DISPATCH_PROPERTYGET);
    return 1;
  }
  HRESULT probe = S_OK;
  if (CallMember(L, self, id, DISPATCH_PROPERTYGET, 0, 0, 2, &probe) == 1) {
    const int result = lua_gettop(L);
    if (!PushUserTable(L, kPropertyTable)) {
      lua_createtable(L, 0, 8);
      lua_pushvalue(L, -1);
      lua_setiuservalue(L, 1, kPropertyTable);
    }
    lua_pushvalue(L, 2);
    lua_pushinteger(L, id);
    lua_rawset(L, -3);
    lua_settop(L, result);
    return 1;
  }
  // Not readable without arguments: a method, or a property that takes an index.
  PushNewCallable(L, id, probe == DISP_E_MEMBERNOTFOUND ? DISPATCH_METHOD : DISPATCH_PROPERTYGET);
  return 1;
}

// __index of member tables: (member table, name).
int MemberTableIndex(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);  // only the debug library could pass anything else
  lua_rawgetp(L, 1, &kSelfKey);
  lua_replace(L, 1);
  return ObjectIndex(L);
}

int ObjectNewIndex(lua_State* L) {
  ComObject* self = SelfOfMetamethod(L, "assign a member");
  CheckKey(L, 2);
  lua_settop(L, 3);
  if (IsRef(L, 3)) RaiseText(L, "com.ref can only be passed as an argument of a call, not assigned");
  DISPID id = DISPID_UNKNOWN;
  bool known = false;
  if (PushUserTable(L, kPropertyTable)) {
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) == LUA_TNUMBER) id = static_cast<DISPID>(lua_tointeger(L, -1)), known = true;
  }
  if (!known && PushUserTable(L, kMemberTable)) {
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) == LUA_TFUNCTION && lua_getupvalue(L, -1, kUpInfo)) {
      id = static_cast<const MemberInfo*>(lua_touserdata(L, -1))->id;
      known = true;
    }
  }
  if (!known) {
    char16_t name[kMaxNameUnits + 1];
    id = ResolveName(L, self, 2, name);
  }
  lua_settop(L, 3);
  HRESULT probe = S_OK;
  if (CallMember(L, self, id, DISPATCH_PROPERTYPUT, 3, 1, 2, &probe) == 0) return 0;
  // An object value may be a reference assignment (Set in Visual Basic).
  if (probe == DISP_E_MEMBERNOTFOUND && ToObject(L, 3) &&
      CallMember(L, self, id, DISPATCH_PROPERTYPUTREF, 3, 1, 2, &probe) == 0)
    return 0;
  char what[1200];
  char message[2048];
  std::snprintf(what, sizeof what, "cannot assign '%s'", lua_tostring(L, 2));
  FormatHresult(message, sizeof message, what, probe, nullptr);
  RaiseText(L, message);
}

int ObjectGc(lua_State* L) {
  ComObject* object = ToObject(L, 1);
  if (object) ReleaseObject(L, 1, object);
  return 0;
}

IUnknown* Identity(IDispatch* dispatch) {
  IUnknown* unknown = nullptr;
  if (dispatch && SUCCEEDED(dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown))) && unknown)
    unknown->Release();  // only the address is compared; the object itself holds it
  return unknown;
}

int ObjectEq(lua_State* L) {
  ComObject* a = ToObject(L, 1);
  ComObject* b = ToObject(L, 2);
  lua_pushboolean(L, a && b && a->dispatch && b->dispatch && Identity(a->dispatch) == Identity(b->dispatch));
  return 1;
}

int ObjectToString(lua_State* L) {
  ComObject* object = ToObject(L, 1);
  if (object && object->dispatch)
    lua_pushfstring(L, "com.object: %p", static_cast<void*>(object->dispatch));
  else
    lua_pushliteral(L, "com.object (released)");
  return 1;
}

}  // namespace

void ReleaseObject(lua_State* L, int index, ComObject* object) {
  if (lua_getiuservalue(L, index, kDescription) == LUA_TUSERDATA) {
    auto* box = static_cast<TypeInfoBox*>(lua_touserdata(L, -1));
    if (!box->shared) ReleaseBox(box);
  }
  lua_pop(L, 1);
  if (!object->dispatch) return;
  IDispatch* dispatch = object->dispatch;
  object->dispatch = nullptr;
  dispatch->Release();
}

int DeclareMethods(lua_State* L) {
  CheckLiveObject(L, 1);
  // PushNewCallable takes the object at 1 and the name at 2: each name in turn is processed at
  // 2 and then rotated to the top.
  char16_t name[kMaxNameUnits + 1];
  for (int left = lua_gettop(L) - 1; left > 0; --left) {
    CheckKey(L, 2);
    ComObject* self = CheckLiveObject(L, 1);
    PushNewCallable(L, ResolveName(L, self, 2, name), DISPATCH_METHOD);
    lua_pop(L, 1);
    lua_rotate(L, 2, -1);
  }
  return 0;
}

int PutIndexed(lua_State* L) {
  ComObject* self = CheckLiveObject(L, 1);
  if (lua_gettop(L) < 3) RaiseText(L, "com.put needs the object, the property name, its indices and the value");
  CheckKey(L, 2);
  char16_t name[kMaxNameUnits + 1];
  const DISPID id = ResolveName(L, self, 2, name);
  CallMember(L, self, id, DISPATCH_PROPERTYPUT, 3, lua_gettop(L) - 2, 2, nullptr);
  return 0;
}

ComObject* ToObject(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  if (!block || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  lua_rawgetp(L, -1, &kObjectMarker);
  const bool isObject = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return isObject ? static_cast<ComObject*>(block) : nullptr;
}

void PushObject(lua_State* L, IDispatch* dispatch, const CLSID* createdAs) {
  auto* object = static_cast<ComObject*>(lua_newuserdatauv(L, sizeof(ComObject), kObjectUserValues));
  object->dispatch = nullptr;
  object->hasClass = createdAs != nullptr;
  object->createdAs = createdAs ? *createdAs : CLSID{};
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
  luaL_setfuncs(L, kMethods, 1);
  lua_pushboolean(L, true);
  lua_rawsetp(L, -2, &kObjectMarker);
  lua_pushboolean(L, false);
  lua_setfield(L, -2, "__metatable");  // scripts cannot replace or inspect it
  lua_pop(L, 1);

  if (luaL_newmetatable(L, kTypeInfoMeta)) {
    lua_pushcfunction(L, TypeInfoGc);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, false);
    lua_setfield(L, -2, "__metatable");
  }
  lua_pop(L, 1);
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kClassTableKey);

  luaL_newmetatable(L, kMemberTableMeta);
  lua_pushvalue(L, scratchIndex);
  lua_pushcclosure(L, MemberTableIndex, 1);
  lua_setfield(L, -2, "__index");
  lua_pushboolean(L, false);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
}

}  // namespace kordal_script
