// Malformed images are refused with the documented codes, never a crash, a hang or a huge
// allocation: each case takes a good image and breaks one thing in it (header fields, FAT
// chains, directory links, sizes), or hands a property set stream with one fault to the
// property set reader.
#include <functional>

#include "storage_test_util.h"

using namespace storage_test;

namespace {

uint32_t Get32(const Bytes& b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
void Put32(Bytes& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = uint8_t(v >> (8 * i));
}
void Put16(Bytes& b, size_t o, uint16_t v) {
  b[o] = uint8_t(v);
  b[o + 1] = uint8_t(v >> 8);
}

// Where things are in a version 3 image, read the plain way.
struct Layout {
  const Bytes& img;
  std::vector<uint32_t> fat;
  std::vector<size_t> entryOffsets;  // by directory index
  explicit Layout(const Bytes& b) : img(b) {
    for (uint32_t i = 0; i < Get32(b, 44) && i < 109; ++i) {
      size_t at = (size_t(Get32(b, 76 + 4 * i)) + 1) * 512;
      for (int k = 0; k < 128; ++k) fat.push_back(Get32(b, at + 4 * k));
    }
    for (uint32_t s = Get32(b, 48); s != 0xFFFFFFFE; s = fat.at(s))
      for (int k = 0; k < 4; ++k) entryOffsets.push_back((size_t(s) + 1) * 512 + size_t(k) * 128);
  }
  size_t Entry(const std::u16string& name) const {
    for (size_t o : entryOffsets) {
      std::u16string n;
      for (int c = 0; c + 2 < int(img[o + 64] | img[o + 65] << 8); c += 2)
        n.push_back(char16_t(img[o + c] | img[o + c + 1] << 8));
      if (n == name) return o;
    }
    ADD_FAILURE() << "no entry " << Narrow(name);
    return 0;
  }
  uint32_t Index(const std::u16string& name) const {
    size_t o = Entry(name);
    for (size_t i = 0; i < entryOffsets.size(); ++i)
      if (entryOffsets[i] == o) return uint32_t(i);
    return 0;
  }
  size_t FatEntry(uint32_t sector) const {
    size_t fatSector = Get32(img, 76 + 4 * (sector / 128));
    return (fatSector + 1) * 512 + (sector % 128) * 4;
  }
};

Bytes GoodImage() {
  MemFile f = MemFile::Create();
  WriteStream(f.stg.get(), u"small", Pattern(100));
  WriteStream(f.stg.get(), u"big", Pattern(5000));
  Ptr<IStorage> sub;
  EXPECT_EQ(S_OK, f.stg->CreateStorage(u"sub", kCreate, 0, 0, sub.out()));
  WriteStream(sub.get(), u"inner", Pattern(10));
  sub.reset();
  return f.Image();
}

enum class Where { Open, OpenBig, OpenSmall };

struct Case {
  const char* what;
  std::function<void(Bytes&, const Layout&)> breakIt;
  Where where;
  HRESULT expect;
};

TEST(BadImage, EachFaultIsRefusedWithItsCode) {
  const Case cases[] = {
      {"truncated below a header", [](Bytes& b, const Layout&) { b.resize(100); }, Where::Open,
       STG_E_FILEALREADYEXISTS},
      {"empty", [](Bytes& b, const Layout&) { b.clear(); }, Where::Open, STG_E_FILEALREADYEXISTS},
      {"wrong signature", [](Bytes& b, const Layout&) { b[0] = 0; }, Where::Open, STG_E_FILEALREADYEXISTS},
      {"byte order", [](Bytes& b, const Layout&) { Put16(b, 28, 0xFEFF); }, Where::Open, STG_E_INVALIDHEADER},
      {"version 3 with 4096-byte sectors", [](Bytes& b, const Layout&) { Put16(b, 30, 12); }, Where::Open,
       STG_E_INVALIDHEADER},
      {"unknown major version", [](Bytes& b, const Layout&) { Put16(b, 26, 5); }, Where::Open, STG_E_INVALIDHEADER},
      {"mini sector shift", [](Bytes& b, const Layout&) { Put16(b, 32, 7); }, Where::Open, STG_E_INVALIDHEADER},
      {"mini stream cutoff", [](Bytes& b, const Layout&) { Put32(b, 56, 8192); }, Where::Open, STG_E_INVALIDHEADER},
      {"more FAT sectors than the file holds", [](Bytes& b, const Layout&) { Put32(b, 44, 0x40000000); }, Where::Open,
       STG_E_DOCFILECORRUPT},
      {"FAT sector past the end", [](Bytes& b, const Layout&) { Put32(b, 76, 100000); }, Where::Open,
       STG_E_DOCFILECORRUPT},
      {"DIFAT chain past the end",
       [](Bytes& b, const Layout&) {
         Put32(b, 44, 110);
         Put32(b, 68, 99999);
         Put32(b, 72, 1);
       },
       Where::Open, STG_E_DOCFILECORRUPT},
      {"truncated inside the directory", [](Bytes& b, const Layout& l) { b.resize(l.entryOffsets[0] - 512); },
       Where::Open, STG_E_DOCFILECORRUPT},
      {"directory chain loops",
       [](Bytes& b, const Layout& l) {
         uint32_t d = Get32(b, 48);
         Put32(b, l.FatEntry(d), d);
       },
       Where::Open, STG_E_DOCFILECORRUPT},
      {"first directory sector past the end", [](Bytes& b, const Layout&) { Put32(b, 48, 0x00FFFFFF); }, Where::Open,
       STG_E_DOCFILECORRUPT},
      {"root entry is not a root", [](Bytes& b, const Layout& l) { b[l.entryOffsets[0] + 66] = 1; }, Where::Open,
       STG_E_DOCFILECORRUPT},
      {"sibling index out of range", [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"big") + 68, 1000); },
       Where::Open, STG_E_DOCFILECORRUPT},
      {"tree cycle through a sibling",
       [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"big") + 72, Get32(b, l.entryOffsets[0] + 76)); }, Where::Open,
       STG_E_DOCFILECORRUPT},
      {"child link back to the root", [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"sub") + 76, 0); }, Where::Open,
       STG_E_DOCFILECORRUPT},
      {"storage is its own child", [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"sub") + 76, l.Index(u"sub")); },
       Where::Open, STG_E_DOCFILECORRUPT},
      {"name length beyond the field", [](Bytes& b, const Layout& l) { Put16(b, l.Entry(u"big") + 64, 66); },
       Where::Open, STG_E_DOCFILECORRUPT},
      {"mini stream larger than its chain",
       [](Bytes& b, const Layout& l) { Put32(b, l.entryOffsets[0] + 120, 1u << 30); }, Where::Open,
       STG_E_DOCFILECORRUPT},
      {"mini stream starts past the end", [](Bytes& b, const Layout& l) { Put32(b, l.entryOffsets[0] + 116, 77777); },
       Where::Open, STG_E_DOCFILECORRUPT},
      {"stream chain past the end",
       [](Bytes& b, const Layout& l) {
         uint32_t s = Get32(b, l.Entry(u"big") + 116);
         Put32(b, l.FatEntry(s), 5000000);
       },
       Where::OpenBig, STG_E_DOCFILECORRUPT},
      {"stream chain loops",
       [](Bytes& b, const Layout& l) {
         uint32_t s = Get32(b, l.Entry(u"big") + 116);
         Put32(b, l.FatEntry(s), s);
       },
       Where::OpenBig, STG_E_DOCFILECORRUPT},
      {"stream size larger than its chain", [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"big") + 120, 500000); },
       Where::OpenBig, STG_E_DOCFILECORRUPT},
      {"stream size of 4 GB", [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"big") + 120, 0xFFFFFFFF); },
       Where::OpenBig, STG_E_DOCFILECORRUPT},
      {"mini stream chain longer than the mini stream",
       [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"small") + 120, 3000); }, Where::OpenSmall,
       STG_E_DOCFILECORRUPT},
      {"mini sector past the mini stream", [](Bytes& b, const Layout& l) { Put32(b, l.Entry(u"small") + 116, 4000); },
       Where::OpenSmall, STG_E_DOCFILECORRUPT},
  };
  const Bytes good = GoodImage();
  for (const Case& c : cases) {
    Bytes img = good;
    Layout layout(good);
    c.breakIt(img, layout);
    HRESULT hr;
    MemFile f = MemFile::Open(img, kRead, &hr);
    if (c.where == Where::Open) {
      EXPECT_EQ(c.expect, hr) << c.what;
      continue;
    }
    ASSERT_EQ(S_OK, hr) << c.what;
    Ptr<IStream> s;
    EXPECT_EQ(c.expect, f.stg->OpenStream(c.where == Where::OpenBig ? u"big" : u"small", nullptr, kRead, 0, s.out()))
        << c.what;
    // The rest of the image is still usable.
    EXPECT_EQ(Pattern(10), ReadStream(Ptr<IStorage>([&] {
                                        IStorage* sub = nullptr;
                                        f.stg->OpenStorage(u"sub", nullptr, kRead, nullptr, 0, &sub);
                                        return sub;
                                      }())
                                          .get(),
                                      u"inner"))
        << c.what;
  }
}

