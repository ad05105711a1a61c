// What we write, read by an independent reader: Debian's python3-olefile sees the same tree
// of storages and streams with the same contents, and the same properties in simple and
// non-simple property sets (the CONTENTS stream of a non-simple set read by its path).
#include <algorithm>

#include "storage_test_util.h"

using namespace storage_test;

namespace {

// The FMTID used for the non-simple sets here; property_set_test.cpp declares the same value.
const FMTID kZeb = {0x54003239, 0xF6D9, 0x11D0, {0x8F, 0x3B, 0x00, 0x80, 0xC8, 0x3B, 0xB3, 0xE9}};

// Checks that each wanted line appears somewhere in the dump, in any order, printing the missing
// line and the whole dump on failure; extra lines pass, so callers compare counts where that
// matters.
void ExpectLines(const std::vector<std::string>& want, const std::string& dump) {
  auto got = Lines(dump);
  for (auto& w : want) EXPECT_NE(got.end(), std::find(got.begin(), got.end(), w)) << "missing: " << w << "\n" << dump;
}

TEST(OlefileInterop, TreeAndContents) {
  MemFile f = MemFile::Create();
  std::vector<std::string> want;
  // Sizes straddle the standard's 4096-byte mini stream cutoff at 4095, 4096 and 4097, plus an
  // empty stream and one of 200000 bytes, far larger than one sector.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 200000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // stream0 to stream5; i stays below 10, so one digit is enough.
    std::u16string name = u"stream" + std::u16string(1, char16_t(u'0' + i));
    Bytes data = Pattern(sizes[i], unsigned(i + 3));
    WriteStream(f.stg.get(), name.c_str(), data);
    want.push_back(StreamLine(name, data));
  }
  {
    Ptr<IStorage> a, b;
    ASSERT_EQ(S_OK, f.stg->CreateStorage(u"Outer", kCreate, 0, 0, a.out()));
    // A non-ASCII name checks that UTF-16 names reach the other reader unchanged.
    ASSERT_EQ(S_OK, a->CreateStorage(u"Inner \u00e9", kCreate, 0, 0, b.out()));
    const CLSID cls = {0x00020906, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    ASSERT_EQ(S_OK, b->SetClass(cls));
    WriteStream(b.get(), u"leaf", Pattern(777, 5));
    // A name beginning with a control character, which the dump must escape.
    WriteStream(a.get(), u"\u0001CompObj", Pattern(90, 6));
    want.push_back(StorageLine(u"Outer"));
    want.push_back(StorageLine(u"Outer/Inner \u00e9"));
    want.push_back("C " + Esc(u"Outer/Inner \u00e9") + " 00020906-0000-0000-C000-000000000046");
    want.push_back(StreamLine(u"Outer/Inner \u00e9/leaf", Pattern(777, 5)));
    want.push_back(StreamLine(u"Outer/\u0001CompObj", Pattern(90, 6)));
  }
  // A renamed and a destroyed element leave no trace.
  WriteStream(f.stg.get(), u"old", Pattern(5000, 7));
  // Rename and destroy must leave no directory entry behind, or the count check below fails.
  ASSERT_EQ(S_OK, f.stg->RenameElement(u"old", u"new"));
  WriteStream(f.stg.get(), u"doomed", Pattern(6000, 8));
  ASSERT_EQ(S_OK, f.stg->DestroyElement(u"doomed"));
  want.push_back(StreamLine(u"new", Pattern(5000, 7)));

  std::string dump = OlefileDump(f.Image());
  ExpectLines(want, dump);
  // Equal counts together with ExpectLines mean the dump has exactly the wanted lines.
  EXPECT_EQ(want.size(), Lines(dump).size()) << dump;
}

TEST(OlefileInterop, SimpleAndNonSimplePropertySets) {
  MemFile f = MemFile::Create();
  Ptr<IPropertySetStorage> pss;
  ASSERT_EQ(S_OK, f.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
  {
    Ptr<IPropertyStorage> ps;
    // ANSI flag, so the set records code page 1252 as property 1.
    ASSERT_EQ(S_OK, pss->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.out()));
    PROPSPEC specs[5];
    PROPVARIANT v[5] = {};
    for (int i = 0; i < 5; ++i) specs[i].ulKind = PRSPEC_PROPID;
    specs[0].propid = 2;  // title
    v[0].vt = VT_LPSTR;
    v[0].pszVal = const_cast<LPSTR>("Quarterly report");
    specs[1].propid = 14;  // page count
    v[1].vt = VT_I4;
    v[1].lVal = 42;
    specs[2].propid = 12;  // created
    v[2].vt = VT_FILETIME;
    v[2].filetime = {0x5E0BE100, 0x01D5C1D3};
    specs[3].propid = 19;  // security
    v[3].vt = VT_I4;
    v[3].lVal = -7;
    specs[4].propid = 1000;
    v[4].vt = VT_I2;
    v[4].iVal = -3;
    // No names are written here, so the first-name id 2 is unused.
    ASSERT_EQ(S_OK, ps->WriteMultiple(5, specs, v, 2));
  }
  {
    Ptr<IPropertyStorage> ps;
    // A non-simple set, so a VT_STORAGE value can be held.
    ASSERT_EQ(S_OK, pss->Create(kZeb, nullptr, PROPSETFLAG_NONSIMPLE, kCreate, ps.out()));
    PROPSPEC specs[4];
    PROPVARIANT v[4] = {};
    const char16_t* names[] = {u"NAME", u"COUNT", u"FLAG", u"CHILD"};
    for (int i = 0; i < 4; ++i) specs[i].ulKind = PRSPEC_LPWSTR, specs[i].lpwstr = const_cast<LPOLESTR>(names[i]);
    v[0].vt = VT_BSTR;
    v[0].bstrVal = SysAllocString(u"Widget");
    v[1].vt = VT_I4;
    v[1].lVal = 123456;
    v[2].vt = VT_BOOL;
    v[2].boolVal = VARIANT_TRUE;
    // VT_STORAGE with a null pointer makes an empty sub-storage, which the read below returns.
    v[3].vt = VT_STORAGE;
    ASSERT_EQ(S_OK, ps->WriteMultiple(4, specs, v, 2));
    SysFreeString(v[0].bstrVal);
    // The nested collection's own layout inside the sub-storage: its flag stream and its
    // own non-simple set.
    PROPVARIANT child;
    // The names took ids 2 to 5 in order, so CHILD is 5 and its sub-storage appears as prop5 in
    // the dump.
    ASSERT_EQ(S_OK, ps->ReadMultiple(1, &specs[3], &child));
    WriteStream(child.pStorage, u"DirtyFlagsStored", Bytes{0});
    Ptr<IPropertySetStorage> inner;
    ASSERT_EQ(S_OK, child.pStorage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(inner.out())));
    Ptr<IPropertyStorage> ips;
    ASSERT_EQ(S_OK, inner->Create(kZeb, nullptr, PROPSETFLAG_NONSIMPLE, kCreate, ips.out()));
    PROPVARIANT depth = {};
    depth.vt = VT_I2;
    depth.iVal = 2;
    PROPSPEC level;
    level.ulKind = PRSPEC_LPWSTR;
    level.lpwstr = const_cast<LPOLESTR>(u"LEVEL");
    ASSERT_EQ(S_OK, ips->WriteMultiple(1, &level, &depth, 2));
    // Releases the sub-storage interface the read put in child.
    PropVariantClear(&child);
  }
  OLECHAR setName[CCH_MAX_PROPSTG_NAME + 1];
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&kZeb, setName));
  std::u16string set(setName);
  std::string sum = Esc(u"\005SummaryInformation");
  std::string contents = Esc(set + u"/CONTENTS");
  std::string nested = Narrow(set) + "/prop5/" + Narrow(set) + "/CONTENTS";
  // Decodes three streams: SummaryInformation, the outer set's CONTENTS and the nested set's
  // CONTENTS inside prop5.
  std::string dump = OlefileDump(f.Image(), {"\x05SummaryInformation", Narrow(set) + "/CONTENTS", nested});
  // The non-simple set's name is the documented encoding of its identifier.
  EXPECT_EQ(std::u16string(u"\005zrmaakf1whudrhohaaar23mwjh"), set);
  // The FILETIME is the 64-bit count of 100 ns units divided by 10^7; -7 becomes 4294967289; the
  // Unicode sets report code page 1200; NAME, COUNT and FLAG are ids 2 to 4 and the nested LEVEL
  // is 2.
  ExpectLines(
      {
          "P " + sum + " 1 i:1252",
          "P " + sum + " 2 b:" + std::string("517561727465726c79207265706f7274"),
          "P " + sum + " 14 i:42",
          // olefile gives a FILETIME in whole seconds and a VT_I4 as its unsigned 32 bits.
          "P " + sum + " 12 i:" + std::to_string(((uint64_t(0x01D5C1D3) << 32) | 0x5E0BE100) / 10000000),
          "P " + sum + " 19 i:" + std::to_string(uint32_t(-7)),
          "P " + sum + " 1000 i:-3",
          "P " + contents + " 1 i:1200",
          // Names are numbered from 2 in the order written.
          "P " + contents + " 2 b:" + std::string("576964676574"),
          "P " + contents + " 3 i:123456",
          "P " + contents + " 4 r:True",
          StorageLine(set + u"/prop5"),
          StreamLine(set + u"/prop5/DirtyFlagsStored", Bytes{0}),
          "P " + Esc(set + u"/prop5/" + set + u"/CONTENTS") + " 2 i:2",
      },
      dump);
}

}  // namespace
