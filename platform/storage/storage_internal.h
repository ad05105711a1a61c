// Internal interfaces of the structured-storage area: the compound file engine shared by every
// storage and stream object opened on one image, the directory helpers, and the constructors
// of the COM objects. Nothing here is exported from libkplatform.so.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "objidl.h"
#include "propidl.h"

namespace kp::stg {

// Special sector numbers of the FAT.
constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

constexpr uint32_t kHeaderDifatEntries = 109;
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kDirEntrySize = 128;
// A directory entry name holds at most 31 UTF-16 units plus its terminating NUL.
constexpr size_t kMaxElementNameChars = 31;
// Version 3 streams keep their size in 32 bits.
constexpr uint64_t kMaxV3StreamSize = 0xFFFFFFFFull;
// Sector numbers run from 0 to kMaxRegSect: no image holds more sectors than this.
constexpr uint64_t kMaxSectors = uint64_t(kMaxRegSect) + 1;

// Units of `unit` bytes needed for `bytes` bytes, rounded up. Sizes come from files and
// callers, so the usual (bytes + unit - 1) / unit would wrap for sizes near 2^64.
constexpr uint64_t UnitsFor(uint64_t bytes, uint64_t unit) { return bytes / unit + (bytes % unit != 0 ? 1 : 0); }

enum EntryType : uint8_t { kTypeUnused = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };
enum EntryColor : uint8_t { kRed = 0, kBlack = 1 };

extern const uint8_t kSignature[8];

// Upper case of one UTF-16 unit, the mapping the directory uses to order names.
char16_t UpperChar(char16_t c);
// Directory order: shorter names first, then unit by unit on the upper-cased text.
int CompareNames(const std::u16string& a, const std::u16string& b);
bool NamesEqualNoCase(const std::u16string& a, const std::u16string& b);
// STG_E_INVALIDNAME for names a new element may not take; S_OK otherwise.
HRESULT CheckNewName(const OLECHAR* name, std::u16string* out);
// The current time as a FILETIME value (100 ns since 1601).
uint64_t NowFileTime();
FILETIME ToFileTime(uint64_t v);
uint64_t FromFileTime(const FILETIME& f);
// A CoTaskMemAlloc copy of a name, or nullptr when out of memory.
LPOLESTR DupTaskString(const std::u16string& s);

struct DirEntry {
  std::u16string name;
  uint8_t type = kTypeUnused;
  uint8_t color = kBlack;
  uint32_t left = kNoStream;
  uint32_t right = kNoStream;
  uint32_t child = kNoStream;
  CLSID clsid{};
  uint32_t stateBits = 0;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
  // Kept in memory only.
  std::vector<uint32_t> kids;  // storages: children ordered by CompareNames
  uint32_t parent = kNoStream;
  uint32_t generation = 0;  // bumped when the entry is destroyed, so open objects notice
  bool treeDirty = false;   // kids changed: the sibling links must be rebuilt
};

// One compound file image on an ILockBytes. Every storage, stream and property set object
// opened on the image holds a shared reference; the last one to go flushes and releases the
// ILockBytes. All public members take the lock themselves.
class CompoundFile {
 public:
  ~CompoundFile();
  static HRESULT Create(ILockBytes* lb, DWORD mode, std::shared_ptr<CompoundFile>* out);
  static HRESULT Open(ILockBytes* lb, DWORD mode, std::shared_ptr<CompoundFile>* out);

  std::recursive_mutex mu;
  bool Writable() const { return writable_; }

  DirEntry& Entry(uint32_t id) { return entries_[id]; }
  bool Alive(uint32_t id, uint32_t gen) const {
    return id < entries_.size() && entries_[id].type != kTypeUnused && entries_[id].generation == gen;
  }
  uint32_t Find(uint32_t storage, const std::u16string& name) const;
  HRESULT AddEntry(uint32_t storage, const std::u16string& name, uint8_t type, uint32_t* id);
  // Frees the element, everything below it and the sectors of its streams.
  HRESULT RemoveEntry(uint32_t id);
  HRESULT RenameEntry(uint32_t id, const std::u16string& name);
  void Touch(uint32_t id);  // the entry changed: write it at the next flush
  void TouchModified(uint32_t storage);

