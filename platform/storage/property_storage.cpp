// IPropertyStorage on a simple property set (a stream) or a non-simple one (a storage holding
// a "CONTENTS" stream beside the sub-streams and sub-storages of VT_STREAM and VT_STORAGE
// values), the IPropertySetStorage face of storages, and the two property enumerators.
// Every change is written through to the stream at once, as direct mode asks.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "combaseapi.h"
#include "../base/com_object.h"
#include "property_set.h"
#include "winnls.h"

namespace kp::stg {

namespace {

// Name of the stream inside a non-simple set's storage that holds the serialized set.
// PropSetCreate creates it beside the set's class, and OpenSet opens it with the same access bits
// as the set.
const char16_t kContents[] = u"CONTENTS";
// PropSetCreate refuses any flag outside this mask with STG_E_INVALIDFLAG and keeps only these
// bits as the object's flags.
constexpr DWORD kKnownSetFlags =
    PROPSETFLAG_NONSIMPLE | PROPSETFLAG_ANSI | PROPSETFLAG_UNBUFFERED | PROPSETFLAG_CASE_SENSITIVE;
// The stream with both the DocumentSummaryInformation and the UserDefined sections.
bool IsUserDefined(REFFMTID f) { return f == FMTID_UserDefinedProperties; }

// Copy policy for the property enumerator: each item handed out gets its own task-allocated copy
// of the name, so the caller frees it with CoTaskMemFree without touching the snapshot. A failed
// copy reports STG_E_INSUFFICIENTMEMORY.
struct CopyStatPropStg {
  static HRESULT Copy(const STATPROPSTG& from, STATPROPSTG* to) {
    *to = from;
    if (from.lpwstrName) {
      to->lpwstrName = DupTaskString(std::u16string(from.lpwstrName));
      if (!to->lpwstrName) return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }
  static void Free(STATPROPSTG* item) { CoTaskMemFree(item->lpwstrName); }
};

// STATPROPSETSTG holds no pointers, so a plain copy suffices and there is nothing to free.
struct CopyStatPropSetStg {
  static HRESULT Copy(const STATPROPSETSTG& from, STATPROPSETSTG* to) {
    *to = from;
    return S_OK;
  }
  static void Free(STATPROPSETSTG*) {}
};

using EnumPropStg = SnapshotEnumerator<IEnumSTATPROPSTG, STATPROPSTG, STATPROPSTG, CopyStatPropStg>;
using EnumPropSetStg = SnapshotEnumerator<IEnumSTATPROPSETSTG, STATPROPSETSTG, STATPROPSETSTG, CopyStatPropSetStg>;

// Element name of an indirect value: "prop" followed by the decimal identifier, so identifier 12
// gives "prop12". The same identifier always gives the same name, which lets a rewrite replace the
// old element through STGM_CREATE.
std::u16string IndirectName(PROPID id) {
  std::string digits = std::to_string(id);
  std::u16string n = u"prop";
  for (char c : digits) n.push_back(char16_t(c));
  return n;
}

// Reads the whole stream from offset 0 into out, sized by Stat. A short read gives
// STG_E_READFAULT, and the seek pointer is left at the end of what was read.
HRESULT ReadWholeStream(IStream* stm, std::vector<uint8_t>* out) {
  STATSTG st;
  HRESULT hr = stm->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  // A property set lives in memory while it is open; refuse what cannot be a sane one.
  constexpr uint64_t kMaxPropertySetStream = 256ull << 20;
  // The cap of 256 MiB (268,435,456 bytes) also keeps the size within the ULONG passed to Read
  // below.
  if (st.cbSize.QuadPart > kMaxPropertySetStream) return STG_E_INSUFFICIENTMEMORY;
  out->resize(size_t(st.cbSize.QuadPart));
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  hr = stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  ULONG got = 0;
  hr = stm->Read(out->data(), ULONG(out->size()), &got);
  if (FAILED(hr)) return hr;
  if (got != out->size()) return STG_E_READFAULT;
  return S_OK;
}

// A name's key for look-ups: its upper-cased form, or the name itself in a case-sensitive set.
// Two names are the same name exactly when their keys are equal.
std::u16string NameKey(const std::u16string& name, bool caseSensitive) {
  // Upper-casing runs one UTF-16 unit at a time through UpperChar, so "Title" and "TITLE" share
  // the key "TITLE".
  if (caseSensitive) return name;
  std::u16string key(name);
  for (char16_t& c : key) c = UpperChar(c);
  return key;
}

// A section's names by key, made once for a call that looks up several of them, so that a call
// with many names costs one look-up each rather than a scan of the dictionary each. Where two
// names share a key (a file from elsewhere may hold such a pair) the lowest identifier wins.
class NameIndex {
 public:
  // std::map yields names in ascending identifier order and emplace never overwrites a key, so the
  // first, lowest identifier keeps a shared key. For example, {3:"a", 5:"A"} maps "A" to 3.
  NameIndex(const std::map<PROPID, std::u16string>& names, bool caseSensitive) : caseSensitive_(caseSensitive) {
    byKey_.reserve(names.size());
    for (const auto& [id, name] : names) byKey_.emplace(NameKey(name, caseSensitive), id);
  }
  bool Find(const std::u16string& name, PROPID* id) const {
    auto it = byKey_.find(NameKey(name, caseSensitive_));
    if (it == byKey_.end()) return false;
    *id = it->second;
    return true;
  }

