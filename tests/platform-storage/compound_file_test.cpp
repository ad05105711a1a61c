// Compound files through IStorage / IStream: round trips of streams of many sizes through a
// reopened image, nested storages, renames, deletes, enumeration, element metadata, the mode
// and name rules with their error codes, files on disk, and the directory of what we write
// checked as a red-black tree by a reader of its own.
#include <algorithm>
#include <functional>
#include <map>

#include "storage_test_util.h"

using namespace storage_test;

namespace {

TEST(CompoundFile, StreamsOfManySizesSurviveReopening) {
  const size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 8192, 100000, 3 * 1024 * 1024 + 7};
  MemFile f = MemFile::Create();
  std::vector<std::u16string> names;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    names.push_back(u"s" + std::u16string(1, char16_t(u'a' + i)));
    WriteStream(f.stg.get(), names.back().c_str(), Pattern(sizes[i], unsigned(i)));
  }
  Bytes image = f.Image();
  MemFile g = MemFile::Open(image, kRead);
  for (size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(Pattern(sizes[i], unsigned(i)), ReadStream(g.stg.get(), names[i].c_str())) << "size " << sizes[i];
}

// Growing and shrinking across the 4096-byte cutoff moves the data between the mini stream
// and regular sectors; the content must follow.
TEST(CompoundFile, SetSizeAcrossTheMiniStreamCutoffKeepsContent) {
  struct Step {
    uint64_t size;
  } steps[] = {{100}, {4096}, {5000}, {4095}, {0}, {70000}, {10}};
  MemFile f = MemFile::Create();
  Ptr<IStream> s;
  ASSERT_EQ(S_OK, f.stg->CreateStream(u"x", kCreate, 0, 0, s.out()));
  Bytes model;
  for (auto st : steps) {
    ULARGE_INTEGER sz;
    sz.QuadPart = st.size;
    ASSERT_EQ(S_OK, s->SetSize(sz));
    model.resize(size_t(st.size), 0);
    // Overwrite the middle so that the content is not all zeros.
    Bytes mid = Pattern(model.size() / 2, unsigned(st.size));
    LARGE_INTEGER at;
    at.QuadPart = int64_t(model.size() / 4);
    ASSERT_EQ(S_OK, s->Seek(at, STREAM_SEEK_SET, nullptr));
    ULONG put;
    ASSERT_EQ(S_OK, s->Write(mid.data(), ULONG(mid.size()), &put));
    std::copy(mid.begin(), mid.end(), model.begin() + model.size() / 4);
    MemFile g = MemFile::Open(f.Image(), kRead);
    EXPECT_EQ(model, ReadStream(g.stg.get(), u"x")) << "after size " << st.size;
  }
}

TEST(CompoundFile, WritingPastTheEndFillsTheGapWithZeros) {
  MemFile f = MemFile::Create();
  Ptr<IStream> s;
  ASSERT_EQ(S_OK, f.stg->CreateStream(u"gap", kCreate, 0, 0, s.out()));
  LARGE_INTEGER at;
  at.QuadPart = 6000;
  ASSERT_EQ(S_OK, s->Seek(at, STREAM_SEEK_SET, nullptr));
  ULONG put;
  ASSERT_EQ(S_OK, s->Write("end", 3, &put));
  Bytes expect(6003, 0);
  std::memcpy(expect.data() + 6000, "end", 3);
  EXPECT_EQ(expect, ReadStream(f.stg.get(), u"gap"));
}

