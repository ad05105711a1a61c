// Apartments and activation: CoInitializeEx modes and counts, creation of the test server by
// ProgID (also from 8 threads at once), how often the server library is asked and loaded,
// class objects registered in the process, CoCreateInstanceEx, and every broken registry
// entry giving the code Windows gives.
#include <fstream>
#include <thread>

#include "com_test_support.h"

using namespace com_test;

namespace {

const CLSID kLocalClsid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};

// A class factory made in the test, for CoRegisterClassObject.
class LocalFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    ++created;
    auto* probe = new Probe;
    HRESULT hr = probe->QueryInterface(riid, ppv);
    probe->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  std::atomic<ULONG> refs{1};
  std::atomic<int> created{0};
};

}  // namespace

TEST(Apartment, ModesAndCountsPerThread) {
  struct Case {
    DWORD first, second;
    HRESULT expected;
  } cases[] = {
      {COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED, S_FALSE},
      {COINIT_MULTITHREADED, COINIT_MULTITHREADED, S_FALSE},
      {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
      {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, RPC_E_CHANGED_MODE},
  };
  for (const Case& c : cases) {
    std::thread([&] {
      EXPECT_EQ(CoInitializeEx(nullptr, c.first), S_OK);
      EXPECT_EQ(CoInitializeEx(nullptr, c.second), c.expected);
      // A refused call does not count; an S_FALSE one does.
      if (c.expected == S_FALSE) CoUninitialize();
      IUnknown* unknown = nullptr;
      EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&unknown),
                REGDB_E_CLASSNOTREG);
      CoUninitialize();
      EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&unknown),
                CO_E_NOTINITIALIZED);
    }).join();
  }
  EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
  EXPECT_EQ(HIWORD(CoBuildVersion()), 23);
}

TEST(Apartment, CallsBeforeInitialisationAreRefused) {
  void* out = reinterpret_cast<void*>(1);
  DWORD cookie = 7;
  LocalFactory factory;
  EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoGetClassObject(kLocalClsid, CLSCTX_ALL, nullptr, IID_IUnknown, &out), CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoRegisterClassObject(kLocalClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(cookie, 0u);
  IRunningObjectTable* rot = nullptr;
  EXPECT_EQ(GetRunningObjectTable(0, &rot), CO_E_NOTINITIALIZED);
  IBindCtx* bc = nullptr;
  EXPECT_EQ(CreateBindCtx(0, &bc), CO_E_NOTINITIALIZED);
  IUnknown* active = nullptr;
  EXPECT_EQ(GetActiveObject(kLocalClsid, nullptr, &active), CO_E_NOTINITIALIZED);
  MULTI_QI qi = {&IID_IUnknown, nullptr, S_OK};
  EXPECT_EQ(CoCreateInstanceEx(kLocalClsid, nullptr, CLSCTX_ALL, nullptr, 1, &qi), CO_E_NOTINITIALIZED);
  EXPECT_EQ(qi.hr, CO_E_NOTINITIALIZED);
}

TEST(Apartment, ThreadsWithoutCoInitializeJoinAnExistingMultithreadedApartment) {
  Apartment mta(COINIT_MULTITHREADED);
  ASSERT_EQ(mta.result(), S_OK);
  std::thread([] {
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  }).join();
}

TEST(TaskAllocator, CoGetMallocServesTheTaskAllocator) {
  IMalloc* malloc = nullptr;
  EXPECT_EQ(CoGetMalloc(MEMCTX_SHARED, &malloc), E_INVALIDARG);
  ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &malloc), S_OK);
  void* block = malloc->Alloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(malloc->GetSize(block), 100u);
  EXPECT_EQ(malloc->DidAlloc(block), 1);
  int onStack = 0;
  EXPECT_EQ(malloc->DidAlloc(&onStack), 0);
  EXPECT_EQ(malloc->DidAlloc(nullptr), -1);
  block = malloc->Realloc(block, 4000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(malloc->GetSize(block), 4000u);
  CoTaskMemFree(block);  // one allocator under two names
  void* other = CoTaskMemAlloc(10);
  EXPECT_EQ(malloc->GetSize(other), 10u);
  malloc->Free(other);
  malloc->HeapMinimize();
  IUnknown* unknown = nullptr;
  EXPECT_EQ(malloc->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  unknown->Release();
  malloc->Release();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apartment_.result(), S_OK);
    RegisterTestServer();
  }
  Apartment apartment_{COINIT_MULTITHREADED};
};

