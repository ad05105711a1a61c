// Library start: what set-up at load leaves behind (task allocator, the standard interfaces once
// only) and KordalInitialize's threading models, each on a fresh thread.
#include <thread>

#include "kordal/ids/interface_table.h"
#include "kordal/server/library_start.h"
#include "server_fixture.h"

namespace servertest {
namespace {

TEST_F(ServerTest, SetupLeftATaskAllocatorThatAllocatesAndRunsOnce) {
  EXPECT_TRUE(kordal::KordalSetupDone());
  host::Usual m = kordal::KordalTaskIMalloc();
  ASSERT_TRUE(m.IsObject());
  EXPECT_EQ(host::ClassName(m), host::Sym("IMalloc"));
  host::Usual block = host::Send(m, "Alloc", 64);
  ASSERT_NE(block.GetPtr(), nullptr);
  host::Send(m, "Free", block);
  const size_t before = kordal::InterfaceTableSnapshot().Len();
  kordal::KordalSetup();
  EXPECT_EQ(kordal::InterfaceTableSnapshot().Len(), before);
}

struct InitCase {
  const char* name;
  host::Usual model;
  HRESULT expected;
  bool freeThreaded;
  // What a later CoInitializeEx(apartment) on the same thread answers: S_OK when COM was left
  // alone, S_FALSE when the same model is in place, RPC_E_CHANGED_MODE for the other one.
  HRESULT laterApartmentInit;
};

TEST_F(ServerTest, KordalInitializeThreadingModels) {
  const InitCase cases[] = {
      {"0: COM left alone", host::Usual(0), S_OK, false, S_OK},
      {"2: apartment", host::Usual(2), S_OK, false, S_FALSE},
      {"-1: apartment", host::Usual(-1), S_OK, false, S_FALSE},
      {"3: free-threaded", host::Usual(3), S_OK, true, RPC_E_CHANGED_MODE},
      {"5: free-threaded", host::Usual(5), S_OK, true, RPC_E_CHANGED_MODE},
      {"text: refused", host::Usual("apartment"), E_INVALIDARG, false, S_OK},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    kordal::Globals().glIsFreeThreaded = false;
    HRESULT hr = E_FAIL;
    HRESULT later = E_FAIL;
    void* event = nullptr;
    std::thread([&] {
      host::ErrorBlock(host::MakeBlock([](host::Args) { return host::Usual(); }));  // raised: go on
      hr = kordal::KordalInitialize(c.model);
      event = kordal::Globals().ghComponentShutDownEvent.load();
      later = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      if (SUCCEEDED(later)) CoUninitialize();
      if (SUCCEEDED(hr) && c.model.ToInt64() != 0) CoUninitialize();
    }).join();
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(kordal::Globals().glIsFreeThreaded.load(), c.freeThreaded);
    EXPECT_EQ(event != nullptr, c.freeThreaded);
    EXPECT_EQ(later, c.laterApartmentInit);
    // Let the monitor of a free-threaded case go.
    if (void* e = kordal::Globals().ghComponentShutDownEvent.exchange(nullptr); e != nullptr) SetEvent(e);
  }
  kordal::Globals().glIsFreeThreaded = false;
}

}  // namespace
}  // namespace servertest
