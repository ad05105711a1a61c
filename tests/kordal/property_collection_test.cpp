// Property and PropertyCollection: the dirty and empty flags (exact comparison of values), names
// found without regard to case, field-style access with the error for unknown names, the Init
// sources, nested collections; Save and Load through an image string and a storage object (values,
// dirty flags, nested collections, empty collections), loads of damaged images that leave the
// collection as it was, failing saves, a collection that holds itself, and four threads saving
// and loading their own collections at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <host/host.h>
#include <objbase.h>
#include <propidl.h>

#include "kordal/base/ole_error.h"
#include "kordal/storage/property_collection.h"
#include "kordal/storage/storage_wrappers.h"
#include "storage_test_support.h"

namespace {

using kordal::Property;
using kordal::PropertyCollection;
using storage_test::AsCollection;
using storage_test::HandlerRecorder;
using storage_test::NewCollection;
using storage_test::RunCapturing;
using storage_test::SameValue;

// The name may be any value; Init turns it into text (12 becomes "12").
host::Usual NewProperty(const host::Usual& name, const host::Usual& value) {
  return host::CreateInstance("Property", name, value);
}
// Reaches the Property through the collection's Find, or nullptr when no property has that name,
// so tests can read its flags directly rather than through fields.
Property* PropertyOf(const host::Usual& c, const char* name) { return AsCollection(c).Find(name); }

host::Usual Add(const host::Usual& c, const char* name, const host::Usual& value) {
  // Every test adds a Property object built from the pair, not the bare name and value.
  return host::Send(c, "Add", NewProperty(name, value));
}

HRESULT SaveImage(const host::Usual& c, bool dirtyFlags, host::Usual* image) {
  // The image is passed by reference so Save can write into the caller's variable; Save answers
  // its HRESULT as a long.
  return host::Send(c, "Save", host::Usual::Ref(*image), dirtyFlags).GetLong();
}
// source may be an image string or a storage object; the HRESULT comes back as a long.
HRESULT Load(const host::Usual& c, const host::Usual& source) { return host::Send(c, "Load", source).GetLong(); }

// Wraps a host array so it can be stored as a property value or passed as an Init source.
host::Usual Array(std::initializer_list<host::Usual> items) { return host::Usual(host::Array::Of(items)); }

// ---- Property -----------------------------------------------------------------------------------

struct AssignCase {
  const char* what;
  host::Usual before;
  host::Usual after;
  bool dirty;
};

TEST(PropertyTest, AssignmentMakesDirtyOnlyWhenTheValueChanges) {
  // Dirtiness follows exact comparison: "ab" over "abc" is a change although the runtime's = calls
  // them equal, and 1.0 over 1 is a change of type. Each case also checks that the property starts
  // clean, that isEmpty follows nil, and that Value keeps exactly what was written.
  const AssignCase cases[] = {
      {"same string", "abc", "abc", false},
      {"number 1 over string 1", "1", 1, true},
      {"shorter string (equal under =)", "abc", "ab", true},
      {"empty string over text (equal under =)", "abc", "", true},
      {"same number", 7, 7, false},
      {"other number", 7, 8, true},
      {"same number, other type", 1, 1.0, true},
      {"nil over nil", host::Usual(), host::Usual(), false},
      {"text over nil", host::Usual(), "x", true},
      {"same date", host::Usual::Date(2415021), host::Usual::Date(2415021), false},
      {"false over true", true, false, true},
  };
  for (const AssignCase& c : cases) {
    // A property made by Init is never dirty, whatever its first value.
    host::Usual p = NewProperty("p", c.before);
    EXPECT_FALSE(host::IVarGet(p, "isDirty").GetLogic()) << c.what;
    host::IVarPut(p, "Value", c.after);
    EXPECT_EQ(c.dirty, host::IVarGet(p, "isDirty").GetLogic()) << c.what;
    EXPECT_EQ(c.after.IsNil(), host::IVarGet(p, "isEmpty").GetLogic()) << c.what;
    EXPECT_TRUE(host::ExactEqual(c.after, host::IVarGet(p, "Value"))) << c.what;
  }
}

TEST(PropertyTest, FlagMethods) {
  struct Case {
    const char* method;
    bool empty, dirty;
  } const cases[] = {
      {"MakeEmpty", true, true},
      {"MakeDirty", false, true},
      {"MakeClean", false, false},
      {"Reset", true, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a clean 5 written to 6; afterwards Value is nil exactly when the
    // method left the property empty.
    host::Usual p = NewProperty("p", 5);
    host::IVarPut(p, "Value", 6);  // dirty beforehand, so that MakeClean and Reset show
    host::Send(p, c.method);
    EXPECT_EQ(c.empty, host::IVarGet(p, "isEmpty").GetLogic()) << c.method;
    EXPECT_EQ(c.dirty, host::IVarGet(p, "isDirty").GetLogic()) << c.method;
    EXPECT_EQ(c.empty, host::IVarGet(p, "Value").IsNil()) << c.method;
  }
}

TEST(PropertyTest, InitTurnsTheNameIntoTextAndStartsClean) {
  // A number as the name, nil as the value.
  host::Usual p = NewProperty(12, host::Usual());
  EXPECT_EQ("12", host::IVarGet(p, "Name").GetString());
  EXPECT_TRUE(host::IVarGet(p, "isEmpty").GetLogic());
  EXPECT_FALSE(host::IVarGet(p, "isDirty").GetLogic());
  EXPECT_EQ(host::Sym("12"), host::IVarGet(p, "NameSym").GetSymbol());
  // Type answers the host tag of the current value: Nil here, String after the write below.
  EXPECT_EQ(int32_t(host::Tag::Nil), host::IVarGet(p, "Type").GetLong());
  host::IVarPut(p, "Value", "x");
  EXPECT_EQ(int32_t(host::Tag::String), host::IVarGet(p, "Type").GetLong());
}

// ---- PropertyCollection in memory ---------------------------------------------------------------

TEST(PropertyCollectionTest, FieldsReachPropertiesWithoutRegardToCase) {
  host::Usual c = NewCollection();
  // Added as "colour", and reached as colour, COLOUR and Colour alike.
  Add(c, "colour", "red");
  EXPECT_EQ("red", host::IVarGet(c, "colour").GetString());
  EXPECT_EQ("red", host::IVarGet(c, "COLOUR").GetString());
  host::IVarPut(c, "Colour", "blue");
  EXPECT_EQ("blue", host::IVarGet(c, "colour").GetString());
  EXPECT_TRUE(host::IVarGet(c, "IsDirty").GetLogic());
  EXPECT_TRUE(host::Send(c, "Item", "COLOUR").IsObject());
  // Item accepts the name as text or as a symbol, again without regard to case.
  EXPECT_TRUE(host::Send(c, "Item", host::Sym("colour")).IsObject());
}

TEST(PropertyCollectionTest, UnknownNameCallsTheHandlerAndYieldsNil) {
  host::Usual c = NewCollection();
  Add(c, "colour", "red");
  // Collects every error raised while it is in scope.
  HandlerRecorder handler;
  // "COL" is a prefix of "COLOUR": equal under the runtime's `=`, and still not that property.
  EXPECT_TRUE(host::IVarGet(c, "col").IsNil());
  // A write to an unknown name raises the same error and creates no property: Count stays 1 below.
  host::IVarPut(c, "size", 3);
  EXPECT_TRUE(host::Send(c, "NoIVarPut", "weight", 3).IsNil());
  EXPECT_TRUE(host::IVarGet(c, "colourful").IsNil());
  // Four unknown-name accesses (col, size, weight, colourful), one error each, all with the same
  // text.
  ASSERT_EQ(4u, handler.raised.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kordal::kInvalidPropertyText, handler.Description(i));
  // A prefix is not found by Item either, and the one real property is untouched.
  EXPECT_TRUE(host::Send(c, "Item", "COL").IsNil());
  EXPECT_EQ("red", host::IVarGet(c, "colour").GetString());
  EXPECT_EQ(1, host::IVarGet(c, "Count").GetLong());
}

TEST(PropertyCollectionTest, InitSources) {
  struct Case {
    const char* what;
    host::Usual source;
    // -1 stands for the cases where Init raises instead of building a collection.
    int32_t count;  // -1: E_FAIL raised
  } const cases[] = {
      {"nil", host::Usual(), 0},
      {"one property", NewProperty("a", 1), 1},
      {"array of properties", Array({NewProperty("a", 1), NewProperty("b", 2)}), 2},
      {"number", 42, -1},
      {"array holding a number", Array({NewProperty("a", 1), 2}), -1},
  };
  for (const Case& c : cases) {
    // nil gives an empty collection, a Property or an array of them adds each one; a number, or an
    // array holding anything that is not a property, raises E_FAIL exactly once.
    HandlerRecorder handler;
    host::Usual pc = host::CreateInstance("PropertyCollection", c.source);
    if (c.count < 0) {
      ASSERT_EQ(1u, handler.raised.size()) << c.what;
      EXPECT_EQ(E_FAIL, handler.Code(0)) << c.what;
      continue;
    }
    EXPECT_TRUE(handler.raised.empty()) << c.what;
    EXPECT_EQ(c.count, host::IVarGet(pc, "Count").GetLong()) << c.what;
  }
}

TEST(PropertyCollectionTest, RemoveByNameAndSharedNames) {
  host::Usual c = NewCollection();
  Add(c, "size", 1);
  // "Size" after "size" does not replace it: both are kept under one key.
  Add(c, "Size", 2);
  Add(c, "weight", 3);
  // The one added last comes first among properties of one name.
  EXPECT_EQ(2, host::IVarGet(c, "size").GetLong());
  // Remove takes out the newest of the two and answers it, leaving the older one visible.
  host::Usual removed = host::Send(c, "Remove", "SIZE");
  EXPECT_EQ(2, host::IVarGet(removed, "Value").GetLong());
  EXPECT_EQ(1, host::IVarGet(c, "size").GetLong());
  // A prefix matches no property, so nothing is removed: the older size and weight remain.
  EXPECT_TRUE(host::Send(c, "Remove", "si").IsNil());
  EXPECT_EQ(2, host::IVarGet(c, "Count").GetLong());
}

// A write inside a nested collection makes the outer property that holds it dirty, and so the
// outer collection. The *All methods reach into nested collections; ResetAll empties every value
// and leaves all clean.
TEST(PropertyCollectionTest, NestedDirtyCollectionMakesTheOuterOneDirty) {
  host::Usual inner = NewCollection();
  Add(inner, "depth", 1);
  host::Usual outer = NewCollection();
  Add(outer, "child", inner);
  Add(outer, "plain", "x");
  EXPECT_FALSE(host::IVarGet(outer, "IsDirty").GetLogic());
  host::IVarPut(inner, "depth", 2);
  EXPECT_TRUE(host::IVarGet(host::Send(outer, "Item", "child"), "isDirty").GetLogic());
  EXPECT_TRUE(host::IVarGet(outer, "IsDirty").GetLogic());
  host::Send(outer, "MakeCleanAll");
  EXPECT_FALSE(host::IVarGet(inner, "IsDirty").GetLogic());
  host::Send(outer, "MakeDirtyAll");
  EXPECT_TRUE(host::IVarGet(inner, "IsDirty").GetLogic());
  host::Send(outer, "ResetAll");
  EXPECT_TRUE(host::IVarGet(outer, "plain").IsNil());
  EXPECT_FALSE(host::IVarGet(outer, "IsDirty").GetLogic());
}

// ---- Save and Load ------------------------------------------------------------------------------

class PropertyPersistTest : public ::testing::Test {
 protected:
  // plain "x" (clean), count 3 (dirty), child {depth 1 (clean), leaf {note "deep" (dirty)}}.
  static host::Usual Sample() {
    // The leaf's note is written after its Add and so is dirty; count is dirty the same way; plain
    // and depth stay clean; child counts as dirty because its leaf is.
    host::Usual leaf = NewCollection();
    Add(leaf, "note", "old");
    host::IVarPut(leaf, "note", "deep");
    host::Usual child = NewCollection();
    Add(child, "depth", 1);
    Add(child, "leaf", leaf);
    host::Usual c = NewCollection();
    Add(c, "plain", "x");
    Add(c, "count", 2);
    host::IVarPut(c, "count", 3);
    Add(c, "child", child);
    return c;
  }
  static bool Dirty(const host::Usual& c, const char* name) {
    // A missing property reads as clean, so a property lost in a round trip fails any expectation
    // of true.
    Property* p = PropertyOf(c, name);
    return p != nullptr && p->IsDirty();
  }
};

TEST_F(PropertyPersistTest, ValuesSurviveAnImageRoundTrip) {
  const std::string longName(100, 'n');  // longer than the 65 bytes of the short-name buffer
  struct Case {
    std::string name;
    host::Usual value;
  } const cases[] = {
      {"text", "hello world"},
      {"empty text", ""},
      {"bytes", host::Usual::Bytes("a\0b\xE9", 4)},
      {"long", -123456},
      {"float", 2.5},
      {"date", host::Usual::Date(2460000)},
      {"yes", true},
      {"no", false},
      {"nothing", host::Usual()},
      {"nested array", Array({1, "a", Array({2})})},
      {longName, "long name"},
  };
  host::Usual c = NewCollection();
  for (const Case& k : cases) Add(c, k.name.c_str(), k.value);
  host::Usual image;
  ASSERT_EQ(S_OK, SaveImage(c, false, &image));
  ASSERT_TRUE(image.IsString());
  // The image is a compound file held in a string.
  EXPECT_EQ(S_OK, kordal::IsILockBytesImage(image.GetString()));

  // Init with an image string loads it, like Load into an empty collection.
  host::Usual back = host::CreateInstance("PropertyCollection", image);
  EXPECT_EQ(int32_t(std::size(cases)), host::IVarGet(back, "Count").GetLong());
  for (const Case& k : cases) {
    Property* p = PropertyOf(back, k.name.c_str());
    ASSERT_NE(nullptr, p) << k.name;
    // PropertyKey gives the stored, upper-cased form of the name.
    EXPECT_EQ(kordal::PropertyKey(k.name), p->Name()) << "names come back upper-cased";
    EXPECT_TRUE(SameValue(k.value, p->Value())) << k.name << ": " << host::AsString(p->Value());
    EXPECT_EQ(k.value.IsNil(), p->IsEmpty()) << k.name;
  }
}

TEST_F(PropertyPersistTest, DirtyFlagsAreKeptOnlyWhenSaved) {
  struct Case {
    bool saveFlags;
    bool plain, count, child, depth, note;
  } const cases[] = {
      {true, false, true, true, false, true},
      {false, false, false, false, false, false},
  };
  for (const Case& k : cases) {
    host::Usual image;
    ASSERT_EQ(S_OK, SaveImage(Sample(), k.saveFlags, &image));
    host::Usual back = NewCollection();
    ASSERT_EQ(S_OK, Load(back, image));
    EXPECT_EQ(k.plain, Dirty(back, "plain")) << k.saveFlags;
    EXPECT_EQ(k.count, Dirty(back, "count")) << k.saveFlags;
    EXPECT_EQ(k.child, Dirty(back, "child")) << k.saveFlags;
    host::Usual child = host::IVarGet(back, "child");
    ASSERT_NE(nullptr, host::ObjectAs<PropertyCollection>(child)) << k.saveFlags;
    EXPECT_EQ(k.depth, Dirty(child, "depth")) << k.saveFlags;
    host::Usual leaf = host::IVarGet(child, "leaf");
    ASSERT_NE(nullptr, host::ObjectAs<PropertyCollection>(leaf)) << k.saveFlags;
    EXPECT_EQ(k.note, Dirty(leaf, "note")) << k.saveFlags;
    EXPECT_EQ("deep", host::IVarGet(leaf, "note").GetString());
    EXPECT_EQ(1, host::IVarGet(child, "depth").GetLong());
    // The collection's IsDirty follows whether the flags were saved.
    EXPECT_EQ(k.saveFlags, host::IVarGet(back, "IsDirty").GetLogic());
  }
}

TEST_F(PropertyPersistTest, EmptyCollectionSavesTheStreamAndAnEmptySet) {
  host::Usual image;
  ASSERT_EQ(S_OK, SaveImage(NewCollection(), true, &image));
  kordal::MemoryStorage m;
  ASSERT_EQ(S_OK, kordal::OpenStorageOnMemory(image.GetString(), &m));
  IStream* stream = nullptr;
  // Even an empty collection gets the flag stream and an opened property set.
  EXPECT_EQ(S_OK, kordal::StorageOpenStream(m.storage, "DirtyFlagsStored", kordal::kStorageOpenMode, &stream));
  if (stream != nullptr) {
    std::string byte;
    uint32_t read = 0;
    // Two bytes are asked for and one comes back: the stream holds a single byte, 1 for a save
    // with dirty flags.
    EXPECT_EQ(S_OK, kordal::StreamRead(stream, 2, &byte, &read));
    EXPECT_EQ(std::string("\x01", 1), byte);
    stream->Release();
  }
  IPropertySetStorage* sets = nullptr;
  ASSERT_EQ(S_OK, m.storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets)));
  IPropertyStorage* props = nullptr;
  EXPECT_EQ(S_OK, sets->Open(kordal::kFmtidZebProperties, kordal::kStorageOpenMode, &props));
  if (props != nullptr) {
    IEnumSTATPROPSTG* e = nullptr;
    ASSERT_EQ(S_OK, props->Enum(&e));
    STATPROPSTG st{};
    // Set to a nonzero value so the test sees Next write 0.
    ULONG fetched = 7;
    EXPECT_EQ(S_FALSE, e->Next(1, &st, &fetched));
    EXPECT_EQ(0u, fetched);
    e->Release();
    props->Release();
  }
  sets->Release();
  kordal::ReleaseMemoryStorage(&m);

