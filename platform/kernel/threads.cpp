// Threads: CreateThread over pthreads, with a handle that is signalled when the thread ends and
// keeps its exit code; thread and process ids; Sleep.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "kernel_internal.h"

using namespace kp::kernel;

namespace {

// Its handle becomes signalled when the routine returns. Until then, exit_code stays STILL_ACTIVE.
struct Thread : KernelObject {
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  // Under WaitMutex():
  bool suspended = false;
  bool started = false;  // the thread has published its id
  bool finished = false;
  DWORD id = 0;
  DWORD exit_code = STILL_ACTIVE;
  bool Signalled() const override { return finished; }
  bool Waitable() const override { return true; }
};

// The argument is a heap-allocated shared_ptr made by CreateThread. It is copied and then deleted
// here, so the copy is the thread's own reference.
void* ThreadMain(void* arg) {
  // The thread holds its own reference, so it may outlive every handle to it.
  std::shared_ptr<Thread> self(*static_cast<std::shared_ptr<Thread>*>(arg));
  delete static_cast<std::shared_ptr<Thread>*>(arg);
  {
    std::unique_lock<std::mutex> lock(WaitMutex());
    // The id is published and all waiters are woken, because CreateThread blocks until started is
    // true. A thread created suspended then parks here until ResumeThread clears the flag.
    self->id = CurrentThreadId();
    self->started = true;
    WaitCondition().notify_all();
    WaitCondition().wait(lock, [&] { return !self->suspended; });
  }
  DWORD code = 0;
  try {
    code = self->start(self->parameter);
  } catch (...) {
    // An exception must not leave the thread routine: the thread ends with a failure code.
    code = static_cast<DWORD>(E_UNEXPECTED);
  }
  {
    // The exit code and finished flag are set together under WaitMutex, so a waiter that sees the
    // thread signalled also sees its final code.
    std::lock_guard<std::mutex> lock(WaitMutex());
    self->exit_code = code;
    self->finished = true;
  }
  WaitCondition().notify_all();
  return nullptr;
}

}  // namespace

WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                      LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto thread = std::make_shared<Thread>();
    thread->start = lpStartAddress;
    thread->parameter = lpParameter;
    thread->suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread is detached, so it is never joined; its end is observed only through finished.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Sizes below 65536 keep the system default stack.
    if (dwStackSize >= 65536) pthread_attr_setstacksize(&attr, dwStackSize);
    auto* arg = new std::shared_ptr<Thread>(thread);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ThreadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      // The thread never ran, so the heap reference it would have deleted is freed here.
      delete arg;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    {
      std::unique_lock<std::mutex> lock(WaitMutex());
      // CreateThread returns only after the thread has published its id, so lpThreadId is always
      // filled in. A suspended thread therefore already exists and is waiting in ThreadMain.
      WaitCondition().wait(lock, [&] { return thread->started; });
      if (lpThreadId) *lpThreadId = thread->id;
    }
    return InsertHandle(thread);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

WINBASEAPI DWORD WINAPI ResumeThread(HANDLE hThread) {
  std::shared_ptr<Thread> thread = LookupAs<Thread>(hThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD previous;
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    // There is no suspend counter, so the previous count reported is only ever 0 or 1.
    previous = thread->suspended ? 1 : 0;
    thread->suspended = false;
  }
  WaitCondition().notify_all();
  return previous;
}

WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  std::shared_ptr<Thread> thread = LookupAs<Thread>(hThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(WaitMutex());
  *lpExitCode = thread->exit_code;
  return TRUE;
}

WINBASEAPI DWORD WINAPI GetCurrentThreadId(void) { return CurrentThreadId(); }

WINBASEAPI DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    // A zero wait just gives up the processor.
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    // An INFINITE sleep never returns.
    for (;;) pause();
  }
  struct timespec ts;
  ts.tv_sec = dwMilliseconds / 1000;
  ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  // nanosleep writes the time left back into ts, so an interruption by a signal resumes with only
  // the remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}
