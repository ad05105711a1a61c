// The in-process server of the object model's C client test: class "Kordal.ObjectsAbiTest"
// creates an ActiveXServer over a host object of class `AbiGreeter` (public names Hello, Count
// and Reset) and hands out the interface the client asks for. Its class factory is a plain C++
// object; everything behind the returned pointer is the library's.
#include <string>

#include <host/host.h>
#include <windows.h>

#include "kordal/com_objects.h"

namespace {

// The class identifier in binary form; it must stay equal to the text on the next line, because
// the client finds the server through the text written to the registry and the factory is then
// picked by comparing against this value.
constexpr CLSID kClsid = {0x5E0B7A10, 0x2C4D, 0x4E8F, {0x9A, 0x01, 0x7B, 0x3C, 0x11, 0x22, 0x33, 0x44}};
constexpr const char* kClsidText = "{5E0B7A10-2C4D-4E8F-9A01-7B3C11223344}";
constexpr const char* kProgId = "Kordal.ObjectsAbiTest";

class AbiGreeter : public host::Object {
 public:
  int32_t calls = 0;
};

// Declares the host class and registers the three interface names once per process. The static
// flag keeps a second CreateInstance from declaring AbiGreeter again, and the first call runs
// inside host::Boundary with the rest of the object's creation.
void DeclareClasses() {
  static bool done = false;
  if (done) return;
  done = true;
  host::ClassDef<AbiGreeter>("AbiGreeter")
      .Method("Hello", [](AbiGreeter& g) { return ++g.calls; })
      .Field("Count", &AbiGreeter::calls)
      .Method("Reset", [](AbiGreeter& g) { g.calls = 0; });
  for (const char* name : {"IUnknown", "IDispatch", "IExternalConnection"})
    kordal::KordalRegisterCOMInterface(host::Sym(name));
}

// One static factory serves every request. AddRef and Release count nothing and return fixed
// numbers, so handing out `this` from QueryInterface needs no matching Release to keep it alive.
class Factory : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = (riid == IID_IUnknown || riid == IID_IClassFactory) ? this : nullptr;
    return *ppv != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // Stays E_FAIL when the body returns before QueryInterface, for example when the server has no
    // interface pointer.
    HRESULT hr = E_FAIL;
    host::Boundary([&] {
      DeclareClasses();
      host::Usual server = host::CreateInstance("ActiveXServer", host::CreateInstance("AbiGreeter"));
      // The raw pointer read from the server's InterfacePtr field; a null one ends the body with
      // hr still E_FAIL.
      auto* identity = static_cast<IUnknown*>(host::IVarGet(server, "InterfacePtr").GetPtr());
      if (identity == nullptr) return;
      hr = identity->QueryInterface(riid, ppv);
      identity->Release();  // the count the object was made with; the client's remains
    });
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory gFactory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  // Hands the caller the static factory itself, so nothing is allocated here and nothing needs
  // freeing.
  return gFactory.QueryInterface(riid, ppv);
}

// Always reports the module as still in use, so the static factory and the declared classes are
// never unloaded while pointers to them may remain.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return S_FALSE; }

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  HMODULE self = nullptr;
  // The address of DllGetClassObject locates this module rather than the executable that loaded
  // it; the unchanged-refcount flag means no FreeLibrary is owed for the handle.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&DllGetClassObject), &self))
    return E_UNEXPECTED;
  char path[1024];
  const DWORD n = GetModuleFileNameA(self, path, sizeof path);
  // A result equal to the buffer size means the path was cut short, so it is refused like a
  // failure.
  if (n == 0 || n >= sizeof path) return E_UNEXPECTED;
  const std::string clsidKey = std::string("CLSID\\") + kClsidText;
  // The && chain stops at the first key that fails, and keys written before it are left in place.
  // The last argument names the value, empty for the key's default, as the ThreadingModel entry
  // shows.
  const bool ok =
      kordal::KordalCreateRegKeyValuePair(HKEY_CLASSES_ROOT, kProgId, "Kordal objects ABI test", "") &&
      kordal::KordalCreateRegKeyValuePair(HKEY_CLASSES_ROOT, std::string(kProgId) + "\\CLSID", kClsidText, "") &&
      kordal::KordalCreateRegKeyValuePair(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", std::string(path, n), "") &&
      kordal::KordalCreateRegKeyValuePair(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", "Apartment",
                                          "ThreadingModel") &&
      kordal::KordalCreateRegKeyValuePair(HKEY_CLASSES_ROOT, clsidKey + "\\ProgID", kProgId, "");
  return ok ? S_OK : E_FAIL;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  const std::string clsidKey = std::string("CLSID\\") + kClsidText;
  // Children come before their parents, so each key is already empty when it is removed; the
  // results are ignored and S_OK is returned regardless.
  for (const std::string& key : {clsidKey + "\\ProgID", clsidKey + "\\InprocServer32", clsidKey,
                                 std::string(kProgId) + "\\CLSID", std::string(kProgId)})
    kordal::KordalRemoveRegKey(HKEY_CLASSES_ROOT, key);
  return S_OK;
}