  host::Usual back = NewCollection();
  Add(back, "stale", 1);
  // Loading replaces what the collection held: stale is gone and Count is 0.
  EXPECT_EQ(S_OK, Load(back, image));
  EXPECT_EQ(0, host::IVarGet(back, "Count").GetLong());
}

// A well-formed image whose set holds more named values than one read can take (written in two
// calls of 600, as another program could).
std::string WithTooManyNames() {
  // Built with the raw storage calls: a flag stream holding 0 and a non-simple set of 1200 named
  // VT_I4 values. A step that fails leaves the image with less in it, and a failed create answers
  // an empty string.
  kordal::MemoryStorage m;
  if (FAILED(kordal::CreateStorageOnMemory(&m))) return {};
  IStream* stream = nullptr;
  kordal::StorageCreateStream(m.storage, "DirtyFlagsStored", kordal::kStorageCreateMode, &stream);
  if (stream != nullptr) {
    uint32_t written = 0;
    kordal::StreamWrite(stream, std::string_view("\0", 1), 1, &written);
    stream->Release();
  }
  IPropertySetStorage* sets = nullptr;
  IPropertyStorage* props = nullptr;
  m.storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets));
  if (sets != nullptr)
    sets->Create(kordal::kFmtidZebProperties, nullptr, PROPSETFLAG_NONSIMPLE, kordal::kStorageCreateMode, &props);
  for (int call = 0; props != nullptr && call < 2; ++call) {
    std::vector<std::u16string> names;
    for (int i = 0; i < 600; ++i) {
      // The second call continues the numbering (n600 to n1199), so all 1200 names differ.
      const std::string n = "n" + std::to_string(call * 600 + i);
      names.emplace_back(n.begin(), n.end());
    }
    std::vector<PROPSPEC> specs(600);
    std::vector<PROPVARIANT> values(600);
    for (int i = 0; i < 600; ++i) {
      specs[i].ulKind = PRSPEC_LPWSTR;
      // Points into names, which lives until WriteMultiple has returned.
      specs[i].lpwstr = reinterpret_cast<LPOLESTR>(names[i].data());
      PropVariantInit(&values[i]);
      values[i].vt = VT_I4;
      values[i].lVal = i;
    }
    // The last argument is the first property ID WriteMultiple may give to the new names.
    props->WriteMultiple(600, specs.data(), values.data(), 2);
  }
  if (props != nullptr) {
    props->Commit(0);
    props->Release();
  }
  if (sets != nullptr) sets->Release();
  std::string image;
  kordal::TakeStorageImage(&m, &image);
  return image;
}

