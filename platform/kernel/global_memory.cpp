// Global and local memory blocks (one allocator for both families, as on Win32).
// Every live handle is registered, so a bad or freed handle is reported, never followed.
// A fixed block's handle is its address. A moveable block has a handle of its own; its data
// moves only on GlobalReAlloc while it is unlocked (or when the caller allows it with
// GMEM_MOVEABLE), and a moveable block of size 0 is "discarded" (no data, GlobalLock gives NULL).
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "kernel_internal.h"

using namespace kp::kernel;

namespace {

// The lock count of a moveable block saturates like Windows' 8-bit count.
constexpr unsigned kMaxLockCount = 255;

struct Block {
  bool moveable = false;
  UINT flags = 0;  // GMEM_DISCARDABLE as given
  size_t size = 0;
  unsigned locks = 0;
  void* data = nullptr;
};

struct Heap {
  std::mutex mutex;
  std::unordered_map<void*, Block*> by_handle;
  std::unordered_map<void*, void*> handle_of_data;  // moveable blocks' data -> handle
};

Heap& TheHeap() {
  static Heap* heap = new Heap;
  return *heap;
}

Block* Find(Heap& heap, HGLOBAL h) {
  auto it = heap.by_handle.find(h);
  return it == heap.by_handle.end() ? nullptr : it->second;
}

void* AllocData(size_t size, bool zero) {
  // Zero bytes still get a distinct address (fixed blocks of size 0 are valid on Windows).
  return zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

HGLOBAL Alloc(UINT flags, SIZE_T bytes) {
  Heap& heap = TheHeap();
  bool zero = (flags & GMEM_ZEROINIT) != 0;
  auto* block = new (std::nothrow) Block;
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  block->moveable = (flags & GMEM_MOVEABLE) != 0;
  block->flags = flags & GMEM_DISCARDABLE;
  block->size = bytes;
  if (!block->moveable || bytes > 0) {
    block->data = AllocData(bytes, zero);
    if (!block->data) {
      delete block;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  void* handle = block->moveable ? static_cast<void*>(block) : block->data;
  try {
    std::lock_guard<std::mutex> lock(heap.mutex);
    heap.by_handle.emplace(handle, block);
    if (block->moveable && block->data) heap.handle_of_data.emplace(block->data, handle);
  } catch (...) {
    free(block->data);
    delete block;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return handle;
}

HGLOBAL ReAlloc(HGLOBAL h, SIZE_T bytes, UINT flags) {
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  Block* block = Find(heap, h);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (flags & GMEM_MODIFY) {
    // Only the attributes change; a fixed block stays fixed (its handle is its address).
    if (flags & GMEM_DISCARDABLE)
      block->flags |= GMEM_DISCARDABLE;
    else
      block->flags &= ~GMEM_DISCARDABLE;
    return h;
  }
  if (block->moveable && bytes == 0) {
    // Discard: allowed for an unlocked moveable block.
    if (block->locks != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (block->data) heap.handle_of_data.erase(block->data);
    free(block->data);
    block->data = nullptr;
    block->size = 0;
    return h;
  }
  bool may_move = (block->moveable && block->locks == 0) || (flags & GMEM_MOVEABLE) != 0;
  if (bytes <= block->size && block->data) {
    // Shrinking keeps the block where it is.
    block->size = bytes;
    return h;
  }
  if (!may_move && block->data) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* data = realloc(block->data, bytes ? bytes : 1);
  if (!data) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (flags & GMEM_ZEROINIT && bytes > block->size)
    memset(static_cast<char*>(data) + block->size, 0, bytes - block->size);
  block->size = bytes;
  if (block->moveable) {
    if (data != block->data) {
      if (block->data) heap.handle_of_data.erase(block->data);
      heap.handle_of_data[data] = h;
    }
    block->data = data;
    return h;
  }
  // A fixed block's handle is its address: a moved block gets a new handle.
  if (data != block->data) {
    heap.by_handle.erase(h);
    heap.by_handle[data] = block;
  }
  block->data = data;
  return data;
}

LPVOID Lock(HGLOBAL h) {
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  Block* block = Find(heap, h);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!block->moveable) return block->data;
  if (!block->data) {
    SetLastError(ERROR_DISCARDED);
    return nullptr;
  }
  if (block->locks < kMaxLockCount) ++block->locks;
  return block->data;
}

BOOL Unlock(HGLOBAL h) {
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  Block* block = Find(heap, h);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!block->moveable) {
    SetLastError(NO_ERROR);
    return FALSE;
  }
  if (block->locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--block->locks == 0) {
    SetLastError(NO_ERROR);
    return FALSE;
  }
  return TRUE;
}

SIZE_T Size(HGLOBAL h) {
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  Block* block = Find(heap, h);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return block->data ? block->size : 0;
}

HGLOBAL Free(HGLOBAL h) {
  Heap& heap = TheHeap();
  Block* block;
  {
    std::lock_guard<std::mutex> lock(heap.mutex);
    block = Find(heap, h);
    if (!block) {
      SetLastError(ERROR_INVALID_HANDLE);
      return h;
    }
    heap.by_handle.erase(h);
    if (block->moveable && block->data) heap.handle_of_data.erase(block->data);
  }
  free(block->data);
  delete block;
  return nullptr;
}

UINT LocalToGlobalFlags(UINT flags) {
  UINT g = flags & (LMEM_MOVEABLE | LMEM_ZEROINIT | LMEM_MODIFY | LMEM_NOCOMPACT | LMEM_NODISCARD);
  if (flags & LMEM_DISCARDABLE) g |= GMEM_DISCARDABLE;
  return g;
}

}  // namespace

WINBASEAPI HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return Alloc(uFlags, dwBytes); }
WINBASEAPI HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  return ReAlloc(hMem, dwBytes, uFlags);
}
WINBASEAPI LPVOID WINAPI GlobalLock(HGLOBAL hMem) { return Lock(hMem); }
WINBASEAPI BOOL WINAPI GlobalUnlock(HGLOBAL hMem) { return Unlock(hMem); }
WINBASEAPI SIZE_T WINAPI GlobalSize(HGLOBAL hMem) { return Size(hMem); }
WINBASEAPI HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) { return hMem ? Free(hMem) : nullptr; }

WINBASEAPI UINT WINAPI GlobalFlags(HGLOBAL hMem) {
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  Block* block = Find(heap, hMem);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return GMEM_INVALID_HANDLE;
  }
  UINT flags = block->locks & GMEM_LOCKCOUNT;
  flags |= block->flags & GMEM_DISCARDABLE;
  if (block->moveable && !block->data) flags |= GMEM_DISCARDED;
  return flags;
}

WINBASEAPI HGLOBAL WINAPI GlobalHandle(LPCVOID pMem) {
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  void* p = const_cast<void*>(pMem);
  auto moved = heap.handle_of_data.find(p);
  if (moved != heap.handle_of_data.end()) return moved->second;
  if (Find(heap, p)) return p;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

WINBASEAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) { return Alloc(LocalToGlobalFlags(uFlags), uBytes); }
WINBASEAPI HLOCAL WINAPI LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags) {
  return ReAlloc(hMem, uBytes, LocalToGlobalFlags(uFlags));
}
WINBASEAPI LPVOID WINAPI LocalLock(HLOCAL hMem) { return Lock(hMem); }
WINBASEAPI BOOL WINAPI LocalUnlock(HLOCAL hMem) { return Unlock(hMem); }
WINBASEAPI SIZE_T WINAPI LocalSize(HLOCAL hMem) { return Size(hMem); }

WINBASEAPI HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;  // freeing nothing succeeds, as documented
  return Free(hMem);
}
