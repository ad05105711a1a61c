// IStorage over a compound file (root and nested storages, direct mode), the Stg* entry points
// that create and open compound files on files and on ILockBytes, and the STATSTG records of
// elements. A storage also answers QueryInterface for IPropertySetStorage.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "combaseapi.h"
#include "../base/com_object.h"
#include "storage_internal.h"

namespace kp::stg {

namespace {

// Private identifier through which the library recognises its own storage objects.
const IID kIID_StorageImpl = {0x6b707374, 0x6f72, 0x4167, {0x9e, 0x11, 0x43, 0x46, 0x42, 0x53, 0x54, 0x47}};

// The low two bits of a mode select read, write or read-write; 3 is not a valid access value.
constexpr DWORD kAccessMask = 3;
// Mask of the STGM_SHARE_* sharing bits.
constexpr DWORD kShareMask = 0x70;

}  // namespace

// Validates the mode for opening or creating a child element. It requires a valid access value and
// exclusive sharing, and refuses the transacted and conversion flags and delete-on-release. Write
// access is allowed only under a writable parent; read-only modes pass under any parent.
HRESULT CheckElementMode(DWORD mode, bool parentWritable) {
  if ((mode & kAccessMask) == 3) return STG_E_INVALIDFLAG;
  if ((mode & kShareMask) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  if (mode & (STGM_TRANSACTED | STGM_PRIORITY | STGM_CONVERT | STGM_SIMPLE | STGM_NOSCRATCH | STGM_NOSNAPSHOT))
    return STG_E_INVALIDFLAG;
  if (mode & STGM_DELETEONRELEASE) return STG_E_INVALIDFUNCTION;
  if ((mode & kAccessMask) != 0 && !parentWritable) return STG_E_ACCESSDENIED;
  return S_OK;
}

// Fills a STATSTG from directory entry id. The name is a task-allocated copy that the caller must
// free; it is null when withName is false or the copy fails. Storages always report size 0.
void FillStat(CompoundFile& cf, uint32_t id, DWORD mode, STATSTG* st, bool withName) {
  DirEntry& e = cf.Entry(id);
  std::memset(st, 0, sizeof *st);
  if (withName) st->pwcsName = DupTaskString(e.name);
  st->type = e.type == kTypeStream ? STGTY_STREAM : STGTY_STORAGE;
  st->cbSize.QuadPart = e.type == kTypeStream ? e.size : 0;
  st->mtime = ToFileTime(e.mtime);
  st->ctime = ToFileTime(e.ctime);
  st->grfMode = mode;
  st->clsid = e.clsid;
  st->grfStateBits = e.stateBits;
}

namespace {

// One open storage (the root at id 0 or a nested storage) over a CompoundFile shared by every
// object on the same file, along with its recursive mutex. gen_ records the entry's generation at
// construction, and Guard answers STG_E_REVERTED once Alive no longer accepts that id and
// generation.
class Storage final : public ComObject<Storage, IStorage, IPropertySetStorage> {
 public:
  Storage(std::shared_ptr<CompoundFile> cf, uint32_t id, DWORD mode)
      : cf_(std::move(cf)), id_(id), gen_(cf_->Entry(id).generation), mode_(mode) {}

  std::shared_ptr<CompoundFile> File() const { return cf_; }
  uint32_t Id() const { return id_; }

  // Each storage object flushes the shared file under its lock when destroyed. Errors are
  // swallowed because a destructor has no way to return them.
  ~Storage() {
    try {
      std::lock_guard<std::recursive_mutex> g(cf_->mu);
      cf_->Flush();
    } catch (...) {
      // Nothing to report to: the image keeps what the last successful flush wrote.
    }
  }
  static bool AlsoAnswers(REFIID riid) { return riid == kIID_StorageImpl; }

  // Adds a new stream or storage under this one, replacing an element of that name when the
  // mode has STGM_CREATE, and writes the directory out.
  HRESULT CreateElement(const OLECHAR* name, DWORD mode, uint8_t type, uint32_t* id) {
    std::u16string n;
    HRESULT hr = CheckNewName(name, &n);
    if (FAILED(hr)) return hr;
    // CheckElementMode refuses only writable modes under a read-only parent. The Writable check
    // after it also refuses creating a read-only element there.
    hr = CheckElementMode(mode, Writable());
    if (FAILED(hr)) return hr;
    if (!Writable()) return STG_E_ACCESSDENIED;
    // When an element of that name exists and STGM_CREATE is absent, nothing is changed.
    uint32_t existing = cf_->Find(id_, n);
    if (existing != kNoStream) {
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      hr = cf_->RemoveEntry(existing);
      if (FAILED(hr)) return hr;
    }
    hr = cf_->AddEntry(id_, n, type, id);
    if (FAILED(hr)) return hr;
    return cf_->Flush();
  }

  // IStorage
  HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStream** ppstm) override {
    return Guard([&]() -> HRESULT {
      if (!ppstm) return STG_E_INVALIDPOINTER;
      *ppstm = nullptr;
      if (r1 || r2) return STG_E_INVALIDPARAMETER;
      uint32_t id;
      HRESULT hr = CreateElement(name, mode, kTypeStream, &id);
      if (FAILED(hr)) return hr;
      return NewStream(cf_, id, mode & ~DWORD(STGM_CREATE), ppstm);
    });
  }

  HRESULT OpenStream(const OLECHAR* name, void* r1, DWORD mode, DWORD r2, IStream** ppstm) override {
    return Guard([&]() -> HRESULT {
      if (!ppstm) return STG_E_INVALIDPOINTER;
      *ppstm = nullptr;
      if (r1 || r2) return STG_E_INVALIDPARAMETER;
      // The order of checks decides which error is reported: out-pointer, reserved arguments,
      // name, STGM_CREATE, mode, and only then the lookup.
      if (!name) return STG_E_INVALIDNAME;
      if (mode & STGM_CREATE) return STG_E_INVALIDFLAG;
      HRESULT hr = CheckElementMode(mode, Writable());
      if (FAILED(hr)) return hr;
      uint32_t id = cf_->Find(id_, std::u16string(name));
      // A name that exists but belongs to a storage is reported as not found. OpenStorage treats a
      // stream name the same way.
      if (id == kNoStream || cf_->Entry(id).type != kTypeStream) return STG_E_FILENOTFOUND;
      // PrepareStream runs before the stream object exists, so on failure *ppstm stays null.
      hr = cf_->PrepareStream(id);
      if (FAILED(hr)) return hr;
      return NewStream(cf_, id, mode, ppstm);
    });
  }

  HRESULT CreateStorage(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStorage** ppstg) override {
    return Guard([&]() -> HRESULT {
      if (!ppstg) return STG_E_INVALIDPOINTER;
      *ppstg = nullptr;
      if (r1 || r2) return STG_E_INVALIDPARAMETER;
      uint32_t id;
      HRESULT hr = CreateElement(name, mode, kTypeStorage, &id);
      if (FAILED(hr)) return hr;
      return NewStorage(cf_, id, mode & ~DWORD(STGM_CREATE), ppstg);
    });
  }

  HRESULT OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                      IStorage** ppstg) override {
    return Guard([&]() -> HRESULT {
      if (!ppstg) return STG_E_INVALIDPOINTER;
      *ppstg = nullptr;
      if (reserved) return STG_E_INVALIDPARAMETER;
      // Priority opens and exclusion lists are not supported here.
      if (priority || exclude) return STG_E_INVALIDFUNCTION;
      if (!name) return STG_E_INVALIDNAME;
      if (mode & STGM_CREATE) return STG_E_INVALIDFLAG;
      HRESULT hr = CheckElementMode(mode, Writable());
      if (FAILED(hr)) return hr;
      uint32_t id = cf_->Find(id_, std::u16string(name));
      if (id == kNoStream || cf_->Entry(id).type != kTypeStorage) return STG_E_FILENOTFOUND;
      return NewStorage(cf_, id, mode, ppstg);
    });
  }

  // Copies every child into dest, then this storage's class and state bits. Excluding IID_IStorage
  // or IID_IStream skips all children of that kind, and snbExclude skips children by name,
  // ignoring case. Child storages are merged into storages of the same name already in dest.
  HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* dest) override {
    if (!dest) return STG_E_INVALIDPOINTER;
    if (ciidExclude && !rgiidExclude) return STG_E_INVALIDPOINTER;
    try {
      bool skipStorages = false, skipStreams = false;
      for (DWORD i = 0; i < ciidExclude; ++i) {
        if (rgiidExclude[i] == IID_IStorage) skipStorages = true;
        if (rgiidExclude[i] == IID_IStream) skipStreams = true;
      }
      std::vector<STATSTG> kids;
      CLSID clsid{};
      DWORD bits = 0;
      {
        // The lock is held only while the children are listed. The copies run after it is
        // released, and each guarded call they make takes the lock again.
        std::lock_guard<std::recursive_mutex> g(cf_->mu);
        if (!cf_->Alive(id_, gen_)) return STG_E_REVERTED;
        // Copying a storage into itself or into one of its own descendants never ends.
        std::shared_ptr<CompoundFile> dcf;
        uint32_t did;
        if (InspectStorage(dest, &dcf, &did) && dcf == cf_) {
          // Walks up the parents from the destination; reaching this storage means dest lies
          // inside it. E.g. copying entry 3 into its grandchild 9 reaches 3 from 9 and is refused.
          for (uint32_t x = did; x != kNoStream; x = cf_->Entry(x).parent)
            if (x == id_) return STG_E_ACCESSDENIED;
        }
        for (uint32_t k : cf_->Entry(id_).kids) {
          STATSTG st;
          FillStat(*cf_, k, 0, &st, true);
          // FillStat gives a null name when the copy fails. The names gathered so far are freed
          // before returning.
          if (!st.pwcsName) {
            for (auto& s : kids) CoTaskMemFree(s.pwcsName);
            return STG_E_INSUFFICIENTMEMORY;
          }
          kids.push_back(st);
        }
        clsid = cf_->Entry(id_).clsid;
        bits = cf_->Entry(id_).stateBits;
      }
      HRESULT hr = S_OK;
      // After the first failure, the remaining names are only freed, not copied.
      for (auto& st : kids) {
        if (SUCCEEDED(hr) && !Excluded(snbExclude, st.pwcsName)) {
          if (st.type == STGTY_STREAM && !skipStreams)
            hr = CopyStreamElement(st.pwcsName, dest, st.pwcsName);
          else if (st.type == STGTY_STORAGE && !skipStorages)
            hr = CopyStorageElement(st.pwcsName, dest, st.pwcsName, true);
        }
        CoTaskMemFree(st.pwcsName);
      }
      if (FAILED(hr)) return hr;
      hr = dest->SetClass(clsid);
      if (FAILED(hr)) return hr;
      // A mask of 0xFFFFFFFF replaces all of dest's state bits with this storage's bits.
      return dest->SetStateBits(bits, 0xFFFFFFFF);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
  }

  // Copies or moves one element to dest under newName. A move within this same storage is a
  // rename. Otherwise the element is copied and, for a move, destroyed here only after the copy
  // succeeds, so a failed copy leaves the source in place.
  HRESULT MoveElementTo(const OLECHAR* name, IStorage* dest, const OLECHAR* newName, DWORD flags) override {
    if (!dest) return STG_E_INVALIDPOINTER;
    if (flags != STGMOVE_MOVE && flags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
    try {
      std::u16string n, nn;
      if (!name) return STG_E_INVALIDNAME;
      HRESULT hr = CheckNewName(newName, &nn);
      if (FAILED(hr)) return hr;
      uint8_t type;
      {
        std::lock_guard<std::recursive_mutex> g(cf_->mu);
        if (!cf_->Alive(id_, gen_)) return STG_E_REVERTED;
        uint32_t id = cf_->Find(id_, std::u16string(name));
        if (id == kNoStream) return STG_E_FILENOTFOUND;
        // Copying needs only read access; only a move requires this storage to be writable.
        if (flags == STGMOVE_MOVE && !Writable()) return STG_E_ACCESSDENIED;
        type = cf_->Entry(id).type;
        // Moving an element within its own storage is a rename.
        std::shared_ptr<CompoundFile> dcf;
        uint32_t did;
        if (flags == STGMOVE_MOVE && InspectStorage(dest, &dcf, &did) && dcf == cf_ && did == id_) {
          // Any element already holding the new name is a clash, including the moved element
          // itself. RenameElement, by contrast, allows renaming an element to its own name.
          if (cf_->Find(id_, nn) != kNoStream) return STG_E_FILEALREADYEXISTS;
          hr = cf_->RenameEntry(id, nn);
          if (FAILED(hr)) return hr;
          return cf_->Flush();
        }
        // A storage may not be moved or copied into itself or any of its descendants, found by
        // walking up the parents from the destination.
        if (type == kTypeStorage && InspectStorage(dest, &dcf, &did) && dcf == cf_) {
          for (uint32_t x = did; x != kNoStream; x = cf_->Entry(x).parent)
            if (x == id) return STG_E_ACCESSDENIED;
        }
      }
      // The destination must not hold the new name already: nothing there is overwritten.
      STATSTG probe;
      IEnumSTATSTG* en = nullptr;
      // The clash check goes through dest's own enumerator, so it works for any IStorage. Names
      // are compared ignoring case.
      hr = dest->EnumElements(0, nullptr, 0, &en);
      if (FAILED(hr)) return hr;
      bool clash = false;
      ULONG got = 0;
      while (!clash && en->Next(1, &probe, &got) == S_OK && got == 1) {
        std::u16string pn(probe.pwcsName ? probe.pwcsName : u"");
        clash = NamesEqualNoCase(pn, nn);
        CoTaskMemFree(probe.pwcsName);
      }
      en->Release();
      if (clash) return STG_E_FILEALREADYEXISTS;
      hr =
          type == kTypeStream ? CopyStreamElement(name, dest, newName) : CopyStorageElement(name, dest, newName, false);
      if (FAILED(hr)) return hr;
      // DestroyElement runs only after the copy has succeeded.
      if (flags == STGMOVE_MOVE) return DestroyElement(name);
      return S_OK;
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
  }

  // Only the four commit flags are accepted, and which of them is set makes no difference: in
  // direct mode, Commit is just a flush.
  HRESULT Commit(DWORD flags) override {
    if (flags & ~DWORD(STGC_OVERWRITE | STGC_ONLYIFCURRENT | STGC_DANGEROUSLYCOMMITMERELYTODISK | STGC_CONSOLIDATE))
      return STG_E_INVALIDFLAG;
    return Guard([&]() -> HRESULT { return cf_->Flush(); });
  }

  // Direct mode: every change is already in the image; there is nothing to throw away.
  HRESULT Revert() override {
    return Guard([&]() -> HRESULT { return S_OK; });
  }

  HRESULT EnumElements(DWORD r1, void* r2, DWORD r3, IEnumSTATSTG** ppenum) override {
    return Guard([&]() -> HRESULT {
      if (!ppenum) return STG_E_INVALIDPOINTER;
      *ppenum = nullptr;
      if (r1 || r2 || r3) return STG_E_INVALIDPARAMETER;
      // A snapshot: names travel separately, the enumerator hands out its own copies.
      std::vector<EnumItem> items;
      // The children are captured under the lock, so the enumerator does not see later changes to
      // the storage.
      for (uint32_t k : cf_->Entry(id_).kids) {
        EnumItem it;
        FillStat(*cf_, k, 0, &it.stat, false);
        it.name = cf_->Entry(k).name;
        items.push_back(std::move(it));
      }
      return NewEnumSTATSTG(std::move(items), ppenum);
    });
  }

  HRESULT DestroyElement(const OLECHAR* name) override {
    return Guard([&]() -> HRESULT {
      if (!name) return STG_E_INVALIDNAME;
      if (!Writable()) return STG_E_ACCESSDENIED;
      uint32_t id = cf_->Find(id_, std::u16string(name));
      if (id == kNoStream) return STG_E_FILENOTFOUND;
      // The element is removed, then the directory is written out.
      HRESULT hr = cf_->RemoveEntry(id);
      if (FAILED(hr)) return hr;
      return cf_->Flush();
    });
  }

  HRESULT RenameElement(const OLECHAR* oldName, const OLECHAR* newName) override {
    return Guard([&]() -> HRESULT {
      if (!oldName) return STG_E_INVALIDNAME;
      std::u16string nn;
      HRESULT hr = CheckNewName(newName, &nn);
      if (FAILED(hr)) return hr;
      if (!Writable()) return STG_E_ACCESSDENIED;
      uint32_t id = cf_->Find(id_, std::u16string(oldName));
      if (id == kNoStream) return STG_E_FILENOTFOUND;
      uint32_t other = cf_->Find(id_, nn);
      // Renaming an element to a name it already has (other == id) is allowed.
      if (other != kNoStream && other != id) return STG_E_FILEALREADYEXISTS;
      hr = cf_->RenameEntry(id, nn);
      if (FAILED(hr)) return hr;
      return cf_->Flush();
    });
  }

  HRESULT SetElementTimes(const OLECHAR* name, const FILETIME* pctime, const FILETIME* patime,
                          const FILETIME* pmtime) override {
    (void)patime;  // the format keeps no access time
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      // A null name sets the times of this storage itself; StgSetTimes uses this for the root.
      uint32_t id = id_;
      if (name) {
        id = cf_->Find(id_, std::u16string(name));
        if (id == kNoStream) return STG_E_FILENOTFOUND;
      }
      DirEntry& e = cf_->Entry(id);
      // Streams keep no times in the format; the root keeps no creation time.
      if (e.type == kTypeStream) return S_OK;
      if (pctime && e.type != kTypeRoot) e.ctime = FromFileTime(*pctime);
      if (pmtime) e.mtime = FromFileTime(*pmtime);
      cf_->Touch(id);
      return cf_->Flush();
    });
  }

  HRESULT SetClass(REFCLSID clsid) override {
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      cf_->Entry(id_).clsid = clsid;
      cf_->Touch(id_);
      return cf_->Flush();
    });
  }

  HRESULT SetStateBits(DWORD bits, DWORD mask) override {
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      DirEntry& e = cf_->Entry(id_);
      // Only bits set in mask change, e.g. stateBits 0b1010, bits 0b0101 and mask 0b0011 give
      // 0b1000 | 0b0001 = 0b1001.
      e.stateBits = (e.stateBits & ~mask) | (bits & mask);
      cf_->Touch(id_);
      return cf_->Flush();
    });
  }

  HRESULT Stat(STATSTG* st, DWORD flag) override {
    return Guard([&]() -> HRESULT {
      if (!st) return STG_E_INVALIDPOINTER;
      if (flag > STATFLAG_NOOPEN) return STG_E_INVALIDFLAG;
      // mode_ is the mode this object was opened with; EnumElements reports 0 for each child.
      FillStat(*cf_, id_, mode_, st, !(flag & STATFLAG_NONAME));
      // When a name was asked for, a failed name copy is reported as out of memory rather than
      // returned as a null name.
      if (!(flag & STATFLAG_NONAME) && !st->pwcsName) return STG_E_INSUFFICIENTMEMORY;
      return S_OK;
    });
  }

  // IPropertySetStorage
  HRESULT Create(REFFMTID fmtid, const CLSID* clsid, DWORD flags, DWORD mode, IPropertyStorage** out) override {
    // The property-set methods pass this storage to the shared PropSet* helpers.
    return PropSetCreate(this, fmtid, clsid, flags, mode, out);
  }
  HRESULT Open(REFFMTID fmtid, DWORD mode, IPropertyStorage** out) override {
    return PropSetOpen(this, fmtid, mode, out);
  }
  HRESULT Delete(REFFMTID fmtid) override { return PropSetDelete(this, fmtid); }
  HRESULT Enum(IEnumSTATPROPSETSTG** out) override { return PropSetEnum(this, out); }

 private:
  // Needs both a write-capable access mode on this object and a writable file underneath.
  bool Writable() const { return (mode_ & kAccessMask) != 0 && cf_->Writable(); }

  template <class F>
  HRESULT Guard(F&& f) {
    try {
      std::lock_guard<std::recursive_mutex> g(cf_->mu);
      if (!cf_->Alive(id_, gen_)) return STG_E_REVERTED;
      return f();
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  // True when name equals any entry of the null-terminated SNB list, ignoring case. A null list
  // excludes nothing.
  static bool Excluded(SNB snb, const OLECHAR* name) {
    if (!snb) return false;
    std::u16string n(name);
    for (OLECHAR** p = snb; *p; ++p)
      if (NamesEqualNoCase(std::u16string(*p), n)) return true;
    return false;
  }

  // Opens the source read-only and creates or replaces newName in dest. It copies every byte (a
  // size of ~0 runs to the end), then releases both streams whatever the outcome.
  HRESULT CopyStreamElement(const OLECHAR* name, IStorage* dest, const OLECHAR* newName) {
    IStream *src = nullptr, *dst = nullptr;
    HRESULT hr = OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &src);
    if (FAILED(hr)) return hr;
    hr = dest->CreateStream(newName, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &dst);
    if (SUCCEEDED(hr)) {
      ULARGE_INTEGER all;
      all.QuadPart = ~0ull;
      hr = src->CopyTo(dst, all, nullptr, nullptr);
      dst->Release();
    }
    src->Release();
    return hr;
  }

  // With merge, an existing storage of that name in dest is opened and the children are copied
  // into it, keeping what it already holds. If that open fails, or without merge, a new storage
  // replaces any element of that name. The copy recurses through CopyTo.
  HRESULT CopyStorageElement(const OLECHAR* name, IStorage* dest, const OLECHAR* newName, bool merge) {
    IStorage *src = nullptr, *dst = nullptr;
    HRESULT hr = OpenStorage(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &src);
    if (FAILED(hr)) return hr;
    if (merge) hr = dest->OpenStorage(newName, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &dst);
    if (!merge || FAILED(hr))
      hr = dest->CreateStorage(newName, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &dst);
    if (SUCCEEDED(hr)) {
      hr = src->CopyTo(0, nullptr, nullptr, dst);
      dst->Release();
    }
    src->Release();
    return hr;
  }

  std::shared_ptr<CompoundFile> cf_;
  uint32_t id_;
  uint32_t gen_;
  DWORD mode_;
};

}  // namespace

