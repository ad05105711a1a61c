// The `com` module: com.CreateObject, com.GetObject, com.each, com.ref, com.release, com.put and
// com.methods (com_object.cpp), and the
// metatables they share. Every function of the module has the state's call scratch as its
// first upvalue (see call_scratch.cpp).
#include <cstdio>

#include "com_internal.h"
#include "kpguids.h"
#include "script_host.h"

namespace kordal_script {

namespace {

bool SameTextIgnoringCase(const char16_t* a, const char16_t* b) {
  auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  for (; *a && *b; ++a, ++b)
    if (fold(*a) != fold(*b)) return false;
  return *a == *b;
}

// "{...}" is a CLSID, anything else a ProgID.
HRESULT ClassFromName(const char16_t* name, CLSID* clsid) {
  return name[0] == u'{' ? CLSIDFromString(name, clsid) : CLSIDFromProgID(name, clsid);
}

[[noreturn]] void RaiseHresult(lua_State* L, const char* verb, int nameIndex, HRESULT hr) {
  char what[1400];
  char message[2048];
  std::snprintf(what, sizeof what, "%s('%s')", verb, lua_tostring(L, nameIndex));
  FormatHresult(message, sizeof message, what, hr, nullptr);
  RaiseText(L, message);
}

// Pushes the object (as IDispatch) or raises. `clsid` is the class the script named, if any.
void PushDispatchOf(lua_State* L, IUnknown* unknown, const char* verb, int nameIndex, const CLSID* clsid) {
  IDispatch* dispatch = nullptr;
  const HRESULT hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  unknown->Release();
  if (FAILED(hr) || !dispatch) RaiseHresult(L, verb, nameIndex, FAILED(hr) ? hr : E_NOINTERFACE);
  // Hand the reference to the Lua object; if creating it fails, the collector releases nothing
  // and one reference leaks only under memory exhaustion.
  PushObject(L, dispatch, clsid);
  dispatch->Release();
}

int CreateObject(lua_State* L) {
  char16_t name[kMaxNameUnits + 1];
  NameToUtf16(L, 1, name, kMaxNameUnits + 1, "the ProgID or CLSID");
  CLSID clsid;
  HRESULT hr = ClassFromName(name, &clsid);
  if (FAILED(hr)) RaiseHresult(L, "com.CreateObject", 1, hr);
  IUnknown* unknown = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unknown));
  if (FAILED(hr) || !unknown) RaiseHresult(L, "com.CreateObject", 1, FAILED(hr) ? hr : E_POINTER);
  PushDispatchOf(L, unknown, "com.CreateObject", 1, &clsid);
  return 1;
}

// The object registered in the running object table under a moniker whose display name is
// `name` (compared without regard to case).
HRESULT FindRunning(const char16_t* name, IUnknown** found) {
  *found = nullptr;
  IRunningObjectTable* table = nullptr;
  HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) return hr;
  IBindCtx* context = nullptr;
  IEnumMoniker* monikers = nullptr;
  hr = CreateBindCtx(0, &context);
  if (SUCCEEDED(hr)) hr = table->EnumRunning(&monikers);
  if (SUCCEEDED(hr) && monikers) {
    hr = MK_E_UNAVAILABLE;
    IMoniker* moniker = nullptr;
    while (!*found && monikers->Next(1, &moniker, nullptr) == S_OK && moniker) {
      LPOLESTR display = nullptr;
      if (SUCCEEDED(moniker->GetDisplayName(context, nullptr, &display)) && display) {
        if (SameTextIgnoringCase(display, name)) hr = table->GetObject(moniker, found);
        CoTaskMemFree(display);
      }
      moniker->Release();
      moniker = nullptr;
    }
  } else if (SUCCEEDED(hr)) {
    hr = MK_E_UNAVAILABLE;
  }
  if (monikers) monikers->Release();
  if (context) context->Release();
  table->Release();
  return hr;
}

// com.GetObject(name): the running object registered under the display name `name`, or the
// active object (RegisterActiveObject) of the class a ProgID or "{CLSID}" names.
int GetObject(lua_State* L) {
  char16_t name[kMaxNameUnits + 1];
  NameToUtf16(L, 1, name, kMaxNameUnits + 1, "the display name");
  IUnknown* unknown = nullptr;
  CLSID clsid;
  bool byClass = false;
  HRESULT hr = FindRunning(name, &unknown);
  if (FAILED(hr) || !unknown) {
    if (SUCCEEDED(ClassFromName(name, &clsid))) {
      hr = GetActiveObject(clsid, nullptr, &unknown);
      byClass = true;
    }
  }
  if (FAILED(hr) || !unknown) RaiseHresult(L, "com.GetObject", 1, FAILED(hr) ? hr : MK_E_UNAVAILABLE);
  PushDispatchOf(L, unknown, "com.GetObject", 1, byClass ? &clsid : nullptr);
  return 1;
}

int EnumGc(lua_State* L) {
  auto* box = static_cast<EnumBox*>(luaL_checkudata(L, 1, kEnumMeta));
  if (box->enumerator) {
    IEnumVARIANT* enumerator = box->enumerator;
    box->enumerator = nullptr;
    enumerator->Release();
  }
  return 0;
}

