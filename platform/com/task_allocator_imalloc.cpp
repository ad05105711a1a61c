// CoGetMalloc: the task allocator (CoTaskMemAlloc and friends) as an IMalloc object. There
// is one such object for the process; its reference count only keeps the COM rules visible,
// the object itself is never freed.
#include <atomic>

#include "com_internal.h"
#include "combaseapi.h"
#include "kpguids.h"
#include "oleaut/task_memory.h"

namespace {

class TaskAllocator final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMalloc) {
      *ppv = static_cast<IMalloc*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG now = --refs_;
    return now == 0 ? 1 : now;  // the process's allocator outlives its clients
  }
  void* Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
  void* Realloc(void* pv, SIZE_T cb) override { return CoTaskMemRealloc(pv, cb); }
  void Free(void* pv) override { CoTaskMemFree(pv); }
  SIZE_T GetSize(void* pv) override { return kp::TaskMemSize(pv); }
  int DidAlloc(void* pv) override { return kp::TaskMemDidAlloc(pv); }
  void HeapMinimize() override {}

 private:
  std::atomic<ULONG> refs_{1};
};

TaskAllocator& Allocator() {
  static TaskAllocator* allocator = new TaskAllocator;
  return *allocator;
}

}  // namespace

WINOLEAPI CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc) {
  if (!ppMalloc) return E_INVALIDARG;
  *ppMalloc = nullptr;
  // Shared (MEMCTX_SHARED) memory was a 16-bit notion; Windows answers it this way too.
  if (dwMemContext != MEMCTX_TASK) return E_INVALIDARG;
  TaskAllocator& allocator = Allocator();
  allocator.AddRef();
  *ppMalloc = &allocator;
  return S_OK;
}
