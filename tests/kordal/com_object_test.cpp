// COM objects through the pointers the library builds: identity, the one count, QueryInterface
// across the implemented interfaces, the object table's stable positions, definitions,
// ActiveXServer, IExternalConnection, the life of an object up to its collection, stale
// pointers, the library after shut-down, and eight threads sharing objects.
#include <thread>
#include <vector>

#include "object_model_fixture.h"

namespace {

using host::Usual;
using objtest::ObjectModel;

// A new server starts at count 1, the creator's reference. DispatchOf adds one, giving 2. The
// QueryInterface for IUnknown adds a third and answers the same identity pointer.
TEST_F(ObjectModel, QueryInterfaceGivesTheIdentityAndMovesTheOneCount) {
  Usual server = NewServer();
  kordal::COMObject& c = Com(server);
  EXPECT_EQ(kordal::GetCOMObjectRefCount(c), 1);
  IDispatch* d = DispatchOf(server);
  EXPECT_EQ(kordal::GetCOMObjectRefCount(c), 2);
  void* unk = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IUnknown, &unk), S_OK);
  EXPECT_EQ(unk, Identity(server));  // identity from any interface
  EXPECT_EQ(kordal::GetCOMObjectRefCount(c), 3);
  // Every interface reports the object's single count, so AddRef on d answers 4, not a count of
  // d's own.
  EXPECT_EQ(d->AddRef(), 4u);
  EXPECT_EQ(static_cast<IUnknown*>(unk)->Release(), 3u);
  EXPECT_EQ(d->Release(), 2u);
  void* ext = nullptr;
  // IExternalConnection is answered by an interface object of that class. Its Release brings the
  // count back to 2.
  ASSERT_EQ(d->QueryInterface(IID_IExternalConnection, &ext), S_OK);
  EXPECT_EQ(kordal::InterfaceObjectOfPointer(ext)->GetClass()->Name(), host::Sym("IExternalConnection"));
  static_cast<IUnknown*>(ext)->Release();

  // Unknown and unregistered identifiers, null out-pointers.
  const GUID unknown = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  // p is set to a non-null value first, so the test can see that a failed query writes nullptr.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(d->QueryInterface(unknown, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(d->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);  // registered, not implemented
  EXPECT_EQ(p, nullptr);
  // A null out-pointer gives E_POINTER and leaves the count at 2.
  EXPECT_EQ(d->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(kordal::GetCOMObjectRefCount(c), 2);
  // The two remaining references go, count 0 invalidates the object, and IsValid is false.
  d->Release();
  static_cast<IUnknown*>(Identity(server))->Release();
  EXPECT_FALSE(c.IsValid());
}