HRESULT NewStorage(std::shared_ptr<CompoundFile> cf, uint32_t id, DWORD mode, IStorage** out) {
  auto* s = new (std::nothrow) Storage(std::move(cf), id, mode);
  // Allocation failure is reported as an HRESULT rather than thrown.
  if (!s) return STG_E_INSUFFICIENTMEMORY;
  *out = s;
  return S_OK;
}

// Recognises this library's own storages through the private identifier and reports their file and
// entry id. It returns false for null or foreign storages. The reference taken by the query is
// released before returning; the returned shared_ptr keeps the file alive on its own.
bool InspectStorage(IStorage* stg, std::shared_ptr<CompoundFile>* cf, uint32_t* id) {
  void* p = nullptr;
  if (!stg || FAILED(stg->QueryInterface(kIID_StorageImpl, &p)) || !p) return false;
  auto* s = static_cast<Storage*>(static_cast<IStorage*>(p));
  *cf = s->File();
  *id = s->Id();
  s->Release();
  return true;
}

namespace {

// Validates modes for root storages. It requires a valid access value and a known sharing value,
// and refuses the transacted, conversion, priority, simple, no-snapshot and single-writer flags.
// Exclusive sharing is required whenever write access is asked.
HRESULT CheckRootMode(DWORD mode) {
  if ((mode & kAccessMask) == 3) return STG_E_INVALIDFLAG;
  if (mode & (STGM_TRANSACTED | STGM_CONVERT | STGM_PRIORITY | STGM_SIMPLE | STGM_NOSNAPSHOT | STGM_DIRECT_SWMR))
    return STG_E_INVALIDFLAG;
  DWORD share = mode & kShareMask;
  if (share != 0 && share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE && share != STGM_SHARE_DENY_READ &&
      share != STGM_SHARE_DENY_NONE)
    return STG_E_INVALIDFLAG;
  // A directly opened storage that can be written must be held exclusively.
  if ((mode & kAccessMask) != 0 && share != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  return S_OK;
}

HRESULT CreateOn(ILockBytes* lb, DWORD mode, IStorage** out) {
  std::shared_ptr<CompoundFile> cf;
  HRESULT hr = CompoundFile::Create(lb, mode, &cf);
  if (FAILED(hr)) return hr;
  // The root is entry 0. CompoundFile::Create receives the full mode, but the storage object keeps
  // it without STGM_CREATE and STGM_DELETEONRELEASE.
  return NewStorage(std::move(cf), 0, mode & ~DWORD(STGM_CREATE | STGM_DELETEONRELEASE), out);
}

HRESULT OpenOn(ILockBytes* lb, DWORD mode, IStorage** out) {
  std::shared_ptr<CompoundFile> cf;
  HRESULT hr = CompoundFile::Open(lb, mode, &cf);
  if (FAILED(hr)) return hr;
  return NewStorage(std::move(cf), 0, mode & ~DWORD(STGM_DELETEONRELEASE), out);
}

// Reads the first 8 bytes and compares them with kSignature. A failed read returns its error; a
// short read or different bytes give S_FALSE.
HRESULT IsStorage(ILockBytes* lb) {
  uint8_t sig[8];
  ULONG got = 0;
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  HRESULT hr = lb->ReadAt(zero, sig, 8, &got);
  if (FAILED(hr)) return hr;
  return got == 8 && std::memcmp(sig, kSignature, 8) == 0 ? S_OK : S_FALSE;
}

}  // namespace

}  // namespace kp::stg