TEST_F(ServerTest, CreatedByProgIDAndCalledThroughIDispatch) {
  CLSID viaCurVer, direct;
  EXPECT_EQ(CLSIDFromProgID(Wide(test_server::kProgID).c_str(), &viaCurVer), S_OK);
  EXPECT_EQ(CLSIDFromProgID(Wide(test_server::kVersionedProgID).c_str(), &direct), S_OK);
  EXPECT_TRUE(viaCurVer == test_server::kClsid);
  EXPECT_TRUE(direct == test_server::kClsid);
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(test_server::kClsid, &progid), S_OK);
  EXPECT_EQ(Narrow(progid), test_server::kVersionedProgID);
  CoTaskMemFree(progid);
  // CLSIDFromString takes a ProgID too once the COM runtime is loaded.
  CLSID viaString;
  EXPECT_EQ(CLSIDFromString(Wide(test_server::kProgID).c_str(), &viaString), S_OK);
  EXPECT_TRUE(viaString == test_server::kClsid);

  IDispatch* object = nullptr;
  ASSERT_EQ(CreateTestObject(&object), S_OK);
  VARIANT a, b, result;
  a.vt = VT_I4;
  a.lVal = 2;
  b.vt = VT_I4;
  b.lVal = 40;
  VariantInit(&result);
  ASSERT_EQ(CallByName(object, "add", DISPATCH_METHOD, {a, b}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);

  VARIANT name;
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"tested");
  ASSERT_EQ(CallByName(object, "Name", DISPATCH_PROPERTYPUT, {name}, nullptr), S_OK);
  VariantClear(&name);
  ASSERT_EQ(CallByName(object, "Name", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(Narrow(result.bstrVal), "tested");
  VariantClear(&result);

  void* factory = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &factory), E_NOINTERFACE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(object->Release(), 0u);

  void* unsupported = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(test_server::kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &unsupported),
            E_NOINTERFACE);
  EXPECT_EQ(unsupported, nullptr);
}

TEST_F(ServerTest, DllGetClassObjectIsAskedOncePerRequest) {
  IDispatch* probe = nullptr;
  ASSERT_EQ(CreateTestObject(&probe), S_OK);
  LONG before = GetLong(probe, "FactoryRequests");
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(test_server::kClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  IUnknown* made = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&made)), S_OK);
  made->Release();
  factory->Release();
  IUnknown* second = nullptr;
  ASSERT_EQ(CoCreateInstance(test_server::kClsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&second)),
            S_OK);
  second->Release();
  EXPECT_EQ(GetLong(probe, "FactoryRequests"), before + 2);
  probe->Release();
}

TEST_F(ServerTest, EightThreadsCreateAtOnceAndTheLibraryIsLoadedOnce) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Apartment apartment(t % 2 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        IDispatch* object = nullptr;
        if (FAILED(CreateTestObject(&object))) {
          ++failures;
          continue;
        }
        VARIANT a, b, result;
        a.vt = b.vt = VT_I4;
        a.lVal = t;
        b.lVal = i;
        VariantInit(&result);
        if (FAILED(CallByName(object, "Add", DISPATCH_METHOD, {a, b}, &result)) || result.lVal != t + i) ++failures;
        object->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);

  IDispatch* object = nullptr;
  ASSERT_EQ(CreateTestObject(&object), S_OK);
  EXPECT_EQ(GetLong(object, "FactoryRequests"), kThreads * kPerThread + 1);
  EXPECT_EQ(GetLong(object, "LiveObjects"), 1);
  object->Release();

  // With nothing alive the server agrees to go; one dlclose must unload it, which it only
  // does when it was loaded once. A fresh load starts counting from zero.
  EXPECT_NE(GetModuleHandleA(KP_COM_TEST_SERVER), nullptr);
  CoFreeUnusedLibraries();
  EXPECT_EQ(GetModuleHandleA(KP_COM_TEST_SERVER), nullptr);
  ASSERT_EQ(CreateTestObject(&object), S_OK);
  EXPECT_EQ(GetLong(object, "FactoryRequests"), 1);
  // A live object keeps the library.
  CoFreeUnusedLibraries();
  EXPECT_EQ(GetLong(object, "LiveObjects"), 1);
  object->Release();
}

