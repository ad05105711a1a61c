// Object creation and binding through the platform's real activation: a recording server whose
// class object is registered in the process (CoRegisterClassObject) under a ProgID written to the
// test's registry file; the running object table for KordalGetObject; and a host class served
// through ActiveXServer, called back through a proxy, whose raised error comes back with the
// server's texts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>
#include <winreg.h>

#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/com_objects.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/interface_table.h"
#include "kordal/object_creation.h"
#include "kordal/objects/com_object.h"
#include "kordal/objects/dispatch_object.h"
#include "recording_server.h"

namespace {

using host::Usual;

// SetUp writes this ProgID to the registry with a CLSID subkey holding kClsidText, which is what
// KordalCLSIDFromProgID and the ProgID cases below read back.
constexpr const char* kProgId = "Kordal.ProxyTestRecorder";
constexpr const char* kClsidText = "{5B1C7E42-9A0D-4E6F-8B21-C3D4E5F60718}";
// Must name the same class as kClsidText: SetUp registers the class object under this binary form,
// and lookups by the text form have to reach it.
constexpr GUID kClsid = {0x5B1C7E42, 0x9A0D, 0x4E6F, {0x8B, 0x21, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};

// Carries no state; each method below ignores the instance it is given.
class Closed : public host::Object {};

// SetUp runs once per test, but call_once defines the host class a single time per process.
void DeclareClosed() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::ClassDef<Closed>("ProxyTestClosedAccount")
        .Method("Withdraw",
                [](Closed&, int32_t) {
                  // Raising here is what HostServerErrorComesBackWithTheServerTexts sends back to
                  // the client; the value after it only gives the lambda its int return type.
                  host::RaiseError(host::EG_ARG, "the account is closed");
                  return 0;
                })
        .Method("Balance", [](Closed&) { return 17; })
        .Method("Twice", [](Closed&, int32_t n) { return 2 * n; })
        .Access("Size", [](Closed&) { return 3; });
  });
}

// The IDispatch pointer of a new ActiveXServer over a ProxyTestClosedAccount, and the server.
IDispatch* ServeClosed(Usual* server) {
  *server = host::CreateInstance("ActiveXServer", host::CreateInstance("ProxyTestClosedAccount"));
  // QueryInterface adds a reference the caller then owns; OneProxyOnSeveralThreads hands it to
  // CreateIDispatch, which takes it over.
  void* dispatch = nullptr;
  static_cast<IUnknown*>(host::ObjectAs<kordal::COMObject>(*server)->InterfacePtr())
      ->QueryInterface(IID_IDispatch, &dispatch);
  return static_cast<IDispatch*>(dispatch);
}

