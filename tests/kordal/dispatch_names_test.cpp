// The public service table and DISPIDs of IDispatch_: positions in byte order, names matched
// without regard to case, named arguments, virtual services, the names of DISPIDs, and the bad
// input GetIDsOfNames must survive.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kordal/objects/public_services.h"
#include "object_model_fixture.h"

namespace {

using host::Usual;
using objtest::ObjectModel;

// Names are taken by value so their data stays writable and alive for the call. The ids are preset
// to 12345 so a test can see which entries the call wrote.
HRESULT IdsOf(IDispatch* d, std::vector<std::u16string> names, std::vector<DISPID>* ids) {
  std::vector<LPOLESTR> pointers;
  for (auto& n : names) pointers.push_back(n.data());
  ids->assign(names.size(), 12345);
  return d->GetIDsOfNames(IID_NULL, pointers.data(), UINT(pointers.size()), 0, ids->data());
}

TEST_F(ObjectModel, PublicServicesAreNumberedInByteOrder) {
  Usual server = NewServer(nullptr, "Bag");
  IDispatch* d = DispatchOf(server);
  // The ids count up from 0x70000001 in the byte order of the upper-cased names: ADD, COUNT,
  // DEFAULT…, ITEM, KORDAL…, _NEWENUM. '_' sorts after the letters.
  struct Case {
    std::u16string name;
    DISPID id;
  } cases[] = {
      {u"ADD", 0x70000001},      {u"COUNT", 0x70000002}, {u"DefaultLowerArrayBound__", 0x70000003},
      {u"item", 0x70000004},     {u"Item", 0x70000004},  {u"KordalGetComponentInfo__", 0x70000005},
      {u"_NewEnum", 0x70000006}, {u"count", 0x70000002},
  };
  for (const Case& k : cases) {
    std::vector<DISPID> ids;
    EXPECT_EQ(IdsOf(d, {k.name}, &ids), S_OK);
    EXPECT_EQ(ids[0], k.id) << std::string(k.name.begin(), k.name.end());
  }
  // A named argument keeps -1 and does not fail the call.
  std::vector<DISPID> ids;
  EXPECT_EQ(IdsOf(d, {u"Item", u"Index"}, &ids), S_OK);
  EXPECT_EQ(ids[0], 0x70000004);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  auto* self = static_cast<kordal::IDispatch_*>(kordal::InterfaceObjectOfPointer(d));
  // The first look-up built the table of six entries.
  EXPECT_EQ(self->TableIfBuilt()->Count(), 6u);
  // The base id, any id past the last, and small ids all have no name.
  for (DISPID bad : {0x70000000, 0x70000007, 0, 1, -1}) EXPECT_EQ(self->GetPublicServiceName(bad), "") << bad;
  // Names are stored upper-cased.
  EXPECT_EQ(self->GetPublicServiceName(0x70000006), "_NEWENUM");
  // An unknown name gives the base 0x70000000, not DISPID_UNKNOWN.
  EXPECT_EQ(self->GetPublicServiceDISPID("nothing"), 0x70000000);
  d->Release();
  static_cast<IUnknown*>(Identity(server))->Release();
}

TEST_F(ObjectModel, UnknownNamesAndVirtualServices) {
  Usual server = NewServer();
  IDispatch* d = DispatchOf(server);
  std::vector<DISPID> ids;
  // The hidden method and the protected field are not public services.
  for (std::u16string name : {u"Internal", u"nSecret", u"Nope"}) {
    EXPECT_EQ(IdsOf(d, {name}, &ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  }
  // A Chameleon behind ActiveXServer accepts any name as a virtual service. Its id is 0x75000000
  // plus the symbol number of the upper-cased name, so differently cased spellings share one id.
  Usual chameleon = host::CreateInstance("ActiveXServer", host::CreateInstance("Chameleon"));
  IDispatch* c = DispatchOf(chameleon);
  ASSERT_EQ(IdsOf(c, {u"Whatever"}, &ids), S_OK);
  EXPECT_EQ(ids[0], DISPID(0x75000000 + host::Sym("WHATEVER").number));
  std::vector<DISPID> again;
  ASSERT_EQ(IdsOf(c, {u"whatEVER"}, &again), S_OK);
  EXPECT_EQ(again[0], ids[0]);
  c->Release();
  static_cast<IUnknown*>(Identity(chameleon))->Release();
  d->Release();
  static_cast<IUnknown*>(Identity(server))->Release();
}

TEST_F(ObjectModel, GetIDsOfNamesBadInput) {
  Usual server = NewServer();
  IDispatch* d = DispatchOf(server);
  DISPID id = 12345;
  // A null names array fails, yet DISPID_UNKNOWN is still written.
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id), E_INVALIDARG);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  OLECHAR add[] = u"Add";
  LPOLESTR names[] = {add};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, nullptr), E_INVALIDARG);
  id = 12345;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 0, 0, &id), S_OK);  // nothing asked, nothing written
  EXPECT_EQ(id, 12345);
  LPOLESTR nullName[] = {nullptr};
  // A null name counts as unknown rather than invalid.
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, nullName, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  std::vector<DISPID> ids;
  const std::u16string longName(256, u'A');
  // Empty, 256-character and non-ASCII names are all unknown.
  for (const std::u16string& name :
       {std::u16string(), longName, std::u16string(u"\u4E2D\u6587"), std::u16string(u"ADD\u00E9")}) {
    EXPECT_EQ(IdsOf(d, {name}, &ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  }
  d->Release();
  static_cast<IUnknown*>(Identity(server))->Release();
}

TEST_F(ObjectModel, ConcurrentFirstCallsBuildOneTable) {
  for (int round = 0; round < 20; ++round) {
    // Each round uses a fresh server, so its eight threads race the first build of the table. Each
    // thread writes only its own slot of seen.
    Usual server = NewServer(nullptr, "Bag");
    IDispatch* d = DispatchOf(server);
    std::vector<std::thread> threads;
    std::vector<DISPID> seen(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        OLECHAR item[] = u"ITEM";
        LPOLESTR names[] = {item};
        d->GetIDsOfNames(IID_NULL, names, 1, 0, &seen[size_t(t)]);
      });
    }
    for (auto& th : threads) th.join();
    for (DISPID id : seen) EXPECT_EQ(id, 0x70000004);
    d->Release();
    static_cast<IUnknown*>(Identity(server))->Release();
  }
}

