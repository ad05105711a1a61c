// The walk over a compound file image used by the fuzz target and its regression test.
#include "walk.h"

#include <cstring>
#include <string>
#include <vector>

#include "windows.h"

namespace {

// Bounds that keep one input cheap however large the image claims to be.
constexpr int kMaxDepth = 48;
// Each stream is read in 4096-byte chunks until at least 1 MiB (256 chunks) has been read.
constexpr ULONG kReadChunk = 4096;
constexpr uint64_t kMaxBytesPerStream = 1u << 20;
// Beyond what any compound file can hold (2^32 sectors of 4096 bytes).
constexpr uint64_t kAbsurdSize = 0xFFFFFFFFFFFFF001ull;
// Near the top of the signed 64-bit range, so that the Seek and 16-byte Write below ask for an
// offset no image can reach.
constexpr int64_t kFarPosition = 0x7FFFFFFFFFFFF000ll;

// Storages that do not expose IPropertySetStorage are skipped. Every enumerated set is opened
// read-only and each property is read by id, read again by name when it has one, copied, and asked
// for its name.
void WalkPropertySets(IStorage* stg) {
  IPropertySetStorage* pss = nullptr;
  if (FAILED(stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&pss)))) return;
  IEnumSTATPROPSETSTG* sets = nullptr;
  if (SUCCEEDED(pss->Enum(&sets))) {
    STATPROPSETSTG ss;
    ULONG got = 0;
    while (sets->Next(1, &ss, &got) == S_OK && got == 1) {
      IPropertyStorage* ps = nullptr;
      if (FAILED(pss->Open(ss.fmtid, STGM_READ | STGM_SHARE_EXCLUSIVE, &ps))) continue;
      IEnumSTATPROPSTG* props = nullptr;
      if (SUCCEEDED(ps->Enum(&props))) {
        STATPROPSTG sp;
        while (props->Next(1, &sp, &got) == S_OK && got == 1) {
          PROPSPEC propSpec;
          propSpec.ulKind = PRSPEC_PROPID;
          propSpec.propid = sp.propid;
          PROPVARIANT v;
          if (SUCCEEDED(ps->ReadMultiple(1, &propSpec, &v))) {
            if (v.vt == VT_STORAGE && v.pStorage) {
              STATSTG st;
              if (SUCCEEDED(v.pStorage->Stat(&st, STATFLAG_DEFAULT))) CoTaskMemFree(st.pwcsName);
            }
            PROPVARIANT copy;
            // The copy is taken only to run PropVariantCopy, and is cleared at once.
            if (SUCCEEDED(PropVariantCopy(&copy, &v))) PropVariantClear(&copy);
            PropVariantClear(&v);
          }
          if (sp.lpwstrName) {
            propSpec.ulKind = PRSPEC_LPWSTR;
            propSpec.lpwstr = sp.lpwstrName;
            if (SUCCEEDED(ps->ReadMultiple(1, &propSpec, &v))) PropVariantClear(&v);
          }
          LPOLESTR name = nullptr;
          if (ps->ReadPropertyNames(1, &sp.propid, &name) == S_OK) CoTaskMemFree(name);
          // The name the enumerator allocated is freed only after the by-name read has used it.
          CoTaskMemFree(sp.lpwstrName);
        }
        props->Release();
      }
      STATPROPSETSTG st;
      ps->Stat(&st);
      ps->Release();
    }
    sets->Release();
  }
  pss->Release();
}

// The root is depth 0, so at most 49 nested levels are walked before recursion stops.
void WalkStorage(IStorage* stg, int depth) {
  if (depth > kMaxDepth) return;
  STATSTG self;
  if (SUCCEEDED(stg->Stat(&self, STATFLAG_DEFAULT))) CoTaskMemFree(self.pwcsName);
  IEnumSTATSTG* en = nullptr;
  if (FAILED(stg->EnumElements(0, nullptr, 0, &en))) return;
  STATSTG st;
  ULONG got = 0;
  std::vector<uint8_t> buf(kReadChunk);
  while (en->Next(1, &st, &got) == S_OK && got == 1) {
    if (st.type == STGTY_STREAM) {
      IStream* s = nullptr;
      if (SUCCEEDED(stg->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s))) {
        uint64_t total = 0;
        ULONG n = 0;
        while (total < kMaxBytesPerStream && SUCCEEDED(s->Read(buf.data(), kReadChunk, &n)) && n > 0) total += n;
        LARGE_INTEGER back;
        // Seeks to one byte before the end and reads it. The results are ignored, so an empty
        // stream, where that position is invalid, goes on without harm.
        back.QuadPart = -1;
        s->Seek(back, STREAM_SEEK_END, nullptr);
        s->Read(buf.data(), 1, &n);
        s->Release();
      }
    } else if (st.type == STGTY_STORAGE) {
      IStorage* sub = nullptr;
      if (SUCCEEDED(stg->OpenStorage(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub))) {
        WalkStorage(sub, depth + 1);
        sub->Release();
      }
    }
    // Every enumerated name is freed, including those of elements that are neither a stream nor a
    // storage.
    CoTaskMemFree(st.pwcsName);
  }
  en->Release();
  WalkPropertySets(stg);
}

