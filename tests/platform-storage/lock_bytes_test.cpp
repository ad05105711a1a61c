// ILockBytes on global memory: growth, zero fill, sizes, region locks, the handle behind it,
// and what the storage functions do with an empty or foreign array.
#include "storage_test_util.h"

using namespace storage_test;

namespace {

ULARGE_INTEGER U(uint64_t v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

TEST(LockBytes, GrowsAsWrittenAndReadsBack) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
  Ptr<ILockBytes> lb;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(h, FALSE, lb.out()));
  ULONG n = 0;
  ASSERT_EQ(S_OK, lb->WriteAt(U(1000), "abc", 3, &n));
  EXPECT_EQ(3u, n);
  STATSTG st;
  ASSERT_EQ(S_OK, lb->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(1003u, st.cbSize.QuadPart);
  EXPECT_EQ(DWORD(STGTY_LOCKBYTES), st.type);
  uint8_t buf[1010];
  ASSERT_EQ(S_OK, lb->ReadAt(U(0), buf, sizeof buf, &n));
  EXPECT_EQ(1003u, n);  // reading past the end is short, not an error
  EXPECT_EQ(Bytes(1000, 0), Bytes(buf, buf + 1000));
  EXPECT_EQ(0, std::memcmp(buf + 1000, "abc", 3));
  ASSERT_EQ(S_OK, lb->ReadAt(U(5000), buf, 10, &n));
  EXPECT_EQ(0u, n);
  // Shrinking and growing again reads zeros, not the old bytes.
  ASSERT_EQ(S_OK, lb->SetSize(U(1001)));
  ASSERT_EQ(S_OK, lb->SetSize(U(1003)));
  ASSERT_EQ(S_OK, lb->ReadAt(U(1000), buf, 3, &n));
  EXPECT_EQ(0, std::memcmp(buf, "a\0\0", 3));
  // The handle is the caller's block, holding the array at its start.
  HGLOBAL got = nullptr;
  ASSERT_EQ(S_OK, GetHGlobalFromILockBytes(lb.get(), &got));
  EXPECT_EQ(h, got);
  EXPECT_GE(GlobalSize(got), 1003u);
  auto* p = static_cast<uint8_t*>(GlobalLock(got));
  EXPECT_EQ('a', p[1000]);
  GlobalUnlock(got);
  lb.reset();
  // Not deleted on release: still ours to free.
  EXPECT_EQ(nullptr, GlobalFree(h));
}

TEST(LockBytes, ExistingBlockKeepsItsContentAndSize) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 5);
  std::memcpy(GlobalLock(h), "hello", 5);
  GlobalUnlock(h);
  Ptr<ILockBytes> lb;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(h, TRUE, lb.out()));
  STATSTG st;
  ASSERT_EQ(S_OK, lb->Stat(&st, STATFLAG_DEFAULT));
  EXPECT_EQ(5u, st.cbSize.QuadPart);
  char b[5];
  ULONG n;
  ASSERT_EQ(S_OK, lb->ReadAt(U(0), b, 5, &n));
  EXPECT_EQ(0, std::memcmp(b, "hello", 5));
  EXPECT_EQ(S_FALSE, StgIsStorageILockBytes(lb.get()));
}

TEST(LockBytes, RegionLocks) {
  Ptr<ILockBytes> lb;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, lb.out()));
  EXPECT_EQ(S_OK, lb->LockRegion(U(0), U(100), LOCK_EXCLUSIVE));
  EXPECT_EQ(STG_E_LOCKVIOLATION, lb->LockRegion(U(50), U(10), LOCK_WRITE));
  EXPECT_EQ(S_OK, lb->LockRegion(U(100), U(10), LOCK_WRITE));
  EXPECT_EQ(STG_E_LOCKVIOLATION, lb->UnlockRegion(U(0), U(99), LOCK_EXCLUSIVE));
  EXPECT_EQ(S_OK, lb->UnlockRegion(U(0), U(100), LOCK_EXCLUSIVE));
  EXPECT_EQ(S_OK, lb->LockRegion(U(50), U(10), LOCK_WRITE));
}

// A lock bytes object of someone else's making has no global block behind it.
struct ForeignLockBytes : ILockBytes {
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT ReadAt(ULARGE_INTEGER, void*, ULONG, ULONG*) override { return E_FAIL; }
  HRESULT WriteAt(ULARGE_INTEGER, const void*, ULONG, ULONG*) override { return E_FAIL; }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_FAIL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_FAIL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_FAIL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_FAIL; }
};

TEST(LockBytes, ArgumentsAndForeignObjects) {
  ForeignLockBytes foreign;
  HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
  EXPECT_EQ(E_INVALIDARG, GetHGlobalFromILockBytes(&foreign, &h));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(E_INVALIDARG, CreateILockBytesOnHGlobal(nullptr, TRUE, nullptr));
  IStorage* stg = reinterpret_cast<IStorage*>(1);
  EXPECT_EQ(STG_E_INVALIDPOINTER, StgOpenStorageOnILockBytes(nullptr, nullptr, kRW, nullptr, 0, &stg));
  EXPECT_EQ(nullptr, stg);
  EXPECT_EQ(E_FAIL, StgIsStorageILockBytes(&foreign));
}

// The library's own sequence: a zero-sized moveable block, a storage on it, the image taken
// through Stat and the handle while the storage is still open, and opened again from a copy.
TEST(LockBytes, ImageOfAMemoryStorageWhileItIsOpen) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, 0);
  Ptr<ILockBytes> lb;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(h, FALSE, lb.out()));
  Ptr<IStorage> stg;
  ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb.get(), 0x1012, 0, stg.out()));
  WriteStream(stg.get(), u"DirtyFlagsStored", Bytes{1});
  EXPECT_EQ(S_OK, StgIsStorageILockBytes(lb.get()));
  STATSTG st;
  ASSERT_EQ(S_OK, lb->Stat(&st, STATFLAG_NONAME));
  HGLOBAL got;
  ASSERT_EQ(S_OK, GetHGlobalFromILockBytes(lb.get(), &got));
  auto* p = static_cast<uint8_t*>(GlobalLock(got));
  Bytes image(p, p + st.cbSize.QuadPart);
  GlobalUnlock(got);
  stg.reset();
  lb.reset();
  GlobalFree(h);
  MemFile g = MemFile::Open(image, 0x12);
  EXPECT_EQ(Bytes{1}, ReadStream(g.stg.get(), u"DirtyFlagsStored"));
  // Without STGM_CREATE a non-empty array is not overwritten.
  Ptr<IStorage> again;
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgCreateDocfileOnILockBytes(g.lb.get(), kRW, 0, again.out()));
}

}  // namespace