TEST(CompoundFile, SeekReadCloneAndStat) {
  MemFile f = MemFile::Create();
  WriteStream(f.stg.get(), u"data", Pattern(10000));
  Ptr<IStream> s;
  ASSERT_EQ(S_OK, f.stg->OpenStream(u"data", nullptr, kRW, 0, s.out()));
  LARGE_INTEGER mv;
  ULARGE_INTEGER pos;
  mv.QuadPart = -100;
  ASSERT_EQ(S_OK, s->Seek(mv, STREAM_SEEK_END, &pos));
  EXPECT_EQ(9900u, pos.QuadPart);
  mv.QuadPart = -10000;
  EXPECT_EQ(STG_E_INVALIDFUNCTION, s->Seek(mv, STREAM_SEEK_CUR, &pos));
  Ptr<IStream> c;
  ASSERT_EQ(S_OK, s->Clone(c.out()));
  uint8_t a[200], b[200];
  ULONG ga = 0, gb = 0;
  ASSERT_EQ(S_OK, s->Read(a, 200, &ga));
  ASSERT_EQ(S_OK, c->Read(b, 200, &gb));
  EXPECT_EQ(100u, ga);  // short read at the end is not an error
  EXPECT_EQ(100u, gb);
  EXPECT_EQ(0, std::memcmp(a, Pattern(10000).data() + 9900, 100));
  STATSTG st;
  ASSERT_EQ(S_OK, s->Stat(&st, STATFLAG_DEFAULT));
  EXPECT_EQ(std::u16string(u"data"), std::u16string(st.pwcsName));
  EXPECT_EQ(DWORD(STGTY_STREAM), st.type);
  EXPECT_EQ(10000u, st.cbSize.QuadPart);
  CoTaskMemFree(st.pwcsName);
  ULARGE_INTEGER zero{};
  EXPECT_EQ(STG_E_INVALIDFUNCTION, s->LockRegion(zero, zero, LOCK_WRITE));
}

TEST(CompoundFile, StreamCopyToCopiesFromTheCurrentPosition) {
  MemFile f = MemFile::Create();
  WriteStream(f.stg.get(), u"src", Pattern(9000));
  Ptr<IStream> src, dst;
  ASSERT_EQ(S_OK, f.stg->OpenStream(u"src", nullptr, kRead, 0, src.out()));
  ASSERT_EQ(S_OK, f.stg->CreateStream(u"dst", kCreate, 0, 0, dst.out()));
  LARGE_INTEGER at;
  at.QuadPart = 1000;
  src->Seek(at, STREAM_SEEK_SET, nullptr);
  ULARGE_INTEGER cb, rd, wr;
  cb.QuadPart = 5000;
  ASSERT_EQ(S_OK, src->CopyTo(dst.get(), cb, &rd, &wr));
  EXPECT_EQ(5000u, rd.QuadPart);
  EXPECT_EQ(5000u, wr.QuadPart);
  Bytes p = Pattern(9000);
  EXPECT_EQ(Bytes(p.begin() + 1000, p.begin() + 6000), ReadStream(f.stg.get(), u"dst"));
}

