// COMClassObject and IClassFactory: creation through the COM entry point and the host method,
// aggregation rules, bad arguments, LockServer forwarding, registration with the system.
#include <thread>

#include "server_fixture.h"

namespace servertest {
namespace {

// Each CreateInstance makes a distinct object whose only reference goes to the caller. The class
// object lists its objects in creation order, and releasing an object's last reference takes it
// off that list.
TEST_F(ServerTest, TwoCreationsGiveTwoObjectsWithCountOneListedInOrder) {
  host::Usual cls = NewClassObject(NewDefinition());
  IClassFactory* f = FactoryOf(cls);
  ASSERT_NE(f, nullptr);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  // Both IUnknown and IDispatch are accepted as the requested interface.
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&b)), S_OK);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // The one reference each object has belongs to the caller.
  EXPECT_EQ(a->AddRef(), 2u);
  EXPECT_EQ(a->Release(), 1u);
  // InterfaceOf goes from the raw pointer back to its host COMObject, whose tablePosition must
  // match the first listed entry.
  const auto* objA = host::ObjectAs<kordal::COMObject>(host::Usual(kordal::InterfaceOf(a)));
  const auto listed = ObjectsOf(cls);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], objA->tablePosition.load());
  // lastCreated is nil again once CreateInstance has handed the object out.
  EXPECT_EQ(host::ObjectAs<kordal::COMClassObject>(cls)->lastCreated, host::Usual());
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_TRUE(ObjectsOf(cls).empty());
}

// One refused CreateInstance call: whether to pass an outer unknown, the interface asked for,
// whether to pass a null out-pointer, and the HRESULT expected.
struct BadCreate {
  const char* name;
  bool withOuter;
  const IID* iid;
  bool nullOut;
  HRESULT expected;
};

TEST_F(ServerTest, CreateInstanceRefusesBadArgumentsAndLeavesNoObject) {
  host::Usual cls = NewClassObject(NewDefinition());
  IClassFactory* f = FactoryOf(cls);
  // An interface the created class does not answer, so creation fails with E_NOINTERFACE.
  const IID unknownIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The outer unknown for the aggregation case is the class object's own interface pointer.
  IUnknown* outer = static_cast<IUnknown*>(host::ObjectAs<kordal::COMObject>(cls)->InterfacePtr());
  const BadCreate cases[] = {
      {"null out-pointer", false, &IID_IUnknown, true, E_POINTER},
      {"unknown interface", false, &unknownIid, false, E_NOINTERFACE},
      {"outer with IDispatch", true, &IID_IDispatch, false, CLASS_E_NOAGGREGATION},
  };
  for (const BadCreate& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with a non-null value so the check below shows that a refused call writes null into
    // the out-pointer.
    void* out = reinterpret_cast<void*>(0x1);
    const HRESULT hr = f->CreateInstance(c.withOuter ? outer : nullptr, *c.iid, c.nullOut ? nullptr : &out);
    EXPECT_EQ(hr, c.expected);
    if (!c.nullOut) EXPECT_EQ(out, nullptr);
    // A refused call must not leave a half-made object in the class object's list.
    EXPECT_TRUE(ObjectsOf(cls).empty());
  }
}

// Asking for IUnknown with an outer is accepted, and the new object keeps an outer whose interface
// pointer is the one passed in.
TEST_F(ServerTest, AggregationWithIUnknownPassesTheOuterUnknown) {
  host::Usual cls = NewClassObject(NewDefinition());
  host::Usual outerServer = host::CreateInstance("ActiveXServer", host::CreateInstance("Tally"));
  IUnknown* outer = static_cast<IUnknown*>(host::ObjectAs<kordal::COMObject>(outerServer)->InterfacePtr());
  IUnknown* inner = nullptr;
  ASSERT_EQ(FactoryOf(cls)->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  auto* made = host::ObjectAs<kordal::COMObject>(host::Usual(kordal::InterfaceOf(inner)));
  ASSERT_NE(made, nullptr);
  ASSERT_NE(made->IUnknownOutter(), nullptr);
  EXPECT_EQ(made->IUnknownOutter()->InterfacePtr(), outer);
  // The inner object is released first, then the reference the outer server was made with.
  inner->Release();
  outer->Release();
}

// With no owner, LockServer answers S_OK without counting. Once an owning component is set, lock
// and unlock move its LockCount, which stays at 0 on an extra unlock.
TEST_F(ServerTest, LockServerMovesTheOwningComponentsCountAndNothingWithoutOwner) {
  host::Usual cls = NewClassObject(NewDefinition());
  IClassFactory* f = FactoryOf(cls);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);  // no owner: nothing to count, still S_OK
  host::Usual component = host::CreateInstance("COMComponent", true, host::Usual());
  host::ObjectAs<kordal::COMClassObject>(cls)->SetOwnerObject(component);
  auto* c = host::ObjectAs<kordal::COMComponent>(component);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  EXPECT_EQ(c->LockCount(), 1u);
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  EXPECT_EQ(c->LockCount(), 0u);
  // A client's extra unlock must not wrap the count.
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  EXPECT_EQ(c->LockCount(), 0u);
}