TEST_F(ObjectModel, LastReleaseUnregistersAndTheCollectorFreesTheHostObject) {
  // axitRuns is a static shared by all tests, so it is zeroed before this test counts finaliser
  // runs.
  objtest::Widget::axitRuns = 0;
  void* identity = nullptr;
  IDispatch* d = nullptr;
  uint32_t position = 0;
  {
    // The Usuals live only in this block, so after it nothing on the host side roots the server.
    Usual widget;
    Usual server = NewServer(&widget);
    identity = Identity(server);
    d = DispatchOf(server);
    position = Com(server).tablePosition;
    EXPECT_EQ(kordal::ObjectAtPosition(position).GetObject(), server.GetObject());
    static_cast<IUnknown*>(identity)->Release();
    // The last Release answers 0, unregisters the object, clears its table slot and empties its
    // interface list.
    EXPECT_EQ(d->Release(), 0u);
    EXPECT_FALSE(Com(server).IsValid());
    EXPECT_TRUE(kordal::ObjectAtPosition(position).IsNil());
    EXPECT_TRUE(Com(server).Interfaces().empty());
    // Detached, not yet collected: a stale pointer finds an invalid object.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(static_cast<IUnknown*>(identity)->QueryInterface(IID_IUnknown, &p), E_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(static_cast<IUnknown*>(identity)->AddRef(), 0u);
    EXPECT_EQ(static_cast<IUnknown*>(identity)->Release(), 0u);
  }
  // The first forced collection runs the widget's axit once; a second collection does not run it
  // again.
  host::CollectForced();
  EXPECT_EQ(objtest::Widget::axitRuns.load(), 1);
  host::CollectForced();
  EXPECT_EQ(objtest::Widget::axitRuns.load(), 1);
  // Collected: the blocks are retired, and stale pointers still fail cleanly.
  for (IUnknown* stale : {static_cast<IUnknown*>(identity), static_cast<IUnknown*>(d)}) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(stale->QueryInterface(IID_IDispatch, &p), E_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(stale->AddRef(), 0u);
    EXPECT_EQ(stale->Release(), 0u);
  }
  DISPID id = 0;
  OLECHAR name[] = u"Add";
  LPOLESTR names[] = {name};
  // A stale IDispatch pointer cannot resolve names either.
  EXPECT_NE(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
}

// Table positions are never 0 here. A freed slot is reused by the next object, and the positions
// of live objects never move.
TEST_F(ObjectModel, FreedSlotsAreReusedAndPositionsStayStable) {
  Usual a = host::CreateInstance("COMObject");
  Usual b = host::CreateInstance("COMObject");
  const uint32_t pa = Com(a).tablePosition;
  const uint32_t pb = Com(b).tablePosition;
  ASSERT_NE(pa, 0u);
  ASSERT_NE(pb, 0u);
  // A delta of 0 reads the count without changing it.
  EXPECT_EQ(kordal::AdjustRefCount(Com(a), 0), 1);
  // Unregistering at count 1 changes nothing.
  kordal::UnRegisterCOMObjectWithKordalMachinery(Com(a));
  EXPECT_TRUE(Com(a).IsValid());
  // The Release to 0 frees a's slot, which c then takes. b keeps pb.
  static_cast<IUnknown*>(Identity(a))->Release();
  Usual c = host::CreateInstance("COMObject");
  EXPECT_EQ(Com(c).tablePosition, pa);
  EXPECT_EQ(Com(b).tablePosition, pb);
  // Without a definition the object is linked to no class object.
  EXPECT_EQ(Com(c).classObjectIndex, 0u);
  // Every COM object implements IExternalConnection last.
  ASSERT_EQ(Com(c).Interfaces().size(), 1u);
  // With no definitions, IExternalConnection is the only interface.
  EXPECT_EQ(Com(c).Interfaces().back()->GetClass()->Name(), host::Sym("IExternalConnection"));
  static_cast<IUnknown*>(Identity(b))->Release();
  static_cast<IUnknown*>(Identity(c))->Release();
}

// Implemented interfaces come in the order of the definitions (IDispatch_, then IUnknown_), with
// IExternalConnection added as the third.
TEST_F(ObjectModel, ImplementedInterfacesFollowTheDefinitionsThenIExternalConnection) {
  Usual w = host::CreateInstance("Widget");
  host::Array defs = host::Array::Of({host::CreateInstance("InterfaceDef", host::Sym("IDispatch_"), Usual(), w),
                                      host::CreateInstance("InterfaceDef", host::Sym("IUnknown_"), Usual(), w)});
  Usual o = host::CreateInstance("COMObject", defs);
  Usual list = host::IVarGet(o, "ImplementedInterfaces");
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.GetArray().Len(), 3u);
  EXPECT_EQ(host::ClassName(list.GetArray().Get(1)), host::Sym("IDispatch_"));
  EXPECT_EQ(host::ClassName(list.GetArray().Get(3)), host::Sym("IExternalConnection"));
  // Interfaces with a valid owner count on the owner, and QueryInterface from one reaches another.
  auto* iface = host::ObjectAs<kordal::AbstractCOMInterface>(list.GetArray().Get(1));
  void* ext = nullptr;
  ASSERT_EQ(static_cast<IUnknown*>(iface->InterfacePtr())->QueryInterface(IID_IExternalConnection, &ext), S_OK);
  EXPECT_EQ(kordal::GetCOMObjectRefCount(Com(o)), 2);
  EXPECT_EQ(iface->RefCount(), 1u);
  static_cast<IUnknown*>(ext)->Release();
  // After COMObjectInValid an interface counts on itself.
  iface->COMObjectInValid();
  // After COMObjectInValid, AddRef counts on the interface itself (1 to 2) and the owner stays at
  // 1.
  EXPECT_EQ(static_cast<IUnknown*>(iface->InterfacePtr())->AddRef(), 2u);
  EXPECT_EQ(kordal::GetCOMObjectRefCount(Com(o)), 1);
  static_cast<IUnknown*>(iface->InterfacePtr())->Release();
  static_cast<IUnknown*>(Identity(o))->Release();
}

