// Whole property collections moved into one property set and out of it through the host
// `IPropertyStorage` and the C++ entries: the types the set holds, the dirty-flag companions
// (under any collation of names), nested collections as sub-storages, the pair and name-buffer
// limits, refused values, failures of the set itself (through a scripted set), property names by
// identifier, `IPropertySetStorage`, and a set read back by python3-olefile.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>

#include <host/compare.h>

#include "storage_test_support.h"

namespace {

using namespace storage_test;

// Sends "WriteMultiple" to the host wrapper of a set and turns the answer into an HRESULT;
// `nested` is passed by reference so the call can leave the nested collections in it, and it must
// not be null.
HRESULT WriteMultiple(const host::Usual& set, const host::Usual& c, bool flags, host::Usual* nested) {
  return host::Send(set, "WriteMultiple", c, flags, host::Usual::Ref(*nested)).GetLong();
}
// Sends "ReadMultiple" the same way; `names` receives the names of the nested collections found,
// and it must not be null.
HRESULT ReadMultiple(const host::Usual& set, const host::Usual& c, bool flags, host::Usual* names) {
  return host::Send(set, "ReadMultiple", c, flags, host::Usual::Ref(*names)).GetLong();
}

// A collection holding a nil property per name, as a loader builds it from the set's names.
host::Usual CollectionOfNames(const std::vector<std::pair<std::string, VARTYPE>>& names) {
  // The VARTYPE in each pair is ignored: only the name is used, and each property starts as nil so
  // the read has to supply every value.
  host::Usual c = NewCollection();
  for (const auto& n : names) AddProperty(c, n.first, host::Usual());
  return c;
}

// An absent name gives the symbol MISSING rather than nil, so a property read back as nil can be
// told apart from one that is not there.
host::Usual ValueOf(const host::Usual& c, std::string_view name) {
  kordal::Property* p = AsCollection(c).Find(name);
  return p == nullptr ? host::Usual(host::Sym("MISSING")) : p->Value();
}

TEST(PropertySetTest, ACollectionWrittenAndReadBackKeepsItsValuesAndTypes) {
  PropertySetOnMemory m;
  ASSERT_NE(nullptr, m.set);
  host::Usual set = m.Wrapper();
  struct Case {
    const char* name;
    host::Usual value;
    VARTYPE stored;
  } const cases[] = {
      {"text", "h\xE9llo", VT_BSTR},
      {"number", 42, VT_I4},
      {"real", 0.25, VT_R8},
      {"day", host::Usual::Date(2415021), VT_DATE},
      {"yes", true, VT_BOOL},
      {"no", false, VT_BOOL},
      {"nothing", host::Usual(), VT_FILETIME},
      {"list", Arr({1, "a", Arr({2})}), kordal::kVariantVector},
  };
  host::Usual c = NewCollection();
  for (const Case& k : cases) AddProperty(c, k.name, k.value);
  // `nested` starts as nil; after the write it must be an empty array, because no value in the
  // table is a collection.
  host::Usual nested;
  ASSERT_EQ(S_OK, WriteMultiple(set, c, false, &nested));
  ASSERT_TRUE(nested.IsArray());
  EXPECT_EQ(0u, nested.GetArray().Len());

  // Without flags the set holds exactly one entry per property, so the count of stored names must
  // equal the number of cases, with no companions.
  std::map<std::string, VARTYPE> stored;
  for (const auto& [name, vt] : m.Names()) stored[name] = vt;
  ASSERT_EQ(std::size(cases), stored.size());
  for (const Case& k : cases) EXPECT_EQ(k.stored, stored[k.name]) << k.name;
  // The raw reads check the stored form: true is stored as -1, and the host date 2415021 is stored
  // as the date 2.0.
  PROPVARIANT raw;
  ASSERT_EQ(S_OK, ReadRaw(m.set, u"yes", &raw));
  EXPECT_EQ(-1, raw.boolVal);
  ASSERT_EQ(S_OK, ReadRaw(m.set, u"day", &raw));
  EXPECT_EQ(2.0, raw.date);

  // Reading back fills the nil properties; each must keep its key-form name and its value, and
  // must come back clean.
  host::Usual back = CollectionOfNames(m.Names());
  host::Usual names;
  ASSERT_EQ(S_OK, ReadMultiple(set, back, false, &names));
  EXPECT_EQ(std::size(cases), AsCollection(back).PropertyCount());
  for (const Case& k : cases) {
    kordal::Property* p = AsCollection(back).Find(k.name);
    ASSERT_NE(nullptr, p) << k.name;
    EXPECT_EQ(kordal::PropertyKey(k.name), p->Name()) << k.name;
    EXPECT_TRUE(SameValue(k.value, p->Value())) << k.name << ": " << host::AsString(p->Value());
    EXPECT_FALSE(p->IsDirty()) << k.name;
  }
}

// Writes a logical value of 1 straight into the set, bypassing the collection, to show that the
// reader does not require -1 for true.
TEST(PropertySetTest, ATrueWrittenAsOneByAnotherProgramReadsAsTrue) {
  PropertySetOnMemory m;
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = 1;
  ASSERT_EQ(S_OK, WriteRaw(m.set, u"flag", v));
  host::Usual c = CollectionOfNames(m.Names());
  EXPECT_EQ(S_OK, kordal::ReadPropertiesOf(m.set, AsCollection(c), false, nullptr));
  EXPECT_TRUE(SameValue(host::Usual(true), ValueOf(c, "flag")));
}

// A weight table that puts character 255 before every other byte.
struct CharacterFirst {
  // A collation weight for each byte value; a lower weight sorts first.
  uint8_t weights[256];
  // Byte i gets weight i + 1 and byte 255 gets 0, so 255 sorts below every other byte; for example
  // weights[0] = 1, weights[254] = 255, weights[255] = 0.
  CharacterFirst() {
    for (int i = 0; i < 256; ++i) weights[i] = static_cast<uint8_t>(i + 1);
    weights[255] = 0;
  }
};

TEST(PropertySetTest, DirtyFlagsComeBackWithTheirPropertiesUnderEveryCollation) {
  const struct {
    const char* what;
    std::function<void()> set;
  } collations[] = {
      {"byte order", [] { host::SetCollation(host::Collation::Ordinal); }},
      {"character 255 first", [] { host::SetCollationTable(CharacterFirst().weights); }},
      {"letters folded", [] { host::SetCollation(host::Collation::CaseInsensitive); }},
  };
  const struct {
    const char* name;
    bool dirty;
  } properties[] = {{"alpha", true}, {"Beta", false}, {"gamma", true}, {"\xE9t\xE9", true}, {"zulu", false}};
  // The collation is process-wide, so it is saved here and put back after the loop.
  const host::Collation before = host::GetCollation();
  for (const auto& col : collations) {
    col.set();
    PropertySetOnMemory m;
    host::Usual set = m.Wrapper();
    host::Usual c = NewCollection();
    // Some properties are marked dirty so the companions carry both true and false.
    for (const auto& p : properties) {
      AddProperty(c, p.name, 1);
      if (p.dirty) AsCollection(c).Find(p.name)->MakeDirty();
    }
    host::Usual nested;
    ASSERT_EQ(S_OK, WriteMultiple(set, c, true, &nested)) << col.what;
    const auto names = m.Names();
    // With flags, each property gets a logical companion, so five properties give ten stored
    // names.
    ASSERT_EQ(2 * std::size(properties), names.size()) << col.what;
    for (const auto& p : properties) {
      PROPVARIANT flag;
      std::u16string companion = u"\u00ff";
      for (const char* s = p.name; *s != 0; ++s) companion.push_back(static_cast<unsigned char>(*s));
      ASSERT_EQ(S_OK, ReadRaw(m.set, companion, &flag)) << col.what << " " << p.name;
      EXPECT_EQ(VT_BOOL, flag.vt) << col.what << " " << p.name;
      EXPECT_EQ(p.dirty ? -1 : 0, flag.boolVal) << col.what << " " << p.name;
    }

    // The read consumes the companions: they set the dirty state and are not left in the
    // collection as properties of their own.
    host::Usual back = CollectionOfNames(names);
    host::Usual nestedNames;
    ASSERT_EQ(S_OK, ReadMultiple(set, back, true, &nestedNames)) << col.what;
    EXPECT_EQ(std::size(properties), AsCollection(back).PropertyCount()) << col.what << ": companions left in";
    for (const auto& p : properties) {
      kordal::Property* q = AsCollection(back).Find(p.name);
      ASSERT_NE(nullptr, q) << col.what << " " << p.name;
      EXPECT_EQ(p.dirty, q->IsDirty()) << col.what << " " << p.name;
      EXPECT_TRUE(SameValue(host::Usual(1), q->Value())) << col.what << " " << p.name;
    }
  }
  host::SetCollation(before);
}

TEST(PropertySetTest, ReadingWithFlagsNeedsACompanionForEveryProperty) {
  PropertySetOnMemory m;
  host::Usual c = NewCollection();
  AddProperty(c, "a", 1);
  AddProperty(c, "b", 2);
  ASSERT_EQ(S_OK, kordal::WritePropertiesOf(m.set, AsCollection(c), true, nullptr));
  // "\xFF" is closed before each name because "\xFFa" would take a as another hex digit. Only a
  // list that has exactly one companion for each property, and no other, reads with S_OK.
  const struct {
    const char* what;
    std::vector<std::string> names;
    HRESULT hr;
  } cases[] = {
      {"all four",
       {"a", "b",
        "\xFF"
        "a",
        "\xFF"
        "b"},
       S_OK},
      {"a companion missing",
       {"a", "b",
        "\xFF"
        "a"},
       E_FAIL},
      {"a companion of another name",
       {"a", "b",
        "\xFF"
        "a",
        "\xFF"
        "c"},
       E_FAIL},
      {"companions only",
       {"\xFF"
        "a",
        "\xFF"
        "b"},
       E_FAIL},
  };
  // Each case starts from a fresh collection of nil properties, so no earlier read can affect it.
  for (const auto& k : cases) {
    host::Usual back = NewCollection();
    for (const std::string& n : k.names) AddProperty(back, n, host::Usual());
    EXPECT_EQ(k.hr, kordal::ReadPropertiesOf(m.set, AsCollection(back), true, nullptr)) << k.what;
  }
  // A companion whose stored value is not a logical value.
  PROPVARIANT v;
  // Overwrites the companion of a with a number; a companion that is not a logical value fails the
  // whole read.
  PropVariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 1;
  ASSERT_EQ(S_OK, WriteRaw(m.set,
                           u"\u00ff"
                           u"a",
                           v));
  host::Usual back = CollectionOfNames(m.Names());
  EXPECT_EQ(E_FAIL, kordal::ReadPropertiesOf(m.set, AsCollection(back), true, nullptr));
}

TEST(PropertySetTest, ANestedCollectionIsWrittenAsAStorageAndReadBackAsOne) {
  PropertySetOnMemory m;
  host::Usual set = m.Wrapper();
  host::Usual inner = NewCollection();
  AddProperty(inner, "deep", 1);
  host::Usual c = NewCollection();
  AddProperty(c, "plain", "x");
  AddProperty(c, "child", inner);
  // Arrays here are indexed from 1, so the one nested property handed back after the write is at
  // Get(1) and is the Property named child.
  host::Usual nested = host::Usual(host::Array::New(0));
  ASSERT_EQ(S_OK, WriteMultiple(set, c, false, &nested));
  ASSERT_EQ(1u, nested.GetArray().Len());
  auto* handedBack = host::ObjectAs<kordal::Property>(nested.GetArray().Get(1));
  ASSERT_NE(nullptr, handedBack);
  EXPECT_EQ("child", handedBack->Name());
  PROPVARIANT raw;
  // The nested collection is stored as a sub-storage; PropVariantClear releases the storage
  // reference taken by the raw read.
  ASSERT_EQ(S_OK, ReadRaw(m.set, u"child", &raw));
  EXPECT_EQ(VT_STORAGE, raw.vt);
  EXPECT_NE(nullptr, raw.pStorage);
  PropVariantClear(&raw);

  host::Usual back = CollectionOfNames(m.Names());
  // The read reports the nested names in key form, so "child" comes back as "CHILD".
  host::Usual names = host::Usual(host::Array::New(0));
  ASSERT_EQ(S_OK, ReadMultiple(set, back, false, &names));
  ASSERT_EQ(1u, names.GetArray().Len());
  EXPECT_EQ("CHILD", names.GetArray().Get(1).GetString());
  // The value read back is a StorageWrapper, which the host sees under the class name IStorage.
  auto* storage = host::ObjectAs<kordal::StorageWrapper>(ValueOf(back, "child"));
  ASSERT_NE(nullptr, storage);
  EXPECT_EQ(host::Sym("IStorage"), host::ClassName(ValueOf(back, "child")));
  // The storage object holds a reference of its own: it can be used after the read.
  IEnumSTATSTG* e = nullptr;
  // Enumerating the storage after the read shows that it is still usable.
  EXPECT_EQ(S_OK, storage->Raw()->EnumElements(0, nullptr, 0, &e));
  if (e != nullptr) e->Release();
  // Without a nested-names variable the read still succeeds.
  host::Usual again = CollectionOfNames(m.Names());
  // Passing nil for the nested names is allowed, and the argument stays nil afterwards.
  host::Usual none;
  EXPECT_EQ(S_OK, ReadMultiple(set, again, false, &none));
  EXPECT_TRUE(none.IsNil());
}

// Properties named n000, n001, ... (or longer names of the given length) holding their number.
host::Usual ManyProperties(size_t count, size_t nameLength = 0) {
  // Names are "n" followed by four digits, then padded with x up to nameLength; with i = 7 and
  // length 255 that is "n0007" followed by 250 x's. Each property holds its own index.
  host::Usual c = NewCollection();
  for (size_t i = 0; i < count; ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "n%04zu", i);
    std::string name(prefix);
    if (nameLength > name.size()) name.append(nameLength - name.size(), 'x');
    AddProperty(c, name, static_cast<int32_t>(i));
  }
  return c;
}

