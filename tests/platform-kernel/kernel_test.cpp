// Kernel services: critical sections, events, threads, thread message queues, global memory,
// modules, environment and time, checked against the behaviour the Windows documentation gives.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "windows.h"

namespace {

// ---- critical sections ---------------------------------------------------------------------

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  // RecursionCount counts entries by the owning thread. Two entries give 2, and the count must
  // fall back to 0 before another thread can enter.
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner may enter again
  EXPECT_EQ(cs.RecursionCount, 2);

  struct Probe {
    CRITICAL_SECTION* cs;
    std::atomic<int> tried_while_held{-1};
  } probe{&cs};
  // The captureless lambda converts to the thread routine pointer CreateThread takes. The probe
  // thread tries once to enter, without blocking, while this thread still holds cs twice.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* pr = static_cast<Probe*>(p);
        // TryEnterCriticalSection returns FALSE instead of waiting. The initial -1 would show that
        // the probe never ran.
        pr->tried_while_held = TryEnterCriticalSection(pr->cs);
        return 0;
      },
      &probe, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // The wait is capped at 5 seconds, so a stuck thread fails the test instead of hanging it.
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(probe.tried_while_held, FALSE);

  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.RecursionCount, 0);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

// Four threads each do 20000 read-then-write increments. Updates are lost unless the increments
// are serialised, so the expected total is 80000. Entering twice per round also checks recursion
// under contention.
TEST(CriticalSection, SerialisesCounterUpdates) {
  struct Shared {
    CRITICAL_SECTION cs;
    long counter = 0;
  } shared;
  InitializeCriticalSection(&shared.cs);
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* s = static_cast<Shared*>(p);
          for (int r = 0; r < kRounds; ++r) {
            EnterCriticalSection(&s->cs);
            EnterCriticalSection(&s->cs);
            long v = s->counter;
            s->counter = v + 1;
            LeaveCriticalSection(&s->cs);
            LeaveCriticalSection(&s->cs);
          }
          return 0;
        },
        &shared, 0, nullptr));
  }
  // With bWaitAll TRUE, WAIT_OBJECT_0 means every thread has ended. The limit is 20 seconds.
  ASSERT_EQ(WaitForMultipleObjects(kThreads, threads.data(), TRUE, 20000), WAIT_OBJECT_0);
  for (HANDLE h : threads) CloseHandle(h);
  EXPECT_EQ(shared.counter, kThreads * kRounds);
  DeleteCriticalSection(&shared.cs);
}

// ---- events and waits ----------------------------------------------------------------------

TEST(Event, AutoResetReleasesOneWaitManualResetStaysSignalled) {
  // An auto-reset event is consumed by the first successful wait, so a second zero-timeout wait
  // times out. A manual-reset event stays signalled until ResetEvent.
  struct Case {
    BOOL manual;
    DWORD second_wait;
  } cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
  for (const Case& c : cases) {
    HANDLE e = CreateEventA(nullptr, c.manual, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second_wait) << "manual=" << c.manual;
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
  }
}

// The thread sleeps 30 ms before setting the event, so the INFINITE wait really blocks. The
// routine returns 7, which GetExitCodeThread reads back once the thread has ended.
TEST(Event, WaitEndsWhenAnotherThreadSetsIt) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        Sleep(30);
        SetEvent(static_cast<HANDLE>(p));
        return 7;
      },
      e, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(e);
}

// A wait for any object returns WAIT_OBJECT_0 plus the index of the signalled handle: index 2
// gives WAIT_OBJECT_0 + 2.
TEST(Event, WaitForAnyReportsWhichObject) {
  HANDLE events[3];
  for (HANDLE& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);  // auto-reset took it
  SetEvent(events[0]);
  // events[0] is set but events[1] is not, so a wait for all of them times out.
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_TIMEOUT);  // not all signalled
  // A count of zero is rejected with WAIT_FAILED and ERROR_INVALID_PARAMETER.
  EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Event, TimedWaitTimesOut) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
  // Allows 5 ms below the 50 ms timeout. Unsigned DWORD subtraction stays correct even if the tick
  // count wraps between the two reads.
  EXPECT_GE(GetTickCount() - start, 45u);
  CloseHandle(e);
}