// A valid image with one byte of its property set changed: the section's property count.
std::string WithDamagedPropertySet(const std::string& image) {
  kordal::MemoryStorage m;
  if (FAILED(kordal::OpenStorageOnMemory(image, &m))) return {};
  // The non-simple set is a storage named after the FMTID; its CONTENTS stream holds the set.
  IEnumSTATSTG* e = nullptr;
  m.storage->EnumElements(0, nullptr, 0, &e);
  STATSTG st{};
  IStorage* set = nullptr;
  // The STATSTG name belongs to the caller and is freed after each element.
  while (e != nullptr && e->Next(1, &st, nullptr) == S_OK) {
    // Picks the sub-storage whose name starts with character 5.
    if (st.type == STGTY_STORAGE && st.pwcsName[0] == 5)
      m.storage->OpenStorage(st.pwcsName, nullptr, kordal::kStorageOpenMode, nullptr, 0, &set);
    CoTaskMemFree(st.pwcsName);
  }
  if (e != nullptr) e->Release();
  std::string damaged;
  if (set != nullptr) {
    IStream* contents = nullptr;
    set->OpenStream(u"CONTENTS", nullptr, kordal::kStorageOpenMode, 0, &contents);
    if (contents != nullptr) {
      // Header 28 bytes, one FMTID/offset pair (20): the section starts at 48; its count at 52.
      LARGE_INTEGER at;
      at.QuadPart = 52;
      contents->Seek(at, STREAM_SEEK_SET, nullptr);
      // A count far beyond the properties the section actually holds.
      const uint32_t huge = 0x7FFFFFF0;
      ULONG written = 0;
      contents->Write(&huge, 4, &written);
      contents->Release();
    }
    set->Release();
  }
  // Writes back the whole changed compound file; the string stays empty when the image could not
  // be opened.
  kordal::TakeStorageImage(&m, &damaged);
  return damaged;
}