TEST_F(ObjectModel, DefinitionDefaults) {
  Usual clsid = host::CreateInstance("CLSID", "{11111111-2222-3333-4444-555555555555}");
  struct Case {
    const char* what;
    Usual clsid, makeActive;
    bool expectActive;
  } cases[] = {
      {"CLSID only", clsid, Usual(), true},
      {"CLSID, non-logical make-active", clsid, Usual(5), false},
      {"no CLSID, make-active true", Usual(), Usual(true), false},
  };
  // In every case ServerType is 1 and ClassContext is 21. Make-active is true only when a CLSID is
  // given and the make-active argument is nil; a non-logical 5, or a missing CLSID, gives false.
  for (const Case& k : cases) {
    Usual d = host::CreateInstance("COMObjectDef", host::Sym("COMObject"), k.clsid, Usual(), Usual(), k.makeActive);
    EXPECT_EQ(host::IVarGet(d, "ServerType").ToDouble(), 1) << k.what;
    EXPECT_EQ(host::IVarGet(d, "ClassContext").ToDouble(), 21) << k.what;
    EXPECT_EQ(host::IVarGet(d, "MakeActiveOnInstantiation").GetLogic(), k.expectActive) << k.what;
  }
  // A class that is not a COMObject: CO_E_CANTDETERMINECLASS raised.
  Usual caught;
  // Widget is not a COMObject class, so the constructor raises an error and the handler keeps the
  // error object.
  host::ProtectErrors([&] { host::CreateInstance("COMObjectDef", host::Sym("Widget")); },
                      [&](const Usual& e) { caught = e; });
  ASSERT_TRUE(caught.IsObject());
  EXPECT_EQ(static_cast<uint32_t>(host::IVarGet(caught, "HRESULT").ToDouble()), 0x800401F2u);
}

// The ActiveXServer implements two interfaces.
TEST_F(ObjectModel, ActiveXServerDispatchPropertyKeepsTheCount) {
  Usual server = NewServer();
  ASSERT_EQ(Com(server).Interfaces().size(), 2u);  // IDispatch_ and IExternalConnection
  Usual d1 = host::IVarGet(server, "IDispatch");
  Usual d2 = host::IVarGet(server, "IDispatch");
  EXPECT_EQ(host::ClassName(d1), host::Sym("IDispatch_"));
  // Each read of the IDispatch property answers the same IDispatch_ object and takes no count,
  // which stays at 1.
  EXPECT_EQ(d1.GetObject(), d2.GetObject());
  EXPECT_EQ(kordal::GetCOMObjectRefCount(Com(server)), 1);
  static_cast<IUnknown*>(Identity(server))->Release();
}

TEST_F(ObjectModel, RunTimeDispinterfaceIsFoundForTheHostClass) {
  host::Array pairs =
      host::Array::Of({host::Array::Of({host::Sym("Widget"), "{AAAAAAAA-0000-0000-0000-000000000001}"})});
  // Declared once per process: a second run of the test finds IWIDGET taken and gets IWIDGET_.
  ASSERT_EQ(kordal::KordalRegisterDISPInterfaces(Usual(pairs)), S_OK);
  // With Widget registered under a dispinterface IID, the server implements a third interface, and
  // a query by that IID reaches it.
  Usual server = NewServer();
  ASSERT_EQ(Com(server).Interfaces().size(), 3u);
  const GUID iid = {0xAAAAAAAA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  void* p = nullptr;
  ASSERT_EQ(static_cast<IUnknown*>(Identity(server))->QueryInterface(iid, &p), S_OK);
  const host::Symbol dispClass = kordal::InterfaceObjectOfPointer(p)->GetClass()->Name();
  EXPECT_EQ(host::Symbol2String(dispClass).substr(0, 7), "IWIDGET");
  // The IDispatch property then answers that dispinterface class rather than IDispatch_.
  EXPECT_EQ(host::ClassName(host::IVarGet(server, "IDispatch")), dispClass);
  static_cast<IUnknown*>(p)->Release();
  static_cast<IUnknown*>(Identity(server))->Release();
}

class ConnectionOwner : public host::Object {
 public:
  int32_t connections = 0;
  int32_t shutDowns = 0;
};

TEST_F(ObjectModel, ExternalConnectionsReachTheOwner) {
  // call_once registers the class only once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    host::ClassDef<ConnectionOwner>("ConnectionOwner")
        .Method("AddExternalConnection", [](ConnectionOwner& o) { return ++o.connections; })
        .Method("ReleaseExternalConnection", [](ConnectionOwner& o) { return --o.connections; })
        .Method("ShutDown", [](ConnectionOwner& o) { return ++o.shutDowns; });
  });
  Usual owner = host::CreateInstance("ConnectionOwner");
  // A COMObject with nil definitions and the owner as second argument: connection calls go to the
  // owner's methods.
  Usual o = host::CreateInstance("COMObject", Usual(), owner);
  void* p = nullptr;
  ASSERT_EQ(static_cast<IUnknown*>(Identity(o))->QueryInterface(IID_IExternalConnection, &p), S_OK);
  auto* ext = static_cast<::IExternalConnection*>(p);
  // AddConnection answers the owner's count, 1 and then 2. ReleaseConnection counts back down, and
  // reaching 0 with TRUE led to exactly one ShutDown.
  EXPECT_EQ(ext->AddConnection(EXTCONN_STRONG, 0), 1u);
  EXPECT_EQ(ext->AddConnection(EXTCONN_STRONG, 0), 2u);
  EXPECT_EQ(ext->ReleaseConnection(EXTCONN_STRONG, 0, TRUE), 1u);
  EXPECT_EQ(ext->ReleaseConnection(EXTCONN_STRONG, 0, TRUE), 0u);
  EXPECT_EQ(host::ObjectAs<ConnectionOwner>(owner)->shutDowns, 1);
  ext->Release();
  static_cast<IUnknown*>(Identity(o))->Release();
}

