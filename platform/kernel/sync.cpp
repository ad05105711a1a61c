// Critical sections (re-entrant, thread-owned), events and the wait functions.
// A critical section keeps a recursive pthread mutex in the opaque tail of the caller's
// structure, so initialising one allocates nothing and cannot fail; the Windows-visible fields
// (owner, recursion count) are kept up to date for whoever inspects them in a debugger.
#include <pthread.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel_internal.h"

using namespace kp::kernel;

// Opaque is the only storage the recursive mutex gets, so building fails here rather than letting
// the mutex run past the end of the caller's structure.
static_assert(sizeof(pthread_mutex_t) <= sizeof(((CRITICAL_SECTION*)nullptr)->Opaque),
              "the system lock fits in CRITICAL_SECTION");

namespace {

pthread_mutex_t* SystemLock(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->Opaque); }

// Called only after the mutex has been taken, so only the owning thread writes these fields. The
// first entry records the owner, and each nested entry just counts. Example: entering twice gives
// RecursionCount 2 and LockCount 2.
void NoteOwner(LPCRITICAL_SECTION cs) {
  if (++cs->RecursionCount == 1) cs->OwningThread = reinterpret_cast<HANDLE>(uintptr_t(CurrentThreadId()));
  cs->LockCount = cs->RecursionCount;
}

// An event that a wait has taken stays signalled only when it is manual-reset. An auto-reset event
// is cleared by Acquire, so one waiter takes it per SetEvent.
struct Event : KernelObject {
  bool manual_reset = false;
  bool signalled = false;
  std::string name;
  bool Signalled() const override { return signalled; }
  void Acquire() override {
    if (!manual_reset) signalled = false;
  }
  bool Waitable() const override { return true; }
  ~Event() override;
};

// Named events of this process, so that two CreateEventA calls with one name meet.
std::mutex g_names_mutex;
// The map holds weak references, so a name never keeps its event alive. The last handle's release
// destroys the event, and the destructor then drops the entry.
std::unordered_map<std::string, std::weak_ptr<Event>> g_names;

// The expired check matters because the name's slot may already hold a newer live event created
// after this one died; erasing it would split later opens of the name from that event.
Event::~Event() {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(g_names_mutex);
  auto it = g_names.find(name);
  if (it != g_names.end() && it->second.expired()) g_names.erase(it);
}

// Every check and every acquisition happens under WaitMutex. Any state change notifies all waiters
// on the shared WaitCondition, so each waiter wakes and re-runs take. In wait-all mode nothing is
// acquired until every object is signalled, so there is never a partial take. In wait-any mode the
// lowest signalled index wins: with objects 0 and 2 both signalled the result is WAIT_OBJECT_0 and
// only object 0 is acquired.
DWORD WaitFor(const std::vector<std::shared_ptr<KernelObject>>& objects, bool all, DWORD ms) {
  Deadline deadline(ms);
  std::unique_lock<std::mutex> lock(WaitMutex());
  auto take = [&]() -> DWORD {
    if (all) {
      for (auto& o : objects)
        if (!o->Signalled()) return WAIT_TIMEOUT;
      for (auto& o : objects) o->Acquire();
      return WAIT_OBJECT_0;
    }
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->Signalled()) {
        objects[i]->Acquire();
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
    }
    return WAIT_TIMEOUT;
  };
  for (;;) {
    DWORD result = take();
    if (result != WAIT_TIMEOUT) return result;
    if (deadline.infinite) {
      WaitCondition().wait(lock);
    } else if (WaitCondition().wait_until(lock, deadline.at) == std::cv_status::timeout) {
      // One last attempt at the deadline, so a signal that arrives just as the wait times out is
      // still taken rather than reported as a time-out.
      return take();
    }
  }
}

}  // namespace

// Without a spin count the section is created with 0; the spin count is only stored and never used
// for spinning.
WINBASEAPI void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

WINBASEAPI BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  if (!cs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *cs = CRITICAL_SECTION{};
  // -1 marks an unowned section in the Windows-visible fields; NoteOwner and LeaveCriticalSection
  // keep this convention.
  cs->LockCount = -1;
  cs->SpinCount = dwSpinCount;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(SystemLock(cs), &attr);
  pthread_mutexattr_destroy(&attr);
  return TRUE;
}

WINBASEAPI void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  pthread_mutex_lock(SystemLock(cs));
  NoteOwner(cs);
}

// Because the mutex is recursive, the owner re-entering always succeeds here, and NoteOwner then
// raises its count.
WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return FALSE;
  if (pthread_mutex_trylock(SystemLock(cs)) != 0) return FALSE;
  NoteOwner(cs);
  return TRUE;
}

WINBASEAPI void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  // Leaving a section this thread does not own would corrupt it for its owner: ignore it.
  if (cs->RecursionCount <= 0 || cs->OwningThread != reinterpret_cast<HANDLE>(uintptr_t(CurrentThreadId()))) return;
  // The visible fields are updated before the unlock, because once the mutex is released another
  // thread may take it and write them.
  if (--cs->RecursionCount == 0) {
    cs->OwningThread = nullptr;
    cs->LockCount = -1;
  } else {
    cs->LockCount = cs->RecursionCount;
  }
  pthread_mutex_unlock(SystemLock(cs));
}

// Zeroing after destroy leaves RecursionCount at 0, so a stray LeaveCriticalSection on the deleted
// section returns early instead of unlocking.
WINBASEAPI void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  pthread_mutex_destroy(SystemLock(cs));
  *cs = CRITICAL_SECTION{};
}

// An empty name counts as no name. For a name that is already in use, the existing event is
// returned with its own reset mode and state, the flags here are ignored, and the last error is
// ERROR_ALREADY_EXISTS.
WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  try {
    std::shared_ptr<Event> event;
    bool existed = false;
    if (lpName && *lpName) {
      std::lock_guard<std::mutex> lock(g_names_mutex);
      auto& slot = g_names[lpName];
      event = slot.lock();
      if (event) {
        existed = true;
      } else {
        event = std::make_shared<Event>();
        event->name = lpName;
        slot = event;
      }
    } else {
      event = std::make_shared<Event>();
    }
    if (!existed) {
      // The fields are written under WaitMutex because waiters read them under that lock.
      std::lock_guard<std::mutex> lock(WaitMutex());
      event->manual_reset = bManualReset != FALSE;
      event->signalled = bInitialState != FALSE;
    }
    HANDLE h = InsertHandle(event);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

static BOOL SetEventState(HANDLE hEvent, bool state) {
  std::shared_ptr<Event> event = LookupAs<Event>(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    event->signalled = state;
  }
  // Only setting an event can make a waiter ready, so resetting notifies no one.
  if (state) WaitCondition().notify_all();
  return TRUE;
}

WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }

WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // With a single handle, waiting for all and waiting for any mean the same thing.
  return WaitForMultipleObjects(1, &hHandle, TRUE, dwMilliseconds);
}

WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
  try {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    // Each handle is resolved to a shared_ptr before waiting, so the objects stay alive for the
    // whole wait even if their handles are closed meanwhile. One unknown or unwaitable handle
    // fails the call before anything is acquired.
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (DWORD i = 0; i < nCount; ++i) {
      std::shared_ptr<KernelObject> o = LookupHandle(lpHandles[i]);
      if (!o || !o->Waitable()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      objects.push_back(std::move(o));
    }
    return WaitFor(objects, bWaitAll != FALSE, dwMilliseconds);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
}
