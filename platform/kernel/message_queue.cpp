// Per-thread message queues: what a server's message loop needs from USER32 (posting to a
// thread, GetMessageA / PeekMessageA with filters, WM_QUIT from PostQuitMessage) without windows.
// A queue belongs to one thread id. It is made by the thread's first message call or by the first
// message posted to the thread while it is alive, so that a message posted before the owner
// enters its loop (the usual race of a shutdown monitor) is kept, not lost.
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "kernel_internal.h"

using namespace kp::kernel;

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<MSG> messages;
  bool quit = false;  // PostQuitMessage called
  int quit_code = 0;
};

struct Queues {
  std::mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> by_thread;
};

Queues& AllQueues() {
  static Queues* q = new Queues;
  return *q;
}

// Drops the thread's queue when the thread ends, so that a later thread with the same id starts
// with an empty one.
struct QueueOwner {
  DWORD id = 0;
  std::shared_ptr<Queue> queue;
  ~QueueOwner() {
    if (!queue) return;
    Queues& all = AllQueues();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.by_thread.find(id);
    if (it != all.by_thread.end() && it->second == queue) all.by_thread.erase(it);
  }
};

thread_local QueueOwner t_owner;

Queue& OwnQueue() {
  if (!t_owner.queue) {
    DWORD id = CurrentThreadId();
    Queues& all = AllQueues();
    std::lock_guard<std::mutex> lock(all.mutex);
    std::shared_ptr<Queue>& slot = all.by_thread[id];
    if (!slot) slot = std::make_shared<Queue>();
    t_owner.id = id;
    t_owner.queue = slot;
  }
  return *t_owner.queue;
}

bool ThreadOfThisProcess(DWORD id) {
  std::string path = "/proc/self/task/" + std::to_string(id);
  struct stat st;
  return id != 0 && stat(path.c_str(), &st) == 0;
}

std::shared_ptr<Queue> QueueOf(DWORD id) {
  Queues& all = AllQueues();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.by_thread.find(id);
  if (it != all.by_thread.end()) return it->second;
  if (!ThreadOfThisProcess(id)) return nullptr;
  auto queue = std::make_shared<Queue>();
  all.by_thread.emplace(id, queue);
  return queue;
}

bool Matches(const MSG& m, UINT min, UINT max) {
  if (m.message == WM_QUIT) return true;  // WM_QUIT is retrieved whatever the filter
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

MSG QuitMessage(int code) {
  MSG m{};
  m.message = WM_QUIT;
  m.wParam = static_cast<WPARAM>(static_cast<intptr_t>(code));
  m.time = GetTickCount();
  return m;
}

// Under the queue's lock: takes (or copies) the first matching message.
bool Take(Queue& q, LPMSG out, UINT min, UINT max, bool remove) {
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    if (Matches(*it, min, max)) {
      *out = *it;
      if (remove) q.messages.erase(it);
      return true;
    }
  }
  if (q.quit) {
    *out = QuitMessage(q.quit_code);
    if (remove) q.quit = false;
    return true;
  }
  return false;
}

bool ValidWindowFilter(HWND hWnd) {
  // NULL: any message of the thread; -1: only messages without a window. There are no windows.
  return hWnd == nullptr || hWnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
}

BOOL Post(Queue& q, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.hwnd = hWnd;
  m.message = Msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.messages.push_back(m);
  }
  q.posted.notify_all();
  return TRUE;
}

}  // namespace

WINBASEAPI BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  try {
    std::shared_ptr<Queue> q = QueueOf(idThread);
    if (!q) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    return Post(*q, nullptr, Msg, wParam, lParam);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd != nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  try {
    return Post(OwnQueue(), nullptr, Msg, wParam, lParam);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

WINBASEAPI void WINAPI PostQuitMessage(int nExitCode) {
  try {
    Queue& q = OwnQueue();
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      q.quit = true;
      q.quit_code = nExitCode;
    }
    q.posted.notify_all();
  } catch (...) {
  }
}

WINBASEAPI BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!ValidWindowFilter(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  try {
    Queue& q = OwnQueue();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.posted.wait(lock, [&] { return Take(q, lpMsg, wMsgFilterMin, wMsgFilterMax, true); });
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
}

WINBASEAPI BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!ValidWindowFilter(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  try {
    Queue& q = OwnQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return Take(q, lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// No keyboard input reaches a server, so there is never a character message to make.
WINBASEAPI BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

// Thread messages have no window procedure: Windows dispatches nothing and returns 0.
WINBASEAPI LRESULT WINAPI DispatchMessageA(const MSG*) { return 0; }
