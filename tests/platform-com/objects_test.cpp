// External locks, the running object table and bind contexts.
#include <thread>

#include "com_test_support.h"

using namespace com_test;

namespace {

const CLSID kActiveClsid = {0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(apartment_.result(), S_OK); }
  Apartment apartment_{COINIT_APARTMENTTHREADED};
};

}  // namespace

TEST_F(ObjectsTest, ExternalLocksHoldOneReferenceAndTellTheConnection) {
  std::atomic<bool> destroyed{false};
  auto* probe = new Probe(&destroyed);
  ASSERT_EQ(CoLockObjectExternal(probe, TRUE, TRUE), S_OK);
  ASSERT_EQ(CoLockObjectExternal(probe, TRUE, TRUE), S_OK);
  EXPECT_EQ(probe->refs, 2u);  // one strong reference, whatever the number of locks
  EXPECT_EQ(probe->connections, 2);
  probe->Release();
  EXPECT_FALSE(destroyed);
  ASSERT_EQ(CoLockObjectExternal(probe, FALSE, TRUE), S_OK);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(probe->connections, 1);
  ASSERT_EQ(CoLockObjectExternal(probe, FALSE, TRUE), S_OK);
  EXPECT_TRUE(destroyed);  // the last unlock released the last reference

  // Without last-unlock-releases the reference stays until the object is disconnected.
  destroyed = false;
  probe = new Probe(&destroyed);
  ASSERT_EQ(CoLockObjectExternal(probe, TRUE, FALSE), S_OK);
  ASSERT_EQ(CoLockObjectExternal(probe, FALSE, FALSE), S_OK);
  EXPECT_EQ(probe->refs, 2u);
  EXPECT_EQ(probe->connections, 0);
  ASSERT_EQ(CoLockObjectExternal(probe, TRUE, FALSE), S_OK);
  probe->Release();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(CoDisconnectObject(probe, 0), S_OK);
  EXPECT_TRUE(destroyed);

  // An object without locks and without IExternalConnection is disconnected at no cost.
  destroyed = false;
  probe = new Probe(&destroyed, false);
  EXPECT_EQ(CoDisconnectObject(probe, 0), S_OK);
  EXPECT_EQ(CoLockObjectExternal(probe, FALSE, TRUE), S_OK);  // nothing to unlock
  EXPECT_EQ(probe->refs, 1u);
  probe->Release();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(CoLockObjectExternal(nullptr, TRUE, TRUE), E_INVALIDARG);
}

TEST_F(ObjectsTest, ActiveObjectsWeakAndStrong) {
  IUnknown* found = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(GetActiveObject(kActiveClsid, nullptr, &found), MK_E_UNAVAILABLE);
  EXPECT_EQ(found, nullptr);

  // Strong: the table keeps the object alive until it is revoked.
  std::atomic<bool> destroyed{false};
  auto* probe = new Probe(&destroyed);
  DWORD strong = 0;
  ASSERT_EQ(RegisterActiveObject(probe, kActiveClsid, ACTIVEOBJECT_STRONG, &strong), S_OK);
  EXPECT_NE(strong, 0u);
  probe->Release();
  EXPECT_FALSE(destroyed);
  ASSERT_EQ(GetActiveObject(kActiveClsid, nullptr, &found), S_OK);
  EXPECT_EQ(found, static_cast<IUnknown*>(probe));
  found->Release();
  EXPECT_EQ(RevokeActiveObject(strong, nullptr), S_OK);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(RevokeActiveObject(strong, nullptr), E_INVALIDARG);
  EXPECT_EQ(GetActiveObject(kActiveClsid, nullptr, &found), MK_E_UNAVAILABLE);

  // Weak: the table holds no reference; the object revokes itself as it goes.
  destroyed = false;
  probe = new Probe(&destroyed);
  DWORD weak = 0;
  ASSERT_EQ(RegisterActiveObject(probe, kActiveClsid, ACTIVEOBJECT_WEAK, &weak), S_OK);
  EXPECT_EQ(probe->refs, 1u);
  ASSERT_EQ(GetActiveObject(kActiveClsid, nullptr, &found), S_OK);
  EXPECT_EQ(probe->refs, 2u);
  found->Release();
  EXPECT_EQ(RevokeActiveObject(weak, nullptr), S_OK);
  EXPECT_EQ(probe->refs, 1u);
  probe->Release();
  EXPECT_TRUE(destroyed);
}

