// The free-threaded model under load: eight threads create and release objects through one class
// factory, locking the server around their work, while another thread calls ShutDown whenever the
// lock count reads zero. No object is lost or released twice and the server's loop ends exactly
// once, on the quit that the monitor thread posts. Run under ThreadSanitizer and AddressSanitizer.
#include <atomic>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace servertest {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 300;

TEST_F(ServerTest, EightThreadsCreateAndReleaseWhileShutDownWaitsForTheLastLock) {
  host::Usual component;
  host::Usual cls;
  std::atomic<bool> ready{false};
  std::atomic<int> quits{0};
  std::atomic<int> created{0};
  std::atomic<int> finalReleases{0};
  std::atomic<bool> workersStarted{false};

  std::thread loop([&] {
    ASSERT_EQ(kordal::KordalInitialize(3), S_OK);
    component = host::CreateInstance("COMComponent", true, host::Usual());
    TallyOwner() = component;
    cls = host::CreateInstance("COMClassObject", NewDefinition());
    host::ObjectAs<kordal::COMClassObject>(cls)->SetOwnerObject(component);
    // The program's own lock until the workers hold theirs.
    host::ObjectAs<kordal::COMComponent>(component)->AddExternalConnection();
    host::ObjectAs<kordal::COMComponent>(component)->StartUp(false, false, host::Usual());
    ready = true;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    }
    quits.fetch_add(1);
    // Nothing else may arrive: a second quit would be a second end.
    Sleep(50);
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
      if (msg.message == WM_QUIT) quits.fetch_add(1);
    CoUninitialize();
  });
  while (!ready) std::this_thread::yield();
  IClassFactory* f = FactoryOf(cls);
  auto* c = host::ObjectAs<kordal::COMComponent>(component);

  std::vector<std::thread> workers;
  std::atomic<int> locked{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      f->LockServer(TRUE);
      locked.fetch_add(1);
      for (int i = 0; i < kRounds; ++i) {
        IDispatch* d = nullptr;
        if (f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d)) != S_OK || d == nullptr) continue;
        created.fetch_add(1);
        d->AddRef();
        d->Release();
        if (d->Release() == 0) finalReleases.fetch_add(1);
      }
      f->LockServer(FALSE);
      CoUninitialize();
    });
  }
  std::thread shutter([&] {
    while (locked.load() < kThreads) std::this_thread::yield();
    workersStarted = true;
    while (!c->QuitSignalled()) {
      if (c->LockCount() == 0) c->ShutDown();
      std::this_thread::yield();
    }
  });
  while (locked.load() < kThreads) std::this_thread::yield();
  c->ReleaseExternalConnection();  // the program lets go once every worker holds a lock
  for (auto& w : workers) w.join();
  shutter.join();
  loop.join();

  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(created.load(), kThreads * kRounds);
  EXPECT_EQ(finalReleases.load(), created.load());
  EXPECT_TRUE(ObjectsOf(cls).empty());
  EXPECT_EQ(c->LockCount(), 0u);
  EXPECT_EQ(kordal::Globals().ghComponentShutDownEvent.load(), nullptr);
  kordal::Globals().glIsFreeThreaded = false;
}

}  // namespace
}  // namespace servertest
