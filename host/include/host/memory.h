// Memory: raw blocks outside the collected heap, finalisers, roots and the cycle collector.
//
// Objects and arrays are freed when their count reaches zero. Cycles among them are found by
// Collect / CollectForced (counts minus the references the tracked containers hold on each other;
// what is still referenced from elsewhere is alive, with everything it reaches). Collection must
// not run while other threads change the containers it examines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/export.h"
#include "host/object.h"

namespace host {

// Zeroed memory (a zeroed Usual is nil); null when out of memory. MemFree(null) does nothing.
HOST_API void* MemAlloc(size_t size) noexcept;
HOST_API void MemFree(void* p) noexcept;

// Finalisers. After RegisterAxit the object's method Axit runs exactly once before the object is
// freed (by the last Release or by the collector), unless UnRegisterAxit came first. Running it
// by hand (Send "Axit" or RunAxit) counts as its one run: the runtime will not run it again.
// An object that a finaliser stores somewhere stays alive (its finaliser does not run twice).
HOST_API void RegisterAxit(Object* o) noexcept;
HOST_API void UnRegisterAxit(Object* o) noexcept;
HOST_API bool IsAxitRegistered(const Object* o) noexcept;
// Runs the object's finaliser now if registered and not yet run; true when it ran.
HOST_API bool RunAxit(Object* o);
// True on a thread while the runtime itself runs a finaliser (from a collection or a last Release).
HOST_API bool InCollect() noexcept;

// Roots outside the heap: count pointer-sized slots, each holding an Object* or null. While
// registered, the objects in the slots are held (one reference per slot, taken at registration
// and given back by UnRegisterKid for whatever the slots hold then). Change a registered slot
// only with SetKid. Registering a range twice or unregistering an unknown one answers false.
HOST_API bool RegisterKid(Object** slots, uint32_t count) noexcept;
HOST_API bool UnRegisterKid(Object** slots) noexcept;
HOST_API void SetKid(Object** slot, Object* o) noexcept;  // in a registered range
HOST_API size_t KidCount() noexcept;                      // registered ranges

// Collects unreachable cycles; returns the number of containers freed.
HOST_API size_t Collect();
HOST_API size_t CollectForced();
// Containers (objects and arrays) the collector tracks now.
HOST_API size_t TrackedCount() noexcept;

}  // namespace host