using namespace kp::stg;

STDAPI StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (!plkbyt) return STG_E_INVALIDPOINTER;
    if (reserved) return STG_E_INVALIDPARAMETER;
    HRESULT hr = CheckRootMode(grfMode);
    if (FAILED(hr)) return hr;
    // Creating needs write access, which CheckRootMode alone does not require.
    if ((grfMode & 3) == 0) return STG_E_INVALIDFLAG;
    // Without STGM_CREATE only empty lock bytes may be used; any existing content gives
    // STG_E_FILEALREADYEXISTS.
    if (!(grfMode & STGM_CREATE)) {
      STATSTG st{};
      hr = plkbyt->Stat(&st, STATFLAG_NONAME);
      if (FAILED(hr)) return hr;
      if (st.cbSize.QuadPart > 0) return STG_E_FILEALREADYEXISTS;
    }
    return CreateOn(plkbyt, grfMode, ppstgOpen);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

STDAPI StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                  DWORD reserved, IStorage** ppstgOpen) {
  try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (!plkbyt) return STG_E_INVALIDPOINTER;
    if (reserved) return STG_E_INVALIDPARAMETER;
    if (pstgPriority || snbExclude) return STG_E_INVALIDFUNCTION;
    if (grfMode & STGM_CREATE) return STG_E_INVALIDFLAG;
    HRESULT hr = CheckRootMode(grfMode);
    if (FAILED(hr)) return hr;
    return OpenOn(plkbyt, grfMode, ppstgOpen);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

STDAPI StgIsStorageILockBytes(ILockBytes* plkbyt) {
  try {
    if (!plkbyt) return STG_E_INVALIDPOINTER;
    return IsStorage(plkbyt);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (reserved) return STG_E_INVALIDPARAMETER;
    HRESULT hr = CheckRootMode(grfMode);
    if (FAILED(hr)) return hr;
    if ((grfMode & 3) == 0) return STG_E_INVALIDFLAG;
    std::u16string temp;
    if (!pwcsName) {
      // No name: a scratch file that goes away with the storage.
      const char* dir = std::getenv("TMPDIR");
      std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kpstgXXXXXX";
      std::vector<char> tmpl(path.begin(), path.end());
      tmpl.push_back(0);
      // mkstemp replaces the trailing X characters and creates the file. Closing the descriptor
      // leaves the empty file for OpenFileLockBytes to open by name.
      int fd = ::mkstemp(tmpl.data());
      if (fd < 0) return STG_E_ACCESSDENIED;
      ::close(fd);
      for (char* p = tmpl.data(); *p; ++p) temp.push_back(char16_t(uint8_t(*p)));
      pwcsName = temp.c_str();
      // Both flags go on to OpenFileLockBytes and CompoundFile::Create; STGM_CREATE lets the empty
      // scratch file be taken over.
      grfMode |= STGM_CREATE | STGM_DELETEONRELEASE;
    }
    ILockBytes* lb = nullptr;
    // The third argument is true here for creating and false in the open paths below.
    hr = OpenFileLockBytes(pwcsName, grfMode, true, &lb);
    if (FAILED(hr)) return hr;
    hr = CreateOn(lb, grfMode, ppstgOpen);
    lb->Release();
    return hr;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

STDAPI StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                      IStorage** ppstgOpen) {
  try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (!pwcsName) return STG_E_INVALIDNAME;
    if (reserved) return STG_E_INVALIDPARAMETER;
    if (pstgPriority || snbExclude) return STG_E_INVALIDFUNCTION;
    if (grfMode & STGM_CREATE) return STG_E_INVALIDFLAG;
    HRESULT hr = CheckRootMode(grfMode);
    if (FAILED(hr)) return hr;
    ILockBytes* lb = nullptr;
    hr = OpenFileLockBytes(pwcsName, grfMode, false, &lb);
    if (FAILED(hr)) return hr;
    hr = OpenOn(lb, grfMode, ppstgOpen);
    lb->Release();
    return hr;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

STDAPI StgIsStorageFile(const WCHAR* pwcsName) {
  try {
    if (!pwcsName) return STG_E_INVALIDNAME;
    ILockBytes* lb = nullptr;
    HRESULT hr = OpenFileLockBytes(pwcsName, STGM_READ, false, &lb);
    if (FAILED(hr)) return hr;
    hr = IsStorage(lb);
    lb->Release();
    return hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI StgSetTimes(const WCHAR* lpszName, const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime) {
  try {
    IStorage* stg = nullptr;
    // Opens the file read-write and exclusive, as CheckRootMode requires for writing, and sets the
    // root's times through SetElementTimes with a null name. The root keeps no creation time, so
    // pctime has no effect.
    HRESULT hr = StgOpenStorage(lpszName, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg);
    if (FAILED(hr)) return hr;
    hr = stg->SetElementTimes(nullptr, pctime, patime, pmtime);
    stg->Release();
    return hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI ReadClassStg(IStorage* pStg, CLSID* pclsid) {
  if (!pStg || !pclsid) return E_INVALIDARG;
  try {
    STATSTG st;
    // With STATFLAG_NONAME no name is allocated, so there is nothing to free.
    HRESULT hr = pStg->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    *pclsid = st.clsid;
    return S_OK;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI WriteClassStg(IStorage* pStg, REFCLSID rclsid) {
  if (!pStg) return E_INVALIDARG;
  try {
    return pStg->SetClass(rclsid);
  } catch (...) {
    return E_UNEXPECTED;
  }
}
