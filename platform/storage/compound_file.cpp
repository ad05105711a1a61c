// The compound file engine: header, FAT, DIFAT, mini FAT and mini stream of a Compound File
// Binary image on an ILockBytes. Writes version 3 (512-byte sectors); reads versions 3 and 4.
// Every chain read from an image is checked against the number of sectors the image holds
// and walked with a visited set, so a corrupt image costs bounded time and memory. Each stream
// keeps its sector list in memory, so reads and writes at any offset reach their sector
// without walking the chain again.
#include <algorithm>

#include "storage_internal.h"

namespace kp::stg {

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

namespace {
constexpr uint32_t kHeaderSize = 512;
}

CompoundFile::~CompoundFile() {
  if (lb_) {
    try {
      Flush();
    } catch (...) {
    }
    lb_->Release();
  }
}

HRESULT CompoundFile::ReadAtFile(uint64_t off, void* buf, uint32_t cb) {
  ULONG got = 0;
  ULARGE_INTEGER o;
  o.QuadPart = off;
  HRESULT hr = lb_->ReadAt(o, buf, cb, &got);
  if (FAILED(hr)) return hr;
  // A last sector cut short by its writer reads as zeros past the end.
  if (got < cb) std::memset(static_cast<uint8_t*>(buf) + got, 0, cb - got);
  return S_OK;
}

HRESULT CompoundFile::WriteAtFile(uint64_t off, const void* buf, uint32_t cb) {
  ULONG put = 0;
  ULARGE_INTEGER o;
  o.QuadPart = off;
  HRESULT hr = lb_->WriteAt(o, buf, cb, &put);
  if (FAILED(hr)) return hr;
  if (put != cb) return STG_E_WRITEFAULT;
  if (off + cb > lbSize_) lbSize_ = off + cb;
  return S_OK;
}

HRESULT CompoundFile::ReadSector(uint32_t sect, void* buf) {
  return ReadAtFile((uint64_t(sect) + 1) << sectorShift_, buf, sectorSize_);
}

HRESULT CompoundFile::Create(ILockBytes* lb, DWORD mode, std::shared_ptr<CompoundFile>* out) {
  std::shared_ptr<CompoundFile> cf(new (std::nothrow) CompoundFile);
  if (!cf) return STG_E_INSUFFICIENTMEMORY;
  cf->lb_ = lb;
  lb->AddRef();
  cf->writable_ = (mode & 3) != 0;
  HRESULT hr = cf->InitNew();
  if (FAILED(hr)) return hr;
  *out = std::move(cf);
  return S_OK;
}

HRESULT CompoundFile::InitNew() {
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  HRESULT hr = lb_->SetSize(zero);
  if (FAILED(hr)) return hr;
  lbSize_ = 0;
  major_ = 3;
  sectorShift_ = 9;
  sectorSize_ = 512;
  numSectors_ = 0;
  headerDirty_ = true;
  // Sector 0 becomes the first FAT sector, sector 1 the first directory sector.
  uint32_t dir = AllocSector();
  SetFat(dir, kEndOfChain);
  dirChain_.push_back(dir);
  dirDirty_.push_back(false);
  MarkDirDirty(0);
  entries_.resize(sectorSize_ / kDirEntrySize);
  DirEntry& root = entries_[0];
  root.name = u"Root Entry";
  root.type = kTypeRoot;
  root.color = kBlack;
  root.start = kEndOfChain;
  return Flush();
}

HRESULT CompoundFile::Open(ILockBytes* lb, DWORD mode, std::shared_ptr<CompoundFile>* out) {
  std::shared_ptr<CompoundFile> cf(new (std::nothrow) CompoundFile);
  if (!cf) return STG_E_INSUFFICIENTMEMORY;
  cf->lb_ = lb;
  lb->AddRef();
  cf->writable_ = (mode & 3) != 0;
  HRESULT hr = cf->Load();
  if (FAILED(hr)) return hr;
  *out = std::move(cf);
  return S_OK;
}

HRESULT CompoundFile::Load() {
  STATSTG st{};
  HRESULT hr = lb_->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  lbSize_ = st.cbSize.QuadPart;
  if (lbSize_ < kHeaderSize) return STG_E_FILEALREADYEXISTS;
  uint8_t h[kHeaderSize];
  hr = ReadAtFile(0, h, kHeaderSize);
  if (FAILED(hr)) return hr;
  if (std::memcmp(h, kSignature, 8) != 0) return STG_E_FILEALREADYEXISTS;
  GetGuid(h + 8, &headerClsid_);
  minorVersion_ = Get16(h + 24);
  major_ = Get16(h + 26);
  if (Get16(h + 28) != 0xFFFE) return STG_E_INVALIDHEADER;
  sectorShift_ = Get16(h + 30);
  if (!((major_ == 3 && sectorShift_ == 9) || (major_ == 4 && sectorShift_ == 12))) return STG_E_INVALIDHEADER;
  sectorSize_ = 1u << sectorShift_;
  if (Get16(h + 32) != 6) return STG_E_INVALIDHEADER;
  miniCutoff_ = Get32(h + 56);
  if (miniCutoff_ != kMiniStreamCutoff) return STG_E_INVALIDHEADER;
  transactionSig_ = Get32(h + 52);
  uint32_t numFat = Get32(h + 44);
  uint32_t firstDir = Get32(h + 48);
  uint32_t firstMiniFat = Get32(h + 60);
  uint32_t firstDifat = Get32(h + 68);
  uint32_t numDifat = Get32(h + 72);
  if (lbSize_ < sectorSize_) return STG_E_INVALIDHEADER;

  // Sectors the image holds (a last sector cut short still counts).
  uint64_t fileSectors = (lbSize_ - sectorSize_ + sectorSize_ - 1) >> sectorShift_;
  if (fileSectors > kMaxRegSect) fileSectors = kMaxRegSect;
  const uint32_t eps = sectorSize_ / 4;
  if (numFat > fileSectors || numDifat > fileSectors) return STG_E_DOCFILECORRUPT;
  // Where the FAT sectors are: the header's 109 entries, then the DIFAT chain.
  for (uint32_t i = 0; i < kHeaderDifatEntries && fatSectors_.size() < numFat; ++i)
    fatSectors_.push_back(Get32(h + 76 + 4 * i));
  std::vector<uint8_t> buf(sectorSize_);
  std::vector<bool> seenDifat;
  uint32_t d = firstDifat;
  while (fatSectors_.size() < numFat) {
    if (d >= fileSectors || difatSectors_.size() >= numDifat) return STG_E_DOCFILECORRUPT;
    if (seenDifat.empty()) seenDifat.assign(size_t(fileSectors), false);
    if (seenDifat[d]) return STG_E_DOCFILECORRUPT;
    seenDifat[d] = true;
    difatSectors_.push_back(d);
    hr = ReadSector(d, buf.data());
    if (FAILED(hr)) return hr;
    for (uint32_t i = 0; i + 1 < eps && fatSectors_.size() < numFat; ++i)
      fatSectors_.push_back(Get32(buf.data() + 4 * i));
    d = Get32(buf.data() + 4 * (eps - 1));
  }
  // The FAT describes at most numFat * eps sectors; the image may hold fewer.
  uint64_t covered = uint64_t(numFat) * eps;
  numSectors_ = uint32_t(std::min<uint64_t>(fileSectors, covered));
  fat_.resize(size_t(covered));
  fatDirty_.assign(numFat, false);
  for (uint32_t i = 0; i < numFat; ++i) {
    if (fatSectors_[i] >= numSectors_) return STG_E_DOCFILECORRUPT;
    hr = ReadSector(fatSectors_[i], buf.data());
    if (FAILED(hr)) return hr;
    for (uint32_t k = 0; k < eps; ++k) fat_[size_t(i) * eps + k] = Get32(buf.data() + 4 * k);
  }
  for (uint32_t s : difatSectors_)
    if (s >= numSectors_) return STG_E_DOCFILECORRUPT;
  difatDirty_.assign(difatSectors_.size(), false);

  hr = WalkChain(firstDir, UINT32_MAX, &dirChain_, false, true);
  if (FAILED(hr)) return hr;
  if (dirChain_.empty()) return STG_E_DOCFILECORRUPT;
  if (firstMiniFat != kEndOfChain && firstMiniFat != kFreeSect) {
    hr = WalkChain(firstMiniFat, UINT32_MAX, &miniFatChain_, false, true);
    if (FAILED(hr)) return hr;
  }
  miniFat_.resize(miniFatChain_.size() * size_t(eps));
  miniFatDirty_.assign(miniFatChain_.size(), false);
  for (size_t i = 0; i < miniFatChain_.size(); ++i) {
    hr = ReadSector(miniFatChain_[i], buf.data());
    if (FAILED(hr)) return hr;
    for (uint32_t k = 0; k < eps; ++k) miniFat_[i * eps + k] = Get32(buf.data() + 4 * k);
  }
  hr = LoadDirectory();
  if (FAILED(hr)) return hr;
  DirEntry& root = entries_[0];
  if (root.size > 0) {
    uint64_t need = UnitsFor(root.size, sectorSize_);
    if (need > numSectors_) return STG_E_DOCFILECORRUPT;
    hr = WalkChain(root.start, uint32_t(need), &miniStreamChain_, false, false);
    if (FAILED(hr)) return hr;
  }
  freeHint_ = 0;
  return S_OK;
}

// Collects a chain of sectors. With untilEnd the chain runs to its end-of-chain mark,
// otherwise exactly `want` sectors are taken. A sector out of range, a loop, or a chain that
// ends early is corruption.
HRESULT CompoundFile::WalkChain(uint32_t start, uint32_t want, std::vector<uint32_t>* out, bool mini, bool untilEnd) {
  out->clear();
  const std::vector<uint32_t>& table = mini ? miniFat_ : fat_;
  uint32_t limit = numSectors_;
  if (mini) {
    uint64_t inStream = entries_.empty() ? 0 : entries_[0].size / kMiniSectorSize;
    limit = uint32_t(std::min<uint64_t>(miniFat_.size(), inStream));
  }
  if (!untilEnd && want > limit) return STG_E_DOCFILECORRUPT;
  if (!untilEnd && want == 0) return S_OK;
  std::vector<bool> seen(limit, false);
  uint32_t s = start;
  while (true) {
    if (untilEnd && s == kEndOfChain) return S_OK;
    if (s >= limit || seen[s]) return STG_E_DOCFILECORRUPT;
    seen[s] = true;
    out->push_back(s);
    if (!untilEnd && out->size() == want) return S_OK;
    s = table[s];
  }
}

HRESULT CompoundFile::PrepareStream(uint32_t id) {
  DirEntry& e = entries_[id];
  if (e.type != kTypeStream) return STG_E_FILENOTFOUND;
  auto it = chains_.find(id);
  if (it != chains_.end()) return S_OK;
  bool mini = IsMini(e);
  uint32_t unit = mini ? kMiniSectorSize : sectorSize_;
  // A size the image cannot hold (a version 4 size may claim up to 2^64 bytes) fails here,
  // against the number of sectors there are, before any read can use it.
  uint64_t need = UnitsFor(e.size, unit);
  if (need > kMaxRegSect) return STG_E_DOCFILECORRUPT;
  std::vector<uint32_t> chain;
  HRESULT hr = WalkChain(e.start, uint32_t(need), &chain, mini, false);
  if (FAILED(hr)) return hr;
  chains_[id] = std::move(chain);
  return S_OK;
}

std::vector<uint32_t>* CompoundFile::ChainOf(uint32_t id) {
  auto it = chains_.find(id);
  return it == chains_.end() ? nullptr : &it->second;
}

void CompoundFile::SetFat(uint32_t sect, uint32_t value) {
  fat_[sect] = value;
  MarkFatDirty(sect / (sectorSize_ / 4));
  if (value == kFreeSect && sect < freeHint_) freeHint_ = sect;
}

void CompoundFile::SetMiniFat(uint32_t sect, uint32_t value) {
  miniFat_[sect] = value;
  MarkMiniFatDirty(sect / (sectorSize_ / 4));
  if (value == kFreeSect && sect < miniFreeHint_) miniFreeHint_ = sect;
}

// A new sector at the end of the image, adding FAT (and DIFAT) sectors when the FAT does not
// cover it yet.
uint32_t CompoundFile::AppendSector() {
  const uint32_t eps = sectorSize_ / 4;
  for (;;) {
    uint32_t s = numSectors_;
    if (s < fat_.size()) {
      ++numSectors_;
      return s;
    }
    uint32_t loc = numSectors_++;
    fat_.resize(fat_.size() + eps, kFreeSect);
    fatSectors_.push_back(loc);
    fatDirty_.push_back(false);
    MarkFatDirty(fatSectors_.size() - 1);
    fat_[loc] = kFatSect;
    headerDirty_ = true;
    if (fatSectors_.size() > kHeaderDifatEntries + difatSectors_.size() * (eps - 1)) {
      uint32_t dl = numSectors_++;
      fat_[dl] = kDifSect;
      difatSectors_.push_back(dl);
      difatDirty_.push_back(false);
      // The header names the first DIFAT sector; every other is linked from the one before.
      if (difatSectors_.size() > 1) MarkDifatDirty(difatSectors_.size() - 2);
    }
    if (fatSectors_.size() > kHeaderDifatEntries)
      MarkDifatDirty((fatSectors_.size() - 1 - kHeaderDifatEntries) / (eps - 1));
  }
}

uint32_t CompoundFile::AllocSector() {
  for (uint32_t s = freeHint_; s < numSectors_; ++s) {
    if (fat_[s] == kFreeSect) {
      freeHint_ = s + 1;
      return s;
    }
  }
  freeHint_ = numSectors_ + 1;
  uint32_t s = AppendSector();
  freeHint_ = numSectors_;
  return s;
}

HRESULT CompoundFile::GrowMiniStream(uint64_t bytes) {
  DirEntry& root = entries_[0];
  if (root.size >= bytes) return S_OK;
  uint64_t need = (bytes + sectorSize_ - 1) >> sectorShift_;
  while (miniStreamChain_.size() < need) {
    uint32_t s = AllocSector();
    SetFat(s, kEndOfChain);
    if (miniStreamChain_.empty())
      root.start = s;
    else
      SetFat(miniStreamChain_.back(), s);
    miniStreamChain_.push_back(s);
    // Whatever a freed sector held must not show up as stream content.
    std::vector<uint8_t> zero(sectorSize_, 0);
    HRESULT hr = WriteAtFile((uint64_t(s) + 1) << sectorShift_, zero.data(), sectorSize_);
    if (FAILED(hr)) return hr;
  }
  root.size = bytes;
  Touch(0);
  return S_OK;
}

uint32_t CompoundFile::AllocMiniSector() {
  const uint32_t eps = sectorSize_ / 4;
  for (uint32_t m = miniFreeHint_; m < miniFat_.size(); ++m) {
    if (miniFat_[m] == kFreeSect) {
      miniFreeHint_ = m + 1;
      return m;
    }
  }
  uint32_t m = uint32_t(miniFat_.size());
  uint32_t s = AllocSector();
  SetFat(s, kEndOfChain);
  if (miniFatChain_.empty())
    headerDirty_ = true;
  else
    SetFat(miniFatChain_.back(), s);
  miniFatChain_.push_back(s);
  miniFatDirty_.push_back(false);
  MarkMiniFatDirty(miniFatChain_.size() - 1);
  miniFat_.resize(miniFat_.size() + eps, kFreeSect);
  headerDirty_ = true;
  miniFreeHint_ = m + 1;
  return m;
}

void CompoundFile::FreeChain(uint32_t id) {
  DirEntry& e = entries_[id];
  auto* chain = ChainOf(id);
  if (!chain) return;
  bool mini = IsMini(e);
  for (uint32_t s : *chain) {
    if (mini)
      SetMiniFat(s, kFreeSect);
    else
      SetFat(s, kFreeSect);
  }
  chain->clear();
  e.start = kEndOfChain;
}

// Sets the number of sectors of a stream's chain (mini or regular, as the caller says) to
// what newSize needs.
HRESULT CompoundFile::ResizeChain(uint32_t id, uint64_t newSize, bool mini) {
  DirEntry& e = entries_[id];
  std::vector<uint32_t>& chain = chains_[id];
  uint32_t unit = mini ? kMiniSectorSize : sectorSize_;
  uint64_t need = UnitsFor(newSize, unit);
  if (need > kMaxRegSect) return STG_E_MEDIUMFULL;
  while (chain.size() > need) {
    uint32_t s = chain.back();
    chain.pop_back();
    if (mini)
      SetMiniFat(s, kFreeSect);
    else
      SetFat(s, kFreeSect);
  }
  if (chain.empty()) {
    e.start = kEndOfChain;
  } else if (chain.size() == need) {
    if (mini)
      SetMiniFat(chain.back(), kEndOfChain);
    else
      SetFat(chain.back(), kEndOfChain);
  }
  if (chain.capacity() < need) chain.reserve(std::max<size_t>(size_t(need), chain.capacity() * 2));
  while (chain.size() < need) {
    uint32_t s;
    if (mini) {
      s = AllocMiniSector();
      HRESULT hr = GrowMiniStream((uint64_t(s) + 1) * kMiniSectorSize);
      if (FAILED(hr)) return hr;
      SetMiniFat(s, kEndOfChain);
      if (chain.empty())
        e.start = s;
      else
        SetMiniFat(chain.back(), s);
    } else {
      s = AllocSector();
      SetFat(s, kEndOfChain);
      if (chain.empty())
        e.start = s;
      else
        SetFat(chain.back(), s);
    }
    chain.push_back(s);
  }
  Touch(id);
  return S_OK;
}

// Where the bytes at pos of a chain lie in the file, and how many of the cb asked for can be moved
// in one call from there: the rest of a mini sector, or a run of neighbouring big sectors.
HRESULT CompoundFile::ChainSpan(const std::vector<uint32_t>& chain, bool mini, uint64_t pos, uint32_t cb, uint64_t* at,
                                uint32_t* n) const {
  // The stream's size and its chain were checked against each other; a position past the
  // chain still fails cleanly rather than read outside it.
  if (mini) {
    uint64_t idx = pos / kMiniSectorSize;
    if (idx >= chain.size()) return STG_E_DOCFILECORRUPT;
    uint32_t off = uint32_t(pos % kMiniSectorSize);
    *n = std::min<uint32_t>(cb, kMiniSectorSize - off);
    uint64_t inMini = uint64_t(chain[size_t(idx)]) * kMiniSectorSize + off;
    uint64_t big = inMini >> sectorShift_;
    if (big >= miniStreamChain_.size()) return STG_E_DOCFILECORRUPT;
    *at = ((uint64_t(miniStreamChain_[size_t(big)]) + 1) << sectorShift_) + (inMini & (sectorSize_ - 1));
    return S_OK;
  }
  uint64_t at64 = pos >> sectorShift_;
  if (at64 >= chain.size()) return STG_E_DOCFILECORRUPT;
  size_t idx = size_t(at64);
  uint32_t off = uint32_t(pos & (sectorSize_ - 1));
  size_t run = 1;
  uint64_t span = sectorSize_ - off;
  while (span < cb && idx + run < chain.size() && chain[idx + run] == chain[idx] + run) {
    ++run;
    span += sectorSize_;
  }
  *n = uint32_t(std::min<uint64_t>(cb, span));
  *at = ((uint64_t(chain[idx]) + 1) << sectorShift_) + off;
  return S_OK;
}

HRESULT CompoundFile::ReadChainBytes(const std::vector<uint32_t>& chain, bool mini, uint64_t pos, uint8_t* buf,
                                     uint32_t cb) {
  while (cb > 0) {
    uint64_t at = 0;
    uint32_t n = 0;
    HRESULT hr = ChainSpan(chain, mini, pos, cb, &at, &n);
    if (SUCCEEDED(hr)) hr = ReadAtFile(at, buf, n);
    if (FAILED(hr)) return hr;
    buf += n;
    pos += n;
    cb -= n;
  }
  return S_OK;
}

HRESULT CompoundFile::WriteChainBytes(const std::vector<uint32_t>& chain, bool mini, uint64_t pos, const uint8_t* buf,
                                      uint32_t cb) {
  while (cb > 0) {
    uint64_t at = 0;
    uint32_t n = 0;
    HRESULT hr = ChainSpan(chain, mini, pos, cb, &at, &n);
    if (SUCCEEDED(hr)) hr = WriteAtFile(at, buf, n);
    if (FAILED(hr)) return hr;
    buf += n;
    pos += n;
    cb -= n;
  }
  return S_OK;
}

HRESULT CompoundFile::ReadStream(uint32_t id, uint64_t pos, void* buf, uint32_t cb, uint32_t* got) {
  *got = 0;
  HRESULT hr = PrepareStream(id);
  if (FAILED(hr)) return hr;
  DirEntry& e = entries_[id];
  if (pos >= e.size) return S_OK;
  uint32_t n = uint32_t(std::min<uint64_t>(cb, e.size - pos));
  hr = ReadChainBytes(chains_[id], IsMini(e), pos, static_cast<uint8_t*>(buf), n);
  if (FAILED(hr)) return hr;
  *got = n;
  return S_OK;
}

namespace {
HRESULT ZeroRange(CompoundFile& cf, uint32_t id, uint64_t from, uint64_t to) {
  static const uint8_t zeros[4096] = {};
  while (from < to) {
    uint32_t n = uint32_t(std::min<uint64_t>(sizeof zeros, to - from));
    HRESULT hr = cf.WriteStream(id, from, zeros, n);
    if (FAILED(hr)) return hr;
    from += n;
  }
  return S_OK;
}
}  // namespace

// Checks that a stream of id may grow to newSize, and takes what the growth needs, before
// anything of the image changes:
//  - the format: a version 3 stream keeps its size in 32 bits, and no image has more than
//    kMaxSectors sectors, counting the FAT and DIFAT sectors the growth adds; beyond that the
//    answer is beyondFormat;
//  - the medium: the ILockBytes is grown to the end the image may reach, so a full disk or
//    an exhausted memory block refuses here (its own code, STG_E_MEDIUMFULL from ours);
//  - memory: the FAT and the stream's sector list are reserved (STG_E_INSUFFICIENTMEMORY).
// What this projects is an upper bound (freed sectors are reused first); the caller trims
// the ILockBytes back with TrimSlack once the stream has its size.
HRESULT CompoundFile::MakeRoom(uint32_t id, uint64_t newSize, HRESULT beyondFormat) {
  if (major_ == 3 && newSize > kMaxV3StreamSize) return beyondFormat;
  DirEntry& e = entries_[id];
  const std::vector<uint32_t>* chain = ChainOf(id);
  const bool oldMini = IsMini(e);
  const bool newMini = newSize < miniCutoff_;
  uint64_t need = 0;   // sectors of the stream's own chain afterwards
  uint64_t extra = 0;  // regular sectors the image may gain
  if (newMini) {
    // A mini stream grows by at most the cutoff, and its mini FAT by one sector.
    if (newSize > (oldMini ? e.size : 0)) extra = UnitsFor(miniCutoff_, sectorSize_) + 2;
  } else {
    need = UnitsFor(newSize, sectorSize_);
    uint64_t kept = oldMini || !chain ? 0 : chain->size();
    if (need > kept) extra = need - kept;
  }
  if (extra == 0) return S_OK;
  if (extra > kMaxSectors) return beyondFormat;
  // The FAT must describe every sector, its own and the DIFAT's included; the DIFAT lists
  // the FAT sectors beyond the header's 109.
  const uint64_t eps = sectorSize_ / 4;
  const uint64_t base = uint64_t(numSectors_) + extra;
  const uint64_t fat0 = fatSectors_.size(), difat0 = difatSectors_.size();
  uint64_t fat = fat0, difat = difat0;
  for (;;) {
    uint64_t total = base + (fat - fat0) + (difat - difat0);
    uint64_t wantFat = std::max(fat0, UnitsFor(total, eps));
    uint64_t wantDifat =
        std::max(difat0, wantFat > kHeaderDifatEntries ? UnitsFor(wantFat - kHeaderDifatEntries, eps - 1) : 0);
    if (wantFat == fat && wantDifat == difat) break;
    fat = wantFat;
    difat = wantDifat;
  }
  const uint64_t total = base + (fat - fat0) + (difat - difat0);
  if (total > kMaxSectors) return beyondFormat;
  const uint64_t end = (total + 1) << sectorShift_;
  if (end > lbSize_) {
    ULARGE_INTEGER sz;
    sz.QuadPart = end;
    HRESULT hr = lb_->SetSize(sz);
    if (FAILED(hr)) return hr;
    lbSize_ = end;
  }
  try {
    auto reserve = [](auto& v, uint64_t n) {
      if (v.capacity() < n) v.reserve(size_t(std::max<uint64_t>(n, 2 * uint64_t(v.capacity()))));
    };
    reserve(fat_, fat * eps);
    reserve(fatDirty_, fat);
    reserve(fatSectors_, fat);
    reserve(difatSectors_, difat);
    reserve(difatDirty_, difat);
    if (!newMini) reserve(chains_[id], need);
  } catch (const std::exception&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

// Gives back what MakeRoom took from the ILockBytes and the image did not come to use.
void CompoundFile::TrimSlack(uint64_t keepAtLeast) {
  uint64_t keep = std::max(keepAtLeast, (uint64_t(numSectors_) + 1) << sectorShift_);
  if (lbSize_ <= keep) return;
  ULARGE_INTEGER sz;
  sz.QuadPart = keep;
  if (SUCCEEDED(lb_->SetSize(sz))) lbSize_ = keep;
}

HRESULT CompoundFile::ResizeStream(uint32_t id, uint64_t size) {
  HRESULT hr = PrepareStream(id);
  if (FAILED(hr)) return hr;
  const uint64_t before = lbSize_;
  hr = MakeRoom(id, size, STG_E_INVALIDFUNCTION);
  if (SUCCEEDED(hr)) hr = SetStreamSize(id, size);
  TrimSlack(before);
  return hr;
}

// Sets the size of a prepared stream whose room MakeRoom has made.
HRESULT CompoundFile::SetStreamSize(uint32_t id, uint64_t size) {
  DirEntry& e = entries_[id];
  uint64_t old = e.size;
  if (size == old) return S_OK;
  bool oldMini = IsMini(e);
  bool newMini = size < miniCutoff_;
  HRESULT hr;
  if (oldMini == newMini) {
    hr = ResizeChain(id, size, newMini);
    if (FAILED(hr)) return hr;
    e.size = size;
  } else {
    // Crossing the mini stream cutoff moves the content to the other kind of sector.
    uint32_t keep = uint32_t(std::min<uint64_t>(old, size));
    std::vector<uint8_t> data(keep);
    hr = ReadChainBytes(chains_[id], oldMini, 0, data.data(), keep);
    if (FAILED(hr)) return hr;
    FreeChain(id);
    e.size = 0;
    hr = ResizeChain(id, size, newMini);
    if (FAILED(hr)) return hr;
    e.size = size;
    hr = WriteChainBytes(chains_[id], newMini, 0, data.data(), keep);
    if (FAILED(hr)) return hr;
    old = keep;
  }
  Touch(id);
  if (size > old) return ZeroRange(*this, id, old, size);
  return S_OK;
}

HRESULT CompoundFile::WriteStream(uint32_t id, uint64_t pos, const void* buf, uint32_t cb) {
  HRESULT hr = PrepareStream(id);
  if (FAILED(hr)) return hr;
  DirEntry& e = entries_[id];
  if (cb == 0) return S_OK;
  uint64_t end;
  if (__builtin_add_overflow(pos, uint64_t(cb), &end)) return STG_E_MEDIUMFULL;
  if (end > e.size) {
    const uint64_t before = lbSize_;
    hr = MakeRoom(id, end, STG_E_MEDIUMFULL);
    if (SUCCEEDED(hr)) hr = GrowForWrite(id, pos, end);
    TrimSlack(before);
    if (FAILED(hr)) return hr;
  }
  return WriteChainBytes(chains_[id], IsMini(e), pos, static_cast<const uint8_t*>(buf), cb);
}

// Grows a stream to the end of a write at pos, zeroing only the gap before pos: the write
// covers the rest.
HRESULT CompoundFile::GrowForWrite(uint32_t id, uint64_t pos, uint64_t end) {
  DirEntry& e = entries_[id];
  uint64_t old = e.size;
  bool oldMini = IsMini(e);
  bool newMini = end < miniCutoff_;
  if (oldMini != newMini) return SetStreamSize(id, end);
  HRESULT hr = ResizeChain(id, end, newMini);
  if (FAILED(hr)) return hr;
  e.size = end;
  Touch(id);
  if (pos > old) return ZeroRange(*this, id, old, pos);
  return S_OK;
}

HRESULT CompoundFile::WriteHeader() {
  uint8_t h[kHeaderSize];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, kSignature, 8);
  PutGuid(h + 8, headerClsid_);
  Put16(h + 24, minorVersion_);
  Put16(h + 26, major_);
  Put16(h + 28, 0xFFFE);
  Put16(h + 30, uint16_t(sectorShift_));
  Put16(h + 32, 6);
  Put32(h + 40, major_ >= 4 ? uint32_t(dirChain_.size()) : 0);
  Put32(h + 44, uint32_t(fatSectors_.size()));
  Put32(h + 48, dirChain_.empty() ? kEndOfChain : dirChain_[0]);
  Put32(h + 52, transactionSig_);
  Put32(h + 56, miniCutoff_);
  Put32(h + 60, miniFatChain_.empty() ? kEndOfChain : miniFatChain_[0]);
  Put32(h + 64, uint32_t(miniFatChain_.size()));
  Put32(h + 68, difatSectors_.empty() ? kEndOfChain : difatSectors_[0]);
  Put32(h + 72, uint32_t(difatSectors_.size()));
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i)
    Put32(h + 76 + 4 * i, i < fatSectors_.size() ? fatSectors_[i] : kFreeSect);
  HRESULT hr = WriteAtFile(0, h, kHeaderSize);
  if (FAILED(hr)) return hr;
  if (sectorSize_ > kHeaderSize && lbSize_ < sectorSize_) {
    std::vector<uint8_t> pad(sectorSize_ - kHeaderSize, 0);
    hr = WriteAtFile(kHeaderSize, pad.data(), uint32_t(pad.size()));
  }
  return hr;
}

HRESULT CompoundFile::Flush() {
  if (!writable_ || !lb_) return S_OK;
  const uint32_t eps = sectorSize_ / 4;
  while (!treeDirtyList_.empty()) {
    uint32_t i = treeDirtyList_.back();
    treeDirtyList_.pop_back();
    if (entries_[i].treeDirty && entries_[i].type != kTypeUnused) RebuildTree(i);
    entries_[i].treeDirty = false;
  }
  std::vector<uint8_t>& buf = sectorBuf_;
  buf.resize(sectorSize_);
  HRESULT hr;
  // The image must cover every sector before any sector is written past its end.
  uint64_t want = (uint64_t(numSectors_) + 1) << sectorShift_;
  if (lbSize_ < want) {
    ULARGE_INTEGER sz;
    sz.QuadPart = want;
    hr = lb_->SetSize(sz);
    if (FAILED(hr)) return hr;
    lbSize_ = want;
  }
  for (uint32_t i : fatDirtyList_) {
    PutTable(buf.data(), fat_.data() + size_t(i) * eps, eps);
    hr = WriteAtFile((uint64_t(fatSectors_[i]) + 1) << sectorShift_, buf.data(), sectorSize_);
    if (FAILED(hr)) return hr;
    fatDirty_[i] = false;
  }
  fatDirtyList_.clear();
  for (uint32_t j : difatDirtyList_) {
    size_t from = kHeaderDifatEntries + size_t(j) * (eps - 1);
    size_t listed = from < fatSectors_.size() ? std::min<size_t>(eps - 1, fatSectors_.size() - from) : 0;
    if (listed) PutTable(buf.data(), fatSectors_.data() + from, listed);
    for (size_t k = listed; k + 1 < eps; ++k) Put32(buf.data() + 4 * k, kFreeSect);
    Put32(buf.data() + 4 * (eps - 1), j + 1 < difatSectors_.size() ? difatSectors_[j + 1] : kEndOfChain);
    hr = WriteAtFile((uint64_t(difatSectors_[j]) + 1) << sectorShift_, buf.data(), sectorSize_);
    if (FAILED(hr)) return hr;
    difatDirty_[j] = false;
  }
  difatDirtyList_.clear();
  for (uint32_t i : miniFatDirtyList_) {
    PutTable(buf.data(), miniFat_.data() + size_t(i) * eps, eps);
    hr = WriteAtFile((uint64_t(miniFatChain_[i]) + 1) << sectorShift_, buf.data(), sectorSize_);
    if (FAILED(hr)) return hr;
    miniFatDirty_[i] = false;
  }
  miniFatDirtyList_.clear();
  const uint32_t perSector = sectorSize_ / kDirEntrySize;
  for (uint32_t i : dirDirtyList_) {
    std::memset(buf.data(), 0, sectorSize_);
    for (uint32_t k = 0; k < perSector; ++k) {
      const DirEntry& e = entries_[size_t(i) * perSector + k];
      uint8_t* p = buf.data() + k * kDirEntrySize;
      Put32(p + 68, kNoStream);
      Put32(p + 72, kNoStream);
      Put32(p + 76, kNoStream);
      if (e.type == kTypeUnused) continue;
      for (size_t c = 0; c < e.name.size() && c < kMaxElementNameChars; ++c) Put16(p + 2 * c, e.name[c]);
      Put16(p + 64, uint16_t((std::min(e.name.size(), kMaxElementNameChars) + 1) * 2));
      p[66] = e.type;
      p[67] = e.color;
      Put32(p + 68, e.left);
      Put32(p + 72, e.right);
      Put32(p + 76, e.child);
      PutGuid(p + 80, e.clsid);
      Put32(p + 96, e.stateBits);
      Put64(p + 100, e.type == kTypeStream ? 0 : e.ctime);
      Put64(p + 108, e.type == kTypeStream ? 0 : e.mtime);
      Put32(p + 116, e.type == kTypeStorage ? 0 : e.start);
      Put64(p + 120, e.type == kTypeStorage ? 0 : e.size);
    }
    hr = WriteAtFile((uint64_t(dirChain_[i]) + 1) << sectorShift_, buf.data(), sectorSize_);
    if (FAILED(hr)) return hr;
    dirDirty_[i] = false;
  }
  dirDirtyList_.clear();
  if (headerDirty_) {
    hr = WriteHeader();
    if (FAILED(hr)) return hr;
    headerDirty_ = false;
  }
  return S_OK;
}

}  // namespace kp::stg