 private:
  bool caseSensitive_;
  std::unordered_map<std::u16string, PROPID> byKey_;
};

// Holds the whole parsed set in img_, with sec_ indexing this set's section. Each change edits
// img_ and then Save rewrites the whole stream. The object holds a reference on the parent
// storage, on the stream, and on the set's storage when it has one.
class PropertyStorage final : public ComObject<PropertyStorage, IPropertyStorage> {
 public:
  // The constructor takes its own references, so a creator such as OpenSet releases the ones it
  // obtained right after construction.
  PropertyStorage(IStorage* parent, IStorage* setStg, IStream* stream, const FMTID& fmtid, DWORD flags, DWORD mode)
      : parent_(parent), setStg_(setStg), stream_(stream), fmtid_(fmtid), flags_(flags), mode_(mode) {
    parent_->AddRef();
    if (setStg_) setStg_->AddRef();
    stream_->AddRef();
  }
  ~PropertyStorage() {
    stream_->Release();
    if (setStg_) setStg_->Release();
    parent_->Release();
  }

  // Reads the set's stream; fails on a malformed stream or a missing section.
  HRESULT Load() {
    // Used both at open time and by Revert. On success, sec_ is reset to this set's section of the
    // freshly parsed image.
    std::vector<uint8_t> data;
    HRESULT hr = ReadWholeStream(stream_, &data);
    if (FAILED(hr)) return hr;
    hr = ParsePropertySet(data.data(), data.size(), &img_);
    if (FAILED(hr)) return hr;
    return FindSection();
  }

  // Linear search by format identifier. sec_ changes only when the section is found.
  HRESULT FindSection() {
    for (size_t i = 0; i < img_.sections.size(); ++i)
      if (img_.sections[i].fmtid == fmtid_) {
        sec_ = i;
        return S_OK;
      }
    // A stream of one section names its set by the first entry only when it is not the
    // DocumentSummaryInformation stream, whose second section is the user-defined set.
    return STG_E_FILENOTFOUND;
  }

  // For the user-defined set, an empty DocumentSummaryInformation section is placed first so the
  // user-defined one is second, as that stream is laid out. sec_ then points at the last section
  // pushed.
  void InitEmpty(const CLSID& clsid, uint16_t codepage) {
    img_.clsid = clsid;
    Section s;
    s.fmtid = fmtid_;
    s.codepage = codepage;
    s.hasCodepage = true;
    if (IsUserDefined(fmtid_)) {
      Section first;
      first.fmtid = FMTID_DocSummaryInformation;
      first.codepage = codepage;
      img_.sections.push_back(first);
    }
    img_.sections.push_back(std::move(s));
    sec_ = img_.sections.size() - 1;
  }

  // Replaces (or adds) this set's section in a stream that already holds others.
  HRESULT AdoptExisting(const PropertySetImage& existing) {
    // Copies the section just built by InitEmpty. It replaces every section of the same format
    // identifier in the existing image, or is appended if there is none. The other sections and
    // the header fields come from the stream already there.
    PropertySetImage keep = existing;
    Section mine = img_.sections[sec_];
    bool placed = false;
    for (auto& s : keep.sections)
      if (s.fmtid == fmtid_) {
        s = mine;
        placed = true;
      }
    if (!placed) keep.sections.push_back(mine);
    img_ = std::move(keep);
    return FindSection();
  }

  // With two sections, the stream is reread and only this set's section is merged in, so changes
  // another object made to the sibling section survive. If the reread or parse fails, the
  // in-memory image is written as it stands.
  HRESULT Save() {
    std::vector<uint8_t> data;
    HRESULT hr;
    if (img_.sections.size() > 1) {
      // Another object may have changed the other section of this stream since we read it.
      PropertySetImage now;
      if (SUCCEEDED(ReadWholeStream(stream_, &data)) && SUCCEEDED(ParsePropertySet(data.data(), data.size(), &now))) {
        Section mine = img_.sections[sec_];
        img_.sections = std::move(now.sections);
        bool placed = false;
        for (auto& s : img_.sections)
          if (s.fmtid == fmtid_) {
            s = mine;
            placed = true;
          }
        if (!placed) img_.sections.push_back(mine);
        // Merging can move this section to another index, so sec_ is found again.
        FindSection();
      }
    }
    // data is reused as the output buffer, and the serializer fills it with the new image.
    hr = SerializePropertySet(img_, &data);
    if (FAILED(hr)) return hr;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    hr = stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    ULONG put = 0;
    hr = stream_->Write(data.data(), ULONG(data.size()), &put);
    if (FAILED(hr)) return hr;
    // SetSize trims bytes left over when the new image is shorter than what the stream held.
    ULARGE_INTEGER sz;
    sz.QuadPart = data.size();
    return stream_->SetSize(sz);
  }

