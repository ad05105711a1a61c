// Damaged images: compound files cut short, property sets whose counts, sizes, offsets and
// nesting are absurd (crafted byte by byte from the published property set format, next to an
// undamaged control built the same way), and images of our own with a vector count patched.
// Each must give a failure and nothing else: no crash, no read out of bounds, no leak (the
// sanitizer build runs the same table).
#include <cstring>
#include <functional>

#include "storage_test_support.h"

namespace {

using namespace storage_test;

// ---- bytes of the property set format -----------------------------------------------------------

void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Pad4(std::string* s) {
  while (s->size() % 4 != 0) s->push_back('\0');
}

// A typed value: type, two bytes of padding, the value, padded to four bytes.
std::string I4(int32_t v) {
  std::string s;
  Put32(&s, VT_I4);
  Put32(&s, static_cast<uint32_t>(v));
  return s;
}
std::string Vector(uint32_t count, const std::string& elements) {
  std::string s;
  Put32(&s, VT_VECTOR | VT_VARIANT);
  Put32(&s, count);
  return s + elements;
}
// depth vectors of one element around the number 1.
std::string Nest(int depth) {
  std::string s = I4(1);
  for (int i = 0; i < depth; ++i) s = Vector(1, s);
  return s;
}
// A BSTR in a Unicode set: byte length (NUL included), UTF-16 text.
std::string Bstr(const std::u16string& text, uint32_t claimedBytes = 0) {
  std::string s;
  Put32(&s, VT_BSTR);
  Put32(&s, claimedBytes != 0 ? claimedBytes : static_cast<uint32_t>(2 * text.size() + 2));
  for (char16_t c : text) Put16(&s, c);
  Put16(&s, 0);
  Pad4(&s);
  return s;
}

struct Crafted {
  std::vector<std::pair<std::u16string, std::string>> properties;  // name, typed value
  // Damage applied to the section (offsets from its start) or the stream after it is built.
  std::function<void(std::string* stream, size_t sectionStart)> damage;
};

// One property set stream holding the properties under ids 2, 3, ... with their names in the
// dictionary and code page 1200 (Unicode).
std::string PropertySetStream(const Crafted& c) {
  std::string section;
  const uint32_t count = static_cast<uint32_t>(c.properties.size()) + 2;
  std::vector<std::string> values;
  {
    std::string dict;
    Put32(&dict, static_cast<uint32_t>(c.properties.size()));
    PROPID id = 2;
    for (const auto& p : c.properties) {
      Put32(&dict, id++);
      Put32(&dict, static_cast<uint32_t>(p.first.size() + 1));
      for (char16_t ch : p.first) Put16(&dict, ch);
      Put16(&dict, 0);
      Pad4(&dict);
    }
    values.push_back(dict);
    std::string codepage;
    Put32(&codepage, VT_I2);
    Put16(&codepage, 1200);
    Put16(&codepage, 0);
    values.push_back(codepage);
    for (const auto& p : c.properties) values.push_back(p.second);
  }
  std::string table;
  uint32_t offset = 8 + 8 * count;
  for (uint32_t i = 0; i < count; ++i) {
    Put32(&table, i);  // ids 0 (dictionary), 1 (code page), then 2, 3, ...
    Put32(&table, offset);
    offset += static_cast<uint32_t>(values[i].size());
  }
  Put32(&section, offset);
  Put32(&section, count);
  section += table;
  for (const std::string& v : values) section += v;

  std::string stream;
  Put16(&stream, 0xFFFE);
  Put16(&stream, 0);
  Put32(&stream, 0x00020006);
  stream.append(16, '\0');  // class identifier
  Put32(&stream, 1);        // one section
  stream.append(reinterpret_cast<const char*>(&kordal::kFmtidZebProperties), 16);
  Put32(&stream, 48);
  const size_t sectionStart = stream.size();
  stream += section;
  if (c.damage) c.damage(&stream, sectionStart);
  return stream;
}

void Patch32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A compound file with the saved form's flag stream and the crafted set as a simple set.
std::string ImageWithSet(const std::string& setStream) {
  kordal::MemoryStorage m;
  EXPECT_EQ(S_OK, kordal::CreateStorageOnMemory(&m));
  IStream* flags = nullptr;
  EXPECT_EQ(S_OK, kordal::StorageCreateStream(m.storage, "DirtyFlagsStored", kordal::kStorageCreateMode, &flags));
  uint32_t written = 0;
  kordal::StreamWrite(flags, std::string_view("\0", 1), 1, &written);
  flags->Release();
  OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
  FmtIdToPropStgName(&kordal::kFmtidZebProperties, name);
  IStream* set = nullptr;
  EXPECT_EQ(S_OK, m.storage->CreateStream(name, kordal::kStorageCreateMode, 0, 0, &set));
  ULONG done = 0;
  set->Write(setStream.data(), static_cast<ULONG>(setStream.size()), &done);
  set->Release();
  m.storage->Commit(STGC_DEFAULT);
  std::string image;
  EXPECT_EQ(S_OK, kordal::TakeStorageImage(&m, &image));
  return image;
}

// The read a loader makes of an image: open the file and the set, a nil property per name, one
// ReadPropertiesOf. The first failure, else S_OK; *values receives the collection read.
HRESULT ReadSetOf(const std::string& image, host::Usual* values = nullptr) {
  kordal::MemoryStorage m;
  HRESULT hr = kordal::OpenStorageOnMemory(image, &m);
  if (FAILED(hr)) return hr;
  IPropertySetStorage* sets = nullptr;
  IPropertyStorage* set = nullptr;
  hr = m.storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets));
  if (SUCCEEDED(hr)) hr = sets->Open(kordal::kFmtidZebProperties, kordal::kStorageOpenMode, &set);
  host::Usual c = NewCollection();
  if (SUCCEEDED(hr)) {
    IEnumSTATPROPSTG* e = nullptr;
    hr = set->Enum(&e);
    STATPROPSTG st{};
    ULONG got = 0;
    while (SUCCEEDED(hr) && e->Next(1, &st, &got) == S_OK && got == 1) {
      std::string n;
      for (const OLECHAR* ch = st.lpwstrName; ch != nullptr && *ch != 0; ++ch) n.push_back(static_cast<char>(*ch));
      CoTaskMemFree(st.lpwstrName);
      AddProperty(c, n, host::Usual());
    }
    if (e != nullptr) e->Release();
  }
  if (SUCCEEDED(hr)) hr = kordal::ReadPropertiesOf(set, AsCollection(c), false, nullptr);
  if (set != nullptr) set->Release();
  if (sets != nullptr) sets->Release();
  kordal::ReleaseMemoryStorage(&m);
  if (values != nullptr) *values = c;
  return hr;
}

