// The COM test server: an in-process server library written by hand in plain C++, the way a
// third party would write one against the Windows documentation. One class, reached by the
// ProgID "Kordal.ComTestServer", exposes IUnknown and IDispatch; its members report how
// often DllGetClassObject was called and how many objects live, so tests can see what the
// COM runtime did. DllRegisterServer writes the usual registry entries and registers the
// type library that sits next to the library.
#include <atomic>
#include <cstring>
#include <string>

#include "test_server_ids.h"
#include "windows.h"

namespace {

std::atomic<long> g_factoryRequests{0};
std::atomic<long> g_liveObjects{0};
std::atomic<long> g_liveFactories{0};
std::atomic<long> g_serverLocks{0};

bool SameName(const OLECHAR* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    OLECHAR x = *a;
    char y = *b;
    if (x >= u'a' && x <= u'z') x = static_cast<OLECHAR>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != static_cast<OLECHAR>(y)) return false;
  }
  return *a == 0 && *b == 0;
}

class TestObject final : public IDispatch {
 public:
  TestObject() { ++g_liveObjects; }
  ~TestObject() {
    SysFreeString(name_);
    --g_liveObjects;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == test_server::kDispIid) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG now = --refs_;
    if (now == 0) delete this;
    return now;
  }

  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_INVALIDARG;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    if (!rgszNames || !rgDispId || cNames == 0) return E_INVALIDARG;
    static const struct {
      const char* name;
      DISPID id;
    } kMembers[] = {{"Add", test_server::kAdd},
                    {"Name", test_server::kName},
                    {"FactoryRequests", test_server::kFactoryRequests},
                    {"LiveObjects", test_server::kLiveObjects}};
    for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
    for (const auto& member : kMembers) {
      if (!rgszNames[0] || !SameName(rgszNames[0], member.name)) continue;
      rgDispId[0] = member.id;
      return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    if (!params) return E_INVALIDARG;
    if (result) VariantInit(result);
    switch (id) {
      case test_server::kAdd: {
        if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
        LONG sum = 0;
        for (UINT i = 0; i < 2; ++i) {
          VARIANT v;
          VariantInit(&v);
          if (FAILED(VariantChangeType(&v, &params->rgvarg[i], 0, VT_I4))) {
            if (argErr) *argErr = i;
            return DISP_E_TYPEMISMATCH;
          }
          sum += v.lVal;
        }
        if (result) {
          result->vt = VT_I4;
          result->lVal = sum;
        }
        return S_OK;
      }
      case test_server::kName:
        if (flags & DISPATCH_PROPERTYPUT) {
          if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
          VARIANT v;
          VariantInit(&v);
          if (FAILED(VariantChangeType(&v, &params->rgvarg[0], 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
          SysFreeString(name_);
          name_ = v.bstrVal;
          return S_OK;
        }
        if (flags & DISPATCH_PROPERTYGET) {
          if (result) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocStringLen(name_, SysStringLen(name_));
          }
          return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
      case test_server::kFactoryRequests:
      case test_server::kLiveObjects:
        if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        if (result) {
          result->vt = VT_I4;
          result->lVal = id == test_server::kFactoryRequests ? g_factoryRequests.load() : g_liveObjects.load();
        }
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  std::atomic<ULONG> refs_{1};
  BSTR name_ = nullptr;
};

class Factory final : public IClassFactory {
 public:
  Factory() { ++g_liveFactories; }
  ~Factory() { --g_liveFactories; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG now = --refs_;
    if (now == 0) delete this;
    return now;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* object = new TestObject;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ++g_serverLocks;
    else
      --g_serverLocks;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

std::string ModuleDirectory(std::string* modulePath) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&DllGetClassObject), &self))
    return std::string();
  char path[1024];
  DWORD n = GetModuleFileNameA(self, path, sizeof path);
  if (n == 0 || n >= sizeof path) return std::string();
  *modulePath = std::string(path, n);
  size_t slash = modulePath->rfind('/');
  return slash == std::string::npos ? std::string(".") : modulePath->substr(0, slash);
}

bool SetKey(const std::string& key, const char* valueName, const std::string& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  LONG status = RegSetValueExA(h, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>(value.size() + 1));
  RegCloseKey(h);
  return status == ERROR_SUCCESS;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  ++g_factoryRequests;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != test_server::kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new Factory;
  HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

STDAPI DllCanUnloadNow(void) {
  return g_liveObjects == 0 && g_liveFactories == 0 && g_serverLocks == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer(void) {
  std::string modulePath;
  std::string directory = ModuleDirectory(&modulePath);
  if (directory.empty()) return E_UNEXPECTED;
  std::string clsidKey = std::string("CLSID\\") + test_server::kClsidText;
  bool ok = SetKey(test_server::kVersionedProgID, nullptr, "Kordal COM test server") &&
            SetKey(std::string(test_server::kVersionedProgID) + "\\CLSID", nullptr, test_server::kClsidText) &&
            SetKey(test_server::kProgID, nullptr, "Kordal COM test server") &&
            SetKey(std::string(test_server::kProgID) + "\\CurVer", nullptr, test_server::kVersionedProgID) &&
            SetKey(clsidKey, nullptr, "Kordal COM test server") &&
            SetKey(clsidKey + "\\InprocServer32", nullptr, modulePath) &&
            SetKey(clsidKey + "\\InprocServer32", "ThreadingModel", "Both") &&
            SetKey(clsidKey + "\\ProgID", nullptr, test_server::kVersionedProgID) &&
            SetKey(clsidKey + "\\VersionIndependentProgID", nullptr, test_server::kProgID);
  if (!ok) return E_FAIL;
  std::u16string typeLibPath = Wide(directory + "/" + test_server::kTypeLibFile);
  ITypeLib* typeLib = nullptr;
  HRESULT hr = LoadTypeLibEx(typeLibPath.c_str(), REGKIND_NONE, &typeLib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(typeLib, typeLibPath.c_str(), nullptr);
  typeLib->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) {
  RegDeleteTreeA(HKEY_CLASSES_ROOT, test_server::kVersionedProgID);
  RegDeleteTreeA(HKEY_CLASSES_ROOT, test_server::kProgID);
  RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + test_server::kClsidText).c_str());
  HRESULT hr = UnRegisterTypeLib(test_server::kLibid, 1, 0, 0, SYS_WIN32);
  return hr == TYPE_E_REGISTRYACCESS ? S_OK : hr;
}