std::vector<std::pair<std::u16string, DWORD>> Elements(IStorage* stg) {
  std::vector<std::pair<std::u16string, DWORD>> out;
  Ptr<IEnumSTATSTG> en;
  EXPECT_EQ(S_OK, stg->EnumElements(0, nullptr, 0, en.out()));
  STATSTG st;
  ULONG got;
  while (en->Next(1, &st, &got) == S_OK) {
    out.emplace_back(st.pwcsName, st.type);
    CoTaskMemFree(st.pwcsName);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CompoundFile, NestedStoragesRenameDestroyAndEnumerate) {
  MemFile f = MemFile::Create();
  Ptr<IStorage> a, b;
  ASSERT_EQ(S_OK, f.stg->CreateStorage(u"A", kCreate, 0, 0, a.out()));
  ASSERT_EQ(S_OK, a->CreateStorage(u"B", kCreate, 0, 0, b.out()));
  WriteStream(b.get(), u"deep", Pattern(300));
  WriteStream(a.get(), u"mid", Pattern(5000));
  WriteStream(f.stg.get(), u"top", Pattern(10));
  WriteStream(f.stg.get(), u"gone", Pattern(7000));
  b.reset();
  a.reset();
  ASSERT_EQ(S_OK, f.stg->DestroyElement(u"gone"));
  EXPECT_EQ(STG_E_FILENOTFOUND, f.stg->DestroyElement(u"gone"));
  ASSERT_EQ(S_OK, f.stg->RenameElement(u"top", u"Top2"));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, f.stg->RenameElement(u"Top2", u"a"));  // names ignore case
  EXPECT_EQ(STG_E_FILENOTFOUND, f.stg->RenameElement(u"nothing", u"x"));

  MemFile g = MemFile::Open(f.Image(), kRead);
  using E = std::vector<std::pair<std::u16string, DWORD>>;
  EXPECT_EQ((E{{u"A", STGTY_STORAGE}, {u"Top2", STGTY_STREAM}}), Elements(g.stg.get()));
  Ptr<IStorage> ga, gb;
  ASSERT_EQ(S_OK, g.stg->OpenStorage(u"a", nullptr, kRead, nullptr, 0, ga.out()));
  EXPECT_EQ((E{{u"B", STGTY_STORAGE}, {u"mid", STGTY_STREAM}}), Elements(ga.get()));
  ASSERT_EQ(S_OK, ga->OpenStorage(u"B", nullptr, kRead, nullptr, 0, gb.out()));
  EXPECT_EQ(Pattern(300), ReadStream(gb.get(), u"DEEP"));
  EXPECT_EQ(Pattern(5000), ReadStream(ga.get(), u"mid"));
  EXPECT_EQ(Pattern(10), ReadStream(g.stg.get(), u"Top2"));

  // Destroying a storage takes everything below it; its sectors are reused.
  ASSERT_EQ(S_OK, f.stg->DestroyElement(u"A"));
  MemFile h = MemFile::Open(f.Image(), kRead);
  EXPECT_EQ((E{{u"Top2", STGTY_STREAM}}), Elements(h.stg.get()));
}

TEST(CompoundFile, EnumeratorSkipResetClone) {
  MemFile f = MemFile::Create();
  for (char16_t c = u'a'; c <= u'e'; ++c) WriteStream(f.stg.get(), std::u16string(1, c).c_str(), Pattern(1));
  Ptr<IEnumSTATSTG> en, cl;
  ASSERT_EQ(S_OK, f.stg->EnumElements(0, nullptr, 0, en.out()));
  EXPECT_EQ(S_OK, en->Skip(2));
  ASSERT_EQ(S_OK, en->Clone(cl.out()));
  STATSTG st[5];
  ULONG got = 0;
  EXPECT_EQ(S_FALSE, en->Next(5, st, &got));
  EXPECT_EQ(3u, got);
  for (ULONG i = 0; i < got; ++i) CoTaskMemFree(st[i].pwcsName);
  EXPECT_EQ(S_FALSE, cl->Skip(10));
  EXPECT_EQ(S_OK, en->Reset());
  EXPECT_EQ(S_OK, en->Next(5, st, &got));
  EXPECT_EQ(5u, got);
  for (ULONG i = 0; i < got; ++i) CoTaskMemFree(st[i].pwcsName);
}