TEST_F(PropertyPersistTest, FailedLoadLeavesTheCollectionAsItWas) {
  host::Usual good;
  ASSERT_EQ(S_OK, SaveImage(Sample(), true, &good));
  const std::string image(good.GetString());
  // Taken without writing anything, so this image is a valid compound file holding neither the
  // flag stream nor the set.
  kordal::MemoryStorage bare;  // a compound file without the stream and the set
  ASSERT_EQ(S_OK, kordal::CreateStorageOnMemory(&bare));
  std::string empty;
  ASSERT_EQ(S_OK, kordal::TakeStorageImage(&bare, &empty));
  const std::string tooMany = WithTooManyNames();
  // The image itself is well-formed, so its Load fails on the number of names and not on the file
  // format.
  ASSERT_EQ(S_OK, kordal::IsILockBytesImage(tooMany));
  struct Case {
    const char* what;
    std::string image;
  } const cases[] = {
      {"not a compound file", "this is plain text, not a compound file"},
      {"empty string", ""},
      {"truncated", image.substr(0, image.size() / 2)},
      {"header only", image.substr(0, 512)},
      {"wrong property count", WithDamagedPropertySet(image)},
      {"compound file without the stream", empty},
      {"more names than one read takes", tooMany},
  };
  // Each case starts from a collection with a written (dirty) keep and a clean other; a failing
  // Load must answer a failure code and leave both values, the count and the dirty flag as they
  // were.
  for (const Case& k : cases) {
    host::Usual c = NewCollection();
    Add(c, "keep", "me");
    host::IVarPut(c, "keep", "changed");
    Add(c, "other", 5);
    const HRESULT hr = Load(c, host::Usual(k.image));
    EXPECT_TRUE(FAILED(hr)) << k.what << ": " << std::hex << hr;
    EXPECT_EQ(2, host::IVarGet(c, "Count").GetLong()) << k.what;
    EXPECT_EQ("changed", host::IVarGet(c, "keep").GetString()) << k.what;
    EXPECT_TRUE(Dirty(c, "keep")) << k.what;
    EXPECT_EQ(5, host::IVarGet(c, "other").GetLong()) << k.what;
  }
}

