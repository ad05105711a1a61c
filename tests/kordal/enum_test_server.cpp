// An in-process server for the C client of enum_client.c: ProgID "Kordal.EnumTest". Each new
// object is a `Collection` of the strings "alpha", "beta", "gamma", "delta" (ranked in key order:
// alpha, beta, delta, gamma) served through ActiveXServer, so that the client reaches the
// collection's `_NewEnum` through IDispatch::Invoke.
#include <atomic>
#include <string>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>
#include <winbase.h>
#include <winreg.h>

#include "kordal/com_objects.h"

namespace {

constexpr const char* kProgID = "Kordal.EnumTest";
constexpr const char* kClsidText = "{98CCCFB3-FED4-4408-BE62-F6922488B0C2}";
const CLSID kClsid = {0x98CCCFB3, 0xFED4, 0x4408, {0xBE, 0x62, 0xF6, 0x92, 0x24, 0x88, 0xB0, 0xC2}};

// The interfaces a new object is asked for: IDispatch (the ActiveXServer's IDispatch_) or anything
// its COM object answers.
class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    HRESULT hr = E_FAIL;
    host::Boundary([&] {
      host::Array items = host::Array::Of({"alpha", "beta", "gamma", "delta"});
      host::Usual collection = host::CreateInstance("Collection", host::Usual(items), host::Usual());
      host::Usual server = host::CreateInstance("ActiveXServer", collection);
      // The COM object's own pointer is its IUnknown; its count starts at 1 and is ours.
      host::Usual unknown = host::IVarGet(server, "InterfacePtr");
      auto* p = static_cast<IUnknown*>(unknown.GetPtr());
      if (p == nullptr) return;
      hr = p->QueryInterface(riid, ppv);
      p->Release();
      // What the client got leads back to the collection (this also keeps libkordal.so, whose set-up
      // declares ActiveXServer, among the libraries the linker keeps).
      if (SUCCEEDED(hr) && kordal::KordalAssociateObjectOf(*ppv) == nullptr) hr = E_UNEXPECTED;
    });
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

bool SetKey(const std::string& key, const char* valueName, const std::string& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  const LONG status = RegSetValueExA(h, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>(value.size() + 1));
  RegCloseKey(h);
  return status == ERROR_SUCCESS;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new Factory;
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

STDAPI DllCanUnloadNow(void) { return S_FALSE; }

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer(void) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&DllGetClassObject), &self))
    return E_UNEXPECTED;
  char path[1024];
  const DWORD n = GetModuleFileNameA(self, path, sizeof path);
  if (n == 0 || n >= sizeof path) return E_UNEXPECTED;
  const std::string clsidKey = std::string("CLSID\\") + kClsidText;
  const bool ok = SetKey(kProgID, nullptr, "Kordal Enum test") &&
                  SetKey(std::string(kProgID) + "\\CLSID", nullptr, kClsidText) &&
                  SetKey(clsidKey, nullptr, "Kordal Enum test") &&
                  SetKey(clsidKey + "\\InprocServer32", nullptr, std::string(path, n)) &&
                  SetKey(clsidKey + "\\InprocServer32", "ThreadingModel", "Apartment") &&
                  SetKey(clsidKey + "\\ProgID", nullptr, kProgID);
  return ok ? S_OK : E_FAIL;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) {
  RegDeleteTreeA(HKEY_CLASSES_ROOT, kProgID);
  RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + kClsidText).c_str());
  return S_OK;
}
