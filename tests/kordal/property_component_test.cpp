// The "Kordal.PropertyCollection" component in this process: `Add` by name, symbol, property object
// and automation property object; local copies of collections reached through the client proxy
// (nested ones included, a collection that holds itself refused); the page hooks; and the
// component's class object from the library's own DllGetClassObject, driven through IDispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/base/ole_error.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/objects/dispatch_object.h"
#include "kordal/storage/property_collection.h"
#include "kordal/storage/property_collection_component.h"

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
extern "C" HRESULT DllCanUnloadNow();

namespace {

using host::Usual;
using kordal::PropertyCollection;

constexpr GUID kComponentClsid = {0x0A59E48F, 0x3244, 0x4211, {0x97, 0xD8, 0x55, 0xA0, 0xCD, 0xBB, 0x4F, 0xE4}};

Usual NewProperty(const Usual& name, const Usual& value) { return host::CreateInstance("Property", name, value); }
Usual NewComponent() { return host::CreateInstance(kordal::kPropertyCollectionHostClass); }
PropertyCollection* AsCollection(const Usual& c) { return host::ObjectAs<PropertyCollection>(c); }

// Collects what the thread's error handler is given; the handler returns nil.
class CaughtErrors {
 public:
  CaughtErrors() {
    old_ = host::ErrorBlock(host::MakeBlock([this](host::Args a) {
      errors.push_back(a.At(0));
      return Usual();
    }));
  }
  ~CaughtErrors() { host::ErrorBlock(old_); }
  HRESULT Code(size_t i) const {
    auto* e = host::ObjectAs<kordal::KordalOLEBaseError>(errors.at(i));
    return e == nullptr ? S_OK : e->hresult;
  }
  int GenCode(size_t i) const {
    auto* e = host::ObjectAs<host::Error>(errors.at(i));
    return e == nullptr ? -1 : int(e->GenCode);
  }
  std::vector<Usual> errors;

 private:
  Usual old_;
};

// A component made by the library's class object, as COM makes it for a client.
IDispatch* CreateThroughClassObject() {
  IClassFactory* factory = nullptr;
  if (DllGetClassObject(kComponentClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return nullptr;
  IDispatch* d = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d));
  factory->Release();
  return SUCCEEDED(hr) ? d : nullptr;
}

// The client proxy over a pointer, as the conversion of an incoming VT_DISPATCH makes it; the
// proxy takes over one reference of its own.
Usual ProxyOf(IDispatch* d) {
  d->AddRef();
  return kordal::CreateIDispatch(d);
}

class PropertyComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    host::CollectForced();
    CoUninitialize();
  }
};

TEST_F(PropertyComponentTest, AddTakesNamesSymbolsAndPropertyObjects) {
  struct Case {
    const char* what;
    Usual a;
    Usual b;
    const char* name;  // the name the added property carries; null: nothing added
    Usual value;
  };
  const Case cases[] = {
      {"string name", "colour", "red", "COLOUR", "red"},
      {"mixed-case name", "MiXed", 4, "MIXED", 4},
      {"symbol name", Usual(host::Sym("weight")), 2.5, "WEIGHT", 2.5},
      {"property object, name kept", NewProperty("Size", 3), Usual(), "Size", 3},
      {"nil value", "nothing", Usual(), "NOTHING", Usual()},
  };
  for (const Case& c : cases) {
    Usual pc = NewComponent();
    CaughtErrors caught;
    Usual added = host::Send(pc, "Add", c.a, c.b);
    EXPECT_TRUE(caught.errors.empty()) << c.what;
    auto* p = host::ObjectAs<kordal::Property>(added);
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(p->Name(), c.name) << c.what;
    EXPECT_TRUE(host::ExactEqual(p->Value(), c.value)) << c.what;
    EXPECT_EQ(host::IVarGet(pc, "Count").GetLong(), 1) << c.what;
    EXPECT_EQ(host::Send(pc, "Item", std::string(c.name)).GetObject(), p) << c.what;
  }
}

TEST_F(PropertyComponentTest, AddRefusesWhatIsNeitherNameNorObject) {
  const Usual refused[] = {Usual(12), Usual(true), Usual(host::Array::Of({Usual("a")}))};
  for (const Usual& a : refused) {
    Usual pc = NewComponent();
    CaughtErrors caught;
    EXPECT_TRUE(host::Send(pc, "Add", a, 1).IsNil()) << host::AsString(a);
    ASSERT_EQ(caught.errors.size(), 1u) << host::AsString(a);
    EXPECT_EQ(caught.GenCode(0), int(host::EG_DATATYPE)) << host::AsString(a);
    EXPECT_EQ(host::IVarGet(pc, "Count").GetLong(), 0);
  }
}

TEST_F(PropertyComponentTest, PageHooksAcceptTheirCallAndChangeNothing) {
  Usual pc = NewComponent();
  host::Send(pc, "Add", "a", 1);
  for (const char* hook : {"OnStartPage", "OnEndPage"}) {
    CaughtErrors caught;
    EXPECT_TRUE(host::Send(pc, hook, "page").IsNil()) << hook;
    EXPECT_TRUE(caught.errors.empty()) << hook;
    EXPECT_EQ(host::IVarGet(pc, "Count").GetLong(), 1) << hook;
    EXPECT_FALSE(host::IVarGet(pc, "IsDirty").GetLogic()) << hook;
  }
}