TEST(CompoundFile, ElementMetadataPersists) {
  const CLSID clsid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  FILETIME ct = {0x11111111, 0x01D00000}, mt = {0x22222222, 0x01D10000};
  MemFile f = MemFile::Create();
  {
    Ptr<IStorage> sub;
    ASSERT_EQ(S_OK, f.stg->CreateStorage(u"sub", kCreate, 0, 0, sub.out()));
    ASSERT_EQ(S_OK, sub->SetClass(clsid));
    ASSERT_EQ(S_OK, sub->SetStateBits(0xF0F0, 0xFF00));
  }
  ASSERT_EQ(S_OK, f.stg->SetElementTimes(u"sub", &ct, nullptr, &mt));
  ASSERT_EQ(S_OK, WriteClassStg(f.stg.get(), clsid));
  MemFile g = MemFile::Open(f.Image(), kRead);
  Ptr<IStorage> sub;
  ASSERT_EQ(S_OK, g.stg->OpenStorage(u"sub", nullptr, kRead, nullptr, 0, sub.out()));
  STATSTG st;
  ASSERT_EQ(S_OK, sub->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(nullptr, st.pwcsName);
  EXPECT_TRUE(st.clsid == clsid);
  EXPECT_EQ(0xF000u, st.grfStateBits);
  EXPECT_EQ(ct.dwLowDateTime, st.ctime.dwLowDateTime);
  EXPECT_EQ(mt.dwHighDateTime, st.mtime.dwHighDateTime);
  CLSID root;
  ASSERT_EQ(S_OK, ReadClassStg(g.stg.get(), &root));
  EXPECT_TRUE(root == clsid);
}

TEST(CompoundFile, ErrorsOfTheStorageMethods) {
  MemFile f = MemFile::Create();
  WriteStream(f.stg.get(), u"s", Pattern(5));
  Ptr<IStorage> ro;
  Ptr<IStream> s;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expect;
  } cases[] = {
      {"create existing without STGM_CREATE", [&] { return f.stg->CreateStream(u"s", kRW, 0, 0, s.out()); },
       STG_E_FILEALREADYEXISTS},
      {"open missing", [&] { return f.stg->OpenStream(u"none", nullptr, kRW, 0, s.out()); }, STG_E_FILENOTFOUND},
      {"open stream as storage", [&] { return f.stg->OpenStorage(u"s", nullptr, kRW, nullptr, 0, ro.out()); },
       STG_E_FILENOTFOUND},
      {"name too long",
       [&] { return f.stg->CreateStream(u"abcdefghijklmnopqrstuvwxyz123456", kCreate, 0, 0, s.out()); },
       STG_E_INVALIDNAME},
      {"31 characters are fine",
       [&] { return f.stg->CreateStream(u"abcdefghijklmnopqrstuvwxyz12345", kCreate, 0, 0, s.out()); }, S_OK},
      {"illegal character", [&] { return f.stg->CreateStream(u"a/b", kCreate, 0, 0, s.out()); }, STG_E_INVALIDNAME},
      {"empty name", [&] { return f.stg->CreateStream(u"", kCreate, 0, 0, s.out()); }, STG_E_INVALIDNAME},
      {"shared element",
       [&] { return f.stg->CreateStream(u"t", STGM_CREATE | STGM_READWRITE | STGM_SHARE_DENY_NONE, 0, 0, s.out()); },
       STG_E_INVALIDFLAG},
      {"transacted element", [&] { return f.stg->CreateStorage(u"t", kCreate | STGM_TRANSACTED, 0, 0, ro.out()); },
       STG_E_INVALIDFLAG},
      {"reserved not zero", [&] { return f.stg->CreateStream(u"t", kCreate, 1, 0, s.out()); }, STG_E_INVALIDPARAMETER},
      {"null out pointer", [&] { return f.stg->CreateStream(u"t", kCreate, 0, 0, nullptr); }, STG_E_INVALIDPOINTER},
  };
  for (auto& c : cases) EXPECT_EQ(c.expect, c.call()) << c.what;
}

TEST(CompoundFile, ReadOnlyOpenRefusesWrites) {
  MemFile f = MemFile::Create();
  WriteStream(f.stg.get(), u"s", Pattern(5));
  MemFile g = MemFile::Open(f.Image(), STGM_READ | STGM_SHARE_DENY_WRITE);
  Ptr<IStream> s;
  EXPECT_EQ(STG_E_ACCESSDENIED, g.stg->CreateStream(u"n", kCreate, 0, 0, s.out()));
  EXPECT_EQ(STG_E_ACCESSDENIED, g.stg->OpenStream(u"s", nullptr, kRW, 0, s.out()));
  ASSERT_EQ(S_OK, g.stg->OpenStream(u"s", nullptr, kRead, 0, s.out()));
  ULONG put;
  EXPECT_EQ(STG_E_ACCESSDENIED, s->Write("x", 1, &put));
  EXPECT_EQ(STG_E_ACCESSDENIED, g.stg->DestroyElement(u"s"));
}

