// An in-process server that exposes one host test class through ActiveXServer, for the C client
// of abi_invoke_client.c: ProgID "Kordal.InvokeTest". Its class factory builds a new host
// object and its ActiveXServer and hands out the requested interface of the COM object; the
// members cover property reads and writes, a method with arguments, a by-reference argument that
// the method changes and a host error.
#include <atomic>
#include <string>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>
#include <winbase.h>
#include <winreg.h>

#include "kordal/com_objects.h"

namespace {

constexpr const char* kProgID = "Kordal.InvokeTest";
constexpr const char* kClsidText = "{6B1E3C2A-41D7-4F0B-9E55-0C3A7D2B9F14}";
const CLSID kClsid = {0x6B1E3C2A, 0x41D7, 0x4F0B, {0x9E, 0x55, 0x0C, 0x3A, 0x7D, 0x2B, 0x9F, 0x14}};

class Ledger : public host::Object {
 public:
  int32_t total = 0;
  std::string Owner;
};

const host::Register gClasses([] {
  host::ClassDef<Ledger>("InvokeLedger")
      .Access("Total", [](Ledger& l) { return l.total; })
      .Assign("Total", [](Ledger& l, int32_t v) { return l.total = v; })
      .Field("Owner", &Ledger::Owner)
      .Method("Add",
              [](Ledger& l, int32_t n, const std::string& memo, double factor) {
                l.total += static_cast<int32_t>(n * factor) + static_cast<int32_t>(memo.size());
                return l.total;
              })
      .Method("Describe",
              [](Ledger& l, host::Args a) {
                a.Set(0, host::Usual("total " + std::to_string(l.total)));
                return host::Usual();
              })
      .Method("Close", [](Ledger&) { return host::RaiseError(host::EG_ARG, "ledger closed"); });
});

// The interfaces a new object is asked for: IDispatch (the ActiveXServer's IDispatch_) or anything
// its COM object answers.
class Factory : public IClassFactory {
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
      host::Usual server = host::CreateInstance("ActiveXServer", host::CreateInstance("InvokeLedger"));
      // The COM object's own pointer is its IUnknown; its count starts at 1 and is ours.
      host::Usual unknown = host::IVarGet(server, "InterfacePtr");
      auto* p = static_cast<IUnknown*>(unknown.GetPtr());
      if (p == nullptr) return;
      hr = p->QueryInterface(riid, ppv);
      p->Release();
      // What the client got leads back to the ledger (this also keeps libkordal.so, whose set-up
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
  const bool ok = SetKey(kProgID, nullptr, "Kordal Invoke test") &&
                  SetKey(std::string(kProgID) + "\\CLSID", nullptr, kClsidText) &&
                  SetKey(clsidKey, nullptr, "Kordal Invoke test") &&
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
