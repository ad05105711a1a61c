// `BPlusTree` over host values: entry building (plain or keyed), exact and partial probes, the
// cursor properties, and the collector's view of the entries the nodes hold.
#include "kordal/collections/bplus_tree.h"

#include <string>
#include <string_view>
#include <utility>

#include <host/builder.h>
#include <host/compare.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <host/text.h>

#include "kordal/base/library_locks.h"

namespace kordal {

// Host arrays count from 1, so element 1 is the key. An empty array has no key and gives nil, and
// a value that is not an array is its own key.
UsualTreeTraits::Key UsualTreeTraits::KeyOf(const Entry& entry) {
  if (!entry.IsArray()) return entry;
  host::Array a = entry.GetArray();
  return a.Len() >= 1 ? a.Get(1) : host::Usual();
}

namespace {

// String keys cut to the length of the sought text; stored keys that are not strings are taken
// by their text form.
struct PartialProbe {
  host::Usual sought;
  size_t len;

  // Cuts a stored key to the sought length before comparing, so sought "AB" against stored "ABCD"
  // compares "AB" with "AB". A key that is not a string is cut from its text form.
  host::Usual Prefix(const host::Usual& stored) const {
    if (stored.IsString()) return host::Usual(stored.GetString().substr(0, len));
    std::string text = host::AsString(stored);
    return host::Usual(std::string_view(text).substr(0, len));
  }
  // True when the sought text is equal to or below the cut form of the given key.
  bool Below(const host::Usual& high) const {
    host::Usual p = Prefix(high);
    return host::Equal(sought, p) || host::Less(sought, p);
  }
  // True when the cut stored key is at or above the sought text.
  bool NotLess(const host::Usual& stored) const { return !host::Less(Prefix(stored), sought); }
  bool Match(const host::Usual& stored) const { return host::Equal(Prefix(stored), sought); }
};

// A key that is not a string becomes its text, so that Seek can take the string's size as the
// prefix length.
host::Usual AsSoughtText(const host::Usual& key) {
  if (key.IsString()) return key;
  return host::Usual(host::AsString(key));
}

}  // namespace

BPlusTree::BPlusTree(const host::Usual& keyField) { Reinit(keyField); }

// Only the clearing runs under the lock. A key field that is not a symbol leaves the null symbol,
// which makes the tree plain. Partial seek is always reset to off.
void BPlusTree::Reinit(const host::Usual& keyField) {
  {
    LibraryLockGuard lock(kLockBPlusTree);
    tree_.Clear();
  }
  keyField_ = keyField.Deref().IsSymbol() ? keyField.Deref().GetSymbol() : host::Symbol();
  partialSeek_ = false;
}

// A keyed tree stores the pair (value:keyField, value). In a plain tree an array is stored as
// given, its element 1 being the key, and any other value is wrapped, so inserting 5 stores {5}
// under key 5.
host::Usual BPlusTree::BuildEntry(const host::Usual& value) const {
  const host::Usual& v = value.Deref();
  if (!keyField_.IsNull()) return host::Array::Of({host::IVarGet(v, keyField_), v});
  if (v.IsArray()) return v;
  return host::Array::Of({v});
}

bool BPlusTree::Insert(const host::Usual& value) {
  host::Usual entry = BuildEntry(value);
  host::Usual key = UsualTreeTraits::KeyOf(entry);
  LibraryLockGuard lock(kLockBPlusTree);
  tree_.Insert(std::move(key), std::move(entry));
  // Insert answers true in every case.
  return true;
}

host::Usual BPlusTree::ProbeKey(const host::Usual& value) const {
  // Element 1 of the entry the builder would make, without building it.
  const host::Usual& v = value.Deref();
  if (!keyField_.IsNull()) return host::IVarGet(v, keyField_);
  // In a plain tree the probe key of 5 is 5, and that of an array is its element 1: the same key
  // the entry built by BuildEntry would carry.
  return UsualTreeTraits::KeyOf(v);
}

bool BPlusTree::Seek(const host::Usual& value, const host::Usual& partial) {
  host::Usual key = ProbeKey(value);
  // A logical partial argument wins over the stored setting. With partial on, seeking "AB" matches
  // a stored "ABC", because only the first 2 characters of each stored key are compared.
  const bool usePartial = partial.IsLogic() ? partial.GetLogic() : partialSeek_;
  if (usePartial) {
    host::Usual text = AsSoughtText(key);
    PartialProbe probe{text, text.GetString().size()};
    LibraryLockGuard lock(kLockBPlusTree);
    return tree_.Seek(probe);
  }
  LibraryLockGuard lock(kLockBPlusTree);
  return tree_.Seek(Tree::ExactProbe{key});
}

// Answers the previous setting and changes it only for a logical flag, so a nil flag just reads
// it.
bool BPlusTree::SetPartialSeek(const host::Usual& flag) {
  const bool old = partialSeek_;
  if (flag.IsLogic()) partialSeek_ = flag.GetLogic();
  return old;
}

bool BPlusTree::Delete(const host::Usual& value) {
  host::Usual key = ProbeKey(value);
  LibraryLockGuard lock(kLockBPlusTree);
  return tree_.Delete(key);
}

void BPlusTree::DeleteAll() {
  LibraryLockGuard lock(kLockBPlusTree);
  // Each held slot is set to nil as it is dropped.
  tree_.DeleteAll([](host::Usual& slot) { slot = host::Usual(); });
}

bool BPlusTree::GoFirst() { return tree_.GoFirst(); }

bool BPlusTree::GoLast() {
  LibraryLockGuard lock(kLockBPlusTree);
  return tree_.GoLast();
}

bool BPlusTree::GoNext() { return tree_.GoNext(); }
bool BPlusTree::GoPrevious() { return tree_.GoPrevious(); }

bool BPlusTree::GoTo(const host::Usual& position) {
  const host::Usual& p = position.Deref();
  // A non-numeric position counts as 0 and so invalidates the cursor.
  int64_t rank = p.IsNumeric() ? p.ToInt64() : 0;
  LibraryLockGuard lock(kLockBPlusTree);
  if (rank < 1 || rank > int64_t(UINT32_MAX)) {
    // Ranks start at 1: rank 0 (and anything outside 32 bits) finds nothing.
    tree_.Invalidate();
    return false;
  }
  return tree_.GoTo(static_cast<uint32_t>(rank));
}

host::Usual BPlusTree::CurrentNodeUnit() const {
  const host::Usual* e = tree_.CurrentEntry();
  return e != nullptr ? *e : host::Usual();
}

host::Usual BPlusTree::CurrentKey() const {
  const host::Usual* e = tree_.CurrentEntry();
  return e != nullptr ? UsualTreeTraits::KeyOf(*e) : host::Usual();
}

// Answers the entry's last element. That is the value of a keyed pair, the value itself for a
// wrapped one, and the last element of an array stored as given.
host::Usual BPlusTree::CurrentValue() const {
  const host::Usual* e = tree_.CurrentEntry();
  if (e == nullptr) return host::Usual();
  if (!e->IsArray()) return *e;
  return e->GetArray().Last();
}

// Reports every entry the nodes hold, so the collector keeps them alive.
void BPlusTree::Traverse(host::Visitor& v) {
  host::Object::Traverse(v);
  tree_.ForEachHeld([&v](const host::Usual& u) { v(u); });
}

void BPlusTree::ClearRefs() {
  host::Object::ClearRefs();
  // Emptying the tree drops every entry it held.
  tree_.Clear();
}

namespace {

// Wraps the tree as a host object, which DeleteAll and _Invalidate answer.
host::Usual Self(BPlusTree& t) { return host::Usual(static_cast<host::Object*>(&t)); }

}  // namespace

void RegisterBPlusTree() {
  // Count is a second name for KeyCount.
  host::ClassDef<BPlusTree>("BPlusTree")
      .Init([](BPlusTree& t, host::Args a) { t.Reinit(a.At(0)); })
      .Method("Insert", [](BPlusTree& t, host::Usual v) { return t.Insert(v); })
      .Method("Seek", [](BPlusTree& t, host::Args a) { return t.Seek(a.At(0), a.At(1)); })
      .Method("SetPartialSeek", [](BPlusTree& t, host::Usual f) { return t.SetPartialSeek(f); })
      .Method("Delete", [](BPlusTree& t, host::Usual v) { return t.Delete(v); })
      .Method("DeleteAll",
              [](BPlusTree& t) {
                t.DeleteAll();
                return Self(t);
              })
      .Method("GoFirst", [](BPlusTree& t) { return t.GoFirst(); })
      .Method("GoLast", [](BPlusTree& t) { return t.GoLast(); })
      .Method("GoNext", [](BPlusTree& t) { return t.GoNext(); })
      .Method("GoPrevious", [](BPlusTree& t) { return t.GoPrevious(); })
      .Method("GoTo", [](BPlusTree& t, host::Usual p) { return t.GoTo(p); })
      .Method("_Invalidate",
              [](BPlusTree& t) {
                t.Invalidate();
                return Self(t);
              })
      .Access("KeyCount", [](BPlusTree& t) { return t.KeyCount(); })
      .Access("Count", [](BPlusTree& t) { return t.KeyCount(); })
      .Access("CurrentPosition", [](BPlusTree& t) { return t.CurrentPosition(); })
      .Access("CurrentNodeUnit", [](BPlusTree& t) { return t.CurrentNodeUnit(); })
      .Access("CurrentKey", [](BPlusTree& t) { return t.CurrentKey(); })
      .Access("CurrentValue", [](BPlusTree& t) { return t.CurrentValue(); })
      .Access("Found", [](BPlusTree& t) { return t.Found(); })
      .Access("BOT", [](BPlusTree& t) { return t.BOT(); })
      .Access("EOT", [](BPlusTree& t) { return t.EOT(); })
      .Access("IsInvalid", [](BPlusTree& t) { return t.IsInvalid(); });
}

}  // namespace kordal
