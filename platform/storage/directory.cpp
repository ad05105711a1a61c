// The compound file directory: element names (rules and ordering), loading the directory
// sectors with every link checked, adding, removing and renaming entries, and rebuilding the
// sibling links of a storage as a balanced red-black tree whenever its children change.
#include <algorithm>
#include <chrono>
#include <functional>

#include "combaseapi.h"
#include "storage_internal.h"

namespace kp::stg {

// Maps one UTF-16 code unit to its upper case using fixed ranges only: ASCII, Latin-1, Latin
// Extended-A, basic Greek, basic Cyrillic and fullwidth Latin. Any other unit, and any unit not
// covered by these rules, comes back unchanged. For example, u'a' (0x61) becomes 0x41 and 0xE9
// becomes 0xC9.
char16_t UpperChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  // Latin-1 lower case letters sit 32 above their capitals, for example 0xE9 to 0xC9; 0xF7 is left
  // alone.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  // Latin Extended-A pairs an upper case letter (even) with its lower case (odd) in most rows.
  if (c >= 0x100 && c <= 0x17F) {
    // In these two rows the pairing is reversed, with the capital odd and the lower case even, so
    // 0x13A maps to 0x139 and 0x17A to 0x179.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
    if (c == 0x131) return u'I';
    if (c == 0x17F) return u'S';
    return (c & 1) ? char16_t(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return char16_t(c - 32);
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);
  // The 0x450 to 0x45F block sits 80 above its capitals, so 0x451 maps to 0x401.
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 32);
  return c;
}

// Orders names by length first and only then by upper-cased code units, so "zz" sorts before
// "aaa". This ordering is what the sorted kids lists and Find rely on.
int CompareNames(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = UpperChar(a[i]), y = UpperChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Gives the same answer as CompareNames returning zero.
bool NamesEqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

// Accepts a name of 1 to kMaxElementNameChars code units. It rejects null, empty and over-long
// names and any name holding '/', '\\', ':' or '!'. On success the name is moved into *out; on
// failure *out is left untouched.
HRESULT CheckNewName(const OLECHAR* name, std::u16string* out) {
  if (!name) return STG_E_INVALIDNAME;
  std::u16string s;
  for (const OLECHAR* p = name; *p; ++p) {
    // The length test runs before each push, so exactly kMaxElementNameChars units pass but one
    // more fails.
    if (s.size() >= kMaxElementNameChars) return STG_E_INVALIDNAME;
    if (*p == u'/' || *p == u'\\' || *p == u':' || *p == u'!') return STG_E_INVALIDNAME;
    s.push_back(*p);
  }
  if (s.empty()) return STG_E_INVALIDNAME;
  *out = std::move(s);
  return S_OK;
}

uint64_t NowFileTime() {
  // 11644473600 seconds separate 1601-01-01 from 1970-01-01.
  auto since1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Dividing nanoseconds by 100 gives FILETIME ticks. The added constant is the 11644473600
  // seconds above expressed in 100 ns ticks.
  return uint64_t(since1970 / 100) + 116444736000000000ull;
}

FILETIME ToFileTime(uint64_t v) { return FILETIME{uint32_t(v), uint32_t(v >> 32)}; }
uint64_t FromFileTime(const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// Returns a NUL-terminated copy that the caller frees with CoTaskMemFree, or nullptr if the
// allocation fails.
LPOLESTR DupTaskString(const std::u16string& s) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(OLECHAR));
  p[s.size()] = 0;
  return p;
}

// Reads the 16-byte on-disk GUID. Data1 comes from four bytes, Data2 and Data3 from two bytes
// each, and Data4 is copied byte for byte.
void GetGuid(const uint8_t* p, GUID* g) {
  g->Data1 = Get32(p);
  g->Data2 = Get16(p + 4);
  g->Data3 = Get16(p + 6);
  std::memcpy(g->Data4, p + 8, 8);
}