// Each test runs on a multithreaded apartment with the recorder registered in process, so every
// activation by ProgID or CLSID lands in factory_.
class ObjectCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // The symbol table is reset and refilled so each test starts with the same interfaces,
    // including IEnumVARIANT, which the recorder does not implement.
    kordal::ResetInterfaceSymbols();
    for (const char* name : {"IUnknown", "IDispatch", "IClassFactory", "IExternalConnection", "IEnumVARIANT"})
      kordal::KordalRegisterCOMInterface(host::Sym(name));
    // KordalLibCleanUp leaves glPunt true, as the stop test checks; clearing it here starts each
    // test from the running state.
    kordal::Globals().glPunt = false;
    DeclareClosed();
    ASSERT_TRUE(
        kordal::KordalCreateRegKeyValuePair(HKEY_CLASSES_ROOT, std::string(kProgId) + "\\CLSID", kClsidText, ""));
    // CLSCTX_INPROC_SERVER with REGCLS_MULTIPLEUSE lets every creation in the test reuse factory_;
    // the cookie is kept for the revoke in TearDown.
    ASSERT_EQ(CoRegisterClassObject(kClsid, &factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  void TearDown() override {
    // Order matters: revoke first, then force a collection so host proxies give back their
    // references, and only then check that server_ is down to a single reference.
    CoRevokeClassObject(cookie_);
    host::CollectForced();
    EXPECT_EQ(server_.refs.load(), 1u) << "every object made for the server was released";
    CoUninitialize();
  }
  // Reads the GUIDString variable of a host CLSID object as text.
  static std::string GuidText(const Usual& g) { return host::AsString(host::IVarGet(g, "GUIDString")); }

  proxytest::RecordingDispatch server_;
  // Declared after server_ so it is built with a valid pointer and destroyed before the server it
  // points at.
  proxytest::RecorderFactory factory_{&server_};
  DWORD cookie_ = 0;
};

TEST_F(ObjectCreationTest, ProgIdToClsid) {
  Usual clsid;
  // Usual::Ref passes the variable by reference, so the function can replace clsid with a CLSID
  // object.
  EXPECT_EQ(host::CallFunction("KordalCLSIDFromProgID", kProgId, Usual::Ref(clsid)).GetLong(), S_OK);
  EXPECT_TRUE(host::IsInstanceOf(clsid, host::Sym("CLSID")));
  EXPECT_EQ(GuidText(clsid), kClsidText);

  const HRESULT hr = host::CallFunction("KordalCLSIDFromProgID", "No.Such.ProgId", Usual::Ref(clsid)).GetLong();
  // Either code is accepted for an unknown ProgID.
  EXPECT_TRUE(hr == CO_E_CLASSSTRING || hr == REGDB_E_CLASSNOTREG) << std::hex << hr;
  // On failure the variable is replaced with a NULLGUID object, not left as it was.
  EXPECT_TRUE(host::IsInstanceOf(clsid, host::Sym("NULLGUID")));
  EXPECT_EQ(GuidText(clsid), "{00000000-0000-0000-0000-000000000000}");
}

TEST_F(ObjectCreationTest, CreateObjectByProgIdGivesAWorkingProxy) {
  Usual object;
  ASSERT_EQ(host::CallFunction("KordalCreateObject", kProgId, Usual::Ref(object)).GetLong(), S_OK);
  ASSERT_TRUE(host::IsInstanceOf(object, host::Sym("IDispatch_")));
  // The call goes by name through the proxy to the recorder, so 40 and 2 come back as 42.
  EXPECT_EQ(host::Send(object, "Add", 40, 2).GetLong(), 42);
  EXPECT_EQ(factory_.created.load(), 1);

  Usual untouched = "before";
  // A failed create leaves both the variable and the factory's counter untouched.
  EXPECT_NE(host::CallFunction("KordalCreateObject", "No.Such.ProgId", Usual::Ref(untouched)).GetLong(), S_OK);
  EXPECT_EQ(host::AsString(untouched), "before");
  EXPECT_EQ(factory_.created.load(), 1);
}

TEST_F(ObjectCreationTest, GetObjectBindsToTheRunningObject) {
  Usual object = "before";
  // Nothing is in the running object table yet, so binding fails and the variable keeps its value.
  EXPECT_FALSE(SUCCEEDED(host::CallFunction("KordalGetObject", kProgId, Usual::Ref(object)).GetLong()));
  EXPECT_EQ(host::AsString(object), "before");

  DWORD active = 0;
  // ACTIVEOBJECT_STRONG makes the table hold a reference to server_; the revoke at the end gives
  // it back before TearDown counts references.
  ASSERT_EQ(RegisterActiveObject(&server_, kClsid, ACTIVEOBJECT_STRONG, &active), S_OK);
  ASSERT_EQ(host::CallFunction("KordalGetObject", kProgId, Usual::Ref(object)).GetLong(), S_OK);
  ASSERT_TRUE(host::IsInstanceOf(object, host::Sym("IDispatch_")));
  EXPECT_EQ(host::Send(object, "Add", 1, 2).GetLong(), 3);
  // created stays 0 because the object is found in the table, not made by the factory.
  EXPECT_EQ(factory_.created.load(), 0) << "bound, not created";
  RevokeActiveObject(active, nullptr);
}

// The class, objects and interfaces are lambdas so each case builds fresh host values when it
// runs, after SetUp has declared the host class; creates says whether the factory must be called
// exactly once.
struct ExCase {
  const char* label;
  std::function<Usual()> cls;
  Usual server;
  std::function<Usual()> objects;  // the variable's value before the call
  std::function<Usual()> interfaces;
  HRESULT want;
  bool creates;
};

TEST_F(ObjectCreationTest, CoCreateInstanceExArgumentRules) {
  auto clsidObject = [] { return host::CreateInstance("CLSID", std::string(kClsidText)); };
  // The first two cases succeed: a placeholder object or an array whose length matches the
  // interface list. Length 2 against three names, or any argument of the wrong kind, must fail
  // with E_INVALIDARG before anything is created.
  const std::vector<ExCase> cases = {
      {"ProgID, placeholder, nil interfaces", [] { return Usual(kProgId); }, Usual(""),
       [] { return host::CreateInstance("ProxyTestClosedAccount"); }, [] { return Usual(); }, S_OK, true},
      {"CLSID object, two elements", clsidObject, Usual("."), [] { return Usual(host::Array::New(2)); },
       [] {
         return Usual(host::Array::Of({host::Sym("IDispatch_"), host::Sym("IUnknown_")}));
       },
       S_OK, true},
      {"two objects, three interfaces", clsidObject, Usual(""), [] { return Usual(host::Array::New(2)); },
       [] {
         return Usual(host::Array::Of({host::Sym("IDispatch_"), host::Sym("IUnknown_"), host::Sym("IDispatch_")}));
       },
       E_INVALIDARG, false},
      {"class is a number", [] { return Usual(12); }, Usual(""), [] { return Usual(host::Array::New(1)); },
       [] { return Usual(); }, E_INVALIDARG, false},
      {"server name is a number", clsidObject, Usual(3), [] { return Usual(host::Array::New(1)); },
       [] { return Usual(); }, E_INVALIDARG, false},
      {"objects is a number", clsidObject, Usual(""), [] { return Usual(1); }, [] { return Usual(); }, E_INVALIDARG,
       false},
      {"interfaces is a number", clsidObject, Usual(""), [] { return Usual(host::Array::New(1)); },
       [] { return Usual(7); }, E_INVALIDARG, false},
      {"unknown ProgID", [] { return Usual("No.Such.ProgId"); }, Usual(""), [] { return Usual(host::Array::New(1)); },
       [] { return Usual(); }, CO_E_CLASSSTRING, false},
      {"another machine", clsidObject, Usual("far-away-host.invalid"), [] { return Usual(host::Array::New(1)); },
       [] { return Usual(); }, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), false},
  };
  for (const ExCase& c : cases) {
    const int before = factory_.created.load();
    Usual objects = c.objects();
    const Usual original = objects;
    // The last three arguments are given as empty texts in every case.
    const HRESULT hr = host::CallFunction("KordalCoCreateInstanceEX", c.cls(), c.server, Usual::Ref(objects),
                                          c.interfaces(), "", "", "")
                           .GetLong();
    if (c.want == CO_E_CLASSSTRING)
      EXPECT_TRUE(hr == CO_E_CLASSSTRING || hr == REGDB_E_CLASSNOTREG) << c.label << std::hex << hr;
    else
      EXPECT_EQ(hr, c.want) << c.label << " " << std::hex << hr;
    EXPECT_EQ(factory_.created.load() - before, c.creates ? 1 : 0) << c.label;
    // Comparing against the copy taken before the call shows that a failing call never writes to
    // the variable.
    if (!c.creates) EXPECT_TRUE(objects == original) << c.label << ": the variable is left as it was";
  }
}