TEST(PropertySetTest, WritesBeyondTheLimitsEndBeforeAnythingIsWritten) {
  // A name of 255 UTF-16 units with its terminator takes 512 bytes of the name buffer.
  const size_t longest = 255;  // the longest name a set takes; 2 x 255 + 2 bytes in the buffer
  // The number of longest names that fit whole in kPropertyNameBufferBytes; one more must overflow
  // it.
  const size_t namesThatFit = kordal::kPropertyNameBufferBytes / (2 * longest + 2);
  const struct {
    const char* what;
    std::function<host::Usual()> collection;
    bool flags;
    HRESULT hr;
  } cases[] = {
      {"nothing to write", [] { return NewCollection(); }, true, S_OK},
      {"1000 pairs without flags", [] { return ManyProperties(1000); }, false, S_OK},
      {"1001 pairs without flags", [] { return ManyProperties(1001); }, false, E_FAIL},
      {"500 properties with flags (1000 pairs)", [] { return ManyProperties(500); }, true, S_OK},
      {"501 properties with flags (1002 pairs)", [] { return ManyProperties(501); }, true, E_FAIL},
      {"names that just fit the name buffer", [&] { return ManyProperties(namesThatFit, longest); }, false, S_OK},
      {"one long name more than the buffer holds", [&] { return ManyProperties(namesThatFit + 1, longest); }, false,
       E_FAIL},
      {"a symbol among good values",
       [] {
         host::Usual c = ManyProperties(3);
         AddProperty(c, "sym", host::Usual(host::Sym("S")));
         return c;
       },
       false, DISP_E_BADVARTYPE},
      {"a name in the companions' form, with flags",
       [] {
         host::Usual c = ManyProperties(1);
         AddProperty(c, "\xFFx", 1);
         return c;
       },
       true, STG_E_INVALIDNAME},
  };
  // Each case uses a fresh set, so a failed write can be checked to have stored nothing.
  for (const auto& k : cases) {
    PropertySetOnMemory m;
    host::Usual set = m.Wrapper();
    host::Usual c = k.collection();
    const size_t count = AsCollection(c).PropertyCount();
    host::Usual nested;
    EXPECT_EQ(k.hr, WriteMultiple(set, c, k.flags, &nested)) << k.what;
    // On success every property is stored, twice over with flags; on any failure no name may be
    // stored at all, even when the bad value comes after good ones.
    EXPECT_EQ(SUCCEEDED(k.hr) ? count * (k.flags ? 2 : 1) : 0, m.Names().size()) << k.what;
  }
  // The same name in the companions' form is an ordinary name without flags.
  PropertySetOnMemory m;
  // Without flags, a leading \xFF has no special meaning, so the same name that fails with flags
  // is written like any other.
  host::Usual c = NewCollection();
  AddProperty(c, "\xFFx", 1);
  EXPECT_EQ(S_OK, kordal::WritePropertiesOf(m.set, AsCollection(c), false, nullptr));
}