// --- Property set streams with one fault each ---------------------------------------

struct PropStream {
  Bytes b;
  void U16(uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  void Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    for (uint8_t x : g.Data4) b.push_back(x);
  }
};

// A stream header with one section at offset 48, then the section's bytes.
Bytes SimpleSet(const Bytes& section, uint32_t sectionOffset = 48) {
  PropStream p;
  p.U16(0xFFFE);
  p.U16(0);
  p.U32(0x00020006);
  p.Guid(GUID{});
  p.U32(1);
  p.Guid(FMTID_SummaryInformation);
  p.U32(sectionOffset);
  p.b.insert(p.b.end(), section.begin(), section.end());
  return p.b;
}

// A section with the given (id, value bytes) properties; offsets computed.
Bytes Section(const std::vector<std::pair<uint32_t, Bytes>>& props, uint32_t extraSize = 0) {
  PropStream p;
  uint32_t off = 8 + 8 * uint32_t(props.size());
  uint32_t total = off;
  for (auto& pr : props) total += uint32_t(pr.second.size());
  p.U32(total + extraSize);
  p.U32(uint32_t(props.size()));
  for (auto& pr : props) {
    p.U32(pr.first);
    p.U32(off);
    off += uint32_t(pr.second.size());
  }
  for (auto& pr : props) p.b.insert(p.b.end(), pr.second.begin(), pr.second.end());
  return p.b;
}