TEST(CompoundFile, ObjectsOfADestroyedElementAreReverted) {
  MemFile f = MemFile::Create();
  Ptr<IStream> s;
  ASSERT_EQ(S_OK, f.stg->CreateStream(u"s", kCreate, 0, 0, s.out()));
  ASSERT_EQ(S_OK, f.stg->DestroyElement(u"s"));
  ULONG put;
  EXPECT_EQ(STG_E_REVERTED, s->Write("x", 1, &put));
  // A new element that reuses the directory slot is not reachable through the old object.
  WriteStream(f.stg.get(), u"t", Pattern(3));
  uint8_t b[3];
  EXPECT_EQ(STG_E_REVERTED, s->Read(b, 3, &put));
}

TEST(CompoundFile, CopyToAndMoveElementTo) {
  MemFile f = MemFile::Create();
  {
    Ptr<IStorage> a, in;
    ASSERT_EQ(S_OK, f.stg->CreateStorage(u"A", kCreate, 0, 0, a.out()));
    WriteStream(a.get(), u"one", Pattern(100, 1));
    ASSERT_EQ(S_OK, a->CreateStorage(u"in", kCreate, 0, 0, in.out()));
    WriteStream(in.get(), u"two", Pattern(6000, 2));
  }
  Ptr<IStorage> a, copy;
  ASSERT_EQ(S_OK, f.stg->OpenStorage(u"A", nullptr, kRW, nullptr, 0, a.out()));
  ASSERT_EQ(S_OK, f.stg->CreateStorage(u"Copy", kCreate, 0, 0, copy.out()));
  ASSERT_EQ(S_OK, a->CopyTo(0, nullptr, nullptr, copy.get()));
  // Into itself would never end.
  EXPECT_EQ(STG_E_ACCESSDENIED, f.stg->CopyTo(0, nullptr, nullptr, a.get()));
  ASSERT_EQ(S_OK, f.stg->MoveElementTo(u"A", copy.get(), u"Moved", STGMOVE_MOVE));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, copy->MoveElementTo(u"one", copy.get(), u"in", STGMOVE_COPY));
  a.reset();
  copy.reset();

  MemFile g = MemFile::Open(f.Image(), kRead);
  using E = std::vector<std::pair<std::u16string, DWORD>>;
  EXPECT_EQ((E{{u"Copy", STGTY_STORAGE}}), Elements(g.stg.get()));
  Ptr<IStorage> c, m, in;
  ASSERT_EQ(S_OK, g.stg->OpenStorage(u"Copy", nullptr, kRead, nullptr, 0, c.out()));
  EXPECT_EQ((E{{u"Moved", STGTY_STORAGE}, {u"in", STGTY_STORAGE}, {u"one", STGTY_STREAM}}), Elements(c.get()));
  ASSERT_EQ(S_OK, c->OpenStorage(u"Moved", nullptr, kRead, nullptr, 0, m.out()));
  ASSERT_EQ(S_OK, m->OpenStorage(u"in", nullptr, kRead, nullptr, 0, in.out()));
  EXPECT_EQ(Pattern(6000, 2), ReadStream(in.get(), u"two"));
  EXPECT_EQ(Pattern(100, 1), ReadStream(m.get(), u"one"));
}

TEST(CompoundFile, FilesOnDisk) {
  auto path = TempPath("doc.cfb");
  std::u16string wpath;
  for (char c : path.string()) wpath.push_back(char16_t(uint8_t(c)));
  {
    Ptr<IStorage> stg;
    ASSERT_EQ(S_OK, StgCreateDocfile(wpath.c_str(), kCreate, 0, stg.out()));
    WriteStream(stg.get(), u"s", Pattern(20000));
    Ptr<IStorage> again;
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgCreateDocfile(wpath.c_str(), kRW, 0, again.out()));
  }
  EXPECT_EQ(S_OK, StgIsStorageFile(wpath.c_str()));
  {
    Ptr<IStorage> stg;
    ASSERT_EQ(S_OK, StgOpenStorage(wpath.c_str(), nullptr, kRead, nullptr, 0, stg.out()));
    EXPECT_EQ(Pattern(20000), ReadStream(stg.get(), u"s"));
  }
  auto plain = path.parent_path() / "plain.txt";
  WriteFile(plain, Bytes(600, 'x'));
  std::u16string wplain;
  for (char c : plain.string()) wplain.push_back(char16_t(uint8_t(c)));
  EXPECT_EQ(S_FALSE, StgIsStorageFile(wplain.c_str()));
  Ptr<IStorage> stg;
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgOpenStorage(wplain.c_str(), nullptr, kRead, nullptr, 0, stg.out()));
  std::u16string missing = wpath + u".missing";
  EXPECT_EQ(STG_E_FILENOTFOUND, StgIsStorageFile(missing.c_str()));
  EXPECT_EQ(STG_E_FILENOTFOUND, StgOpenStorage(missing.c_str(), nullptr, kRead, nullptr, 0, stg.out()));
  EXPECT_EQ(STG_E_INVALIDFLAG,
            StgOpenStorage(wpath.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_DENY_NONE, nullptr, 0, stg.out()));
  std::filesystem::remove_all(path.parent_path());
}