TEST(PropertySetTest, ReadsBeyondTheLimitsLeaveTheCollectionAsItWas) {
  // Uses the same bound as the write test: the largest count of 255-unit names that fits the
  // buffer.
  const size_t namesThatFit = kordal::kPropertyNameBufferBytes / (2 * 255 + 2);
  const struct {
    const char* what;
    host::Usual collection;
    HRESULT hr;
  } cases[] = {
      {"1001 names", ManyProperties(1001), E_FAIL},
      {"names past the name buffer", ManyProperties(namesThatFit + 1, 255), E_FAIL},
  };
  // The set is empty, so only the pair limit and the name buffer can fail these reads.
  PropertySetOnMemory m;
  host::Usual set = m.Wrapper();
  for (const auto& k : cases) {
    // A read refused for its size must change neither the property count nor a value; the first
    // property, n0000, still holds 0.
    const size_t before = AsCollection(k.collection).PropertyCount();
    host::Usual names;
    EXPECT_EQ(k.hr, ReadMultiple(set, k.collection, false, &names)) << k.what;
    EXPECT_EQ(before, AsCollection(k.collection).PropertyCount()) << k.what;
    EXPECT_TRUE(SameValue(host::Usual(0), ValueOf(k.collection, AsCollection(k.collection).Properties()[0]->Name())))
        << k.what;
  }
  // Names the set does not hold come back as nil (and the set says none was there).
  host::Usual c = NewCollection();
  // A name the set does not hold gives S_FALSE, and the value it held before the read is replaced
  // by nil.
  AddProperty(c, "absent", 5);
  host::Usual names;
  EXPECT_EQ(S_FALSE, ReadMultiple(set, c, false, &names));
  EXPECT_TRUE(ValueOf(c, "absent").IsNil());
}

