// COMComponent: construction and the command-line switches, the shared lock count (no wrap below
// zero), Interactive, look-ups by CLSID, start-up, and ShutDown's quit signal in the apartment
// model (exactly one, posted to the loop thread).
#include <thread>

#include <host/process.h>

#include "server_fixture.h"

namespace servertest {
namespace {

// Gives the C++ COMComponent behind a host value, so tests can call its methods directly instead
// of sending messages.
kordal::COMComponent* Component(const host::Usual& c) { return host::ObjectAs<kordal::COMComponent>(c); }

// Drains the calling thread's whole queue with PM_REMOVE and counts only WM_QUIT. Other messages
// are thrown away, so a second call on the same thread counts only what was posted after the
// first.
int QuitMessagesWaiting() {
  int n = 0;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
    if (msg.message == WM_QUIT) ++n;
  return n;
}

TEST(CommandLine, AnyAutomationSwitchInAnyCaseMeansStartedByCom) {
  // The table pins the rule: -Automation or -ProxyAutomation, led by '-' or '/', in any case and
  // anywhere in the line. -Embedding and a truncated switch do not count.
  const struct {
    const char* line;
    bool automation;
  } cases[] = {
      {"server", false},
      {"server -Automation", true},
      {"server /automation", true},
      {"server x /PROXYAUTOMATION y", true},
      {"server -proxyautomation", true},
      {"server -Embedding", false},
      {"server /AUTOMATIO", false},
  };
  // Streaming the line labels a failure with the case that broke.
  for (const auto& c : cases) EXPECT_EQ(kordal::CommandLineAsksForAutomation(c.line), c.automation) << c.line;
}

TEST_F(ServerTest, LocalServerFlagAndInteractiveFromTheCommandLine) {
  const char* plain[] = {"server"};
  host::SetCommandLine(1, plain);
  // With a nil flag and a plain command line, the component counts as a local server and starts
  // interactive.
  host::Usual nilFlag = host::CreateInstance("COMComponent", host::Usual(), host::Usual());
  EXPECT_TRUE(Component(nilFlag)->IsLocalServer());
  EXPECT_TRUE(Component(nilFlag)->Interactive());
  host::Usual inproc = host::CreateInstance("COMComponent", false, host::Usual());
  EXPECT_FALSE(Component(inproc)->IsLocalServer());
  // Even with a class object defined, an in-process component answers S_FALSE when asked to
  // register class objects.
  host::CreateInstance("COMClassObject", NewDefinition());
  EXPECT_EQ(Component(inproc)->RegisterAllCOMClassObjects(), S_FALSE);

  const char* automation[] = {"server", "-Automation"};
  // With -Automation on the command line, a started component begins non-interactive.
  host::SetCommandLine(2, automation);
  host::Usual started = host::CreateInstance("COMComponent", true, host::Usual());
  auto* c = Component(started);
  EXPECT_FALSE(c->Interactive());
  // Setting Interactive twice takes only one lock, and clearing it gives that lock back.
  c->SetInteractive(host::Usual(true));
  c->SetInteractive(host::Usual(true));
  EXPECT_EQ(c->LockCount(), 1u);  // one lock for becoming interactive, however often
  c->SetInteractive(host::Usual(false));
  EXPECT_EQ(c->LockCount(), 0u);
  c->SetInteractive(host::Usual(7));  // not logical: ignored
  EXPECT_FALSE(c->Interactive());
  // Restores the plain command line so later tests in this process do not see -Automation.
  host::SetCommandLine(1, plain);
}

TEST_F(ServerTest, LocksAndConnectionsShareOneCountThatNeverWraps) {
  host::Usual component = host::CreateInstance("COMComponent", true, host::Usual());
  auto* c = Component(component);
  // LockComponent answers the new count, and the release below brings it back to 0. Locks and
  // external connections therefore share one counter.
  EXPECT_EQ(host::Send(component, "LockComponent"), host::Usual(uint32_t(1)));
  EXPECT_EQ(host::Send(component, "ReleaseExternalConnection"), host::Usual(uint32_t(0)));
  // Releases beyond the additions are no-ops: the count stays 0 and the next lock makes it 1.
  EXPECT_EQ(c->ReleaseExternalConnection(), 0u);
  EXPECT_EQ(c->ReleaseExternalConnection(), 0u);
  EXPECT_EQ(c->AddExternalConnection(), 1u);
  // The ExternalConnectionCount field reads that same shared counter.
  EXPECT_EQ(host::IVarGet(component, "ExternalConnectionCount"), host::Usual(uint32_t(1)));
}

TEST_F(ServerTest, ClassObjectAndObjectLookUpByClsidInAnyForm) {
  host::Usual component = host::CreateInstance("COMComponent", false, host::Usual());
  auto* c = Component(component);
  host::Usual cls = host::CreateInstance("COMClassObject", NewDefinition());
  std::string lower = kTallyClsid;
  // Lower-cases the CLSID text so that a match shows the look-up ignores case.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c->GetCOMClassObject(host::Usual(lower)), cls);
  GUID g = kTallyGuid;
  // A pointer to a binary GUID finds the same class object as its text form.
  EXPECT_EQ(c->GetCOMClassObject(host::Usual::Ptr(&g)), cls);
  // A well-formed CLSID with no class object, malformed text and a plain number each give nil.
  EXPECT_EQ(c->GetCOMClassObject(host::Usual("{00000000-0000-0000-0000-00000000ABCD}")), host::Usual());
  EXPECT_EQ(c->GetCOMClassObject(host::Usual("not a clsid")), host::Usual());
  EXPECT_EQ(c->GetCOMClassObject(host::Usual(42)), host::Usual());

  // Before any instance exists, the object look-up gives nil.
  EXPECT_EQ(c->GetCOMObject(host::Usual(std::string(kTallyClsid))), host::Usual());
  IUnknown* only = nullptr;
  // Creating an instance through the factory makes it findable by CLSID.
  ASSERT_EQ(FactoryOf(cls)->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&only)), S_OK);
  EXPECT_EQ(c->GetCOMObject(host::Usual(std::string(kTallyClsid))), host::Usual(kordal::InterfaceOf(only)));
  only->Release();
  // Once the only reference is released, the look-up gives nil again.
  EXPECT_EQ(c->GetCOMObject(host::Usual(std::string(kTallyClsid))), host::Usual());
}