// A second create with the same name opens the same event through a different handle, and reports
// ERROR_ALREADY_EXISTS. A successful first create sets ERROR_SUCCESS explicitly.
TEST(Event, NamedEventsMeetWithinTheProcess) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "kernel-test-named");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, "kernel-test-named");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_NE(a, b);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
}

// Each kind of bad handle (closed, null, an arbitrary value, INVALID_HANDLE_VALUE) must be
// rejected by CloseHandle, SetEvent and WaitForSingleObject with ERROR_INVALID_HANDLE, never acted
// on.
TEST(Handles, BadAndClosedHandlesAreReportedNotFollowed) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(e));
  struct Case {
    const char* what;
    HANDLE h;
  } cases[] = {{"closed", e},
               {"null", nullptr},
               {"garbage", reinterpret_cast<HANDLE>(0x12345)},
               {"invalid value", INVALID_HANDLE_VALUE}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(c.h)) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
    EXPECT_FALSE(SetEvent(c.h)) << c.what;
    EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.what;
  }
}

// A CREATE_SUSPENDED thread already has its id and exit code STILL_ACTIVE, and has not run 20 ms
// later.
TEST(Threads, SuspendedThreadRunsOnlyAfterResumeAndReportsItsId) {
  struct State {
    std::atomic<bool> ran{false};
    std::atomic<DWORD> id{0};
  } state;
  DWORD id = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<State*>(p);
        s->id = GetCurrentThreadId();
        s->ran = true;
        return 0;
      },
      &state, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  Sleep(20);
  EXPECT_FALSE(state.ran);
  // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(state.ran);
  EXPECT_EQ(state.id, id);
  CloseHandle(t);
}

// ---- thread message queues -----------------------------------------------------------------

TEST(MessageQueue, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
  // Documented under Windows: a PM_NOREMOVE peek on an empty queue creates the thread's queue.
  DWORD me = GetCurrentThreadId();
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the documented way to make the queue
  EXPECT_TRUE(PostThreadMessageA(me, WM_USER + 1, 11, 12));
  EXPECT_TRUE(PostThreadMessageA(me, WM_USER + 2, 21, 22));
  // PM_NOREMOVE leaves the message in place, so it is still the first one GetMessageA takes.
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));  // still there
  // The quit does not overtake earlier posts. The two user messages come out first, then
  // GetMessageA returns 0 with WM_QUIT and exit code 5 in wParam.
  PostQuitMessage(5);
  std::vector<UINT> seen;
  BOOL rc;
  // GetMessageA returns a positive value for ordinary messages, 0 for WM_QUIT and -1 on error.
  // Testing for > 0 stops the loop on either of the last two.
  while ((rc = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
    seen.push_back(msg.message);
    EXPECT_EQ(msg.hwnd, nullptr);
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  EXPECT_EQ(rc, FALSE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  // After the quit, the queue is empty.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, FilterSkipsOtherMessagesButNotQuit) {
  DWORD me = GetCurrentThreadId();
  MSG msg;
  PostThreadMessageA(me, WM_USER + 5, 0, 0);
  PostThreadMessageA(me, WM_USER + 9, 0, 0);
  // The filter range holds only WM_USER + 9, so the later message is taken and WM_USER + 5 stays
  // queued.
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_USER + 9, WM_USER + 9, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 9));
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 5));
  PostThreadMessageA(me, WM_QUIT, 0, 0);
  // WM_QUIT is returned even though the filter range leaves it out.
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
}