  HRESULT ReadMultiple(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) override {
    // A zero count returns S_FALSE before the pointers are checked.
    if (cpspec == 0) return S_FALSE;
    if (!rgpspec || !rgpropvar) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      // Every output starts as VT_EMPTY, so an entry that is not found reads as empty.
      for (ULONG i = 0; i < cpspec; ++i) std::memset(&rgpropvar[i], 0, sizeof(PROPVARIANT));
      Section& s = img_.sections[sec_];
      bool any = false;
      std::optional<NameIndex> index;
      for (ULONG i = 0; i < cpspec; ++i) {
        PROPID id;
        HRESULT hr = Resolve(rgpspec[i], &id, index);
        // Entry i has not been filled yet, so only entries 0 to i-1 are freed and cleared.
        if (FAILED(hr)) return Fail(hr, rgpropvar, i);
        if (hr == S_FALSE) continue;
        // The code page lives in the section rather than in props and is returned as VT_I2. A code
        // page above 32767 wraps, for example 65001 reads as -535.
        if (id == PID_CODEPAGE && s.hasCodepage) {
          rgpropvar[i].vt = VT_I2;
          rgpropvar[i].iVal = SHORT(s.codepage);
          any = true;
          continue;
        }
        auto it = s.props.find(id);
        // A missing identifier leaves the entry empty; it does not fail the call.
        if (it == s.props.end()) continue;
        std::u16string indirect;
        hr = DecodeValue(it->second, s.codepage, &rgpropvar[i], &indirect);
        // Here entry i is freed as well, since DecodeValue has written into it.
        if (FAILED(hr)) return Fail(hr, rgpropvar, i + 1);
        // An indirect value decodes only to its type and element name; the stream or storage is
        // opened now and owned by the caller's PROPVARIANT.
        if (IsIndirectType(rgpropvar[i].vt)) {
          hr = OpenIndirect(rgpropvar[i].vt, indirect, &rgpropvar[i]);
          if (FAILED(hr)) return Fail(hr, rgpropvar, i + 1);
        }
        any = true;
      }
      // S_FALSE means no requested property had a value.
      return any ? S_OK : S_FALSE;
    });
  }