Bytes Value(uint16_t vt, std::initializer_list<uint32_t> words) {
  PropStream p;
  p.U16(vt);
  p.U16(0);
  for (uint32_t w : words) p.U32(w);
  return p.b;
}

Bytes Codepage1252() { return Value(VT_I2, {1252}); }

HRESULT OpenSet(const Bytes& stream, IPropertyStorage** ps) {
  MemFile f = MemFile::Create();
  WriteStream(f.stg.get(), u"\005SummaryInformation", stream);
  Ptr<IPropertySetStorage> pss;
  EXPECT_EQ(S_OK, f.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
  return pss->Open(FMTID_SummaryInformation, kRW, ps);
}

TEST(BadPropertySet, EachFaultIsRefused) {
  // Vectors of variants nested deeper than any writer would.
  Bytes deep;
  for (int i = 0; i < 40; ++i) {
    Bytes head = Value(VT_VECTOR | VT_VARIANT, {1});
    deep.insert(deep.begin(), head.begin(), head.end());
  }
  Bytes leaf = Value(VT_I4, {1});
  deep.insert(deep.end(), leaf.begin(), leaf.end());
  Bytes dictLong;
  {
    PropStream p;
    p.U32(1);
    p.U32(2);
    p.U32(300);  // characters, more than any name may have
    p.b.resize(p.b.size() + 300, 'a');
    dictLong = p.b;
  }
  Bytes good = Section({{1, Codepage1252()}, {2, Value(VT_I4, {5})}});
  struct C {
    const char* what;
    Bytes stream;
  } cases[] = {
      {"too short for a header", Bytes(20, 0)},
      {"byte order",
       [&] {
         Bytes b = SimpleSet(good);
         b[0] = 0;
         return b;
       }()},
      {"version 2",
       [&] {
         Bytes b = SimpleSet(good);
         b[2] = 2;
         return b;
       }()},
      {"no sections",
       [&] {
         Bytes b = SimpleSet(good);
         b[24] = 0;
         return b;
       }()},
      {"three sections",
       [&] {
         Bytes b = SimpleSet(good);
         b[24] = 3;
         return b;
       }()},
      {"section offset outside the stream", SimpleSet(good, 5000)},
      {"property offset outside the section",
       [&] {
         Bytes s = good;
         s[20] = 0xF0;  // second property's offset
         return SimpleSet(s);
       }()},
      {"property count larger than the section",
       [&] {
         Bytes s = good;
         s[4] = 200;
         return SimpleSet(s);
       }()},
      {"same identifier twice", SimpleSet(Section({{2, Value(VT_I4, {1})}, {2, Value(VT_I4, {2})}}))},
      {"string longer than the stream", SimpleSet(Section({{1, Codepage1252()}, {2, Value(VT_LPSTR, {0x7FFFFFFF})}}))},
      {"vector count larger than the stream",
       SimpleSet(Section({{1, Codepage1252()}, {2, Value(VT_VECTOR | VT_I4, {0x40000000})}}))},
      {"vector of variants with a huge count",
       SimpleSet(Section({{1, Codepage1252()}, {2, Value(VT_VECTOR | VT_VARIANT, {0xFFFFFFFF})}}))},
      {"unknown type", SimpleSet(Section({{1, Codepage1252()}, {2, Value(0x7F, {0})}}))},
      {"storage inside a vector", SimpleSet(Section({{1, Codepage1252()},
                                                     {2,
                                                      [] {
                                                        Bytes v = Value(VT_VECTOR | VT_VARIANT, {1});
                                                        Bytes e = Value(VT_STORAGE, {2, 0x41});
                                                        v.insert(v.end(), e.begin(), e.end());
                                                        return v;
                                                      }()}}))},
      {"nesting too deep", SimpleSet(Section({{1, Codepage1252()}, {2, deep}}))},
      {"dictionary name too long", SimpleSet(Section({{1, Codepage1252()}, {0, dictLong}}))},
      {"dictionary count larger than the section",
       SimpleSet(Section({{1, Codepage1252()}, {0, Bytes{0xFF, 0xFF, 0xFF, 0x0F}}}))},
      {"code page of the wrong type", SimpleSet(Section({{1, Value(VT_I4, {1252})}}))},
  };
  for (auto& c : cases) {
    Ptr<IPropertyStorage> ps;
    EXPECT_EQ(STG_E_INVALIDHEADER, OpenSet(c.stream, ps.out())) << c.what;
    EXPECT_FALSE(ps) << c.what;
  }
  // The well-formed base opens and reads.
  Ptr<IPropertyStorage> ps;
  ASSERT_EQ(S_OK, OpenSet(SimpleSet(good), ps.out()));
  PROPSPEC propSpec;
  propSpec.ulKind = PRSPEC_PROPID;
  propSpec.propid = 2;
  PROPVARIANT v;
  ASSERT_EQ(S_OK, ps->ReadMultiple(1, &propSpec, &v));
  EXPECT_EQ(5, v.lVal);
}

}  // namespace
