// One block of memory outside the collected heap, owned by a host object whose finaliser (`Axit`)
// frees it: the pattern of `Ansi`, `Unicode` and the GUID objects.
//
// Allocate takes a zeroed block and registers the owner's finaliser; Free gives the block back and,
// outside a collection, takes the registration back, so that an object finalised early by its
// own caller is not finalised again by the collector. The destructor frees a block the finaliser
// never saw (an object dropped without it).
#pragma once

#include <cstddef>

#include <host/memory.h>
#include <host/object.h>

namespace kordal {

template <class T>
class FinalisedBlock {
 public:
  FinalisedBlock() = default;
  FinalisedBlock(const FinalisedBlock&) = delete;
  FinalisedBlock& operator=(const FinalisedBlock&) = delete;
  ~FinalisedBlock() { host::MemFree(block_); }

  // A zeroed block of `bytes` bytes for owner, replacing none (call Free first); null when out of
  // memory, and then nothing is registered.
  T* Allocate(host::Object* owner, size_t bytes) noexcept {
    block_ = static_cast<T*>(host::MemAlloc(bytes));
    if (block_ != nullptr) host::RegisterAxit(owner);
    return block_;
  }

  // Frees the block, if any; false when there was none.
  bool Free(host::Object* owner) noexcept {
    if (block_ == nullptr) return false;
    host::MemFree(block_);
    block_ = nullptr;
    if (!host::InCollect()) host::UnRegisterAxit(owner);
    return true;
  }

  T* get() const noexcept { return block_; }
  explicit operator bool() const noexcept { return block_ != nullptr; }

 private:
  T* block_ = nullptr;
};

}  // namespace kordal