  HRESULT ReadStream(uint32_t id, uint64_t pos, void* buf, uint32_t cb, uint32_t* got);
  // A write whose end the image cannot hold gives STG_E_MEDIUMFULL, a size it cannot hold
  // STG_E_INVALIDFUNCTION; either way before anything changes (see MakeRoom).
  HRESULT WriteStream(uint32_t id, uint64_t pos, const void* buf, uint32_t cb);
  HRESULT ResizeStream(uint32_t id, uint64_t size);
  // Builds and checks the sector list of a stream (STG_E_DOCFILECORRUPT when it does not fit).
  HRESULT PrepareStream(uint32_t id);

  // Writes every changed FAT, mini FAT, DIFAT, directory and header sector.
  HRESULT Flush();

 private:
  CompoundFile() = default;
  HRESULT Load();
  HRESULT InitNew();
  HRESULT ReadSector(uint32_t sect, void* buf);
  HRESULT WriteAtFile(uint64_t off, const void* buf, uint32_t cb);
  HRESULT ReadAtFile(uint64_t off, void* buf, uint32_t cb);
  HRESULT WalkChain(uint32_t start, uint32_t limit, std::vector<uint32_t>* out, bool mini, bool allowMoreThanLimit);
  uint32_t AppendSector();
  uint32_t AllocSector();
  uint32_t AllocMiniSector();
  HRESULT GrowMiniStream(uint64_t bytes);
  void SetFat(uint32_t sect, uint32_t value);
  void SetMiniFat(uint32_t sect, uint32_t value);
  HRESULT ResizeChain(uint32_t id, uint64_t newSize, bool mini);
  HRESULT SetStreamSize(uint32_t id, uint64_t size);
  HRESULT GrowForWrite(uint32_t id, uint64_t pos, uint64_t end);
  HRESULT MakeRoom(uint32_t id, uint64_t newSize, HRESULT beyondFormat);
  void TrimSlack(uint64_t keepAtLeast);
  std::vector<uint32_t>* ChainOf(uint32_t id);
  HRESULT ChainSpan(const std::vector<uint32_t>& chain, bool mini, uint64_t pos, uint32_t cb, uint64_t* at,
                    uint32_t* n) const;
  HRESULT ReadChainBytes(const std::vector<uint32_t>& chain, bool mini, uint64_t pos, uint8_t* buf, uint32_t cb);
  HRESULT WriteChainBytes(const std::vector<uint32_t>& chain, bool mini, uint64_t pos, const uint8_t* buf, uint32_t cb);
  uint32_t NewDirEntry();
  void RebuildTree(uint32_t storage);
  void FreeChain(uint32_t id);
  HRESULT LoadDirectory();
  HRESULT WriteHeader();
  bool IsMini(const DirEntry& e) const { return e.type == kTypeStream && e.size < miniCutoff_; }

  ILockBytes* lb_ = nullptr;
  bool writable_ = false;
  uint16_t major_ = 3;
  uint32_t sectorSize_ = 512;
  uint32_t sectorShift_ = 9;
  uint32_t miniCutoff_ = kMiniStreamCutoff;
  uint32_t numSectors_ = 0;  // sectors the FAT covers and the file holds
  uint64_t lbSize_ = 0;      // what the ILockBytes holds, as far as we know
  uint32_t transactionSig_ = 0;
  CLSID headerClsid_{};
  uint16_t minorVersion_ = 0x3E;

  std::vector<uint32_t> fat_;
  std::vector<uint32_t> fatSectors_;
  std::vector<uint32_t> difatSectors_;
  std::vector<uint32_t> miniFat_;
  std::vector<uint32_t> miniFatChain_;
  std::vector<uint32_t> dirChain_;
  std::vector<uint32_t> miniStreamChain_;
  std::vector<DirEntry> entries_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> chains_;
  uint32_t freeHint_ = 0;
  uint32_t miniFreeHint_ = 0;