TEST_F(ObjectsTest, RunningObjectTableIsOneTableForAllThreads) {
  IRunningObjectTable* rot = nullptr;
  ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
  EXPECT_EQ(GetRunningObjectTable(1, &rot), E_INVALIDARG);
  ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);

  constexpr int kThreads = 4;
  std::vector<DWORD> cookies(kThreads);
  std::vector<Probe*> probes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Apartment apartment;
      CLSID clsid = kActiveClsid;
      clsid.Data1 += t + 1;
      probes[t] = new Probe;
      EXPECT_EQ(RegisterActiveObject(probes[t], clsid, ACTIVEOBJECT_STRONG, &cookies[t]), S_OK);
    });
  }
  for (std::thread& thread : threads) thread.join();

  IEnumMoniker* running = nullptr;
  ASSERT_EQ(rot->EnumRunning(&running), S_OK);
  int named = 0;
  IMoniker* moniker = nullptr;
  while (running->Next(1, &moniker, nullptr) == S_OK) {
    LPOLESTR name = nullptr;
    ASSERT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
    std::string text = Narrow(name);
    if (text.size() == 39 && text[0] == '!' && text.find("-1111-2222-3333-444455556666}") != std::string::npos) {
      ++named;
      EXPECT_EQ(rot->IsRunning(moniker), S_OK);
      IUnknown* object = nullptr;
      EXPECT_EQ(rot->GetObject(moniker, &object), S_OK);
      if (object) object->Release();
    }
    CoTaskMemFree(name);
    moniker->Release();
  }
  running->Release();
  EXPECT_EQ(named, kThreads);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(rot->Revoke(cookies[t]), S_OK);
    EXPECT_EQ(probes[t]->Release(), 0u);
  }
  rot->Release();
}

TEST_F(ObjectsTest, BindContextKeepsWhatItIsGivenAndCanBePassedOn) {
  IBindCtx* bc = nullptr;
  EXPECT_EQ(CreateBindCtx(1, &bc), E_INVALIDARG);
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  std::atomic<bool> boundGone{false}, paramGone{false};
  auto* bound = new Probe(&boundGone);
  auto* param = new Probe(&paramGone);
  ASSERT_EQ(bc->RegisterObjectBound(bound), S_OK);
  bound->Release();
  std::u16string key = u"Kordal.Param";
  ASSERT_EQ(bc->RegisterObjectParam(key.data(), param), S_OK);
  param->Release();
  IUnknown* got = nullptr;
  ASSERT_EQ(bc->GetObjectParam(key.data(), &got), S_OK);
  EXPECT_EQ(got, static_cast<IUnknown*>(param));
  got->Release();
  std::u16string absent = u"absent";
  EXPECT_EQ(bc->GetObjectParam(absent.data(), &got), E_FAIL);
  IEnumString* keys = nullptr;
  ASSERT_EQ(bc->EnumObjectParam(&keys), S_OK);
  LPOLESTR name = nullptr;
  ASSERT_EQ(keys->Next(1, &name, nullptr), S_OK);
  EXPECT_EQ(Narrow(name), "Kordal.Param");
  CoTaskMemFree(name);
  EXPECT_EQ(keys->Next(1, &name, nullptr), S_FALSE);
  keys->Release();

  BIND_OPTS options = {sizeof(BIND_OPTS), 0, 0, 0};
  ASSERT_EQ(bc->GetBindOptions(&options), S_OK);
  EXPECT_EQ(options.grfMode, 2u);
  options.dwTickCountDeadline = 5000;
  ASSERT_EQ(bc->SetBindOptions(&options), S_OK);
  BIND_OPTS back = {sizeof(BIND_OPTS), 0, 0, 0};
  ASSERT_EQ(bc->GetBindOptions(&back), S_OK);
  EXPECT_EQ(back.dwTickCountDeadline, 5000u);

  IRunningObjectTable *fromBc = nullptr, *global = nullptr;
  ASSERT_EQ(bc->GetRunningObjectTable(&fromBc), S_OK);
  ASSERT_EQ(GetRunningObjectTable(0, &global), S_OK);
  EXPECT_EQ(fromBc, global);
  fromBc->Release();
  global->Release();

  // Passed on: another holder keeps it alive after its creator lets go.
  bc->AddRef();
  IBindCtx* passedOn = bc;
  EXPECT_EQ(bc->Release(), 1u);
  EXPECT_FALSE(boundGone);
  EXPECT_EQ(passedOn->ReleaseBoundObjects(), S_OK);
  EXPECT_TRUE(boundGone);
  EXPECT_FALSE(paramGone);
  EXPECT_EQ(passedOn->Release(), 0u);
  EXPECT_TRUE(paramGone);
}