TEST_F(ObjectCreationTest, CoCreateInstanceExFillsTheObjects) {
  // A placeholder object: the variable receives the IDispatch_ itself.
  Usual one = host::CreateInstance("ProxyTestClosedAccount");  // any object stands for one
  // A user name with nil for the other two arguments is accepted.
  ASSERT_EQ(
      host::CallFunction("KordalCoCreateInstanceEX", kProgId, "", Usual::Ref(one), Usual(), "user", Usual(), Usual())
          .GetLong(),
      S_OK);
  ASSERT_TRUE(host::IsInstanceOf(one, host::Sym("IDispatch_")));
  EXPECT_EQ(host::Send(one, "Add", 5, 6).GetLong(), 11);

  // Two interfaces and one the server lacks: that element is nil.
  Usual many = Usual(host::Array::New(3));
  // IEnumVARIANT is registered in SetUp but the recorder lacks it, so the call answers the success
  // code CO_S_NOTALLINTERFACES rather than failing.
  const Usual names = host::Array::Of({host::Sym("IDispatch_"), host::Sym("IUnknown_"), host::Sym("IEnumVARIANT")});
  ASSERT_EQ(host::CallFunction("KordalCoCreateInstanceEX", host::CreateInstance("CLSID", std::string(kClsidText)),
                               "localhost", Usual::Ref(many), names, "", "", "")
                .GetLong(),
            CO_S_NOTALLINTERFACES);
  // Host arrays are indexed from 1, so element 3 is the missing interface.
  host::Array a = many.GetArray();
  EXPECT_TRUE(host::IsInstanceOf(a.Get(1), host::Sym("IDispatch_")));
  EXPECT_TRUE(host::IsInstanceOf(a.Get(2), host::Sym("IUnknown_")));
  EXPECT_TRUE(a.Get(3).IsNil());
}