// STGM_CREATE replaces any existing "fz". The stream is written 100 and then 5000 bytes and cut
// back to 10, so it both grows and shrinks.
void Mutate(IStorage* stg) {
  IStream* s = nullptr;
  std::vector<uint8_t> buf(5000, 0x5A);
  ULONG n;
  if (SUCCEEDED(stg->CreateStream(u"fz", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s))) {
    s->Write(buf.data(), 100, &n);
    s->Write(buf.data(), ULONG(buf.size()), &n);
    ULARGE_INTEGER sz;
    sz.QuadPart = 10;
    s->SetSize(sz);
    s->Release();
  }
  IEnumSTATSTG* en = nullptr;
  if (SUCCEEDED(stg->EnumElements(0, nullptr, 0, &en))) {
    STATSTG st;
    ULONG got = 0;
    int i = 0;
    // Elements are changed while they are being enumerated: the first is renamed, the second
    // destroyed, and the third, if it is a stream, is extended by 5000 bytes and then given an
    // oversized size and position.
    while (en->Next(1, &st, &got) == S_OK && got == 1) {
      if (i == 0) stg->RenameElement(st.pwcsName, u"renamed");
      if (i == 1) stg->DestroyElement(st.pwcsName);
      if (i == 2 && st.type == STGTY_STREAM &&
          SUCCEEDED(stg->OpenStream(st.pwcsName, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &s))) {
        s->Write(buf.data(), ULONG(buf.size()), &n);
        // A size and a position no image can hold: refused before anything changes.
        ULARGE_INTEGER huge;
        huge.QuadPart = kAbsurdSize;
        s->SetSize(huge);
        LARGE_INTEGER far;
        far.QuadPart = kFarPosition;
        s->Seek(far, STREAM_SEEK_SET, nullptr);
        s->Write(buf.data(), 16, &n);
        s->Release();
      }
      CoTaskMemFree(st.pwcsName);
      ++i;
    }
    en->Release();
  }
  IPropertySetStorage* pss = nullptr;
  if (SUCCEEDED(stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&pss)))) {
    IPropertyStorage* ps = nullptr;
    // Only an existing Summary Information set is opened. The 2 passed to WriteMultiple is the
    // first property id handed out to new names such as "fuzzed".
    if (SUCCEEDED(pss->Open(FMTID_SummaryInformation, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &ps))) {
      PROPSPEC propSpec;
      propSpec.ulKind = PRSPEC_LPWSTR;
      propSpec.lpwstr = const_cast<LPOLESTR>(u"fuzzed");
      PROPVARIANT v;
      std::memset(&v, 0, sizeof v);
      v.vt = VT_I4;
      v.lVal = 7;
      ps->WriteMultiple(1, &propSpec, &v, 2);
      ps->Release();
    }
    pss->Release();
  }
}

// Returns the HRESULT of opening, not of the walk. With mutate, the same storage is walked again
// after Mutate, before it is released.
long OpenAndWalk(ILockBytes* lb, DWORD mode, bool mutate) {
  IStorage* stg = nullptr;
  HRESULT hr = StgOpenStorageOnILockBytes(lb, nullptr, mode, nullptr, 0, &stg);
  if (FAILED(hr)) return hr;
  WalkStorage(stg, 0);
  if (mutate) {
    Mutate(stg);
    WalkStorage(stg, 0);
  }
  stg->Release();
  return hr;
}

}  // namespace

// A zero size skips the copy, leaving a block with no data. Passing TRUE makes the lock bytes free
// the block when released, so the block is freed here only when CreateILockBytesOnHGlobal fails.
long WalkCompoundImage(const uint8_t* data, size_t size, bool mutate) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!h) return E_OUTOFMEMORY;
  if (size) {
    std::memcpy(GlobalLock(h), data, size);
    GlobalUnlock(h);
  }
  ILockBytes* lb = nullptr;
  HRESULT hr = CreateILockBytesOnHGlobal(h, TRUE, &lb);
  if (FAILED(hr)) {
    GlobalFree(h);
    return hr;
  }
  // The result is ignored; the call only exercises the signature check.
  StgIsStorageILockBytes(lb);
  // The writable pass runs only if this read-only open succeeded, and its result does not change
  // the value returned.
  hr = OpenAndWalk(lb, STGM_READ | STGM_SHARE_DENY_WRITE, false);
  if (SUCCEEDED(hr) && mutate) {
    OpenAndWalk(lb, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, true);
    // What the writer left must open and walk again.
    OpenAndWalk(lb, STGM_READ | STGM_SHARE_DENY_WRITE, false);
  }
  lb->Release();
  return hr;
}