// The iterator of com.each: upvalues scratch, enumerator box.
int EachNext(lua_State* L) {
  auto* box = static_cast<EnumBox*>(lua_touserdata(L, lua_upvalueindex(2)));
  if (!box->enumerator) return 0;
  CallScratch* scratch = AcquireScratch(L);
  ULONG fetched = 0;
  const HRESULT hr = box->enumerator->Next(1, &scratch->result, &fetched);
  char message[2048];
  if (FAILED(hr)) {
    FormatHresult(message, sizeof message, "com.each: IEnumVARIANT::Next", hr, nullptr);
    ReleaseScratch(scratch);
    RaiseText(L, message);
  }
  if (hr != S_OK || fetched != 1) {
    ReleaseScratch(scratch);
    IEnumVARIANT* enumerator = box->enumerator;
    box->enumerator = nullptr;  // done: let the collection go now
    enumerator->Release();
    return 0;
  }
  ConvertError error;
  if (!PushVariant(L, &scratch->result, 0, &error)) {
    char reason[512];
    DescribeConvertError(error, reason, sizeof reason);
    std::snprintf(message, sizeof message, "com.each: %s", reason);
    ReleaseScratch(scratch);
    RaiseText(L, message);
  }
  ReleaseScratch(scratch);
  return 1;
}

// com.each(collection): an iterator over the collection's _NewEnum.
int Each(lua_State* L) {
  ComObject* self = CheckLiveObject(L, 1);
  lua_settop(L, 1);
  auto* box = static_cast<EnumBox*>(lua_newuserdatauv(L, sizeof(EnumBox), 0));  // 2
  box->enumerator = nullptr;
  luaL_setmetatable(L, kEnumMeta);
  lua_pushliteral(L, "_NewEnum");  // 3, for messages
  CallScratch* scratch = AcquireScratch(L);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  UINT argError = 0;
  HRESULT hr =
      self->dispatch->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                             &none, &scratch->result, &scratch->excep, &argError);
  char message[4096];
  if (FAILED(hr)) {
    FormatHresult(message, sizeof message, "com.each: the object is not a collection (_NewEnum)", hr, &scratch->excep);
    ReleaseScratch(scratch);
    RaiseText(L, message);
  }
  VARIANT* result = &scratch->result;
  IUnknown* unknown = nullptr;
  if (result->vt == VT_UNKNOWN || result->vt == VT_DISPATCH) unknown = result->punkVal;
  hr = unknown ? unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&box->enumerator))
               : DISP_E_TYPEMISMATCH;
  ReleaseScratch(scratch);
  if (FAILED(hr) || !box->enumerator) {
    box->enumerator = nullptr;
    FormatHresult(message, sizeof message, "com.each: _NewEnum gave no IEnumVARIANT", FAILED(hr) ? hr : E_NOINTERFACE,
                  nullptr);
    RaiseText(L, message);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, EachNext, 2);
  return 1;
}

// com.ref(value): a by-reference argument; after a call its .value holds what the server wrote.
int Ref(lua_State* L) {
  lua_settop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "value");
  luaL_setmetatable(L, kRefMeta);
  return 1;
}

// com.release(obj): releases the object now; using it afterwards, or releasing it again, is an error.
int Release(lua_State* L) {
  auto* object = ToObject(L, 1);
  if (!object) {
    char message[256];
    std::snprintf(message, sizeof message, "com.release: a COM object was expected, not a %s", luaL_typename(L, 1));
    RaiseText(L, message);
  }
  if (!object->dispatch) RaiseText(L, "com.release: the object was already released");
  ReleaseObject(L, 1, object);
  return 0;
}

int RefToString(lua_State* L) {
  lua_getfield(L, 1, "value");
  lua_pushfstring(L, "com.ref(%s)", luaL_tolstring(L, -1, nullptr));
  return 1;
}

}  // namespace

int OpenCom(lua_State* L) {
  if (luaL_newmetatable(L, kScratchMeta)) {
    lua_pushcfunction(L, ScratchGc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  NewScratch(L);  // the shared scratch, upvalue 1 of everything below
  const int scratch = lua_gettop(L);
  RegisterObjectMeta(L, scratch);
  if (luaL_newmetatable(L, kEnumMeta)) {
    lua_pushcfunction(L, EnumGc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  if (luaL_newmetatable(L, kRefMeta)) {
    lua_pushcfunction(L, RefToString);
    lua_setfield(L, -2, "__tostring");
  }
  lua_pop(L, 1);

  static const luaL_Reg kFunctions[] = {
      {"CreateObject", CreateObject},
      {"GetObject", GetObject},
      {"each", Each},
      {"ref", Ref},
      {"release", Release},
      {"put", PutIndexed},
      {"methods", DeclareMethods},
      {nullptr, nullptr},
  };
  luaL_newlibtable(L, kFunctions);
  lua_pushvalue(L, scratch);
  luaL_setfuncs(L, kFunctions, 1);
  lua_remove(L, scratch);
  return 1;
}

}  // namespace kordal_script