// ---- a host server reached through a proxy ------------------------------------------------------------

TEST_F(ObjectCreationTest, HostServerErrorComesBackWithTheServerTexts) {
  Usual served = host::CreateInstance("ProxyTestClosedAccount");
  Usual server = host::CreateInstance("ActiveXServer", served);
  auto* com = host::ObjectAs<kordal::COMObject>(server);
  ASSERT_NE(com, nullptr);
  void* dispatch = nullptr;
  ASSERT_EQ(static_cast<IUnknown*>(com->InterfacePtr())->QueryInterface(IID_IDispatch, &dispatch), S_OK);
  // The proxy now owns the QueryInterface reference, while dispatch is still used directly below.
  Usual proxy = kordal::CreateIDispatch(static_cast<IDispatch*>(dispatch));  // takes over the reference

  EXPECT_EQ(host::Send(proxy, "Balance").GetLong(), 17);
  std::vector<Usual> errors;
  // ErrorBlock returns the previous handler, which is put back after the call; this handler
  // records each raised error and lets the call return nil.
  Usual old = host::ErrorBlock(host::MakeBlock([&](host::Args a) {
    errors.push_back(a.At(0));
    return Usual();
  }));
  const Usual r = host::Send(proxy, "Withdraw", 5);
  host::ErrorBlock(old);
  EXPECT_TRUE(r.IsNil());
  ASSERT_EQ(errors.size(), 1u);
  const auto* e = host::ObjectAs<kordal::KordalOLEBaseError>(errors[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hresult, DISP_E_EXCEPTION);
  // The same call made directly: the proxy's text is the server's source, two spaces, description.
  LPOLESTR name = const_cast<LPOLESTR>(u"Withdraw");
  DISPID id = 0;
  auto* d = static_cast<IDispatch*>(dispatch);
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = 5;
  // One positional argument, the 5 in arg, and no named ones.
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXCEPINFO info{};
  ASSERT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &info, nullptr), DISP_E_EXCEPTION);
  // The caller owns the EXCEPINFO strings, so all three are freed once copied.
  const std::string source = proxytest::Narrow(info.bstrSource), description = proxytest::Narrow(info.bstrDescription);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  EXPECT_NE(description.find("the account is closed"), std::string::npos) << description;
  // For example, with source S and description D the proxy's text is "S  D".
  EXPECT_EQ(e->SubCodeText, source + "  " + description);

  // The proxy is dropped first, then the server's interface is released.
  proxy = Usual();
  static_cast<IUnknown*>(com->InterfacePtr())->Release();
}

}  // namespace

namespace {

// Four threads call one proxy by three names at once: the caches (locks 3 to 5) end with each
// name at most once per thread that missed it, and every call answers right.
TEST_F(ObjectCreationTest, OneProxyOnSeveralThreads) {
  Usual server;
  Usual proxy = kordal::CreateIDispatch(ServeClosed(&server));
  // Each thread passes values that depend on t, so a call answered with another thread's argument
  // is counted as wrong.
  constexpr int kThreads = 4, kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Every worker joins the multithreaded apartment itself before using the proxy.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < kCalls; ++i) {
        if (host::Send(proxy, "Twice", t * 1000 + i).GetLong() != 2 * (t * 1000 + i)) ++wrong;
        if (host::Send(proxy, "Balance").GetLong() != 17) ++wrong;
        if (host::IVarGet(proxy, "Size").GetLong() != 3) ++wrong;
      }
      CoUninitialize();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  host::Array caches = host::ObjectAs<kordal::IDispatch_>(proxy)->dispidCaches.GetArray();
  ASSERT_FALSE(caches.IsNull());
  // Each cache holds two slots per cached name, so half its length counts the names: method names
  // in element 1, property reads in element 2.
  const size_t methods = caches.Get(1).GetArray().Len() / 2, reads = caches.Get(2).GetArray().Len() / 2;
  // Twice and Balance must each appear at least once and at most once per thread, so the count is
  // between 2 and 8; Size, the only property read, is between 1 and 4.
  EXPECT_GE(methods, 2u);
  EXPECT_LE(methods, 2u * kThreads);
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads, size_t(kThreads));
  proxy = Usual();
  // As in the error test, the server's interface is released only after the proxy is gone.
  static_cast<IUnknown*>(host::ObjectAs<kordal::COMObject>(server)->InterfacePtr())->Release();
}

}  // namespace
