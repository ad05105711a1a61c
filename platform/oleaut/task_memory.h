// Internal view of the COM task allocator for the rest of the platform layer: the
// IMalloc object of the COM runtime answers GetSize and DidAlloc from these.
#pragma once

#include "windef.h"

namespace kp {
// Size requested for a live task-allocator block; (SIZE_T)-1 for NULL or a pointer that
// is not a live block of this allocator.
SIZE_T TaskMemSize(const void* pv);
// 1 if pv is a live block of this allocator, 0 if not, -1 for NULL (IMalloc::DidAlloc).
int TaskMemDidAlloc(const void* pv);
}  // namespace kp

// The same under C names, exported so that tests and tools can check task-allocator
// ownership from outside the library.
KP_EXTERN_C DECLSPEC_EXPORT SIZE_T kp_TaskMemSize(const void* pv);
KP_EXTERN_C DECLSPEC_EXPORT int kp_TaskMemDidAlloc(const void* pv);