// --- An independent look at the directory we write -------------------------------------

struct RawEntry {
  std::u16string name;
  uint8_t type, color;
  uint32_t left, right, child;
};

char16_t Up(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }
int Cmp(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    if (Up(a[i]) != Up(b[i])) return Up(a[i]) < Up(b[i]) ? -1 : 1;
  return 0;
}

std::vector<RawEntry> ParseDirectory(const Bytes& img) {
  auto u32 = [&](size_t o) {
    return uint32_t(img[o]) | img[o + 1] << 8 | img[o + 2] << 16 | uint32_t(img[o + 3]) << 24;
  };
  uint32_t nfat = u32(44);
  std::vector<uint32_t> fat;
  for (uint32_t i = 0; i < nfat && i < 109; ++i) {
    size_t at = (size_t(u32(76 + 4 * i)) + 1) * 512;
    for (int k = 0; k < 128; ++k) fat.push_back(u32(at + 4 * k));
  }
  std::vector<RawEntry> out;
  for (uint32_t s = u32(48); s != 0xFFFFFFFE; s = fat.at(s)) {
    for (int k = 0; k < 4; ++k) {
      size_t at = (size_t(s) + 1) * 512 + k * 128;
      RawEntry e;
      uint16_t len = uint16_t(img[at + 64] | img[at + 65] << 8);
      for (int c = 0; c + 2 < len; c += 2) e.name.push_back(char16_t(img[at + c] | img[at + c + 1] << 8));
      e.type = img[at + 66];
      e.color = img[at + 67];
      e.left = u32(at + 68);
      e.right = u32(at + 72);
      e.child = u32(at + 76);
      out.push_back(e);
    }
  }
  return out;
}

// Returns the black height of the subtree, or -1 when a rule is broken.
int CheckTree(const std::vector<RawEntry>& d, uint32_t id, const std::u16string* lo, const std::u16string* hi,
              bool parentRed, size_t* count) {
  if (id == 0xFFFFFFFF) return 1;
  const RawEntry& e = d.at(id);
  ++*count;
  if (lo && Cmp(*lo, e.name) >= 0) return -1;
  if (hi && Cmp(e.name, *hi) >= 0) return -1;
  bool red = e.color == 0;
  if (red && parentRed) return -1;
  int l = CheckTree(d, e.left, lo, &e.name, red, count);
  int r = CheckTree(d, e.right, &e.name, hi, red, count);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (red ? 0 : 1);
}