void PutGuid(uint8_t* p, const GUID& g) {
  Put32(p, g.Data1);
  Put16(p + 4, g.Data2);
  Put16(p + 6, g.Data3);
  std::memcpy(p + 8, g.Data4, 8);
}

HRESULT CompoundFile::LoadDirectory() {
  const uint32_t perSector = sectorSize_ / kDirEntrySize;
  // Every slot of every directory sector gets an entry, so an entry's index is its sector's
  // position in dirChain_ times perSector plus its slot within the sector.
  entries_.assign(size_t(dirChain_.size()) * perSector, DirEntry{});
  dirDirty_.assign(dirChain_.size(), false);
  std::vector<uint8_t> buf(sectorSize_);
  for (size_t i = 0; i < dirChain_.size(); ++i) {
    HRESULT hr = ReadSector(dirChain_[i], buf.data());
    if (FAILED(hr)) return hr;
    for (uint32_t k = 0; k < perSector; ++k) {
      const uint8_t* p = buf.data() + k * kDirEntrySize;
      DirEntry& e = entries_[i * perSector + k];
      e.type = p[66];
      if (e.type != kTypeStorage && e.type != kTypeStream && e.type != kTypeRoot) {
        e = DirEntry{};  // unknown kinds are treated as free slots
        continue;
      }
      uint16_t nameLen = Get16(p + 64);
      // The name length is in bytes and includes the terminator, so it must be even and at most 64
      // bytes, which is 32 code units.
      if (nameLen > 64 || (nameLen & 1)) return STG_E_DOCFILECORRUPT;
      for (uint16_t c = 0; c + 1 < nameLen; c += 2) {
        char16_t ch = Get16(p + c);
        if (ch == 0) break;
        e.name.push_back(ch);
      }
      // Any nonzero colour byte is read as black.
      e.color = p[67] ? kBlack : kRed;
      e.left = Get32(p + 68);
      e.right = Get32(p + 72);
      e.child = Get32(p + 76);
      GetGuid(p + 80, &e.clsid);
      e.stateBits = Get32(p + 96);
      e.ctime = Get64(p + 100);
      e.mtime = Get64(p + 108);
      e.start = Get32(p + 116);
      e.size = Get64(p + 120);
      // Version 3 readers ignore the high half: some writers left garbage in it.
      if (major_ == 3) e.size &= 0xFFFFFFFFull;
      // A storage carries no stream data, so whatever size was stored for it is dropped.
      if (e.type == kTypeStorage) e.size = 0;
    }
  }
  if (entries_.empty() || entries_[0].type != kTypeRoot) return STG_E_DOCFILECORRUPT;

  // Walk every storage's tree once; an index out of range, a free slot, a second root or a
  // node reached twice (a cycle or a shared subtree) means the directory is corrupt.
  std::vector<bool> seen(entries_.size(), false);
  // The root is marked seen up front, so a link that leads back to entry 0 is reported as corrupt.
  seen[0] = true;
  std::vector<uint32_t> storages{0};
  std::vector<uint32_t> nodes;
  while (!storages.empty()) {
    uint32_t s = storages.back();
    storages.pop_back();
    DirEntry& parent = entries_[s];
    nodes.assign(1, parent.child);
    while (!nodes.empty()) {
      uint32_t id = nodes.back();
      nodes.pop_back();
      if (id == kNoStream) continue;
      // An entry that is never reached keeps its default parent, which NewDirEntry relies on when
      // it looks for free slots.
      if (id >= entries_.size() || seen[id]) return STG_E_DOCFILECORRUPT;
      seen[id] = true;
      DirEntry& e = entries_[id];
      if (e.type != kTypeStorage && e.type != kTypeStream) return STG_E_DOCFILECORRUPT;
      if (e.name.empty()) return STG_E_DOCFILECORRUPT;
      e.parent = s;
      parent.kids.push_back(id);
      nodes.push_back(e.left);
      nodes.push_back(e.right);
      if (e.type == kTypeStorage) storages.push_back(id);
    }
    auto& kids = parent.kids;
    // Sorting here sets up the invariant that every kids list is in CompareNames order. Two
    // siblings whose names differ only in case compare equal and are rejected.
    std::sort(kids.begin(), kids.end(),
              [&](uint32_t a, uint32_t b) { return CompareNames(entries_[a].name, entries_[b].name) < 0; });
    for (size_t i = 1; i < kids.size(); ++i)
      if (CompareNames(entries_[kids[i - 1]].name, entries_[kids[i]].name) == 0) return STG_E_DOCFILECORRUPT;
  }
  return S_OK;
}