// ---- a scripted set -----------------------------------------------------------------------------

// An IPropertyStorage that records what it is given and answers what the test says.
class ScriptedSet : public IPropertyStorage {
 public:
  // The scripted set offers no other interface, so code under test can use only the
  // IPropertyStorage methods.
  HRESULT QueryInterface(const IID&, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count is kept only so it can be inspected; the object lives on the test's stack and is
  // never deleted here.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // The count asked for is recorded before the answer is checked, so a test can see that the read
  // was attempted even when it fails.
  HRESULT ReadMultiple(ULONG n, const PROPSPEC specs[], PROPVARIANT vars[]) override {
    readCount = n;
    if (FAILED(readAnswer)) return readAnswer;
    // On a non-failing answer each variant is emptied first and then filled by the test's
    // callback, if any.
    for (ULONG i = 0; i < n; ++i) {
      PropVariantInit(&vars[i]);
      if (fill) fill(i, &vars[i]);
    }
    (void)specs;
    return readAnswer;
  }
  // Records the first identifier and, for each pair, its kind, type and name; the name is read
  // from lpwstr, so this expects named specifications.
  HRESULT WriteMultiple(ULONG n, const PROPSPEC specs[], const PROPVARIANT vars[], PROPID first) override {
    firstId = first;
    for (ULONG i = 0; i < n; ++i) {
      kinds.push_back(specs[i].ulKind);
      types.push_back(vars[i].vt);
      std::u16string name;
      for (const OLECHAR* c = specs[i].lpwstr; *c != 0; ++c) name.push_back(*c);
      names.push_back(name);
    }
    return writeAnswer;
  }
  HRESULT DeleteMultiple(ULONG, const PROPSPEC[]) override { return E_NOTIMPL; }
  HRESULT ReadPropertyNames(ULONG, const PROPID[], LPOLESTR[]) override { return E_NOTIMPL; }
  HRESULT WritePropertyNames(ULONG, const PROPID[], const LPOLESTR[]) override { return E_NOTIMPL; }
  HRESULT DeletePropertyNames(ULONG, const PROPID[]) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT Enum(IEnumSTATPROPSTG**) override { return E_NOTIMPL; }
  HRESULT SetTimes(const FILETIME*, const FILETIME*, const FILETIME*) override { return E_NOTIMPL; }
  HRESULT SetClass(REFCLSID) override { return E_NOTIMPL; }
  HRESULT Stat(STATPROPSETSTG*) override { return E_NOTIMPL; }

  // Starts at 1 because the test holds the object itself.
  int refs = 1;
  // What ReadMultiple and WriteMultiple return; S_OK unless the test sets otherwise.
  HRESULT readAnswer = S_OK;
  HRESULT writeAnswer = S_OK;
  std::function<void(ULONG, PROPVARIANT*)> fill;
  ULONG readCount = 0;
  PROPID firstId = 0;
  std::vector<ULONG> kinds;
  std::vector<VARTYPE> types;
  std::vector<std::u16string> names;
};

// The properties are added as b, A, c, but are handed over in key order, A, b, c.
TEST(PropertySetTest, WriteMultipleHandsTheSetNamedPairsInKeyOrderThenTheCompanions) {
  ScriptedSet s;
  host::Usual c = NewCollection();
  AddProperty(c, "b", 1);
  AddProperty(c, "A", "x");
  AddProperty(c, "c", host::Usual());
  ASSERT_EQ(S_OK, kordal::WritePropertiesOf(&s, AsCollection(c), true, nullptr));
  // Named pairs start at kFirstNamedPropid, and all six specifications are given by name.
  EXPECT_EQ(kordal::kFirstNamedPropid, s.firstId);
  EXPECT_EQ(std::vector<ULONG>(6, PRSPEC_LPWSTR), s.kinds);
  EXPECT_EQ((std::vector<std::u16string>{u"A", u"b", u"c",
                                         u"\u00ff"
                                         u"A",
                                         u"\u00ff"
                                         u"b",
                                         u"\u00ff"
                                         u"c"}),
            s.names);
  // A nil value is written as VT_FILETIME, and the three companions are all VT_BOOL.
  EXPECT_EQ((std::vector<VARTYPE>{VT_BSTR, VT_I4, VT_FILETIME, VT_BOOL, VT_BOOL, VT_BOOL}), s.types);
  // The set's failure is the answer.
  ScriptedSet refusing;
  // The same collection written to a set that refuses gets the set's own code back.
  refusing.writeAnswer = STG_E_ACCESSDENIED;
  EXPECT_EQ(STG_E_ACCESSDENIED, kordal::WritePropertiesOf(&refusing, AsCollection(c), false, nullptr));
}

TEST(PropertySetTest, AFailedReadLeavesTheCollectionEmpty) {
  const struct {
    const char* what;
    HRESULT answer;
    std::function<void(ULONG, PROPVARIANT*)> fill;
    HRESULT hr;
  } cases[] = {
      {"the set refuses", STG_E_ACCESSDENIED, nullptr, STG_E_ACCESSDENIED},
      {"a malformed vector", S_OK,
       [](ULONG, PROPVARIANT* v) {
         // Nine elements are claimed, but PropVariantInit has left the element pointer empty, so
         // the reader must refuse the vector.
         v->vt = kordal::kVariantVector;
         v->capropvar.cElems = 9;
       },
       STG_E_INVALIDPARAMETER},
  };
  for (const auto& k : cases) {
    ScriptedSet s;
    s.readAnswer = k.answer;
    s.fill = k.fill;
    host::Usual c = NewCollection();
    AddProperty(c, "one", 1);
    AddProperty(c, "two", 2);
    EXPECT_EQ(k.hr, kordal::ReadPropertiesOf(&s, AsCollection(c), false, nullptr)) << k.what;
    // A read count of 2 shows that both names went to the set in one call before the failure.
    EXPECT_EQ(2u, s.readCount) << k.what;
    // On either failure the collection is emptied rather than left with half-read values.
    EXPECT_EQ(0u, AsCollection(c).PropertyCount()) << k.what;
  }
}

// ---- names by identifier, IPropertySetStorage --------------------------------------------------

TEST(PropertySetTest, PropertyNamesByIdentifier) {
  PropertySetOnMemory m;
  host::Usual set = m.Wrapper();
  // Three identifiers and two names: refused before the set is asked.
  EXPECT_EQ(STG_E_INVALIDPARAMETER, host::Send(set, "WritePropertyNames", Arr({2, 3, 4}), Arr({"a", "b"})).GetLong());
  // An array of identifiers with a single string is refused as well; a single identifier with a
  // single name is accepted.
  EXPECT_EQ(STG_E_INVALIDPARAMETER, host::Send(set, "WritePropertyNames", Arr({2, 3}), "a").GetLong());
  EXPECT_EQ(S_OK, host::Send(set, "WritePropertyNames", 5, "single").GetLong());
  EXPECT_EQ(S_OK, host::Send(set, "WritePropertyNames", Arr({6, 7}), Arr({"six", "s\xE9ven"})).GetLong());

  host::Usual one;
  // A scalar identifier gives a scalar name, and an array gives an array in the order asked, not
  // in the order written.
  EXPECT_EQ(S_OK, host::Send(set, "ReadPropertyNames", 5, host::Usual::Ref(one)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual("single"), one));
  host::Usual many;
  EXPECT_EQ(S_OK, host::Send(set, "ReadPropertyNames", Arr({7, 6, 5}), host::Usual::Ref(many)).GetLong());
  EXPECT_TRUE(SameValue(Arr({"s\xE9ven", "six", "single"}), many));

  // A failed read leaves the empty form of what was asked for.
  host::Usual missing = "untouched";
  // An unknown identifier gives S_FALSE with an empty string, or an array of empty strings when an
  // array was asked for.
  EXPECT_EQ(S_FALSE, host::Send(set, "ReadPropertyNames", 99, host::Usual::Ref(missing)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual(""), missing)) << host::AsString(missing);
  host::Usual missingMany = "untouched";
  EXPECT_EQ(S_FALSE, host::Send(set, "ReadPropertyNames", Arr({99}), host::Usual::Ref(missingMany)).GetLong());
  EXPECT_TRUE(SameValue(Arr({""}), missingMany));
}

TEST(PropertySetTest, PropertySetStorageCreatesOpensEnumeratesAndDeletes) {
  kordal::MemoryStorage memory;
  ASSERT_EQ(S_OK, kordal::CreateStorageOnMemory(&memory));
  IPropertySetStorage* raw = nullptr;
  ASSERT_EQ(S_OK, memory.storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&raw)));
  // The raw interface is wrapped for the host so it can receive sends; it is released at the end
  // through HostRelease.
  host::Usual sets = kordal::WrapInterface("IPropertySetStorage", raw);
  ASSERT_FALSE(sets.IsNil());
  // Host objects for the format identifiers, passed to Create, Open and Delete.
  const host::Usual zeb = host::CreateInstance("FMTID_ZEBProperties");
  const host::Usual summary = host::CreateInstance("FMTID_SummaryInformation");
  {
    // Records every error the host raises inside this block, so a test can tell which calls only
    // return a failure and which also raise one.
    HandlerRecorder handler;
    host::Usual created;
    ASSERT_EQ(S_OK,
              host::Send(sets, "Create", zeb, host::Usual(), host::Usual(), host::Usual(), host::Usual::Ref(created))
                  .GetLong());
    EXPECT_EQ(host::Sym("IPropertyStorage"), host::ClassName(created));
    EXPECT_TRUE(handler.raised.empty());
    // Setting the variable to nil closes the set before it is opened again.
    created = host::Usual();  // closes the set

    host::Usual opened;
    EXPECT_EQ(S_OK, host::Send(sets, "Open", zeb, host::Usual(), host::Usual::Ref(opened)).GetLong());
    EXPECT_EQ(host::Sym("IPropertyStorage"), host::ClassName(opened));
    opened = host::Usual();

    host::Usual e;
    EXPECT_EQ(S_OK, host::Send(sets, "Enum", host::Usual::Ref(e)).GetLong());
    EXPECT_EQ(host::Sym("IEnumStatPropSetStg"), host::ClassName(e));
    STATPROPSETSTG st[2]{};
    host::Usual fetched;
    // Two entries are asked for, but the storage holds only one set, so one is fetched.
    host::Send(e, "Next_", 2, host::Usual::Ptr(st), host::Usual::Ref(fetched));
    EXPECT_TRUE(SameValue(host::Usual(1), fetched));
    EXPECT_TRUE(IsEqualGUID(kordal::kFmtidZebProperties, st[0].fmtid));
    EXPECT_TRUE(handler.raised.empty());
  }
  {
    // Open and Enum only answer; Create and Delete raise as well.
    HandlerRecorder handler;
    // The summary set was never created, so Open fails, sets its output to nil and raises nothing.
    host::Usual opened = "untouched";
    const HRESULT openHr = host::Send(sets, "Open", summary, host::Usual(), host::Usual::Ref(opened)).GetLong();
    EXPECT_TRUE(FAILED(openHr));
    EXPECT_TRUE(opened.IsNil());
    EXPECT_TRUE(handler.raised.empty());

    host::Usual created = "untouched";
    const HRESULT createHr =
        host::Send(sets, "Create", summary, host::Usual(), host::Usual(), 0x3, host::Usual::Ref(created)).GetLong();
    EXPECT_TRUE(FAILED(createHr));
    EXPECT_TRUE(created.IsNil());
    ASSERT_EQ(1u, handler.raised.size());
    EXPECT_EQ(createHr, handler.Code(0));

    const HRESULT deleteHr = host::Send(sets, "Delete", summary).GetLong();
    EXPECT_TRUE(FAILED(deleteHr));
    ASSERT_EQ(2u, handler.raised.size());
    EXPECT_EQ(deleteHr, handler.Code(1));

    // Deleting the set that exists succeeds without raising, and afterwards it can no longer be
    // opened.
    EXPECT_EQ(S_OK, host::Send(sets, "Delete", zeb).GetLong());
    EXPECT_EQ(2u, handler.raised.size());
    EXPECT_TRUE(FAILED(host::Send(sets, "Open", zeb, host::Usual(), host::Usual::Ref(opened)).GetLong()));
  }
  // The wrapper is released before the memory storage it came from.
  host::ObjectAs<kordal::IUnknown_>(sets)->HostRelease();
  kordal::ReleaseMemoryStorage(&memory);
}