// Through the property collection, the way host code loads an image: a failure leaves the
// collection's one property in place.
HRESULT LoadThroughCollection(const std::string& image) {
  host::Usual c = NewCollection();
  AddProperty(c, "before", 1);
  const HRESULT hr = AsCollection(c).LoadFromImage(image);
  if (FAILED(hr)) {
    EXPECT_TRUE(SameValue(host::Usual(1), AsCollection(c).Find("before")->Value()));
  }
  return hr;
}

TEST(DamagedImages, TheCraftedControlReadsBack) {
  const Crafted control{{{u"number", I4(7)}, {u"list", Vector(2, I4(1) + Bstr(u"ab"))}, {u"deep", Nest(32)}}, nullptr};
  host::Usual values;
  ASSERT_EQ(S_OK, ReadSetOf(ImageWithSet(PropertySetStream(control)), &values));
  EXPECT_TRUE(SameValue(host::Usual(7), AsCollection(values).Find("number")->Value()));
  EXPECT_TRUE(SameValue(Arr({1, "ab"}), AsCollection(values).Find("list")->Value()));
  host::Usual deep = 1;
  for (int i = 0; i < 32; ++i) deep = Arr({deep});
  EXPECT_TRUE(SameValue(deep, AsCollection(values).Find("deep")->Value()));
  EXPECT_EQ(S_OK, LoadThroughCollection(ImageWithSet(PropertySetStream(control))));
}

TEST(DamagedImages, CraftedSetsWithAbsurdCountsSizesAndNestingAreRefused) {
  const struct {
    const char* what;
    Crafted set;
  } cases[] = {
      {"a vector claiming 0x7FFFFFFF elements with one there", {{{u"v", Vector(0x7FFFFFFF, I4(1))}}, nullptr}},
      {"a vector claiming 0xFFFFFFFF elements", {{{u"v", Vector(0xFFFFFFFF, I4(1))}}, nullptr}},
      {"a vector claiming 2 elements with one there", {{{u"v", Vector(2, I4(1))}}, nullptr}},
      {"vectors nested 33 deep", {{{u"v", Nest(33)}}, nullptr}},
      {"vectors nested 70 deep", {{{u"v", Nest(70)}}, nullptr}},
      {"vectors nested 1000 deep", {{{u"v", Nest(1000)}}, nullptr}},
      {"a text claiming 0x7FFFFFFF bytes", {{{u"s", Bstr(u"abc", 0x7FFFFFFF)}}, nullptr}},
      {"a text claiming 0xFFFFFFFF bytes", {{{u"s", Bstr(u"abc", 0xFFFFFFFF)}}, nullptr}},
      {"a section claiming 0x10000000 properties",
       {{{u"n", I4(1)}}, [](std::string* s, size_t at) { Patch32(s, at + 4, 0x10000000); }}},
      {"a section shorter than its last value",
       {{{u"n", I4(1)}}, [](std::string* s, size_t at) { Patch32(s, at, static_cast<uint32_t>(s->size() - at - 4)); }}},
      {"a property offset past the section",
       {{{u"n", I4(1)}}, [](std::string* s, size_t at) { Patch32(s, at + 8 + 8 * 2 + 4, 0x00FFFFFF); }}},
      {"a dictionary claiming 0x40000000 names",
       {{{u"n", I4(1)}},
        [](std::string* s, size_t at) {
          uint32_t off = 0;
          std::memcpy(&off, s->data() + at + 12, 4);
          Patch32(s, at + off, 0x40000000);
        }}},
      {"a dictionary name claiming 0x7FFFFFFF characters",
       {{{u"n", I4(1)}},
        [](std::string* s, size_t at) {
          uint32_t off = 0;
          std::memcpy(&off, s->data() + at + 12, 4);
          Patch32(s, at + off + 8, 0x7FFFFFFF);
        }}},
      {"a stream claiming 0xFFFFFFFF sections",
       {{{u"n", I4(1)}}, [](std::string* s, size_t) { Patch32(s, 24, 0xFFFFFFFF); }}},
      {"a section offset past the stream",
       {{{u"n", I4(1)}}, [](std::string* s, size_t) { Patch32(s, 44, 0x7FFFFFFF); }}},
      {"a stream cut inside its section", {{{u"n", I4(1)}}, [](std::string* s, size_t at) { s->resize(at + 12); }}},
  };
  for (const auto& k : cases) {
    const std::string image = ImageWithSet(PropertySetStream(k.set));
    EXPECT_TRUE(FAILED(ReadSetOf(image))) << k.what;
    EXPECT_TRUE(FAILED(LoadThroughCollection(image))) << k.what;
  }
}