TEST_F(ServerTest, BrokenRegistryEntriesGiveWindowsCodes) {
  std::filesystem::path notALibrary = ScratchDir() / "not-a-library.so";
  { std::ofstream(notALibrary) << "this is text, not a shared object\n"; }
  struct Case {
    const char* name;
    std::string inprocServer;  // "" leaves InprocServer32 out
    const char* localServer;
    HRESULT expected;
    DWORD context = CLSCTX_SERVER;
  } cases[] = {
      {"missing file", (ScratchDir() / "no-such-library.so").string(), nullptr, CO_E_DLLNOTFOUND},
      {"not a shared library", notALibrary.string(), nullptr, CO_E_ERRORINDLL},
      {"no DllGetClassObject", KP_COM_BAD_NO_ENTRY, nullptr, CO_E_ERRORINDLL},
      {"DllGetClassObject fails", KP_COM_BAD_FAILING, nullptr, CLASS_E_CLASSNOTAVAILABLE},
      {"no InprocServer32", "", nullptr, REGDB_E_CLASSNOTREG},
      {"only a local server", "", "/usr/bin/false", CO_E_SERVER_EXEC_FAILURE},
      {"only a local server, in-process asked", "", "/usr/bin/false", REGDB_E_CLASSNOTREG, CLSCTX_INPROC_SERVER},
      {"in-process server, local asked", KP_COM_BAD_FAILING, nullptr, REGDB_E_CLASSNOTREG, CLSCTX_LOCAL_SERVER},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    CLSID clsid = kLocalClsid;
    clsid.Data4[7] = static_cast<BYTE>(0x80 + n++);
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    std::string key = "CLSID\\" + Narrow(text);
    SetClassesRootValue(key, c.name);
    if (!c.inprocServer.empty()) SetClassesRootValue(key + "\\InprocServer32", c.inprocServer);
    if (c.localServer) SetClassesRootValue(key + "\\LocalServer32", c.localServer);
    for (int attempt = 0; attempt < 2; ++attempt) {
      void* out = reinterpret_cast<void*>(1);
      EXPECT_EQ(CoCreateInstance(clsid, nullptr, c.context, IID_IUnknown, &out), c.expected) << c.name;
      EXPECT_EQ(out, nullptr) << c.name;
      out = reinterpret_cast<void*>(1);
      EXPECT_EQ(CoGetClassObject(clsid, c.context, nullptr, IID_IClassFactory, &out), c.expected) << c.name;
      EXPECT_EQ(out, nullptr) << c.name;
    }
  }
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_SERVER, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  // The broken libraries were loaded once each and are let go in one step.
  EXPECT_NE(GetModuleHandleA(KP_COM_BAD_NO_ENTRY), nullptr);
  EXPECT_NE(GetModuleHandleA(KP_COM_BAD_FAILING), nullptr);
  CoFreeUnusedLibraries();
  EXPECT_EQ(GetModuleHandleA(KP_COM_BAD_NO_ENTRY), nullptr);
  EXPECT_EQ(GetModuleHandleA(KP_COM_BAD_FAILING), nullptr);
}

TEST_F(ServerTest, MalformedProgIDAndClassText) {
  SetClassesRootValue("Bad.ClsidText\\CLSID", "not-a-guid");
  SetClassesRootValue("Bad.DanglingCurVer\\CurVer", "Bad.Nowhere");
  SetClassesRootValue("Bad.LoopA\\CurVer", "Bad.LoopB");
  SetClassesRootValue("Bad.LoopB\\CurVer", "Bad.LoopA");
  struct Case {
    std::u16string progid;
    HRESULT expected;
  } cases[] = {
      {u"", CO_E_CLASSSTRING},
      {u"No.Such.Class", CO_E_CLASSSTRING},
      {u"Bad.ClsidText", CO_E_CLASSSTRING},
      {u"Bad.DanglingCurVer", REGDB_E_CLASSNOTREG},
      {u"Bad.LoopA", REGDB_E_CLASSNOTREG},
      // A ProgID names one key: it cannot reach into another one's sub-keys.
      {u"CLSID\\" + Wide(test_server::kClsidText), CO_E_CLASSSTRING},
      {u"Kordal.ComTestServer ", CO_E_CLASSSTRING},
      {u"{6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F7", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    CLSID clsid = test_server::kClsid;
    EXPECT_EQ(CLSIDFromProgID(c.progid.c_str(), &clsid), c.expected) << Narrow(c.progid.c_str());
    EXPECT_TRUE(clsid == CLSID_NULL) << Narrow(c.progid.c_str());
  }
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgIDEx(u"Kordal.ComTestServer", &clsid), S_OK);
  EXPECT_EQ(CLSIDFromString(u"{6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F}", &clsid), CO_E_CLASSSTRING);
  LPOLESTR progid = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(ProgIDFromCLSID(kLocalClsid, &progid), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progid, nullptr);
}