TEST_F(PropertyPersistTest, FailedSaveLeavesTheTargetAndReturnsTheCode) {
  struct Case {
    const char* what;
    host::Usual value;
    HRESULT hr;
  } const cases[] = {
      {"symbol", host::Usual(host::Sym("abc")), DISP_E_BADVARTYPE},
      {"code block", host::MakeBlock([](host::Args) { return host::Usual(); }), DISP_E_BADVARTYPE},
  };
  for (const Case& k : cases) {
    host::Usual c = Sample();
    // The failing value sits in the innermost collection: the outer levels are already written.
    Add(host::IVarGet(host::IVarGet(c, "child"), "leaf"), "bad", k.value);
    host::Usual image("before");
    EXPECT_EQ(k.hr, SaveImage(c, true, &image)) << k.what;
    // The target variable keeps "before": the image is stored only when the whole save succeeds.
    EXPECT_EQ("before", image.GetString()) << k.what;
  }
}

// One property set takes at most 1000 values (a property and its dirty-flag companion count as
// two) and 33,000 bytes of UTF-16 names: beyond that the save fails and leaves the target alone.
TEST_F(PropertyPersistTest, SizeLimitsOfOneCollection) {
  struct Case {
    int count;
    size_t nameLength;
    bool dirtyFlags;
    HRESULT hr;
  } const cases[] = {
      {500, 5, true, S_OK},      // 1000 values
      {501, 5, true, E_FAIL},    // 1002
      {1000, 5, false, S_OK},    // 1000
      {1001, 5, false, E_FAIL},  // 1001
      {200, 80, false, S_OK},    // 200 x 162 bytes of names
      {250, 80, true, E_FAIL},   // 500 x 162-164 bytes: more than 33,000
  };
  for (const Case& k : cases) {
    host::Usual c = NewCollection();
    // With dirty flags each property adds a companion value: 501 properties make 1002 values,
    // above the limit. A name of 80 characters takes 162 bytes as terminated UTF-16, so 200 of
    // them make 32,400 bytes, within the limit.
    for (int i = 0; i < k.count; ++i) {
      std::string name = std::to_string(i);
      // Pads the number on the left with n up to nameLength: i = 7 with length 5 gives "nnnn7".
      name.insert(0, k.nameLength - name.size(), 'n');
      Add(c, name.c_str(), i);
    }
    host::Usual image("before");
    EXPECT_EQ(k.hr, SaveImage(c, k.dirtyFlags, &image)) << k.count << " names of " << k.nameLength;
    // A failing case stops here, after checking that the target kept "before".
    if (FAILED(k.hr)) {
      EXPECT_EQ("before", image.GetString());
      continue;
    }
    host::Usual back = NewCollection();
    ASSERT_EQ(S_OK, Load(back, image)) << k.count;
    EXPECT_EQ(k.count, host::IVarGet(back, "Count").GetLong());
  }
}