// The set's reader tolerates a section size past the end of the stream; what it reads must still
// come from within the stream (the sanitizer build sees any read past it).
TEST(DamagedImages, ASectionSizePastTheStreamIsReadOnlyWithinTheStream) {
  const Crafted oversized{{{u"n", I4(5)}}, [](std::string* s, size_t at) { Patch32(s, at, 0x7FFFFFF0); }};
  host::Usual values;
  const HRESULT hr = ReadSetOf(ImageWithSet(PropertySetStream(oversized)), &values);
  if (SUCCEEDED(hr)) {
    EXPECT_TRUE(SameValue(host::Usual(5), AsCollection(values).Find("n")->Value()));
  }
}

// An image of our own writing holding a vector {0x1234ABCD, "marker"}; offset of its count.
std::string ImageWithMarkedVector(size_t* countAt) {
  PropertySetOnMemory m;
  host::Usual c = NewCollection();
  AddProperty(c, "text", "some text");
  AddProperty(c, "marked", Arr({static_cast<int32_t>(0x1234ABCD), "marker"}));
  EXPECT_EQ(S_OK, kordal::WritePropertiesOf(m.set, AsCollection(c), false, nullptr));
  IStream* flags = nullptr;
  kordal::StorageCreateStream(m.memory.storage, "DirtyFlagsStored", kordal::kStorageCreateMode, &flags);
  uint32_t written = 0;
  kordal::StreamWrite(flags, std::string_view("\0", 1), 1, &written);
  flags->Release();
  const std::string image = m.Image();
  const std::string pattern("\x0C\x10\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\xCD\xAB\x34\x12", 16);
  const size_t at = image.find(pattern);
  EXPECT_NE(std::string::npos, at);
  EXPECT_EQ(std::string::npos, image.find(pattern, at + 1));
  *countAt = at + 4;
  return image;
}

TEST(DamagedImages, ImagesOfOurOwnCutShortOrPatchedAreRefused) {
  size_t countAt = 0;
  const std::string image = ImageWithMarkedVector(&countAt);
  ASSERT_EQ(S_OK, ReadSetOf(image));
  ASSERT_EQ(S_OK, LoadThroughCollection(image));
  ASSERT_GT(image.size(), 1536u);
  uint32_t firstDirectorySector = 0;
  std::memcpy(&firstDirectorySector, image.data() + 0x30, 4);
  const size_t directoryAt = (static_cast<size_t>(firstDirectorySector) + 1) * 512;
  ASSERT_LT(directoryAt + 512, image.size() + 1);

  const struct {
    const char* what;
    std::function<std::string()> image;
  } cases[] = {
      {"nothing", [] { return std::string(); }},
      {"one byte", [&] { return image.substr(0, 1); }},
      {"the header cut", [&] { return image.substr(0, 511); }},
      {"the header alone", [&] { return image.substr(0, 512); }},
      {"half the file", [&] { return image.substr(0, image.size() / 2); }},
      {"the last sector cut", [&] { return image.substr(0, image.size() - 512); }},
      {"the vector count 0x7FFFFFFF",
       [&] {
         std::string s = image;
         Patch32(&s, countAt, 0x7FFFFFFF);
         return s;
       }},
      {"the vector count 0xFFFFFFFF",
       [&] {
         std::string s = image;
         Patch32(&s, countAt, 0xFFFFFFFF);
         return s;
       }},
      {"the directory overwritten",
       [&] {
         std::string s = image;
         std::memset(s.data() + directoryAt, 0xFF, 512);
         return s;
       }},
  };
  for (const auto& k : cases) {
    const std::string damaged = k.image();
    EXPECT_TRUE(FAILED(ReadSetOf(damaged))) << k.what;
    EXPECT_TRUE(FAILED(LoadThroughCollection(damaged))) << k.what;
  }
}

}  // namespace
