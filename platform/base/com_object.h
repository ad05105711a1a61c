// The IUnknown and snapshot-enumerator code that every COM object inside the platform layer
// would otherwise write again: a reference-counted object answering QueryInterface for its
// interfaces, and an IEnumXxx over a shared, immutable list of items.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kpguids.h"
#include "objbase.h"
#include "propidl.h"
#include "typelib.h"

namespace kp {

// The IID of an interface type, for the interfaces the platform's own objects implement.
template <class I>
struct InterfaceId;

#define KP_INTERFACE_ID(I, iid)             \
  template <>                               \
  struct InterfaceId<I> {                   \
    static const IID& Get() { return iid; } \
  }
KP_INTERFACE_ID(IBindCtx, IID_IBindCtx);
KP_INTERFACE_ID(IEnumMoniker, IID_IEnumMoniker);
KP_INTERFACE_ID(IEnumString, IID_IEnumString);
KP_INTERFACE_ID(IEnumSTATPROPSETSTG, IID_IEnumSTATPROPSETSTG);
KP_INTERFACE_ID(IEnumSTATPROPSTG, IID_IEnumSTATPROPSTG);
KP_INTERFACE_ID(IEnumSTATSTG, IID_IEnumSTATSTG);
KP_INTERFACE_ID(ILockBytes, IID_ILockBytes);
KP_INTERFACE_ID(IMoniker, IID_IMoniker);
KP_INTERFACE_ID(IPropertySetStorage, IID_IPropertySetStorage);
KP_INTERFACE_ID(IPropertyStorage, IID_IPropertyStorage);
KP_INTERFACE_ID(IStorage, IID_IStorage);
KP_INTERFACE_ID(IStream, IID_IStream);
KP_INTERFACE_ID(ITypeInfo, IID_ITypeInfo);
KP_INTERFACE_ID(ITypeLib, IID_ITypeLib);
#undef KP_INTERFACE_ID

// Derived implements Interfaces... and is freed with `delete` when the count reaches zero, so
// whatever it must let go of on the last Release belongs in its destructor. IID_IUnknown and
// any further IIDs Derived accepts through a static AlsoAnswers(REFIID) (base interfaces,
// private markers) answer with the first interface.
template <class Derived, class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == InterfaceId<First>::Get()) {
      *ppv = static_cast<First*>(this);
    } else {
      (void)((riid == InterfaceId<Rest>::Get() && (*ppv = static_cast<Rest*>(this), true)) || ...);
      if (!*ppv && Derived::AlsoAnswers(riid)) *ppv = static_cast<First*>(this);
    }
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG now = --refs_;
    if (now == 0) delete static_cast<Derived*>(this);
    return now;
  }

  static bool AlsoAnswers(REFIID) { return false; }

 protected:
  ComObject() = default;
  ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// An IEnumXxx over a snapshot shared by an enumerator and its clones, in the manner of the
// structured-storage enumerators. Policy gives
//   static HRESULT Copy(const Item &from, Out *to)  - fills *to, allocating what it owns;
//   static void Free(Out *item)                     - releases what a successful Copy allocated.
// A Next that fails part way frees what it already handed out and leaves the position as it was.
// Codes gives the HRESULTs of the caller's mistakes and of a failed allocation: the storage
// enumerators answer with STG_E_ codes, the others with the generic ones.
struct StorageEnumCodes {
  static constexpr HRESULT kNullPointer = STG_E_INVALIDPOINTER;   // rgelt or ppenum null
  static constexpr HRESULT kNoCountOut = STG_E_INVALIDPARAMETER;  // celt > 1, pceltFetched null
  static constexpr HRESULT kNullClone = STG_E_INVALIDPOINTER;
  static constexpr HRESULT kNoMemory = STG_E_INSUFFICIENTMEMORY;
};
struct GenericEnumCodes {
  static constexpr HRESULT kNullPointer = E_INVALIDARG;
  static constexpr HRESULT kNoCountOut = E_INVALIDARG;
  static constexpr HRESULT kNullClone = E_POINTER;
  static constexpr HRESULT kNoMemory = E_OUTOFMEMORY;
};
template <class Iface, class Out, class Item, class Policy, class Codes = StorageEnumCodes>
class SnapshotEnumerator final : public ComObject<SnapshotEnumerator<Iface, Out, Item, Policy, Codes>, Iface> {
 public:
  using Items = std::shared_ptr<const std::vector<Item>>;

  SnapshotEnumerator(Items items, size_t position) : items_(std::move(items)), position_(position) {}

  HRESULT Next(ULONG celt, Out* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (!rgelt) return Codes::kNullPointer;
    if (celt > 1 && !pceltFetched) return Codes::kNoCountOut;
    std::lock_guard<std::mutex> guard(lock_);
    ULONG fetched = 0;
    while (fetched < celt && position_ < items_->size()) {
      HRESULT hr = Policy::Copy((*items_)[position_], &rgelt[fetched]);
      if (FAILED(hr)) {
        for (ULONG i = 0; i < fetched; ++i) Policy::Free(&rgelt[i]);
        position_ -= fetched;
        return hr;
      }
      ++fetched;
      ++position_;
    }
    if (pceltFetched) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    std::lock_guard<std::mutex> guard(lock_);
    size_t left = items_->size() - position_;
    if (celt > left) {
      position_ = items_->size();
      return S_FALSE;
    }
    position_ += celt;
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> guard(lock_);
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(Iface** ppenum) override {
    if (!ppenum) return Codes::kNullClone;
    std::lock_guard<std::mutex> guard(lock_);
    *ppenum = new (std::nothrow) SnapshotEnumerator(items_, position_);
    return *ppenum ? S_OK : Codes::kNoMemory;
  }

 private:
  std::mutex lock_;
  Items items_;
  size_t position_;
};

}  // namespace kp