  HRESULT WriteMultiple(ULONG cpspec, const PROPSPEC rgpspec[], const PROPVARIANT rgpropvar[],
                        PROPID propidNameFirst) override {
    if (cpspec == 0) return S_OK;
    if (!rgpspec || !rgpropvar) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      Section& s = img_.sections[sec_];
      // Resolve and encode everything first: a bad entry leaves the set unchanged.
      struct Pending {
        PROPID id;
        StoredValue value;
        bool indirect;
        // Points into the caller's array. Phase two reads the code page and the indirect content
        // from it.
        const PROPVARIANT* src;
        bool newName;
        std::u16string name;
      };
      std::vector<Pending> todo;
      // Names this call introduces. They reach the dictionary only in phase two, so the lazily
      // built index reflects the names from before the call.
      std::map<PROPID, std::u16string> newNames;
      // Keys are always upper-cased, even in a case-sensitive set, so a name repeated in one call
      // gets one identifier.
      std::unordered_map<std::u16string, PROPID> newNameIds;  // by upper-cased name
      PROPID nextId = propidNameFirst;
      // Identifiers the call names itself are not handed out to its new names.
      std::unordered_set<PROPID> explicitIds;
      for (ULONG i = 0; i < cpspec; ++i)
        if (rgpspec[i].ulKind == PRSPEC_PROPID) explicitIds.insert(rgpspec[i].propid);
      // An identifier is taken if it has a value, a name, a new name from this call, or is named
      // explicitly by this call.
      auto taken = [&](PROPID id) {
        return s.props.count(id) || s.names.count(id) || newNames.count(id) || explicitIds.count(id);
      };
      std::optional<NameIndex> index;
      for (ULONG i = 0; i < cpspec; ++i) {
        Pending p{};
        p.src = &rgpropvar[i];
        HRESULT hr = Resolve(rgpspec[i], &p.id, index);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) {
          // A new name: the first identifier from propidNameFirst that nothing uses.
          std::u16string name(rgpspec[i].lpwstr);
          const auto again = newNameIds.find(NameKey(name, false));
          // A name repeated within this call reuses the identifier it was first given.
          if (again != newNameIds.end()) {
            p.id = again->second;
          } else {
            // propidNameFirst is checked only when a new name needs an identifier.
            if (propidNameFirst < PID_FIRST_USABLE || propidNameFirst >= PID_MIN_READONLY)
              return STG_E_INVALIDPARAMETER;
            if (name.size() > kMaxPropertyNameChars) return STG_E_INVALIDPARAMETER;
            // For example, with propidNameFirst 5 and identifiers 5 and 6 taken, the new name gets
            // 7, and the next new name starts its search at 8.
            while (taken(nextId)) {
              if (++nextId >= PID_MIN_READONLY) return STG_E_INVALIDPARAMETER;
            }
            p.id = nextId++;
            newNameIds.emplace(NameKey(name, false), p.id);
            newNames[p.id] = name;
          }
        }
        // Reserved identifiers are refused: the dictionary, the illegal identifier, the read-only
        // range above PID_BEHAVIOR, the modify time and the security identifier.
        if (p.id == PID_DICTIONARY || p.id == PID_ILLEGAL || (p.id > PID_BEHAVIOR && p.id <= PID_MAX_READONLY) ||
            p.id == PID_MODIFY_TIME || p.id == PID_SECURITY)
          return STG_E_INVALIDPARAMETER;
        VARTYPE vt = rgpropvar[i].vt;
        // The code page may be written only as VT_I2, only while the section holds no values or
        // names (stored text is encoded in it), and only with a valid code page or 1200.
        if (p.id == PID_CODEPAGE) {
          if (vt != VT_I2) return STG_E_INVALIDPARAMETER;
          if (!s.props.empty() || !s.names.empty()) return STG_E_INVALIDPARAMETER;
          if (!IsValidCodePage(uint16_t(rgpropvar[i].iVal)) && uint16_t(rgpropvar[i].iVal) != kCodePageUnicode)
            return STG_E_INVALIDPARAMETER;
        } else if ((p.id == PID_LOCALE || p.id == PID_BEHAVIOR) && vt != VT_UI4) {
          return STG_E_INVALIDPARAMETER;
        }
        // Indirect values need a non-simple set. The stored value holds only the element name; the
        // content is copied in phase two.
        if (IsIndirectType(vt)) {
          if (!setStg_) return STG_E_PROPSETMISMATCHED;
          p.indirect = true;
          hr = EncodeIndirect(vt, IndirectName(p.id), s.codepage, &p.value);
        } else {
          hr = EncodeValue(rgpropvar[i], s.codepage, &p.value);
        }
        if (FAILED(hr)) return hr;
        todo.push_back(std::move(p));
      }
      // New names go into the dictionary before any value is stored.
      for (auto& [id, name] : newNames) s.names[id] = name;
      for (auto& p : todo) {
        // A code page write changes only the section's field; it never enters props.
        if (p.id == PID_CODEPAGE) {
          s.codepage = uint16_t(p.src->iVal);
          s.hasCodepage = true;
          continue;
        }
        // A direct value replacing an indirect one destroys the old element. An indirect value
        // over an indirect one reuses the same element name, and WriteIndirect recreates that
        // element.
        auto old = s.props.find(p.id);
        if (old != s.props.end() && IsIndirectType(old->second.Type()) && !p.indirect)
          DropIndirect(old->second, s.codepage);
        if (p.indirect) {
          HRESULT hr = WriteIndirect(*p.src, IndirectName(p.id));
          if (FAILED(hr)) return hr;
        }
        s.props[p.id] = std::move(p.value);
      }
      return Save();
    });
  }

  HRESULT DeleteMultiple(ULONG cpspec, const PROPSPEC rgpspec[]) override {
    // A zero count succeeds before the pointer is checked.
    if (cpspec == 0) return S_OK;
    if (!rgpspec) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      Section& s = img_.sections[sec_];
      std::optional<NameIndex> index;
      for (ULONG i = 0; i < cpspec; ++i) {
        PROPID id;
        HRESULT hr = Resolve(rgpspec[i], &id, index);
        if (FAILED(hr)) return hr;
        // Unknown names and identifiers are skipped. Deleting a value leaves its dictionary name
        // in place.
        if (hr == S_FALSE) continue;
        // Entries are handled in order, so a refused entry returns before Save is reached.
        if (id == PID_DICTIONARY || id == PID_CODEPAGE) return STG_E_INVALIDPARAMETER;
        auto it = s.props.find(id);
        if (it == s.props.end()) continue;
        if (IsIndirectType(it->second.Type())) DropIndirect(it->second, s.codepage);
        s.props.erase(it);
      }
      return Save();
    });
  }

  HRESULT ReadPropertyNames(ULONG cpropid, const PROPID rgpropid[], LPOLESTR rglpwstrName[]) override {
    if (cpropid == 0) return S_FALSE;
    if (!rgpropid || !rglpwstrName) return STG_E_INVALIDPOINTER;
    // Names come from the dictionary alone, so an identifier with a name but no value still reads
    // its name.
    return Guard([&]() -> HRESULT {
      Section& s = img_.sections[sec_];
      bool any = false;
      for (ULONG i = 0; i < cpropid; ++i) rglpwstrName[i] = nullptr;
      for (ULONG i = 0; i < cpropid; ++i) {
        auto it = s.names.find(rgpropid[i]);
        if (it == s.names.end()) continue;
        rglpwstrName[i] = DupTaskString(it->second);
        // On allocation failure, the names already copied in this call are freed and cleared.
        if (!rglpwstrName[i]) {
          for (ULONG k = 0; k < i; ++k) {
            CoTaskMemFree(rglpwstrName[k]);
            rglpwstrName[k] = nullptr;
          }
          return STG_E_INSUFFICIENTMEMORY;
        }
        any = true;
      }
      return any ? S_OK : S_FALSE;
    });
  }

  HRESULT WritePropertyNames(ULONG cpropid, const PROPID rgpropid[], const LPOLESTR rglpwstrName[]) override {
    if (cpropid == 0) return S_OK;
    if (!rgpropid || !rglpwstrName) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      Section& s = img_.sections[sec_];
      // The changes are made on a copy that replaces the dictionary only after every entry passes,
      // so a refused entry leaves the dictionary unchanged.
      std::map<PROPID, std::u16string> names = s.names;
      // The identifiers of each upper-cased name, kept in step with names.
      std::unordered_multimap<std::u16string, PROPID> idsByKey;
      idsByKey.reserve(names.size() + cpropid);
      for (const auto& [id, n] : names) idsByKey.emplace(NameKey(n, false), id);
      for (ULONG i = 0; i < cpropid; ++i) {
        PROPID id = rgpropid[i];
        if (id == PID_DICTIONARY || id == PID_CODEPAGE || id >= PID_MIN_READONLY) return STG_E_INVALIDPARAMETER;
        if (!rglpwstrName[i]) return STG_E_INVALIDPARAMETER;
        std::u16string n(rglpwstrName[i]);
        if (n.empty() || n.size() > kMaxPropertyNameChars) return STG_E_INVALIDPARAMETER;
        std::u16string key = NameKey(n, false);
        // With {2:"Title"}, writing "TITLE" for identifier 3 is refused, while writing "title" for
        // identifier 2 is accepted.
        const auto [first, last] = idsByKey.equal_range(key);
        for (auto it = first; it != last; ++it)
          if (it->second != id) return STG_E_INVALIDPARAMETER;
        // The identifier's former key is dropped, so that name is free for later entries of the
        // same call.
        auto old = names.find(id);
        if (old != names.end()) {
          const auto [from, to] = idsByKey.equal_range(NameKey(old->second, false));
          for (auto it = from; it != to; ++it)
            if (it->second == id) {
              idsByKey.erase(it);
              break;
            }
        }
        names[id] = n;
        idsByKey.emplace(std::move(key), id);
      }
      s.names = std::move(names);
      return Save();
    });
  }

  HRESULT DeletePropertyNames(ULONG cpropid, const PROPID rgpropid[]) override {
    if (cpropid == 0) return S_OK;
    if (!rgpropid) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      Section& s = img_.sections[sec_];
      // Identifiers without a name are ignored, and values are untouched.
      for (ULONG i = 0; i < cpropid; ++i) s.names.erase(rgpropid[i]);
      return Save();
    });
  }

  // The flags are not used. A read-only set commits nothing and returns S_OK.
  HRESULT Commit(DWORD grfCommitFlags) override {
    (void)grfCommitFlags;
    return Guard([&]() -> HRESULT {
      if (!Writable()) return S_OK;
      HRESULT hr = Save();
      if (FAILED(hr)) return hr;
      return stream_->Commit(STGC_DEFAULT);
    });
  }

  // Changes are written as they are made; reverting rereads what the stream holds.
  HRESULT Revert() override {
    // Load reparses into img_ and finds the section again.
    return Guard([&]() -> HRESULT { return Load(); });
  }

  // A snapshot taken now: later changes do not show in the enumerator. Locale and behavior are
  // left out, and the code page and dictionary are never in props.
  HRESULT Enum(IEnumSTATPROPSTG** ppenum) override {
    if (!ppenum) return STG_E_INVALIDPOINTER;
    *ppenum = nullptr;
    return Guard([&]() -> HRESULT {
      Section& s = img_.sections[sec_];
      auto names = std::make_shared<std::vector<std::u16string>>();
      std::vector<STATPROPSTG> items;
      // Reserving for every property means push_back never reallocates, so each data() pointer
      // taken below stays valid.
      names->reserve(s.props.size());
      for (auto& [id, v] : s.props) {
        if (id == PID_LOCALE || id == PID_BEHAVIOR) continue;
        STATPROPSTG st{};
        st.propid = id;
        st.vt = v.Type();
        auto n = s.names.find(id);
        if (n != s.names.end()) {
          names->push_back(n->second);
          st.lpwstrName = names->back().data();
        }
        items.push_back(st);
      }
      // The snapshot owns the name texts for as long as it lives.
      auto holder = std::shared_ptr<const std::vector<STATPROPSTG>>(
          new std::vector<STATPROPSTG>(std::move(items)), [names](const std::vector<STATPROPSTG>* p) { delete p; });
      *ppenum = new EnumPropStg(std::move(holder), 0);
      return S_OK;
    });
  }

  // A simple set keeps no times and returns S_OK without doing anything.
  HRESULT SetTimes(const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime) override {
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      // Only a storage keeps times in the compound file format.
      if (!setStg_) return S_OK;
      return setStg_->SetElementTimes(nullptr, pctime, patime, pmtime);
    });
  }

  // Writes the class into the image, and into the set's storage when there is one, then saves.
  HRESULT SetClass(REFCLSID clsid) override {
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      img_.clsid = clsid;
      if (setStg_) {
        HRESULT hr = setStg_->SetClass(clsid);
        if (FAILED(hr)) return hr;
      }
      return Save();
    });
  }

  // Times come from the set's storage or its stream. If that Stat fails, they stay zero and the
  // call still succeeds.
  HRESULT Stat(STATPROPSETSTG* st) override {
    if (!st) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      std::memset(st, 0, sizeof *st);
      st->fmtid = fmtid_;
      st->clsid = img_.clsid;
      st->grfFlags = flags_;
      st->dwOSVersion = img_.osVersion;
      STATSTG ss;
      HRESULT hr = setStg_ ? setStg_->Stat(&ss, STATFLAG_NONAME) : stream_->Stat(&ss, STATFLAG_NONAME);
      if (SUCCEEDED(hr)) {
        st->mtime = ss.mtime;
        st->ctime = ss.ctime;
        st->atime = ss.atime;
      }
      return S_OK;
    });
  }

 private:
  // The low two mode bits are the access: 0 is read, so any non-zero value allows writing.
  bool Writable() const { return (mode_ & 3) != 0; }

  // Serializes every public method on one recursive mutex. bad_alloc becomes
  // STG_E_INSUFFICIENTMEMORY and any other exception becomes E_UNEXPECTED, so no exception leaves
  // a COM method.
  template <class F>
  HRESULT Guard(F&& f) {
    try {
      std::lock_guard<std::recursive_mutex> g(mu_);
      return f();
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  // Frees and clears the first filled outputs before returning hr.
  static HRESULT Fail(HRESULT hr, PROPVARIANT* vars, ULONG filled) {
    FreePropVariantArray(filled, vars);
    return hr;
  }

  // S_OK with the identifier, S_FALSE for a name the dictionary does not hold.
  // index: the call's look-up table of the section's names, made at its first name.
  HRESULT Resolve(const PROPSPEC& propSpec, PROPID* id, std::optional<NameIndex>& index) {
    // Identifiers pass through unchecked; each caller applies its own limits.
    if (propSpec.ulKind == PRSPEC_PROPID) {
      *id = propSpec.propid;
      return S_OK;
    }
    if (propSpec.ulKind != PRSPEC_LPWSTR) return STG_E_INVALIDPARAMETER;
    if (!propSpec.lpwstr) return STG_E_INVALIDPARAMETER;
    // The index is built once per call, at its first name. Case sensitivity follows flags_, which
    // for a set opened through OpenSet never carries PROPSETFLAG_CASE_SENSITIVE.
    if (!index) index.emplace(img_.sections[sec_].names, (flags_ & PROPSETFLAG_CASE_SENSITIVE) != 0);
    return index->Find(std::u16string(propSpec.lpwstr), id) ? S_OK : S_FALSE;
  }

  // A simple set cannot hold indirect elements, so the value reads as VT_EMPTY.
  HRESULT OpenIndirect(VARTYPE vt, const std::u16string& name, PROPVARIANT* out) {
    out->punkVal = nullptr;
    if (!setStg_) {
      out->vt = VT_EMPTY;
      return S_OK;
    }
    // The element opens with the set's access bits and exclusive sharing, as compound-file
    // children require.
    DWORD mode = (mode_ & 3) | STGM_SHARE_EXCLUSIVE;
    HRESULT hr;
    // Storage types open a sub-storage; every other indirect type opens a sub-stream.
    if (vt == VT_STORAGE || vt == VT_STORED_OBJECT)
      hr = setStg_->OpenStorage(name.c_str(), nullptr, mode, nullptr, 0, &out->pStorage);
    else
      hr = setStg_->OpenStream(name.c_str(), nullptr, mode, 0, &out->pStream);
    if (FAILED(hr)) {
      // An element that went missing reads as no value rather than failing the whole call.
      out->vt = VT_EMPTY;
      out->punkVal = nullptr;
      return hr == STG_E_FILENOTFOUND ? S_OK : hr;
    }
    return S_OK;
  }

  // Creates or replaces the element and copies the caller's content into it. A null interface
  // leaves the new element empty.
  HRESULT WriteIndirect(const PROPVARIANT& v, const std::u16string& name) {
    DWORD mode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    if (v.vt == VT_STORAGE || v.vt == VT_STORED_OBJECT) {
      IStorage* dst = nullptr;
      HRESULT hr = setStg_->CreateStorage(name.c_str(), mode, 0, 0, &dst);
      if (FAILED(hr)) return hr;
      if (v.pStorage) hr = v.pStorage->CopyTo(0, nullptr, nullptr, dst);
      dst->Release();
      return hr;
    }
    IStream* dst = nullptr;
    HRESULT hr = setStg_->CreateStream(name.c_str(), mode, 0, 0, &dst);
    if (FAILED(hr)) return hr;
    if (v.pStream) {
      LARGE_INTEGER zero;
      zero.QuadPart = 0;
      hr = v.pStream->Seek(zero, STREAM_SEEK_SET, nullptr);
      ULARGE_INTEGER all;
      // A byte count of all ones copies from offset 0 to the end of the source. The caller's
      // stream seek pointer moves as a result.
      all.QuadPart = ~0ull;
      if (SUCCEEDED(hr)) hr = v.pStream->CopyTo(dst, all, nullptr, nullptr);
    }
    dst->Release();
    return hr;
  }

  // The element name is taken from the stored value rather than from IndirectName, so elements
  // named otherwise in a file from elsewhere are also removed. Failures are ignored.
  void DropIndirect(const StoredValue& v, uint16_t codepage) {
    PROPVARIANT tmp;
    std::u16string name;
    if (SUCCEEDED(DecodeValue(v, codepage, &tmp, &name)) && setStg_ && !name.empty())
      setStg_->DestroyElement(name.c_str());
  }

  std::recursive_mutex mu_;
  IStorage* parent_;
  // Null for a simple set, which is how the methods tell simple and non-simple sets apart.
  IStorage* setStg_;
  IStream* stream_;
  FMTID fmtid_;
  DWORD flags_;
  DWORD mode_;
  PropertySetImage img_;
  // Index into img_.sections of this set's section. It is valid only after Load or InitEmpty.
  size_t sec_ = 0;
};

HRESULT CheckSetMode(DWORD mode) {
  // Access bits of 3 are invalid. For example, STGM_READWRITE | STGM_SHARE_EXCLUSIVE (0x12)
  // passes, while STGM_SHARE_DENY_WRITE in place of exclusive sharing fails.
  if ((mode & 3) == 3) return STG_E_INVALIDFLAG;
  if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  if (mode & (STGM_TRANSACTED | STGM_DELETEONRELEASE | STGM_PRIORITY | STGM_CONVERT)) return STG_E_INVALIDFLAG;
  return S_OK;
}

// The standard mapping from a format identifier to its element name, which fits in
// CCH_MAX_PROPSTG_NAME characters.
std::u16string SetName(REFFMTID fmtid) {
  OLECHAR buf[CCH_MAX_PROPSTG_NAME + 1];
  FmtIdToPropStgName(&fmtid, buf);
  return std::u16string(buf);
}

// Finds the element holding a set: a stream (simple) or a storage (non-simple).
HRESULT FindSetElement(IStorage* stg, const std::u16string& name, DWORD* type) {
  // A stream is tried first, then a storage, each opened read-only and released at once. If the
  // stream open failed for a reason other than not-found, that error is returned; otherwise the
  // storage's error is.
  IStream* s = nullptr;
  HRESULT hr = stg->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s);
  if (SUCCEEDED(hr)) {
    s->Release();
    *type = STGTY_STREAM;
    return S_OK;
  }
  IStorage* t = nullptr;
  HRESULT hr2 = stg->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &t);
  if (SUCCEEDED(hr2)) {
    t->Release();
    *type = STGTY_STORAGE;
    return S_OK;
  }
  return hr == STG_E_FILENOTFOUND ? hr2 : hr;
}