// Nested collections are kept under names that could not name a storage element themselves (too
// long, a separator, characters outside ASCII) and under names that differ only in case.
TEST_F(PropertyPersistTest, NestedCollectionsUnderAnyName) {
  // Forty characters, a slash, a mark, a byte above 127 and a space, each holding its own nested
  // collection numbered by its index.
  const std::string names[] = {std::string(40, 'x'), "a/b", "with!mark", "caf\xE9", "under score"};
  host::Usual c = NewCollection();
  for (size_t i = 0; i < std::size(names); ++i) {
    host::Usual inner = NewCollection();
    Add(inner, "index", int32_t(i));
    Add(c, names[i].c_str(), inner);
  }
  host::Usual image;
  ASSERT_EQ(S_OK, SaveImage(c, false, &image));
  host::Usual back = NewCollection();
  ASSERT_EQ(S_OK, Load(back, image));
  EXPECT_EQ(int32_t(std::size(names)), host::IVarGet(back, "Count").GetLong());
  for (size_t i = 0; i < std::size(names); ++i) {
    Property* p = PropertyOf(back, names[i].c_str());
    ASSERT_NE(nullptr, p) << names[i];
    ASSERT_NE(nullptr, p->Nested()) << names[i];
    // Each nested collection must come back under its own name with its own index.
    EXPECT_EQ(int32_t(i), host::IVarGet(host::Usual(p->Nested()), "index").GetLong()) << names[i];
  }
}