  // Changed sectors, as flags and as lists, so that a flush costs what changed, not the size
  // of the image.
  std::vector<bool> fatDirty_;      // per FAT sector
  std::vector<bool> miniFatDirty_;  // per mini FAT sector
  std::vector<bool> dirDirty_;      // per directory sector
  std::vector<uint32_t> fatDirtyList_, miniFatDirtyList_, dirDirtyList_, treeDirtyList_;
  void MarkFatDirty(size_t i) {
    if (!fatDirty_[i]) fatDirty_[i] = true, fatDirtyList_.push_back(uint32_t(i));
  }
  void MarkMiniFatDirty(size_t i) {
    if (!miniFatDirty_[i]) miniFatDirty_[i] = true, miniFatDirtyList_.push_back(uint32_t(i));
  }
  void MarkDirDirty(size_t i) {
    if (!dirDirty_[i]) dirDirty_[i] = true, dirDirtyList_.push_back(uint32_t(i));
  }
  void MarkTreeDirty(uint32_t storage) {
    if (!entries_[storage].treeDirty) entries_[storage].treeDirty = true, treeDirtyList_.push_back(storage);
  }
  // Per DIFAT sector: one changes when a FAT sector it lists is added, or when the DIFAT
  // sector after it is (its link). Rewriting them all on every new FAT sector made a growing
  // stream cost the square of its size.
  std::vector<bool> difatDirty_;
  std::vector<uint32_t> difatDirtyList_;
  void MarkDifatDirty(size_t j) {
    if (!difatDirty_[j]) difatDirty_[j] = true, difatDirtyList_.push_back(uint32_t(j));
  }
  bool headerDirty_ = false;
  std::vector<uint8_t> sectorBuf_;  // one sector, reused by every flush
};

// The COM objects.
HRESULT NewStorage(std::shared_ptr<CompoundFile> cf, uint32_t id, DWORD mode, IStorage** out);
HRESULT NewStream(std::shared_ptr<CompoundFile> cf, uint32_t id, DWORD mode, IStream** out);
struct EnumItem {
  STATSTG stat;
  std::u16string name;
};
HRESULT NewEnumSTATSTG(std::vector<EnumItem> items, IEnumSTATSTG** out);
void FillStat(CompoundFile& cf, uint32_t id, DWORD mode, STATSTG* st, bool withName);
// Returns the compound file and entry of a storage object of this library, or false.
bool InspectStorage(IStorage* stg, std::shared_ptr<CompoundFile>* cf, uint32_t* id);

// The IPropertySetStorage face of a storage (property_storage.cpp).
HRESULT PropSetCreate(IStorage* stg, REFFMTID fmtid, const CLSID* clsid, DWORD flags, DWORD mode,
                      IPropertyStorage** out);
HRESULT PropSetOpen(IStorage* stg, REFFMTID fmtid, DWORD mode, IPropertyStorage** out);
HRESULT PropSetDelete(IStorage* stg, REFFMTID fmtid);
HRESULT PropSetEnum(IStorage* stg, IEnumSTATPROPSETSTG** out);

// Files: UTF-8 path of a name ("\\" becomes "/") and an ILockBytes on the file.
std::string PathFromWide(const WCHAR* name);
HRESULT OpenFileLockBytes(const WCHAR* name, DWORD mode, bool create, ILockBytes** out);

// Checks that a sharing/access mode suits an element opened inside a storage.
HRESULT CheckElementMode(DWORD mode, bool parentWritable);

// Little-endian helpers for the on-disk structures.
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}
// n little-endian 32-bit entries of a FAT, mini FAT or DIFAT sector: one copy on a
// little-endian machine.
inline void PutTable(uint8_t* p, const uint32_t* v, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, v, n * 4);
  } else {
    for (size_t i = 0; i < n; ++i) Put32(p + 4 * i, v[i]);
  }
}
void GetGuid(const uint8_t* p, GUID* g);
void PutGuid(uint8_t* p, const GUID& g);

// Bytes a fixed-size property value takes in a property set; 0 for the other types.
inline size_t ScalarSize(VARTYPE t) {
  switch (t) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_FILETIME:
      return 8;
    case VT_CLSID:
      return sizeof(CLSID);
    default:
      return 0;
  }
}

}  // namespace kp::stg
