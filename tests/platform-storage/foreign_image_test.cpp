// Images that other writers lay out differently (made by images/make_images.py straight from
// the format documents): a version 4 file with 4096-byte sectors, a version 3 file with a
// list-shaped directory and interleaved chains, and ANSI property sets with a dictionary and
// the two-section DocumentSummaryInformation stream. They open, read right, and stay readable
// (by us and by olefile) after we change them.
#include <algorithm>

#include "storage_test_util.h"

using namespace storage_test;

namespace {

// Loads a fixture by file name from the images folder under the directory KP_STORAGE_TEST_DIR
// names, so the test does not depend on the working directory.
Bytes Image(const char* name) { return ReadFile(std::string(KP_STORAGE_TEST_DIR) + "/images/" + name); }

// Bytes of a C string without its terminating NUL, so it compares equal to a stream holding
// exactly that text.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(ForeignImage, Version4WithLargeSectors) {
  Bytes img = Image("v4_4096.cfb");
  // A version 4 file is a whole number of its 4096-byte sectors, so this shows the fixture really
  // uses large sectors before anything else is checked.
  ASSERT_EQ(0u, img.size() % 4096);
  MemFile f = MemFile::Open(img);
  // Data's 10000 bytes span three 4096-byte sectors, so the read follows a regular chain; Tiny's
  // 20 bytes are under the standard's 4096-byte cutoff and come from the mini stream.
  EXPECT_EQ(Pattern(10000, 1), ReadStream(f.stg.get(), u"Data"));
  EXPECT_EQ(Pattern(20, 2), ReadStream(f.stg.get(), u"Tiny"));
  Ptr<IStorage> folder;
  // Opened read-write because a stream is added inside it below.
  ASSERT_EQ(S_OK, f.stg->OpenStorage(u"Folder", nullptr, kRW, nullptr, 0, folder.out()));
  EXPECT_EQ(Text("written elsewhere"), ReadStream(folder.get(), u"Note"));
  STATSTG st;
  ASSERT_EQ(S_OK, folder->Stat(&st, STATFLAG_NONAME));
  // The storage's class survives from the other writer's directory entry; only Data1 is compared.
  EXPECT_EQ(0x00020906u, st.clsid.Data1);
  // Changed in place, in the file's own sector size.
  WriteStream(folder.get(), u"Added", Pattern(5000, 3));
  // Rewriting Tiny with 9000 bytes takes it past the 4096-byte cutoff, so its data moves from the
  // mini stream into regular sectors.
  WriteStream(f.stg.get(), u"Tiny", Pattern(9000, 4));
  // Released before f.Image() so the copy is taken with no child storage still open.
  folder.reset();
  Bytes changed = f.Image();
  // After growing, the file still ends on a 4096-byte boundary: the writer kept the file's own
  // sector size.
  EXPECT_EQ(0u, changed.size() % 4096);
  // Read-only open of a copy, so these checks see only what reached the bytes.
  MemFile g = MemFile::Open(changed, kRead);
  EXPECT_EQ(Pattern(9000, 4), ReadStream(g.stg.get(), u"Tiny"));
  // Data was not rewritten; reading it intact shows that moving Tiny did not overwrite its
  // sectors.
  EXPECT_EQ(Pattern(10000, 1), ReadStream(g.stg.get(), u"Data"));
  // Each expected line is built by StreamLine from a path and its bytes, so finding it checks name
  // and contents in one comparison.
  auto lines = Lines(OlefileDump(changed));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), StreamLine(u"Folder/Added", Pattern(5000, 3))));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), StreamLine(u"Tiny", Pattern(9000, 4))));
}

TEST(ForeignImage, Version3ListShapedDirectoryAndInterleavedChains) {
  MemFile f = MemFile::Open(Image("v3_list_tree.cfb"));
  for (int i = 0; i < 3; ++i) {
    std::u16string n(1, char16_t(u'A' + i));
    // Root streams A, B and C hold 5000, 5700 and 6400 bytes of patterns 10, 11 and 12; streaming
    // i names the failing index.
    EXPECT_EQ(Pattern(5000 + 700 * size_t(i), unsigned(10 + i)), ReadStream(f.stg.get(), n.c_str())) << i;
  }
  Ptr<IStorage> docs;
  ASSERT_EQ(S_OK, f.stg->OpenStorage(u"Docs", nullptr, kRW, nullptr, 0, docs.out()));
  for (int i = 0; i < 6; ++i) {
    std::u16string n = u"x" + std::u16string(1, char16_t(u'0' + i));
    // x0 to x5 hold 0 to 150 bytes in steps of 30, so x0 is an empty stream.
    EXPECT_EQ(Pattern(30 * size_t(i), unsigned(i)), ReadStream(docs.get(), n.c_str()));
  }
  // New elements go into the existing tree; everything stays findable.
  for (int i = 6; i < 26; ++i) {
    // i from 6 to 25 gives names ya through yt (letter index i - 6 from 0 to 19) and i bytes of
    // pattern i, so yt holds 25 bytes of pattern 25, as checked after reopening.
    std::u16string n = u"y" + std::u16string(1, char16_t(u'a' + i - 6));
    WriteStream(docs.get(), n.c_str(), Pattern(size_t(i), unsigned(i)));
  }
  // Removing B must free only its own sectors; C is read back below to show its chain is whole.
  ASSERT_EQ(S_OK, f.stg->DestroyElement(u"B"));
  docs.reset();
  Bytes changed = f.Image();
  MemFile g = MemFile::Open(changed, kRead);
  EXPECT_EQ(Pattern(6400, 12), ReadStream(g.stg.get(), u"C"));
  ASSERT_EQ(S_OK, g.stg->OpenStorage(u"Docs", nullptr, kRead, nullptr, 0, docs.out()));
  EXPECT_EQ(Pattern(150, 5), ReadStream(docs.get(), u"x5"));
  EXPECT_EQ(Pattern(25, 25), ReadStream(docs.get(), u"yt"));
  auto lines = Lines(OlefileDump(changed));
  // Three root streams, the Docs storage, six x streams and twenty y streams, less the destroyed
  // B: 29 lines.
  EXPECT_EQ(3u + 1u + 6u + 20u - 1u, lines.size());
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), StreamLine(u"Docs/yt", Pattern(25, 25))));
}