TEST_F(ObjectModel, AfterShutDownEntryPointsTouchNothing) {
  Usual server = NewServer();
  IDispatch* d = DispatchOf(server);
  // With glPunt set, QueryInterface answers E_UNEXPECTED and nulls p, and AddRef and Release
  // answer 0 without changing the count.
  kordal::Globals().glPunt = true;
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(d->QueryInterface(IID_IUnknown, &p), E_UNEXPECTED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(d->AddRef(), 0u);
  EXPECT_EQ(d->Release(), 0u);
  // glPunt is cleared before the count is read, so the check shows the object still at 2, exactly
  // as before.
  kordal::Globals().glPunt = false;
  EXPECT_EQ(kordal::GetCOMObjectRefCount(Com(server)), 2);
  d->Release();
  static_cast<IUnknown*>(Identity(server))->Release();
}

TEST_F(ObjectModel, EightThreadsShareObjects) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<Usual> servers;
  std::vector<IDispatch*> dispatch;
  // Four servers, each held at count 2: the creator's reference and the one from DispatchOf.
  for (int i = 0; i < 4; ++i) {
    servers.push_back(NewServer());
    dispatch.push_back(DispatchOf(servers.back()));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // (t + r) % 4 spreads the threads over the four servers, so all eight touch every one of
        // them.
        IDispatch* d = dispatch[size_t((t + r) % 4)];
        void* p = nullptr;
        // Every round gives back everything it took, so each count must be back at 2 once all
        // threads have joined.
        if (d->QueryInterface(IID_IUnknown, &p) == S_OK) static_cast<IUnknown*>(p)->Release();
        d->AddRef();
        d->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(kordal::GetCOMObjectRefCount(Com(servers[i])), 2);
    dispatch[i]->Release();
    static_cast<IUnknown*>(Identity(servers[i]))->Release();
    EXPECT_FALSE(Com(servers[i]).IsValid());
  }
}

// Lock 8 (the host QueryInterface) and lock 2 (unregistering at count 0) taken on many threads at
// once: the host query holds 8 while its call through slot 1 moves the count, and the last
// release invalidates the interfaces (8) only after leaving 2. Run under ThreadSanitizer in CI.
TEST_F(ObjectModel, HostQueriesAndLastReleasesOnEightThreads) {
  std::vector<std::thread> threads;
  // Atomic because all eight threads report into it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 100; ++r) {
        // Each round builds its own server, so the threads meet only in the library's shared
        // locks.
        Usual server = NewServer();
        auto& c = Com(server);
        Usual answer;
        // HostQueryInterface fills answer with the IDispatch_ interface object.
        if (c.HostQueryInterface(Usual(host::Sym("IDispatch_")), &answer) != S_OK) ++failures;
        if (auto* d = host::ObjectAs<kordal::IUnknown_>(answer); d != nullptr) d->HostRelease();
        // The creator's HostRelease must reach 0 and leave the object invalid.
        if (c.HostRelease() != 0 || c.IsValid()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