// The lock is taken on a thread that never initialized COM and must still reach the owner's count.
TEST_F(ServerTest, LockServerFromAThreadWithoutComIsCounted) {
  host::Usual cls = NewClassObject(NewDefinition());
  host::Usual component = host::CreateInstance("COMComponent", true, host::Usual());
  host::ObjectAs<kordal::COMClassObject>(cls)->SetOwnerObject(component);
  IClassFactory* f = FactoryOf(cls);
  HRESULT hr = E_FAIL;
  // join makes the thread's write of hr visible before it is checked.
  std::thread([&] { hr = f->LockServer(TRUE); }).join();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(host::ObjectAs<kordal::COMComponent>(component)->LockCount(), 1u);
}

// The host-level factory comes from querying the class object for IClassFactory by symbol. It
// answers an interface object of the requested class, here IDispatch_.
TEST_F(ServerTest, HostCreateInstanceAnswersTheInterfaceObjectAndClearsLastCreated) {
  host::Usual cls = NewClassObject(NewDefinition());
  host::Usual factory;
  ASSERT_EQ(host::ObjectAs<kordal::COMClassObject>(cls)->HostQueryInterface(host::Usual(host::Sym("IClassFactory")),
                                                                            &factory),
            S_OK);
  auto* f = host::ObjectAs<kordal::IClassFactory_>(factory);
  ASSERT_NE(f, nullptr);
  host::Usual made;
  EXPECT_EQ(f->CreateInstance(host::Usual(), host::Usual(host::Sym("IDispatch_")), &made), S_OK);
  auto* iface = host::ObjectAs<kordal::AbstractCOMInterface>(made);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(host::ClassName(made), host::Sym("IDispatch_"));
  // As with the COM entry point, lastCreated is nil once the object is handed out.
  EXPECT_EQ(host::ObjectAs<kordal::COMClassObject>(cls)->lastCreated, host::Usual());
  host::Usual refused;
  // Unlike the COM entry point, the host method refuses an outer unknown even when IUnknown_ is
  // asked for, and leaves its result nil.
  EXPECT_EQ(f->CreateInstance(host::Usual::Ptr(iface->InterfacePtr()), host::Usual(host::Sym("IUnknown_")), &refused),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused, host::Usual());
  // Releases the interface pointer, then the host factory object got from HostQueryInterface.
  static_cast<IUnknown*>(iface->InterfacePtr())->Release();
  f->HostRelease();
}

TEST_F(ServerTest, RegistrationWithTheSystemIsFoundByCoCreateInstanceOnAnotherThread) {
  // NewClassObject with true registers the class object with COM, so a second registration answers
  // CO_E_OBJISREG.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  host::Usual cls = NewClassObject(NewDefinition(), true);
  auto* c = host::ObjectAs<kordal::COMClassObject>(cls);
  ASSERT_TRUE(c->IsRegistered());
  EXPECT_EQ(c->RegisterCOMClassObject(), CO_E_OBJISREG);
  HRESULT hr = E_FAIL;
  std::thread([&] {
    // COM initialization is per thread, so the client thread joins the multithreaded apartment
    // itself before asking for the class by its CLSID.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDispatch* d = nullptr;
    hr = CoCreateInstance(kTallyGuid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
    if (d != nullptr) d->Release();
    CoUninitialize();
  }).join();
  EXPECT_EQ(hr, S_OK);
  // Unregistering succeeds once; the second attempt answers CO_E_OBJNOTREG.
  EXPECT_EQ(c->UnRegisterCOMClassObject(), S_OK);
  EXPECT_FALSE(c->IsRegistered());
  EXPECT_EQ(c->UnRegisterCOMClassObject(), CO_E_OBJNOTREG);
  // Registering a class object whose definition was made with nullptr fails with
  // CO_E_CANTDETERMINECLASS.
  EXPECT_EQ(host::ObjectAs<kordal::COMClassObject>(NewClassObject(NewDefinition(nullptr)))->RegisterCOMClassObject(),
            CO_E_CANTDETERMINECLASS);
  CoUninitialize();
}

}  // namespace
}  // namespace servertest
