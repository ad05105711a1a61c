// Stream sizes at the limits of the format, from both sides: a size read from an image that
// the image cannot hold (a version 4 directory keeps all 64 bits, so a crafted size can wrap
// any rounding to whole sectors) fails with STG_E_DOCFILECORRUPT when the stream is opened;
// a size or position asked for through the API that the format cannot hold is refused
// (STG_E_INVALIDFUNCTION from SetSize, STG_E_MEDIUMFULL from Write) and one the medium cannot
// hold is refused with the medium's code, each time before anything of the image changes.
#include "storage_test_util.h"

using namespace storage_test;

namespace {

Bytes Image(const char* name) { return ReadFile(std::string(KP_STORAGE_TEST_DIR) + "/images/" + name); }

// Offset of the directory entry called name: a plain scan of the 128-byte slots after the
// header sector.
size_t EntryOffset(const Bytes& img, const std::u16string& name, size_t sectorSize) {
  for (size_t off = sectorSize; off + 128 <= img.size(); off += 128) {
    if (size_t(img[off + 64] | img[off + 65] << 8) != (name.size() + 1) * 2) continue;
    bool same = true;
    for (size_t c = 0; c < name.size() && same; ++c)
      same = char16_t(img[off + 2 * c] | img[off + 2 * c + 1] << 8) == name[c];
    if (same) return off;
  }
  ADD_FAILURE() << "no entry " << Narrow(name);
  return 0;
}

Bytes WithSize(Bytes img, const std::u16string& name, uint64_t size, size_t sectorSize = 4096) {
  size_t at = EntryOffset(img, name, sectorSize) + 120;
  for (int i = 0; i < 8; ++i) img[at + i] = uint8_t(size >> (8 * i));
  return img;
}

ULARGE_INTEGER U(uint64_t v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

constexpr uint64_t kWraps = 0xFFFFFFFFFFFFFF3Full;  // rounds up to 0 sectors of 4096 bytes in 64 bits
constexpr uint64_t kAbsurd = 0xFFFFFFFFFFFFF001ull;

TEST(SizeFromImage, SizesTheImageCannotHoldFailWhenTheStreamIsOpened) {
  const Bytes good = Image("v4_4096.cfb");
  const uint64_t sectors = good.size() / 4096 - 1;
  struct Case {
    const char* what;
    const char16_t* stream;
    uint64_t size;
  } cases[] = {
      {"big stream size wrapping to no sectors", u"Data", kWraps},
      {"mini stream size wrapping to no sectors", u"Tiny", kWraps},
      {"size 2^64 - 1", u"Data", ~0ull},
      {"size 2^63", u"Tiny", 1ull << 63},
      {"size of 2^32 sectors", u"Data", 1ull << 44},
      {"one byte more than the file has sectors", u"Data", sectors * 4096 + 1},
  };
  for (const Case& c : cases) {
    MemFile f = MemFile::Open(WithSize(good, c.stream, c.size), kRead);
    ASSERT_TRUE(f.stg) << c.what;
    Ptr<IStream> s;
    EXPECT_EQ(STG_E_DOCFILECORRUPT, f.stg->OpenStream(c.stream, nullptr, kRead, 0, s.out())) << c.what;
    EXPECT_FALSE(s) << c.what;
    // The size is reported as it stands, and the rest of the image still reads.
    Ptr<IEnumSTATSTG> en;
    ASSERT_EQ(S_OK, f.stg->EnumElements(0, nullptr, 0, en.out()));
    STATSTG st;
    ULONG got = 0;
    bool listed = false;
    while (en->Next(1, &st, &got) == S_OK) {
      if (std::u16string(st.pwcsName) == c.stream) listed = st.cbSize.QuadPart == c.size;
      CoTaskMemFree(st.pwcsName);
    }
    EXPECT_TRUE(listed) << c.what;
    const char16_t* other = std::u16string(c.stream) == u"Data" ? u"Tiny" : u"Data";
    EXPECT_EQ(std::u16string(other) == u"Data" ? Pattern(10000, 1) : Pattern(20, 2), ReadStream(f.stg.get(), other))
        << c.what;
  }
}

TEST(SizeFromImage, MiniStreamSizeTheImageCannotHoldFailsTheOpen) {
  for (uint64_t size : {0xFFFFFFFFFFFFF001ull, ~0ull, 1ull << 63}) {
    HRESULT hr = S_OK;
    MemFile f = MemFile::Open(WithSize(Image("v4_4096.cfb"), u"Root Entry", size), kRead, &hr);
    EXPECT_EQ(STG_E_DOCFILECORRUPT, hr) << std::hex << size;
  }
}

// The image must come out of a refused call byte for byte as it went in.
struct RefusedChange : ::testing::Test {
  void Expect(const Bytes& image, const char16_t* stream, uint64_t size, HRESULT setSize, int64_t pos, HRESULT write) {
    MemFile f = MemFile::Open(image, kRW);
    ASSERT_TRUE(f.stg);
    const Bytes before = ReadStream(f.stg.get(), stream);
    {
      Ptr<IStream> s;
      ASSERT_EQ(S_OK, f.stg->OpenStream(stream, nullptr, kRW, 0, s.out()));
      EXPECT_EQ(setSize, s->SetSize(U(size))) << std::hex << size;
      LARGE_INTEGER at;
      at.QuadPart = pos;
      ASSERT_EQ(S_OK, s->Seek(at, STREAM_SEEK_SET, nullptr));
      ULONG put = 99;
      EXPECT_EQ(write, s->Write("abcd", 4, &put)) << std::hex << pos;
      EXPECT_EQ(0u, put);
      STATSTG st;
      ASSERT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
      EXPECT_EQ(before.size(), st.cbSize.QuadPart);
    }
    EXPECT_EQ(before, ReadStream(f.stg.get(), stream));
    f.stg.reset();
    EXPECT_TRUE(f.Image() == image) << "the image changed";
  }
};

TEST_F(RefusedChange, SizesAndPositionsNoImageCanHold) {
  const Bytes v4 = Image("v4_4096.cfb");
  const Bytes v3 = Image("v3_list_tree.cfb");
  // Version 4: 2^32 sectors of 4096 bytes at most, FAT included.
  Expect(v4, u"Data", kAbsurd, STG_E_INVALIDFUNCTION, 0x7FFFFFFFFFFFF000ll, STG_E_MEDIUMFULL);
  Expect(v4, u"Tiny", kAbsurd, STG_E_INVALIDFUNCTION, 0x7FFFFFFFFFFFFFFFll, STG_E_MEDIUMFULL);
  Expect(v4, u"Data", 1ull << 44, STG_E_INVALIDFUNCTION, int64_t(1) << 44, STG_E_MEDIUMFULL);
  Expect(v4, u"Data", (1ull << 44) - 4096, STG_E_INVALIDFUNCTION, (int64_t(1) << 44) - 8192, STG_E_MEDIUMFULL);
  // Version 3: a 32-bit size.
  Expect(v3, u"A", 0x100000000ull, STG_E_INVALIDFUNCTION, 0xFFFFFFFDll, STG_E_MEDIUMFULL);
  Expect(v3, u"A", kAbsurd, STG_E_INVALIDFUNCTION, 0x7FFFFFFFFFFFF000ll, STG_E_MEDIUMFULL);
}

TEST_F(RefusedChange, CraftedImageOpenedForWriting) {
  const Bytes crafted = WithSize(Image("v4_4096.cfb"), u"Tiny", kWraps);
  // The damaged stream cannot be opened; its neighbours refuse absurd sizes and stay intact.
  {
    MemFile f = MemFile::Open(crafted, kRW);
    ASSERT_TRUE(f.stg);
    Ptr<IStream> s;
    EXPECT_EQ(STG_E_DOCFILECORRUPT, f.stg->OpenStream(u"Tiny", nullptr, kRW, 0, s.out()));
    // Destroying it frees none of its (unknown) sectors, so no other stream loses any.
    EXPECT_EQ(S_OK, f.stg->DestroyElement(u"Tiny"));
    WriteStream(f.stg.get(), u"New", Pattern(3000, 6));
    f.stg.reset();
    MemFile g = MemFile::Open(f.Image(), kRead);
    EXPECT_EQ(Pattern(10000, 1), ReadStream(g.stg.get(), u"Data"));
    EXPECT_EQ(Pattern(3000, 6), ReadStream(g.stg.get(), u"New"));
  }
  Expect(crafted, u"Data", kAbsurd, STG_E_INVALIDFUNCTION, 0x7FFFFFFFFFFFF000ll, STG_E_MEDIUMFULL);
}

// A medium that holds at most `limit` bytes, as a full disk does.
class CappedLockBytes final : public ILockBytes {
 public:
  CappedLockBytes(ILockBytes* inner, uint64_t limit) : inner_(inner), limit_(limit) { inner_->AddRef(); }
  ~CappedLockBytes() { inner_->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ILockBytes) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT ReadAt(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* got) override {
    return inner_->ReadAt(off, pv, cb, got);
  }
  HRESULT WriteAt(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* put) override {
    if (put) *put = 0;
    if (off.QuadPart + cb > limit_) return STG_E_MEDIUMFULL;
    ++writes_;
    return inner_->WriteAt(off, pv, cb, put);
  }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER cb) override {
    if (cb.QuadPart > limit_) return STG_E_MEDIUMFULL;
    return inner_->SetSize(cb);
  }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flag) override { return inner_->Stat(st, flag); }
  int Writes() const { return writes_; }