// ---- read by olefile ----------------------------------------------------------------------------

class TempFile {
 public:
  // The process id and a counter are both in the path, so files from parallel test processes and
  // from several TempFiles in one process get different names.
  explicit TempFile(const char* suffix) {
    path_ = (std::filesystem::temp_directory_path() /
             ("kordal-storage-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + suffix))
                .string();
  }
  // The file is removed when the object goes out of scope, even when an assertion has ended the
  // test.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Opened in binary mode and truncated, so the bytes are written exactly and replace anything
  // from an earlier Write.
  void Write(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string path_;
  static inline std::atomic<int> counter_{0};
};

// Each expected entry is [vt, value]: 8 BSTR, 3 I4, 5 R8, 7 DATE, 11 BOOL, 64 FILETIME, 4108 a
// vector of variants and 67 a storage; only the companion of number is true, because IVarPut made
// that property dirty.
TEST(PropertySetTest, OlefileReadsTheNamesTypesAndValuesWeWrite) {
  const struct {
    const char* what;
    bool flags;
    const char* expected;
  } cases[] = {
      {"without flags", false,
       R"({"text": [8, "h\u00e9llo"], "number": [3, -42], "real": [5, 0.25], "day": [7, 2.0],
           "yes": [11, true], "no": [11, false], "nothing": [64, 0],
           "list": [4108, [[3, 1], [8, "a"], [4108, [[3, 2]]]]], "child": [67, null]})"},
      {"with flags", true,
       R"({"text": [8, "h\u00e9llo"], "number": [3, -42], "real": [5, 0.25], "day": [7, 2.0],
           "yes": [11, true], "no": [11, false], "nothing": [64, 0],
           "list": [4108, [[3, 1], [8, "a"], [4108, [[3, 2]]]]], "child": [67, null],
           "\u00fftext": [11, false], "\u00ffnumber": [11, true], "\u00ffreal": [11, false],
           "\u00ffday": [11, false], "\u00ffyes": [11, false], "\u00ffno": [11, false],
           "\u00ffnothing": [11, false], "\u00fflist": [11, false], "\u00ffchild": [11, false]})"},
  };
  for (const auto& k : cases) {
    PropertySetOnMemory m;
    host::Usual c = NewCollection();
    AddProperty(c, "text", "h\xE9llo");
    AddProperty(c, "number", 7);
    host::IVarPut(c, "number", -42);  // dirty
    AddProperty(c, "real", 0.25);
    AddProperty(c, "day", host::Usual::Date(2415021));
    AddProperty(c, "yes", true);
    AddProperty(c, "no", false);
    AddProperty(c, "nothing", host::Usual());
    AddProperty(c, "list", Arr({1, "a", Arr({2})}));
    AddProperty(c, "child", NewCollection());
    // Only child is a collection, so exactly one nested property is handed back.
    std::vector<host::Ref<kordal::Property>> nested;
    ASSERT_EQ(S_OK, kordal::WritePropertiesOf(m.set, AsCollection(c), k.flags, &nested)) << k.what;
    ASSERT_EQ(1u, nested.size());
    TempFile image(".cfb");
    TempFile expected(".json");
    image.Write(m.Image());
    expected.Write(k.expected);
    std::string output;
    // The image and the expected JSON are both passed by path; stderr is merged into the output so
    // a failing check shows olefile's message, and a status of 0 means the set matched.
    const int status = RunCapturing(std::string(KORDAL_TEST_PYTHON) + " " + STORAGE_PROPERTY_SET_CHECK + " " +
                                        image.path() + " " + expected.path() + " 2>&1",
                                    &output);
    EXPECT_EQ(0, status) << k.what << ":\n" << output;
  }
}

}  // namespace