TEST_F(ServerTest, CoCreateInstanceExReachesOnlyThisMachine) {
  MULTI_QI results[3] = {
      {&IID_IDispatch, nullptr, S_OK}, {&IID_IUnknown, nullptr, S_OK}, {&IID_IClassFactory, nullptr, S_OK}};
  std::u16string localhost = u"localhost";
  COSERVERINFO local = {0, localhost.data(), nullptr, 0};
  ASSERT_EQ(CoCreateInstanceEx(test_server::kClsid, nullptr, CLSCTX_SERVER, &local, 3, results), CO_S_NOTALLINTERFACES);
  EXPECT_EQ(results[0].hr, S_OK);
  EXPECT_EQ(results[1].hr, S_OK);
  EXPECT_EQ(results[2].hr, E_NOINTERFACE);
  EXPECT_EQ(results[2].pItf, nullptr);
  ASSERT_NE(results[0].pItf, nullptr);
  EXPECT_EQ(GetLong(static_cast<IDispatch*>(results[0].pItf), "LiveObjects"), 1);
  results[0].pItf->Release();
  results[1].pItf->Release();

  std::u16string far = u"far-away.example.invalid";
  COSERVERINFO remote = {0, far.data(), nullptr, 0};
  MULTI_QI one = {&IID_IDispatch, nullptr, S_OK};
  EXPECT_EQ(CoCreateInstanceEx(test_server::kClsid, nullptr, CLSCTX_SERVER, &remote, 1, &one),
            HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(one.hr, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(one.pItf, nullptr);
  EXPECT_EQ(CoCreateInstanceEx(test_server::kClsid, nullptr, CLSCTX_SERVER, nullptr, 0, &one), E_INVALIDARG);
  void* out = nullptr;
  EXPECT_EQ(CoGetClassObject(test_server::kClsid, CLSCTX_SERVER, &remote, IID_IClassFactory, &out),
            HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
}

TEST(ClassObjects, RegisteredInTheProcessComeFirstWithTheirFlags) {
  Apartment apartment;
  LocalFactory factory;
  struct Case {
    const char* name;
    DWORD context, flags, asked;
    int servedRequests;  // how many of two requests are served
  } cases[] = {
      {"multiple use", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER, 2},
      {"single use", CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, CLSCTX_LOCAL_SERVER, 1},
      {"multiple-use local server serves in-process", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER, 2},
      {"separate contexts stay apart", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_INPROC_SERVER, 0},
      {"suspended", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, CLSCTX_INPROC_SERVER, 0},
  };
  for (const Case& c : cases) {
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kLocalClsid, &factory, c.context, c.flags, &cookie), S_OK) << c.name;
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(factory.refs, 2u) << c.name;
    int served = 0;
    for (int i = 0; i < 2; ++i) {
      IUnknown* object = nullptr;
      HRESULT hr = CoCreateInstance(kLocalClsid, nullptr, c.asked, IID_IUnknown, reinterpret_cast<void**>(&object));
      if (hr == S_OK) {
        ++served;
        object->Release();
      } else {
        EXPECT_EQ(hr, REGDB_E_CLASSNOTREG) << c.name;
      }
    }
    EXPECT_EQ(served, c.servedRequests) << c.name;
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(factory.refs, 1u) << c.name;
  }
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kLocalClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                                  &cookie),
            S_OK);
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  IClassFactory* got = nullptr;
  EXPECT_EQ(CoGetClassObject(kLocalClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, (void**)&got), S_OK);
  EXPECT_EQ(got, &factory);
  got->Release();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRegisterClassObject(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, 0, &cookie), E_INVALIDARG);
}

TEST_F(ServerTest, ClassObjectRegisteredInTheProcessShadowsTheRegistry) {
  IDispatch* counter = nullptr;
  ASSERT_EQ(CreateTestObject(&counter), S_OK);
  LONG before = GetLong(counter, "FactoryRequests");
  LocalFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(test_server::kClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(test_server::kClsid, nullptr, CLSCTX_ALL, IID_IUnknown, (void**)&object), S_OK);
  object->Release();
  EXPECT_EQ(factory.created, 1);
  EXPECT_EQ(GetLong(counter, "FactoryRequests"), before);  // the library was not asked
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  ASSERT_EQ(CoCreateInstance(test_server::kClsid, nullptr, CLSCTX_ALL, IID_IUnknown, (void**)&object), S_OK);
  object->Release();
  EXPECT_EQ(factory.created, 1);
  EXPECT_EQ(GetLong(counter, "FactoryRequests"), before + 1);
  counter->Release();
}