TEST(ForeignImage, AnsiPropertySetsWithDictionaryAndTwoSections) {
  MemFile f = MemFile::Open(Image("ansi_property_sets.cfb"));
  Ptr<IPropertySetStorage> pss;
  // Property sets are reached by querying the root storage for IPropertySetStorage.
  ASSERT_EQ(S_OK, f.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
  Ptr<IPropertyStorage> sum, user, doc;
  ASSERT_EQ(S_OK, pss->Open(FMTID_SummaryInformation, kRW, sum.out()));
  PROPSPEC ids[3];
  for (int i = 0; i < 3; ++i) ids[i].ulKind = PRSPEC_PROPID;
  ids[0].propid = 2;
  ids[1].propid = 12;
  ids[2].propid = 14;
  PROPVARIANT v[4];
  // Ids 2, 12 and 14 from SummaryInformation; v has four slots because the user-defined read below
  // asks for four names.
  ASSERT_EQ(S_OK, sum->ReadMultiple(3, ids, v));
  ASSERT_EQ(VT_LPSTR, v[0].vt);
  EXPECT_STREQ("Caf\xe9 menu", v[0].pszVal);  // an ANSI set's text stays in its code page
  EXPECT_EQ(VT_FILETIME, v[1].vt);
  // The FILETIME is compared as one 64-bit count, high half shifted up 32 bits.
  EXPECT_EQ(132224877637394688ull, (uint64_t(v[1].filetime.dwHighDateTime) << 32) | v[1].filetime.dwLowDateTime);
  EXPECT_EQ(7, v[2].lVal);
  // Frees what the read allocated, such as the string, before v is reused.
  FreePropVariantArray(3, v);

  ASSERT_EQ(S_OK, pss->Open(FMTID_UserDefinedProperties, kRW, user.out()));
  PROPSPEC names[4];
  // These spellings need not match the stored ones: lookup ignores case, and id 3 is stored as
  // Größe, as ReadPropertyNames shows below.
  const char16_t* n[] = {u"CLIENT", u"GR\u00d6\u00dfE", u"done", u"Ratio"};
  for (int i = 0; i < 4; ++i) names[i].ulKind = PRSPEC_LPWSTR, names[i].lpwstr = const_cast<LPOLESTR>(n[i]);
  ASSERT_EQ(S_OK, user->ReadMultiple(4, names, v));
  EXPECT_STREQ("ACME", v[0].pszVal);
  EXPECT_EQ(-5, v[1].lVal);
  EXPECT_EQ(VT_BOOL, v[2].vt);
  EXPECT_NE(0, v[2].boolVal);  // another writer's 1 is true as well
  EXPECT_EQ(2.5, v[3].dblVal);
  FreePropVariantArray(4, v);
  PROPID pid = 3;
  LPOLESTR back = nullptr;
  // The returned name belongs to the caller and is freed with CoTaskMemFree.
  ASSERT_EQ(S_OK, user->ReadPropertyNames(1, &pid, &back));
  EXPECT_EQ(std::u16string(u"Gr\u00f6\u00dfe"), std::u16string(back));
  CoTaskMemFree(back);

  // A new named property in the user-defined section leaves the first section alone.
  PROPSPEC added;
  added.ulKind = PRSPEC_LPWSTR;
  added.lpwstr = const_cast<LPOLESTR>(u"Extra");
  PROPVARIANT nv = {};
  nv.vt = VT_I4;
  nv.lVal = 77;
  // The last argument is the first id a new name may take; 2 is the lowest accepted, as
  // NamedPropertyErrors shows.
  ASSERT_EQ(S_OK, user->WriteMultiple(1, &added, &nv, 2));
  // Every property interface is released before the image is copied.
  user.reset();
  sum.reset();
  pss.reset();
  Bytes changed = f.Image();
  MemFile g = MemFile::Open(changed);
  ASSERT_EQ(S_OK, g.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
  // DocSummaryInformation and UserDefinedProperties are two sections of one stream; reading the
  // first after the second was written shows it came through intact.
  ASSERT_EQ(S_OK, pss->Open(FMTID_DocSummaryInformation, kRead, doc.out()));
  // ids[0] still asks for id 2, now against the other section.
  ASSERT_EQ(S_OK, doc->ReadMultiple(1, ids, v));
  EXPECT_STREQ("Kitchen", v[0].pszVal);
  PropVariantClear(&v[0]);
  ASSERT_EQ(S_OK, pss->Open(FMTID_UserDefinedProperties, kRead, user.out()));
  ASSERT_EQ(S_OK, user->ReadMultiple(1, &added, v));
  EXPECT_EQ(77, v[0].lVal);
  // The extra argument lists streams the dump should decode as property sets; the literal is split
  // because D is a hex digit, and "\x05D" would be read as one escape.
  auto lines = Lines(OlefileDump(changed, {"\x05"
                                           "DocumentSummaryInformation"}));
  // The independent reader still decodes id 2 of the first section after the user-defined section
  // grew.
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "P \\x05DocumentSummaryInformation 2 b:" + std::string("4b69746368656e")));
}

}  // namespace