// Binary search over the parent's sorted kids, matching without regard to case. Returns kNoStream
// when the name is absent.
uint32_t CompoundFile::Find(uint32_t storage, const std::u16string& name) const {
  const auto& kids = entries_[storage].kids;
  size_t lo = 0, hi = kids.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = CompareNames(entries_[kids[mid]].name, name);
    if (c == 0) return kids[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return kNoStream;
}

// Marks the directory sector that holds the entry as dirty. For example, with 4 entries per
// sector, entry 9 lies in dirChain_[2].
void CompoundFile::Touch(uint32_t id) {
  const uint32_t perSector = sectorSize_ / kDirEntrySize;
  MarkDirDirty(id / perSector);
}

// Only storages get a new mtime. The root and streams are left as they are.
void CompoundFile::TouchModified(uint32_t storage) {
  DirEntry& e = entries_[storage];
  if (e.type == kTypeStorage) {
    e.mtime = NowFileTime();
    Touch(storage);
  }
}

// Slot 0 is the root and is never handed out. A slot is reused only when it is unused and has no
// parent.
uint32_t CompoundFile::NewDirEntry() {
  for (uint32_t i = 1; i < entries_.size(); ++i)
    if (entries_[i].type == kTypeUnused && entries_[i].parent == kNoStream) return i;
  // One more directory sector, linked at the end of the directory chain.
  uint32_t s = AllocSector();
  SetFat(s, kEndOfChain);
  // An empty directory chain is anchored in the header, so the header has to be rewritten.
  // Otherwise the new sector is linked from the previous last sector.
  if (dirChain_.empty()) {
    headerDirty_ = true;
  } else {
    SetFat(dirChain_.back(), s);
  }
  dirChain_.push_back(s);
  dirDirty_.push_back(false);
  MarkDirDirty(dirChain_.size() - 1);
  if (major_ >= 4) headerDirty_ = true;
  // The first of the freshly default-constructed slots is returned; the rest stay free for later
  // calls.
  uint32_t first = uint32_t(entries_.size());
  entries_.resize(entries_.size() + sectorSize_ / kDirEntrySize);
  return first;
}

// Expects the name not to be among the storage's children already, since LoadDirectory treats
// equal sibling names as corrupt. The new child is placed at its sorted position, and the parent's
// tree is marked for rebuilding.
HRESULT CompoundFile::AddEntry(uint32_t storage, const std::u16string& name, uint8_t type, uint32_t* out) {
  uint32_t id = NewDirEntry();
  DirEntry& e = entries_[id];
  // The slot's generation survives reuse; only RemoveEntry advances it.
  uint32_t gen = e.generation;
  e = DirEntry{};
  e.generation = gen;
  e.name = name;
  e.type = type;
  e.parent = storage;
  // A new stream has no sectors yet, so its chain starts at end of chain.
  e.start = type == kTypeStream ? kEndOfChain : 0;
  if (type == kTypeStorage) e.ctime = e.mtime = NowFileTime();
  auto& kids = entries_[storage].kids;
  auto pos = std::lower_bound(kids.begin(), kids.end(), name, [&](uint32_t k, const std::u16string& n) {
    return CompareNames(entries_[k].name, n) < 0;
  });
  kids.insert(pos, id);
  MarkTreeDirty(storage);
  TouchModified(storage);
  Touch(id);
  // This creates or empties the cached sector chain for the new stream.
  if (type == kTypeStream) chains_[id].clear();
  *out = id;
  return S_OK;
}

// Detaches the entry from its parent, then walks the subtree below it without recursion. On that
// walk it frees the sectors of every stream, clears each slot and bumps each slot's generation.
// The root cannot be removed.
HRESULT CompoundFile::RemoveEntry(uint32_t id) {
  if (id == 0 || id >= entries_.size() || entries_[id].type == kTypeUnused) return STG_E_FILENOTFOUND;
  uint32_t parent = entries_[id].parent;
  auto& kids = entries_[parent].kids;
  kids.erase(std::remove(kids.begin(), kids.end(), id), kids.end());
  MarkTreeDirty(parent);
  TouchModified(parent);
  std::vector<uint32_t> todo{id};
  while (!todo.empty()) {
    uint32_t x = todo.back();
    todo.pop_back();
    DirEntry& e = entries_[x];
    if (e.type == kTypeStream) {
      HRESULT hr = PrepareStream(x);
      // A stream's sectors are freed only when its chain can be prepared. Otherwise the slot is
      // cleared all the same.
      if (SUCCEEDED(hr)) FreeChain(x);
    }
    // The children are queued before the slot is reset, because resetting the slot discards its
    // kids list.
    for (uint32_t k : e.kids) todo.push_back(k);
    uint32_t gen = e.generation + 1;
    e = DirEntry{};
    e.generation = gen;
    chains_.erase(x);
    Touch(x);
  }
  return S_OK;
}

// Removes the entry from its parent's kids and reinserts it under the new name, so the list stays
// sorted. The caller supplies a valid id and a checked name.
HRESULT CompoundFile::RenameEntry(uint32_t id, const std::u16string& name) {
  DirEntry& e = entries_[id];
  uint32_t parent = e.parent;
  auto& kids = entries_[parent].kids;
  kids.erase(std::remove(kids.begin(), kids.end(), id), kids.end());
  e.name = name;
  auto pos = std::lower_bound(kids.begin(), kids.end(), name, [&](uint32_t k, const std::u16string& n) {
    return CompareNames(entries_[k].name, n) < 0;
  });
  kids.insert(pos, id);
  MarkTreeDirty(parent);
  TouchModified(parent);
  Touch(id);
  return S_OK;
}

// Children in name order become a tree built from the middle outwards: every level but the
// deepest is full, so colouring the deepest level red (when it is not full) and everything
// else black gives equal black heights and no red node with a red parent.
void CompoundFile::RebuildTree(uint32_t storage) {
  DirEntry& st = entries_[storage];
  const auto& kids = st.kids;
  size_t n = kids.size();
  int height = 0;
  while ((size_t(1) << height) - 1 < n) ++height;
  bool full = n == (size_t(1) << height) - 1;
  // std::function is used so that the lambda can call itself. Each call takes the middle of [lo,
  // hi) as the subtree root, so sibling subtree sizes differ by at most one.
  std::function<uint32_t(size_t, size_t, int)> build = [&](size_t lo, size_t hi, int depth) -> uint32_t {
    if (lo >= hi) return kNoStream;
    size_t mid = lo + (hi - lo) / 2;
    uint32_t id = kids[mid];
    DirEntry& e = entries_[id];
    e.left = build(lo, mid, depth + 1);
    e.right = build(mid + 1, hi, depth + 1);
    e.color = (!full && depth == height - 1) ? kRed : kBlack;
    Touch(id);
    return id;
  };
  // With no children, build returns kNoStream and the storage's child link is cleared.
  st.child = build(0, n, 0);
  st.treeDirty = false;
  Touch(storage);
}

}  // namespace kp::stg
