// Bind contexts: CreateBindCtx and an IBindCtx that keeps bound objects, bind options and
// named object parameters, and hands out the process's running object table, so that it
// can be passed on to any moniker or call that expects one. Binding itself is left to the
// monikers.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../base/com_object.h"
#include "com_internal.h"
#include "combaseapi.h"
#include "kpguids.h"

namespace {

// The names of the object parameters, each handed out as a CoTaskMemAlloc copy.
struct TaskStringCopy {
  // A null from TaskString is taken as an allocation failure.
  static HRESULT Copy(const std::u16string& from, LPOLESTR* to) {
    *to = kp::com::TaskString(from);
    return *to ? S_OK : E_OUTOFMEMORY;
  }
  // The enumerator calls this on strings it already handed out when a later copy fails; the
  // pointer is nulled after freeing.
  static void Free(LPOLESTR* item) {
    CoTaskMemFree(*item);
    *item = nullptr;
  }
};
using StringEnumerator =
    kp::SnapshotEnumerator<IEnumString, LPOLESTR, std::u16string, TaskStringCopy, kp::GenericEnumCodes>;

// One mutex guards the bound list, the named parameters and the options. Every Release is made
// after the lock is dropped, so a final Release that calls back into this object does not
// deadlock.
class BindContext final : public kp::ComObject<BindContext, IBindCtx> {
 public:
  BindContext() {
    options_.cbStruct = sizeof(BIND_OPTS);
    options_.grfMode = 0x2;  // STGM_READWRITE, the documented default
  }

  // The parameter map is swapped out under the lock, and each object is released outside it.
  ~BindContext() {
    ReleaseBoundObjects();
    std::map<std::u16string, IUnknown*> params;
    {
      std::lock_guard<std::mutex> guard(lock_);
      params.swap(params_);
    }
    for (auto& [key, object] : params) object->Release();
  }

  HRESULT RegisterObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    try {
      std::lock_guard<std::mutex> guard(lock_);
      // The push comes before the AddRef, so a throwing push takes no reference. The same pointer
      // registered twice is kept twice and needs two revokes.
      bound_.push_back(punk);
      punk->AddRef();
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT RevokeObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    IUnknown* found = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Only the first matching entry is removed.
      for (auto it = bound_.begin(); it != bound_.end(); ++it) {
        if (*it != punk) continue;
        found = *it;
        bound_.erase(it);
        break;
      }
    }
    if (!found) return MK_E_NOTBOUND;
    found->Release();
    return S_OK;
  }
  HRESULT ReleaseBoundObjects() override {
    std::vector<IUnknown*> objects;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Swapping empties the list at once, so objects registered during the releases are kept for
      // later.
      objects.swap(bound_);
    }
    for (IUnknown* object : objects) object->Release();
    return S_OK;
  }
  HRESULT SetBindOptions(BIND_OPTS* pbindopts) override {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    // Only the BIND_OPTS fields are stored, and cbStruct is reset to that size.
    options_ = *pbindopts;
    options_.cbStruct = sizeof(BIND_OPTS);
    return S_OK;
  }
  HRESULT GetBindOptions(BIND_OPTS* pbindopts) override {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    // Larger structures (BIND_OPTS2 and on) get their extra fields zeroed: none are kept here.
    DWORD size = pbindopts->cbStruct;
    // For a BIND_OPTS2 caller, the bytes past BIND_OPTS are zeroed, the base fields are copied in,
    // and the caller's cbStruct is restored.
    std::memset(reinterpret_cast<BYTE*>(pbindopts) + sizeof(BIND_OPTS), 0, size - sizeof(BIND_OPTS));
    *pbindopts = options_;
    pbindopts->cbStruct = size;
    return S_OK;
  }
  HRESULT GetRunningObjectTable(IRunningObjectTable** pprot) override { return ::GetRunningObjectTable(0, pprot); }
  HRESULT RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) override {
    if (!pszKey || !punk) return E_INVALIDARG;
    IUnknown* replaced = nullptr;
    try {
      std::lock_guard<std::mutex> guard(lock_);
      // The new object is AddRef'd before the old one is released, so registering the same object
      // again under the same key keeps it alive.
      IUnknown*& slot = params_[std::u16string(pszKey)];
      replaced = slot;
      slot = punk;
      punk->AddRef();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    if (replaced) replaced->Release();
    return S_OK;
  }
  HRESULT GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) override {
    if (!ppunk) return E_INVALIDARG;
    *ppunk = nullptr;
    if (!pszKey) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = params_.find(std::u16string(pszKey));
    if (found == params_.end()) return E_FAIL;
    found->second->AddRef();
    *ppunk = found->second;
    return S_OK;
  }
  HRESULT EnumObjectParam(IEnumString** ppenum) override {
    if (!ppenum) return E_INVALIDARG;
    *ppenum = nullptr;
    try {
      std::vector<std::u16string> keys;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // The keys are copied in map order (sorted). The enumerator and its clones never see later
        // changes to the parameters.
        for (auto& [key, object] : params_) keys.push_back(key);
      }
      *ppenum = new StringEnumerator(std::make_shared<const std::vector<std::u16string>>(std::move(keys)), 0);
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT RevokeObjectParam(LPOLESTR pszKey) override {
    if (!pszKey) return E_INVALIDARG;
    IUnknown* removed = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = params_.find(std::u16string(pszKey));
      // An unknown key gets E_FAIL, as in GetObjectParam.
      if (found == params_.end()) return E_FAIL;
      removed = found->second;
      params_.erase(found);
    }
    removed->Release();
    return S_OK;
  }

 private:
  std::mutex lock_;
  std::vector<IUnknown*> bound_;
  std::map<std::u16string, IUnknown*> params_;
  BIND_OPTS options_{};
};

}  // namespace

WINOLEAPI CreateBindCtx(DWORD reserved, LPBC* ppbc) {
  if (!ppbc) return E_INVALIDARG;
  *ppbc = nullptr;
  // *ppbc is cleared before the reserved check, so a rejected call still leaves it null. The new
  // context starts with one reference, which belongs to the caller.
  if (reserved != 0) return E_INVALIDARG;
  HRESULT hr = kp::com::RequireApartment();
  if (FAILED(hr)) return hr;
  try {
    *ppbc = new BindContext;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