HRESULT OpenSet(IStorage* stg, REFFMTID fmtid, DWORD mode, PropertyStorage** out) {
  std::u16string name = SetName(fmtid);
  DWORD type;
  HRESULT hr = FindSetElement(stg, name, &type);
  if (FAILED(hr)) return hr;
  // The element and its CONTENTS stream open with the caller's access bits.
  DWORD sub = (mode & 3) | STGM_SHARE_EXCLUSIVE;
  IStorage* setStg = nullptr;
  IStream* stream = nullptr;
  if (type == STGTY_STORAGE) {
    hr = stg->OpenStorage(name.c_str(), nullptr, sub, nullptr, 0, &setStg);
    if (FAILED(hr)) return hr;
    hr = setStg->OpenStream(kContents, nullptr, sub, 0, &stream);
    if (FAILED(hr)) {
      setStg->Release();
      return hr;
    }
  } else {
    hr = stg->OpenStream(name.c_str(), nullptr, sub, 0, &stream);
    if (FAILED(hr)) return hr;
  }
  // Only PROPSETFLAG_NONSIMPLE is recovered from an existing set; ANSI and case sensitivity are
  // not.
  DWORD flags = type == STGTY_STORAGE ? PROPSETFLAG_NONSIMPLE : 0;
  // The object now holds its own references, so the local ones are dropped. On a failed Load,
  // Release destroys the object and its references with it.
  auto* ps = new (std::nothrow) PropertyStorage(stg, setStg, stream, fmtid, flags, mode);
  if (setStg) setStg->Release();
  stream->Release();
  if (!ps) return STG_E_INSUFFICIENTMEMORY;
  hr = ps->Load();
  if (FAILED(hr)) {
    ps->Release();
    return hr;
  }
  *out = ps;
  return S_OK;
}

}  // namespace