// The server pattern: a monitor thread waits for a shutdown event and posts WM_QUIT to the thread
// that runs the message loop, which may not have entered its loop yet.
TEST(MessageQueue, MonitorThreadQuitsTheLoopOfAnotherThread) {
  // The monitor waits for the shutdown event, then posts WM_QUIT to this thread. posted records
  // whether the post succeeded.
  struct Server {
    DWORD loop_thread;
    HANDLE shutdown;
    BOOL posted = FALSE;
  } server{GetCurrentThreadId(), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  HANDLE monitor = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Server*>(p);
        WaitForSingleObject(s->shutdown, INFINITE);
        s->posted = PostThreadMessageA(s->loop_thread, WM_QUIT, 0, 0);
        return 0;
      },
      &server, 0, nullptr);
  // The event is set, and the monitor has finished, before this thread calls GetMessageA. The
  // queued quit must still be there for it.
  SetEvent(server.shutdown);
  ASSERT_EQ(WaitForSingleObject(monitor, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(server.posted);
  MSG msg;
  // FALSE is GetMessageA's result for WM_QUIT.
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
  CloseHandle(monitor);
  CloseHandle(server.shutdown);
}

// An unknown thread id fails with ERROR_INVALID_THREAD_ID. An unknown window makes GetMessageA
// return -1 and PostMessageA fail, both with ERROR_INVALID_WINDOW_HANDLE.
TEST(MessageQueue, BadTargetsFailWithDocumentedCodes) {
  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  MSG msg;
  EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// ---- message boxes and debugger output ----------------------------------------------------

TEST(UserOutput, MessageBoxIsOneLineOnStandardErrorAndAnswersTheDefaultButton) {
  // MessageBoxA prints "caption: text" as one line on standard error and returns the default
  // button. That is the first button unless MB_DEFBUTTON2 or MB_DEFBUTTON3 picks another, so
  // MB_YESNOCANCEL with MB_DEFBUTTON3 gives IDCANCEL.
  struct Case {
    UINT type;
    int answer;
  } cases[] = {{MB_OK, IDOK},
               {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
               {MB_YESNO | MB_ICONQUESTION, IDYES},
               {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
               {MB_RETRYCANCEL, IDRETRY}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int answer = MessageBoxA(nullptr, "System not ready.", "Socket ERROR", c.type);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer) << c.type;
    EXPECT_EQ(err, "Socket ERROR: System not ready.\n");
  }
  testing::internal::CaptureStderr();
  OutputDebugStringA("first line\r\nsecond line\r\n");
  OutputDebugStringA(nullptr);
  // Each string becomes one line. The CR and LF inside it each turn into a space, giving two
  // spaces. The closing line break becomes the line's newline, and a null string prints an empty
  // line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first line  second line\n\n");
}

// ---- global memory -------------------------------------------------------------------------

TEST(GlobalMemory, MoveableBlockGrowsWhileUnlockedAndKeepsItsContent) {
  // A zero-sized moveable block has a handle but no memory, so GlobalLock returns null and
  // GlobalFlags reports GMEM_DISCARDED.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_EQ(GlobalLock(h), nullptr);  // a zero-sized block has no memory yet
  EXPECT_TRUE(GlobalFlags(h) & GMEM_DISCARDED);
  // Growing the block returns the same handle.
  ASSERT_EQ(GlobalReAlloc(h, 100, GMEM_MOVEABLE), h);
  EXPECT_EQ(GlobalSize(h), 100u);
  auto* p = static_cast<char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  memset(p, 'a', 100);
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
  // The final unlock returns FALSE with NO_ERROR, which tells it apart from a failed unlock.
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  // GMEM_ZEROINIT zeroes the added bytes. The first 100 keep 'a', and bytes 100 through (1 << 20)
  // - 1 read 0.
  ASSERT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_ZEROINIT), h);  // unlocked: may move, same handle
  EXPECT_EQ(GlobalSize(h), static_cast<SIZE_T>(1 << 20));
  p = static_cast<char*>(GlobalLock(h));
  EXPECT_EQ(std::string(p, 100), std::string(100, 'a'));
  EXPECT_EQ(p[100], 0);
  EXPECT_EQ(p[(1 << 20) - 1], 0);
  // GlobalHandle maps the locked pointer back to its handle.
  EXPECT_EQ(GlobalHandle(p), h);
  GlobalUnlock(h);
  // Shrinking with flags 0 keeps the handle and reports exactly 7 bytes.
  ASSERT_EQ(GlobalReAlloc(h, 7, 0), h);  // shrinking: exact size reported
  EXPECT_EQ(GlobalSize(h), 7u);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

// GHND gives a moveable, zeroed block. Unlocking a block that was never locked fails with
// ERROR_NOT_LOCKED, unlike the NO_ERROR of a final unlock.
TEST(GlobalMemory, LockCountsAndUnlockOfUnlockedBlock) {
  HGLOBAL h = GlobalAlloc(GHND, 16);
  EXPECT_EQ(GlobalUnlock(h), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  void* a = GlobalLock(h);
  void* b = GlobalLock(h);
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<char*>(a)[15], 0);  // GHND zeroes
  // After two locks, the first unlock leaves a count of 1, so it returns TRUE.
  EXPECT_TRUE(GlobalUnlock(h));             // still locked once
  EXPECT_FALSE(GlobalUnlock(h));            // now unlocked
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  GlobalFree(h);
}

// Without GMEM_MOVEABLE, a locked block cannot move. Growing it to 1 MiB fails with
// ERROR_NOT_ENOUGH_MEMORY and leaves the size at 8; with the flag, it may move even while locked.
TEST(GlobalMemory, LockedMoveableBlockDoesNotMoveUnlessAllowed) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
  void* p = GlobalLock(h);
  SetLastError(0);
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(GlobalSize(h), 8u);  // unchanged
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), h);
  GlobalUnlock(h);
  (void)p;
  GlobalFree(h);
}