 private:
  ILockBytes* inner_;
  uint64_t limit_;
  ULONG refs_ = 1;
  int writes_ = 0;
};

TEST(MediumFull, GrowthTheMediumCannotTakeIsRefusedBeforeAnythingIsWritten) {
  MemFile mem = MemFile::Create();
  WriteStream(mem.stg.get(), u"keep", Pattern(20000, 5));
  mem.stg.reset();
  const Bytes image = mem.Image();
  for (bool viaWrite : {false, true}) {
    MemFile copy = MemFile::Open(image, kRW);
    copy.stg.reset();
    auto* disk = new CappedLockBytes(copy.lb.get(), image.size() + 64 * 1024);
    Ptr<IStorage> stg;
    ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(disk, nullptr, kRW, nullptr, 0, stg.out()));
    {
      Ptr<IStream> s;
      ASSERT_EQ(S_OK, stg->OpenStream(u"keep", nullptr, kRW, 0, s.out()));
      int writesBefore = disk->Writes();
      if (viaWrite) {
        LARGE_INTEGER at;
        at.QuadPart = 1 << 20;
        ASSERT_EQ(S_OK, s->Seek(at, STREAM_SEEK_SET, nullptr));
        ULONG put = 0;
        EXPECT_EQ(STG_E_MEDIUMFULL, s->Write("x", 1, &put));
      } else {
        EXPECT_EQ(STG_E_MEDIUMFULL, s->SetSize(U(1 << 20)));
      }
      EXPECT_EQ(writesBefore, disk->Writes()) << "written before the medium refused";
      // What fits still goes in.
      ASSERT_EQ(S_OK, s->SetSize(U(30000)));
    }
    stg.reset();
    disk->Release();
    Bytes after = LockBytesImage(copy.lb.get());
    MemFile check = MemFile::Open(after, kRead);
    Bytes want = Pattern(20000, 5);
    want.resize(30000, 0);
    EXPECT_EQ(want, ReadStream(check.stg.get(), u"keep")) << "via write " << viaWrite;
    EXPECT_NE(std::string::npos, OlefileDump(after).find(StreamLine(u"keep", want)));
  }
}

// Growth takes no more of the medium than the image uses: room made in advance for a stream
// that then reuses freed sectors is given back.
TEST(MediumFull, GrowthIntoFreedSectorsLeavesNoSlack) {
  MemFile f = MemFile::Create();
  Ptr<IStream> s;
  ASSERT_EQ(S_OK, f.stg->CreateStream(u"s", kCreate, 0, 0, s.out()));
  ASSERT_EQ(S_OK, s->SetSize(U(1 << 20)));
  const size_t full = f.Image().size();
  ASSERT_EQ(S_OK, s->SetSize(U(0)));
  ASSERT_EQ(S_OK, s->SetSize(U(1 << 20)));
  EXPECT_EQ(full, f.Image().size());
  s.reset();
  EXPECT_EQ(Bytes(1 << 20, 0), ReadStream(f.stg.get(), u"s"));
}

}  // namespace