TEST(PublicServiceTable, BinarySearchAgreesWithTheWalk) {
  std::vector<std::string> names = {"B", "A", "AB", "_X", "A_", "ZZ", "A"};
  kordal::PublicServiceTable t(names);
  ASSERT_EQ(t.Count(), 6u);  // the duplicate A dropped
  for (uint32_t k = 1; k <= t.Count(); ++k) {
    const std::string name(t.NameOfDispid(DISPID(0x70000000 + k)));
    EXPECT_EQ(t.DispidOfUpperName(name), DISPID(0x70000000 + k)) << name;
    if (k > 1) {
      // Names come out in strictly rising order.
      EXPECT_LT(std::string(t.NameOfDispid(DISPID(0x70000000 + k - 1))), name);
    }
  }
  EXPECT_EQ(t.NameOfDispid(0x70000001), "A");
  EXPECT_EQ(t.NameOfDispid(0x70000002), "AB");  // a name sorts after its proper prefix
  // An absent name or an empty name gives the base id.
  EXPECT_EQ(t.DispidOfUpperName("AA"), 0x70000000);
  EXPECT_EQ(t.DispidOfUpperName(""), 0x70000000);
}

TEST_F(ObjectModel, ObjectPublicServiceList) {
  host::Array list = host::CallFunction("GetObjectPublicServiceList", host::Sym("Widget")).GetArray();
  std::vector<std::string> names;
  // Host arrays are indexed from 1. The names are sorted because the test does not rely on the
  // order returned.
  for (size_t i = 1; i <= list.Len(); ++i) names.emplace_back(list.Get(i).GetString());
  std::sort(names.begin(), names.end());
  // Init and Axit are methods the class declares without hiding them.
  EXPECT_EQ(names, (std::vector<std::string>{"ADD", "AXIT", "COUNT", "INIT", "ITEM", "_NEWENUM"}));
  // An unknown class gives an empty array.
  EXPECT_EQ(host::CallFunction("GetObjectPublicServiceList", host::Sym("NoSuchClass")).GetArray().Len(), 0u);
}

}  // namespace