// GPTR gives a fixed, zeroed block whose handle is its address. GlobalLock returns it unchanged
// and GlobalHandle maps it to itself.
TEST(GlobalMemory, FixedBlocksAreTheirAddress) {
  HGLOBAL h = GlobalAlloc(GPTR, 32);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalLock(h), h);
  EXPECT_EQ(GlobalSize(h), 32u);
  EXPECT_EQ(GlobalHandle(h), h);
  EXPECT_EQ(static_cast<char*>(h)[31], 0);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

// Both a freed handle and the address of a local variable fail every call. GlobalFree returns the
// handle on failure and null on success, and GlobalFlags returns GMEM_INVALID_HANDLE.
TEST(GlobalMemory, BadHandlesFailAndChangeNothing) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_EQ(GlobalFree(h), nullptr);
  int local = 0;
  for (HGLOBAL bad : {h, static_cast<HGLOBAL>(&local)}) {
    SetLastError(0);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GlobalReAlloc(bad, 10, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalFree(bad), bad);  // failure returns the handle
    EXPECT_EQ(GlobalFlags(bad), GMEM_INVALID_HANDLE);
  }
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// A LocalAlloc block is also accepted by GlobalSize, which reports the same size.
TEST(LocalMemory, SharesTheAllocatorWithGlobal) {
  HLOCAL h = LocalAlloc(LPTR, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(LocalSize(h), 10u);
  EXPECT_EQ(GlobalSize(h), 10u);
  EXPECT_EQ(LocalFree(h), nullptr);
}

// ---- modules -------------------------------------------------------------------------------

using OwnHandleFn = HMODULE (*)(void);

// TestModuleOwnHandle, exported by the test module, returns the handle the module sees for itself,
// which must equal LoadLibraryA's result. The file name must match the resolved absolute path from
// realpath.
TEST(Modules, LibraryFindsItsOwnHandleAndFileName) {
  HMODULE lib = LoadLibraryA(KERNEL_TEST_MODULE);
  ASSERT_NE(lib, nullptr) << GetLastError();
  auto own = reinterpret_cast<OwnHandleFn>(GetProcAddress(lib, "TestModuleOwnHandle"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own(), lib);
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(lib, path, sizeof path);
  char expected[PATH_MAX];
  ASSERT_NE(realpath(KERNEL_TEST_MODULE, expected), nullptr);
  EXPECT_EQ(std::string(path, n), std::string(expected));
  EXPECT_EQ(GetModuleHandleA("libkernel_test_module.so"), lib);
  // The second load returns the same handle and adds a reference, so both FreeLibrary calls
  // succeed.
  EXPECT_EQ(LoadLibraryA(KERNEL_TEST_MODULE), lib);  // second reference
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_TRUE(FreeLibrary(lib));
}

TEST(Modules, ProgramHandleAndTruncatedFileName) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(n, 0u);
  std::string full(path, n);
  EXPECT_NE(full.find("platform_kernel_test"), std::string::npos);
  EXPECT_EQ(GetModuleFileNameA(GetModuleHandleA(nullptr), path, sizeof path), n);
  char small[8];
  SetLastError(0);
  // A null module means the program. In an 8-byte buffer the name is cut to 7 characters plus NUL;
  // the call returns the buffer size, 8, and sets ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small), full.substr(0, 7));
}

// A missing file or an unresolvable name gives ERROR_MOD_NOT_FOUND. An existing file that is not a
// shared object gives ERROR_BAD_EXE_FORMAT, and a module with a missing symbol gives
// ERROR_PROC_NOT_FOUND.
TEST(Modules, LoadFailuresCarryTheDocumentedCodes) {
  struct Case {
    const char* path;
    DWORD error;
  } cases[] = {
      {"/nonexistent/folder/libnothing.so", ERROR_MOD_NOT_FOUND},
      {"libkordal-no-such-library.so", ERROR_MOD_NOT_FOUND},
      {"/proc/self/status", ERROR_BAD_EXE_FORMAT},        // exists, not a shared object
      {KERNEL_TEST_BROKEN_MODULE, ERROR_PROC_NOT_FOUND},  // a symbol it needs is missing
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(c.path), nullptr) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  HMODULE lib = LoadLibraryA(KERNEL_TEST_MODULE);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(GetProcAddress(lib, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  FreeLibrary(lib);
  int not_a_module = 0;
  // An address that is not a module yields 0, even with a null buffer of size 0.
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&not_a_module), nullptr, 0), 0u);
  EXPECT_EQ(GetModuleHandleA("libkordal-not-loaded.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// ---- environment ---------------------------------------------------------------------------

TEST(Environment, VariablesFollowTheBufferSizeProtocol) {
  ASSERT_TRUE(SetEnvironmentVariableA("KORDAL_KERNEL_TEST", "value"));
  char buf[16];
  // On success the length without the NUL is returned: 5 for "value". A buffer that is too small,
  // such as 5 bytes, or a null buffer gets the size needed with the NUL, which is 6.
  EXPECT_EQ(GetEnvironmentVariableA("KORDAL_KERNEL_TEST", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "value");
  EXPECT_EQ(GetEnvironmentVariableA("KORDAL_KERNEL_TEST", buf, 5), 6u);  // needs 6 with the NUL
  EXPECT_EQ(GetEnvironmentVariableA("KORDAL_KERNEL_TEST", nullptr, 0), 6u);
  char expanded[64];
  // Unset variables are left as written. The result "[value][%KORDAL_UNSET_VAR%]" has 27
  // characters, so 28 is returned with the NUL.
  EXPECT_EQ(ExpandEnvironmentStringsA("[%KORDAL_KERNEL_TEST%][%KORDAL_UNSET_VAR%]", expanded, sizeof expanded),
            static_cast<DWORD>(strlen("[value][%KORDAL_UNSET_VAR%]") + 1));
  EXPECT_STREQ(expanded, "[value][%KORDAL_UNSET_VAR%]");
  // A null value deletes the variable. Reading it afterwards returns 0 with
  // ERROR_ENVVAR_NOT_FOUND.
  ASSERT_TRUE(SetEnvironmentVariableA("KORDAL_KERNEL_TEST", nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("KORDAL_KERNEL_TEST", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(Environment, CommandLineAndDirectories) {
  std::string line = GetCommandLineA();
  EXPECT_NE(line.find("platform_kernel_test"), std::string::npos);
  char dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof dir);
  EXPECT_EQ(GetFileAttributesA(dir) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  // Success returns the length without the NUL. A buffer that is too small gets the size needed
  // with it, n + 1.
  EXPECT_EQ(GetSystemDirectoryA(dir, 1), n + 1);  // too small: the size needed
  EXPECT_GT(GetCurrentDirectoryA(sizeof dir, dir), 0u);
}

// ---- time ----------------------------------------------------------------------------------

int64_t Minutes(const SYSTEMTIME& st) {
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  // FILETIME counts 100 ns ticks, and a minute is 60 × 10^7 = 600,000,000 ticks. Whole minutes
  // make local time and UTC comparable.
  return static_cast<int64_t>(((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 600000000ull);
}

// Sets TZ to POSIX zone strings and checks the conversion. Bias is the number of minutes to add to
// local time to get UTC, so "CET-1" gives -60. "M3.5.0" means month 3, week 5 (the last), Sunday,
// at the default hour 2; a "/3" suffix makes the hour 3. Zones without rules report month 0 and
// TIME_ZONE_ID_UNKNOWN.
TEST(TimeZone, DescribesTheSystemZoneTheWindowsWay) {
  struct Case {
    const char* tz;
    LONG bias, daylight_bias;
    WORD dl_month, dl_week, dl_hour;  // week: 1..4, 5 = last
    WORD st_month, st_week, st_hour;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, 3, 5, 2, 10, 5, 3},
      {"EST5EDT,M3.2.0,M11.1.0", 300, -60, 3, 2, 2, 11, 1, 2},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, 10, 1, 2, 4, 1, 3},
      {"IST-5:30", -330, 0, 0, 0, 0, 0, 0, 0},
      {"UTC0", 0, 0, 0, 0, 0, 0, 0, 0},
  };
  char saved[256] = {};
  // The caller's TZ is saved and restored at the end. If had is 0, TZ was unset and is deleted
  // again.
  DWORD had = GetEnvironmentVariableA("TZ", saved, sizeof saved);
  for (const Case& c : cases) {
    SetEnvironmentVariableA("TZ", c.tz);
    TIME_ZONE_INFORMATION tzi;
    DWORD id = GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, c.bias) << c.tz;
    EXPECT_EQ(tzi.StandardBias, 0) << c.tz;
    EXPECT_EQ(tzi.DaylightBias, c.daylight_bias) << c.tz;
    EXPECT_EQ(tzi.DaylightDate.wMonth, c.dl_month) << c.tz;
    EXPECT_EQ(tzi.StandardDate.wMonth, c.st_month) << c.tz;
    if (c.dl_month) {
      EXPECT_EQ(tzi.DaylightDate.wDay, c.dl_week) << c.tz;
      EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0) << c.tz;  // Sunday
      EXPECT_EQ(tzi.DaylightDate.wHour, c.dl_hour) << c.tz;
      EXPECT_EQ(tzi.StandardDate.wDay, c.st_week) << c.tz;
      EXPECT_EQ(tzi.StandardDate.wHour, c.st_hour) << c.tz;
      EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT) << c.tz;
    } else {
      EXPECT_EQ(id, TIME_ZONE_ID_UNKNOWN) << c.tz;
    }
    // Local time is UTC minus the bias in force.
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    // Outside daylight time the bias in force is Bias plus StandardBias, which is 0 here. For the
    // EST row in daylight time it is 300 - 60 = 240, so local time is UTC minus 240 minutes.
    LONG in_force = tzi.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? tzi.DaylightBias : tzi.StandardBias);
    // The tolerance of one minute covers the two clock reads falling on either side of a minute
    // boundary.
    EXPECT_NEAR(static_cast<double>(Minutes(local) - Minutes(utc)), -in_force, 1.0) << c.tz;
  }
  SetEnvironmentVariableA("TZ", had ? saved : nullptr);
}

TEST(Time, FileTimeRoundTripAndRejectedDates) {
  // The fields are year, month, day of week, day, hour, minute, second and milliseconds. The 0
  // given for day of week is not checked; the way back fills in 4 for 2024-02-29.
  SYSTEMTIME st{2024, 2, 0, 29, 23, 59, 58, 123};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wMilliseconds, 123);
  // 2023 is not a leap year, so February 29 is rejected with ERROR_INVALID_PARAMETER.
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The epoch of FILETIME: 1601-01-01.
  SYSTEMTIME epoch{1601, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  EXPECT_EQ(ft.dwLowDateTime, 0u);
  EXPECT_EQ(ft.dwHighDateTime, 0u);
}

}  // namespace