// Another component reached through the client proxy: Add stores a local copy, nested
// collections included, and later changes to the other component do not show.
TEST_F(PropertyComponentTest, AddCopiesACollectionReachedThroughTheProxy) {
  IDispatch* remote = CreateThroughClassObject();
  ASSERT_NE(remote, nullptr);
  Usual proxy = ProxyOf(remote);
  ASSERT_NE(host::ObjectAs<kordal::IDispatch_>(proxy), nullptr);
  host::Send(proxy, "Add", "x", 1);
  host::Send(proxy, "Add", "label", "outer");
  {
    IDispatch* innerRemote = CreateThroughClassObject();
    ASSERT_NE(innerRemote, nullptr);
    Usual innerProxy = ProxyOf(innerRemote);
    host::Send(innerProxy, "Add", "deep", "yes");
    host::Send(proxy, "Add", "inner", innerProxy);  // copied by the other component in its turn
    innerRemote->Release();
  }

  Usual pc = NewComponent();
  CaughtErrors caught;
  host::Send(pc, "Add", "child", proxy);
  ASSERT_TRUE(caught.errors.empty());
  Usual child = host::IVarGet(pc, "child");
  ASSERT_NE(AsCollection(child), nullptr) << "a local PropertyCollection, not the proxy";
  EXPECT_EQ(host::ObjectAs<kordal::IDispatch_>(child), nullptr);
  EXPECT_EQ(host::IVarGet(child, "Count").GetLong(), 3);
  EXPECT_EQ(host::IVarGet(child, "x").GetLong(), 1);
  EXPECT_EQ(host::IVarGet(child, "label").GetString(), "outer");
  Usual inner = host::IVarGet(child, "inner");
  ASSERT_NE(AsCollection(inner), nullptr);
  EXPECT_EQ(host::IVarGet(inner, "deep").GetString(), "yes");

  host::IVarPut(proxy, "x", 2);
  EXPECT_EQ(host::IVarGet(proxy, "x").GetLong(), 2);
  EXPECT_EQ(host::IVarGet(child, "x").GetLong(), 1);
  proxy = Usual();
  remote->Release();
}

// A property object reached through automation: its Name, and its Value copied when that is an
// automation object.
TEST_F(PropertyComponentTest, AddTakesAPropertyObjectReachedThroughTheProxy) {
  IDispatch* remote = CreateThroughClassObject();
  ASSERT_NE(remote, nullptr);
  Usual proxy = ProxyOf(remote);
  host::Send(proxy, "Add", "Shade", "green");
  {
    IDispatch* innerRemote = CreateThroughClassObject();
    ASSERT_NE(innerRemote, nullptr);
    Usual innerProxy = ProxyOf(innerRemote);
    host::Send(innerProxy, "Add", "n", 5);
    host::Send(proxy, "Add", "box", innerProxy);
    innerRemote->Release();
  }
  Usual pc = NewComponent();
  for (const char* name : {"SHADE", "BOX"}) {
    Usual item = host::Send(proxy, "Item", name);
    ASSERT_NE(host::ObjectAs<kordal::IDispatch_>(item), nullptr) << name;
    Usual added = host::Send(pc, "Add", item);
    auto* p = host::ObjectAs<kordal::Property>(added);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->Name(), name);
  }
  EXPECT_EQ(host::IVarGet(pc, "shade").GetString(), "green");
  Usual box = host::IVarGet(pc, "box");
  ASSERT_NE(AsCollection(box), nullptr);
  EXPECT_EQ(host::IVarGet(box, "n").GetLong(), 5);
  proxy = Usual();
  remote->Release();
}

TEST_F(PropertyComponentTest, CopyOfACollectionThatHoldsItselfIsRefused) {
  Usual self = NewComponent();
  host::Send(self, "Add", "me", self);
  Usual pc = NewComponent();
  CaughtErrors caught;
  EXPECT_TRUE(kordal::ClonePC(self).IsNil());
  ASSERT_FALSE(caught.errors.empty());
  EXPECT_EQ(caught.Code(0), E_FAIL);
  host::Send(self, "RemoveAll");
}

TEST_F(PropertyComponentTest, ClassObjectServesComponentsThroughIDispatch) {
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  const GUID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);

  IDispatch* d = CreateThroughClassObject();
  ASSERT_NE(d, nullptr);
  for (const char16_t* name : {u"Add", u"Item", u"Count", u"Save", u"Load", u"IsDirty", u"OnStartPage", u"OnEndPage"}) {
    std::u16string text(name);
    LPOLESTR names[] = {reinterpret_cast<LPOLESTR>(text.data())};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_NE(id, DISPID_UNKNOWN);
  }

  // Each CreateInstance makes a component of its own.
  IDispatch* second = CreateThroughClassObject();
  ASSERT_NE(second, nullptr);
  Usual a = ProxyOf(d), b = ProxyOf(second);
  host::Send(a, "Add", "only", "here");
  EXPECT_EQ(host::IVarGet(a, "Count").GetLong(), 1);
  EXPECT_EQ(host::IVarGet(b, "Count").GetLong(), 0);
  a = b = Usual();
  host::CollectForced();
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(d->Release(), 0u);
}

}  // namespace