TEST_F(PropertyPersistTest, SaveTargets) {
  host::Usual c = Sample();
  host::Usual nothing;
  // The variable held nil and now holds a string image.
  EXPECT_EQ(S_OK, SaveImage(c, true, &nothing)) << "a variable holding nil receives the image";
  EXPECT_TRUE(nothing.IsString());
  // 42 is neither a variable to write into nor a storage object, so Save answers E_FAIL; Load of
  // 42 fails the same way and leaves the three properties.
  EXPECT_EQ(E_FAIL, host::Send(c, "Save", 42, true).GetLong());
  EXPECT_EQ(E_FAIL, Load(c, 42));
  EXPECT_EQ(3, host::IVarGet(c, "Count").GetLong());
}

TEST_F(PropertyPersistTest, StorageObjectAsTargetAndSource) {
  kordal::MemoryStorage m;
  ASSERT_EQ(S_OK, kordal::CreateStorageOnMemory(&m));
  m.storage->AddRef();  // the wrapper takes over this reference
  host::Usual storage = kordal::WrapInterface("IStorage", m.storage);
  ASSERT_TRUE(storage.IsObject());
  // The save writes into the wrapped storage, and the load below reads from the same storage.
  EXPECT_EQ(S_OK, host::Send(Sample(), "Save", storage, true).GetLong());
  host::Usual back = NewCollection();
  EXPECT_EQ(S_OK, Load(back, storage));
  EXPECT_EQ(3, host::IVarGet(back, "count").GetLong());
  // The dirty flags survive the round trip through storage as they do through an image.
  EXPECT_TRUE(Dirty(back, "count"));
  EXPECT_EQ("deep", host::IVarGet(host::IVarGet(host::IVarGet(back, "child"), "leaf"), "note").GetString());
  // The test drops its hold on the wrapper before the memory storage is released.
  storage = host::Usual();
  kordal::ReleaseMemoryStorage(&m);
}

