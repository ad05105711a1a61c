// IEnumSTATSTG: a snapshot of a storage's elements taken when the enumerator was made. Each
// STATSTG handed out carries a name of its own from the COM task allocator.
#include "combaseapi.h"
#include "storage_internal.h"

namespace kp::stg {

namespace {

class EnumSTATSTG final : public IEnumSTATSTG {
 public:
  EnumSTATSTG(std::shared_ptr<const std::vector<EnumItem>> items, size_t pos) : items_(std::move(items)), pos_(pos) {}

  HRESULT QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumSTATSTG) {
      *ppv = static_cast<IEnumSTATSTG *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT Next(ULONG celt, STATSTG *rgelt, ULONG *fetched) override {
    if (fetched) *fetched = 0;
    if (!rgelt) return STG_E_INVALIDPOINTER;
    if (celt > 1 && !fetched) return STG_E_INVALIDPARAMETER;
    std::lock_guard<std::mutex> g(mu_);
    ULONG n = 0;
    while (n < celt && pos_ < items_->size()) {
      const EnumItem &it = (*items_)[pos_];
      rgelt[n] = it.stat;
      rgelt[n].pwcsName = DupTaskString(it.name);
      if (!rgelt[n].pwcsName) {
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(rgelt[i].pwcsName);
        pos_ -= n;
        return STG_E_INSUFFICIENTMEMORY;
      }
      ++n;
      ++pos_;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG celt) override {
    std::lock_guard<std::mutex> g(mu_);
    size_t left = items_->size() - pos_;
    if (celt > left) {
      pos_ = items_->size();
      return S_FALSE;
    }
    pos_ += celt;
    return S_OK;
  }

  HRESULT Reset() override {
    std::lock_guard<std::mutex> g(mu_);
    pos_ = 0;
    return S_OK;
  }

  HRESULT Clone(IEnumSTATSTG **ppenum) override {
    if (!ppenum) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(mu_);
    *ppenum = new (std::nothrow) EnumSTATSTG(items_, pos_);
    return *ppenum ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::shared_ptr<const std::vector<EnumItem>> items_;
  size_t pos_;
};

}  // namespace

HRESULT NewEnumSTATSTG(std::vector<EnumItem> items, IEnumSTATSTG **out) {
  try {
    auto shared = std::make_shared<const std::vector<EnumItem>>(std::move(items));
    *out = new EnumSTATSTG(std::move(shared), 0);
    return S_OK;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

}  // namespace kp::stg