TEST_F(ServerTest, ClassNameOfAPairComparesUpperCased) {
  host::Usual pairs = host::Array::Of({host::Usual(host::Array::Of(
      {host::Usual("{0c5a1e2b-4d6f-4a8b-9c0d-1e2f3a4b5c6d}"), host::Usual(host::Sym("TallyCOMObject"))}))});
  host::Usual component = host::CreateInstance("COMComponent", false, pairs);
  // The pair holds the CLSID in lower case. The look-up by kTallyClsid still finds it, because
  // both sides are compared upper-cased.
  EXPECT_EQ(Component(component)->GetCOMObjectClassName(kTallyClsid), host::Sym("TallyCOMObject"));
  EXPECT_TRUE(Component(component)->GetCOMObjectClassName("{00000000-0000-0000-0000-000000000000}").IsNull());
}

TEST_F(ServerTest, StartUpStopsAtADefinitionWithoutClsidAndRefusesNonDefinitions) {
  host::Usual component = host::CreateInstance("COMComponent", true, host::Usual());
  auto* c = Component(component);
  // Text that is not a definition is refused with CO_E_CANTDETERMINECLASS.
  EXPECT_EQ(c->AddCOMObjectDef(host::Usual("not a definition")), CO_E_CANTDETERMINECLASS);
  EXPECT_EQ(c->AddCOMObjectDef(NewDefinition(nullptr)), S_OK);
  // A definition with no CLSID is accepted when added, but StartUp stops at it with the same
  // error.
  EXPECT_EQ(c->StartUp(false, false, host::Usual()), CO_E_CANTDETERMINECLASS);
}

TEST_F(ServerTest, ApartmentShutDownPostsExactlyOneQuitAndNoneWhileLocked) {
  // Runs on its own thread so the single-threaded apartment and any posted WM_QUIT land in a fresh
  // queue, not the test thread's.
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    host::Usual component = host::CreateInstance("COMComponent", true, host::Usual());
    auto* c = Component(component);
    c->AddExternalConnection();
    c->AddExternalConnection();
    c->ShutDown();
    EXPECT_EQ(QuitMessagesWaiting(), 0);  // lock count 2: objects cut off, no quit
    c->ReleaseExternalConnection();
    c->ReleaseExternalConnection();
    c->ShutDown();
    c->ShutDown();  // twice: still one quit
    EXPECT_EQ(QuitMessagesWaiting(), 1);
    // QuitSignalled records that the one quit was posted.
    EXPECT_TRUE(c->QuitSignalled());
    CoUninitialize();
  }).join();
}

TEST_F(ServerTest, InProcessComponentNeverPostsAQuit) {
  // An in-process component posts nothing on ShutDown, even without COM initialized on the thread.
  std::thread([&] {
    host::Usual component = host::CreateInstance("COMComponent", false, host::Usual());
    Component(component)->ShutDown();
    EXPECT_EQ(QuitMessagesWaiting(), 0);
  }).join();
}

TEST_F(ServerTest, StartedServerQuitsItsLoopThreadWhenAClientThreadShutsItDown) {
  DWORD loopThread = 0;
  host::Usual component;
  std::atomic<bool> ready{false};
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    loopThread = GetCurrentThreadId();
    component = host::CreateInstance("COMComponent", true, host::Usual());
    // StartUp runs on the loop thread, so that thread becomes the one whose queue receives the
    // quit.
    Component(component)->StartUp(false, false, host::Usual());
    // Set only after StartUp, so the client thread cannot shut down a component that has not
    // started.
    ready = true;
    MSG msg;
    // Pumps until GetMessageA returns 0 on WM_QUIT, or -1 on failure.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    }
    ended = true;
    CoUninitialize();
  });
  while (!ready) std::this_thread::yield();
  // ShutDown is called from a third thread. The quit must go to the loop thread's queue, otherwise
  // the loop never ends and loop.join blocks.
  std::thread([&] { Component(component)->ShutDown(); }).join();
  loop.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace servertest