TEST_F(PropertyPersistTest, CollectionHoldingItselfFailsInsteadOfRecursing) {
  host::Usual c = NewCollection();
  Add(c, "self", c);
  host::Usual image;
  // The save detects the cycle and answers E_FAIL instead of recursing; the image variable stays
  // nil.
  EXPECT_EQ(E_FAIL, SaveImage(c, true, &image));
  EXPECT_TRUE(image.IsNil());
  EXPECT_FALSE(host::IVarGet(c, "IsDirty").GetLogic());
  // MakeDirtyAll also finishes on the cycle and marks the collection dirty.
  host::Send(c, "MakeDirtyAll");
  EXPECT_TRUE(host::IVarGet(c, "IsDirty").GetLogic());
  host::Send(c, "RemoveAll");  // breaks the cycle
}

// What an independent reader finds in a saved image: the flag stream, the property set with its
// format identifier, each name (as the property carries it) with its value, the dirty-flag companions, and each nested
// collection in its own sub-storage, in the same form.
TEST_F(PropertyPersistTest, SavedImageReadsBackWithOlefile) {
  host::Usual c = Sample();
  Add(c, "ratio", 0.25);
  Add(c, "yes", true);
  Add(c, "nothing", host::Usual());
  host::Usual image;
  ASSERT_EQ(S_OK, SaveImage(c, true, &image));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kordal-property-" + std::to_string(::getpid()) + ".cfb");
  std::ofstream(file, std::ios::binary).write(image.GetString().data(), std::streamsize(image.GetString().size()));
  const std::string command =
      std::string(KORDAL_TEST_PYTHON) + " " + PROPERTY_OLEFILE_SCRIPT + " '" + file.string() + "'";
  std::string output;
  const int status = RunCapturing(command, &output);
  // Removed before the assertion, so a failing script leaves no file behind.
  std::filesystem::remove(file);
  ASSERT_EQ(0, status) << output;
  // The script lists each level's flag byte and format identifier, then each entry in order: a
  // nested collection appears as a storage, a value with its type (nil is stored as VT_FILETIME),
  // and each dirty flag as a VT_BOOL companion whose name is the property's name after a \xff
  // byte.
  EXPECT_EQ(output,
            "flags 01\n"
            "fmtid {54003239-F6D9-11D0-8F3B-0080C83BB3E9}\n"
            "child storage\n"
            "  flags 01\n"
            "  fmtid {54003239-F6D9-11D0-8F3B-0080C83BB3E9}\n"
            "  depth VT_I4 i:1\n"
            "  leaf storage\n"
            "    flags 01\n"
            "    fmtid {54003239-F6D9-11D0-8F3B-0080C83BB3E9}\n"
            "    note VT_BSTR s:deep\n"
            "    \\xffnote VT_BOOL b:True\n"
            "  \\xffdepth VT_BOOL b:False\n"
            "  \\xffleaf VT_BOOL b:True\n"
            "count VT_I4 i:3\n"
            "nothing VT_FILETIME n\n"
            "plain VT_BSTR s:x\n"
            "ratio VT_R8 f:0.25\n"
            "yes VT_BOOL b:True\n"
            "\\xffchild VT_BOOL b:True\n"
            "\\xffcount VT_BOOL b:True\n"
            "\\xffnothing VT_BOOL b:False\n"
            "\\xffplain VT_BOOL b:False\n"
            "\\xffratio VT_BOOL b:False\n"
            "\\xffyes VT_BOOL b:False\n");
}

TEST_F(PropertyPersistTest, FourThreadsSaveAndLoadTheirOwnCollectionsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  // Atomic because all four threads add to it at once; failures are counted inside the threads and
  // asserted only after all have joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its collection and a nested one. Round r of thread t writes t*1000 + r
    // (thread 3, round 39: 3039), saves with dirty flags, loads into a fresh collection, and
    // checks both the top value and the nested name.
    threads.emplace_back([t, &failures] {
      host::Usual c = NewCollection();
      Add(c, "thread", t);
      host::Usual inner = NewCollection();
      Add(inner, "name", "inner " + std::to_string(t));
      Add(c, "inner", inner);
      for (int round = 0; round < kRounds; ++round) {
        host::IVarPut(c, "thread", t * 1000 + round);
        host::Usual image;
        if (SaveImage(c, true, &image) != S_OK) {
          ++failures;
          // A failed save skips the load for that round and is counted once.
          continue;
        }
        host::Usual back = NewCollection();
        if (Load(back, image) != S_OK || host::IVarGet(back, "thread").GetLong() != t * 1000 + round ||
            host::IVarGet(host::IVarGet(back, "inner"), "name").GetString() != "inner " + std::to_string(t))
          ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
