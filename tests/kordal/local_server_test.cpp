// The example local server (examples/local-server) in both threading models: it starts on one
// thread, a client on another creates its object through CoCreateInstance, calls it by name, takes
// and gives back an external lock, and the last unlock ends the server's message loop.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "local_server.h"
#include "server_fixture.h"

namespace servertest {
namespace {

HRESULT ClientSession() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  GUID clsid{};
  std::u16string text;
  for (const char* p = localserver::kGreeterClsid; *p; ++p) text += static_cast<char16_t>(*p);
  HRESULT hr = CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.c_str()), &clsid);
  IDispatch* d = nullptr;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
  if (SUCCEEDED(hr)) {
    OLECHAR name[] = u"greet";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    hr = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (SUCCEEDED(hr)) hr = CoLockObjectExternal(d, TRUE, TRUE);
    d->Release();
    // The last unlock tells the object's connection point, whose owner ends the server.
    if (SUCCEEDED(hr)) hr = CoLockObjectExternal(d, FALSE, TRUE);
  }
  CoUninitialize();
  return hr;
}

TEST_F(ServerTest, ExampleLocalServerRunsAndEndsInBothThreadingModels) {
  for (int model : {2, 3}) {
    SCOPED_TRACE(model);
    std::promise<void> started;
    auto startedFuture = started.get_future();
    std::promise<int> ended;
    auto endedFuture = ended.get_future();
    std::thread server([&] {
      ended.set_value(localserver::RunLocalServer(
          model, [&] { started.set_value(); }, false));
    });
    ASSERT_EQ(startedFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    HRESULT hr = E_FAIL;
    std::thread([&] { hr = ClientSession(); }).join();
    EXPECT_EQ(hr, S_OK);
    const bool finished = endedFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the server's loop did not end";
    if (!finished) {
      server.detach();
      return;
    }
    server.join();
    EXPECT_EQ(endedFuture.get(), 0);
    kordal::Globals().glIsFreeThreaded = false;
  }
}

}  // namespace
}  // namespace servertest