TEST(CompoundFile, DirectoryIsAValidRedBlackTreeAfterManyChanges) {
  MemFile f = MemFile::Create();
  std::map<std::u16string, bool> model;
  // Names of every length, inserted in a scrambled order, then some removed and renamed.
  for (int i = 0; i < 150; ++i) {
    int k = (i * 37) % 150;
    std::u16string n = u"n" + std::u16string(size_t(k % 20), u'x') + char16_t(u'A' + k % 26) + char16_t(u'0' + k % 10);
    if (model.count(n)) continue;
    WriteStream(f.stg.get(), n.c_str(), Pattern(size_t(k)));
    model[n] = true;
  }
  int i = 0;
  for (auto it = model.begin(); it != model.end();) {
    if (i++ % 3 == 0) {
      ASSERT_EQ(S_OK, f.stg->DestroyElement(it->first.c_str()));
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  Bytes img = f.Image();
  auto dir = ParseDirectory(img);
  ASSERT_EQ(5, dir.at(0).type);
  size_t count = 0;
  EXPECT_GT(CheckTree(dir, dir[0].child, nullptr, nullptr, true, &count), 0);
  EXPECT_EQ(model.size(), count);
  EXPECT_EQ(1, dir[dir[0].child].color) << "the root of the tree is black";
}

// More than 109 FAT sectors need DIFAT sectors (a little over 7 MB with 512-byte sectors).
TEST(CompoundFile, LargeStreamNeedsDifatSectors) {
  MemFile f = MemFile::Create();
  const size_t n = 8 * 1024 * 1024;
  Bytes data = Pattern(n, 9);
  Ptr<IStream> s;
  ASSERT_EQ(S_OK, f.stg->CreateStream(u"big", kCreate, 0, 0, s.out()));
  for (size_t at = 0; at < n; at += 65536) {
    ULONG put;
    ASSERT_EQ(S_OK, s->Write(data.data() + at, 65536, &put));
  }
  s.reset();
  Bytes img = f.Image();
  auto u32 = [&](size_t o) {
    return uint32_t(img[o]) | img[o + 1] << 8 | img[o + 2] << 16 | uint32_t(img[o + 3]) << 24;
  };
  EXPECT_GT(u32(44), 109u);  // FAT sectors
  EXPECT_GE(u32(72), 1u);    // DIFAT sectors
  MemFile g = MemFile::Open(img, kRead);
  EXPECT_EQ(data, ReadStream(g.stg.get(), u"big"));
  EXPECT_EQ(0u, img.size() % 512);
}

// A stream grown past two DIFAT sectors over two sessions: the second session appends FAT
// sectors to a DIFAT sector it read from the image and links a new one after it. Only the
// DIFAT sectors that change are written, so each must come out right on its own.
TEST(CompoundFile, StreamGrownAcrossDifatSectorsInTwoSessions) {
  const size_t first = 10 * 1024 * 1024, total = 20 * 1024 * 1024;
  const Bytes data = Pattern(total, 12);
  MemFile f = MemFile::Create();
  WriteStream(f.stg.get(), u"small", Pattern(100, 13));
  auto append = [&](IStorage* stg, bool create, size_t from, size_t to) {
    Ptr<IStream> s;
    ASSERT_EQ(S_OK, create ? stg->CreateStream(u"big", kCreate, 0, 0, s.out())
                           : stg->OpenStream(u"big", nullptr, kRW, 0, s.out()));
    LARGE_INTEGER at;
    at.QuadPart = int64_t(from);
    ASSERT_EQ(S_OK, s->Seek(at, STREAM_SEEK_SET, nullptr));
    for (size_t pos = from; pos < to; pos += 4096) {
      ULONG put = 0;
      ASSERT_EQ(S_OK, s->Write(data.data() + pos, 4096, &put));
    }
  };
  append(f.stg.get(), true, 0, first);
  f.stg.reset();
  MemFile g = MemFile::Open(f.Image(), kRW);
  append(g.stg.get(), false, first, total);
  g.stg.reset();
  const Bytes img = g.Image();
  auto u32 = [&](size_t o) {
    return uint32_t(img[o]) | img[o + 1] << 8 | img[o + 2] << 16 | uint32_t(img[o + 3]) << 24;
  };
  EXPECT_GE(u32(72), 2u) << "DIFAT sectors";
  MemFile h = MemFile::Open(img, kRead);
  EXPECT_EQ(data, ReadStream(h.stg.get(), u"big"));
  auto lines = Lines(OlefileDump(img));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), StreamLine(u"big", data)));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), StreamLine(u"small", Pattern(100, 13))));
}

}  // namespace