HRESULT PropSetCreate(IStorage* stg, REFFMTID fmtid, const CLSID* clsid, DWORD flags, DWORD mode,
                      IPropertyStorage** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  try {
    if (flags & ~kKnownSetFlags) return STG_E_INVALIDFLAG;
    HRESULT hr = CheckSetMode(mode);
    if (FAILED(hr)) return hr;
    // Creating needs write access.
    if ((mode & 3) == 0) return STG_E_INVALIDFLAG;
    bool nonSimple = (flags & PROPSETFLAG_NONSIMPLE) != 0;
    // The user-defined set shares a stream with DocumentSummaryInformation, so it cannot be a
    // storage.
    if (IsUserDefined(fmtid) && nonSimple) return STG_E_INVALIDPARAMETER;
    // ANSI picks the process ANSI code page; otherwise text is stored as UTF-16 (1200).
    uint16_t codepage = (flags & PROPSETFLAG_ANSI) ? uint16_t(GetACP()) : kCodePageUnicode;
    CLSID cls = clsid ? *clsid : CLSID{};
    std::u16string name = SetName(fmtid);
    DWORD sub = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    DWORD type = 0;
    bool exists = SUCCEEDED(FindSetElement(stg, name, &type));

    if (IsUserDefined(fmtid) && exists && type == STGTY_STREAM) {
      // The user-defined set shares its stream with DocumentSummaryInformation: keep that.
      IStream* stream = nullptr;
      hr = stg->OpenStream(name.c_str(), nullptr, sub, 0, &stream);
      if (FAILED(hr)) return hr;
      std::vector<uint8_t> data;
      PropertySetImage existing;
      hr = ReadWholeStream(stream, &data);
      if (SUCCEEDED(hr)) hr = ParsePropertySet(data.data(), data.size(), &existing);
      bool hasUser = false;
      for (auto& s : existing.sections) hasUser = hasUser || s.fmtid == fmtid;
      // STGM_CREATE is needed only when the user-defined section is already present; that section
      // is then replaced by an empty one.
      if (SUCCEEDED(hr) && hasUser && !(mode & STGM_CREATE)) hr = STG_E_FILEALREADYEXISTS;
      auto* ps = SUCCEEDED(hr) ? new (std::nothrow) PropertyStorage(stg, nullptr, stream, fmtid, flags, mode) : nullptr;
      stream->Release();
      if (FAILED(hr)) return hr;
      if (!ps) return STG_E_INSUFFICIENTMEMORY;
      ps->InitEmpty(cls, codepage);
      hr = ps->AdoptExisting(existing);
      if (SUCCEEDED(hr)) hr = ps->Save();
      if (FAILED(hr)) {
        ps->Release();
        return hr;
      }
      *out = ps;
      return S_OK;
    }

    // Any other existing element is destroyed and recreated, and only when STGM_CREATE allows it.
    if (exists && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
    if (exists) {
      hr = stg->DestroyElement(name.c_str());
      if (FAILED(hr)) return hr;
    }
    IStorage* setStg = nullptr;
    IStream* stream = nullptr;
    if (nonSimple) {
      hr = stg->CreateStorage(name.c_str(), sub | STGM_CREATE, 0, 0, &setStg);
      if (FAILED(hr)) return hr;
      hr = setStg->SetClass(cls);
      if (SUCCEEDED(hr)) hr = setStg->CreateStream(kContents, sub | STGM_CREATE, 0, 0, &stream);
      // The half-made storage is released and removed from the parent.
      if (FAILED(hr)) {
        setStg->Release();
        stg->DestroyElement(name.c_str());
        return hr;
      }
    } else {
      hr = stg->CreateStream(name.c_str(), sub | STGM_CREATE, 0, 0, &stream);
      if (FAILED(hr)) return hr;
    }
    auto* ps = new (std::nothrow) PropertyStorage(stg, setStg, stream, fmtid, flags & kKnownSetFlags, mode);
    if (setStg) setStg->Release();
    stream->Release();
    if (!ps) return STG_E_INSUFFICIENTMEMORY;
    ps->InitEmpty(cls, codepage);
    // The empty set is written at once, so the new element holds a valid property set.
    hr = ps->Save();
    if (FAILED(hr)) {
      ps->Release();
      return hr;
    }
    *out = ps;
    return S_OK;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT PropSetOpen(IStorage* stg, REFFMTID fmtid, DWORD mode, IPropertyStorage** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  try {
    // Any access is allowed here, including read-only; the set flags come from the element itself.
    HRESULT hr = CheckSetMode(mode);
    if (FAILED(hr)) return hr;
    PropertyStorage* ps = nullptr;
    hr = OpenSet(stg, fmtid, mode, &ps);
    if (FAILED(hr)) return hr;
    *out = ps;
    return S_OK;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT PropSetDelete(IStorage* stg, REFFMTID fmtid) {
  try {
    std::u16string name = SetName(fmtid);
    DWORD type;
    HRESULT hr = FindSetElement(stg, name, &type);
    if (FAILED(hr)) return hr;
    // These two sets may share one stream, so deleting one must not drop the other.
    bool shared = fmtid == FMTID_UserDefinedProperties || fmtid == FMTID_DocSummaryInformation;
    if (shared && type == STGTY_STREAM) {
      // Drop only this set's section; the stream goes when no section is left.
      IStream* stream = nullptr;
      hr = stg->OpenStream(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stream);
      if (FAILED(hr)) return hr;
      std::vector<uint8_t> data;
      PropertySetImage img;
      hr = ReadWholeStream(stream, &data);
      if (SUCCEEDED(hr)) hr = ParsePropertySet(data.data(), data.size(), &img);
      if (FAILED(hr)) {
        stream->Release();
        return hr;
      }
      size_t before = img.sections.size();
      img.sections.erase(
          std::remove_if(img.sections.begin(), img.sections.end(), [&](const Section& s) { return s.fmtid == fmtid; }),
          img.sections.end());
      // A shared stream without this set's section reports STG_E_FILENOTFOUND.
      if (img.sections.size() == before) {
        stream->Release();
        return STG_E_FILENOTFOUND;
      }
      // The remaining section is written back; the element is destroyed only when no section is
      // left.
      if (!img.sections.empty()) {
        hr = SerializePropertySet(img, &data);
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (SUCCEEDED(hr)) hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr)) hr = stream->Write(data.data(), ULONG(data.size()), nullptr);
        ULARGE_INTEGER sz;
        sz.QuadPart = data.size();
        if (SUCCEEDED(hr)) hr = stream->SetSize(sz);
        stream->Release();
        return hr;
      }
      stream->Release();
    }
    return stg->DestroyElement(name.c_str());
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT PropSetEnum(IStorage* stg, IEnumSTATPROPSETSTG** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  try {
    IEnumSTATSTG* en = nullptr;
    HRESULT hr = stg->EnumElements(0, nullptr, 0, &en);
    if (FAILED(hr)) return hr;
    std::vector<STATPROPSETSTG> items;
    STATSTG st;
    ULONG got = 0;
    // Elements are read one at a time, and each returned name is freed right after it is copied.
    while (en->Next(1, &st, &got) == S_OK && got == 1) {
      std::u16string name(st.pwcsName ? st.pwcsName : u"");
      CoTaskMemFree(st.pwcsName);
      // Only names starting with character 5 are property set names.
      if (name.empty() || name[0] != 5) continue;
      FMTID fmtid;
      if (FAILED(PropStgNameToFmtId(const_cast<LPOLESTR>(name.c_str()), &fmtid))) continue;
      // Each section of a readable set is one property set.
      PropertyStorage* ps = nullptr;
      std::vector<FMTID> ids{fmtid};
      // The DocumentSummaryInformation stream may also hold the user-defined set, so both are
      // tried.
      if (fmtid == FMTID_DocSummaryInformation) ids.push_back(FMTID_UserDefinedProperties);
      for (const FMTID& f : ids) {
        // A set that fails to open, for example because its section is missing or its stream is
        // malformed, is skipped rather than failing the enumeration.
        if (FAILED(OpenSet(stg, f, STGM_READ | STGM_SHARE_EXCLUSIVE, &ps))) continue;
        STATPROPSETSTG s;
        if (SUCCEEDED(ps->Stat(&s))) items.push_back(s);
        ps->Release();
      }
    }
    en->Release();
    auto shared = std::make_shared<const std::vector<STATPROPSETSTG>>(std::move(items));
    *out = new EnumPropSetStg(std::move(shared), 0);
    return S_OK;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

}  // namespace kp::stg
