// `BPlusTree`: the host class of the ranked B+ tree. Entries are host arrays whose element 1 is
// the key; a value that is not an array is stored as the one-element array holding it. Keys
// compare with the host runtime's `=` and `<` (exactness and collation settings apply). The walks
// run under library lock 9.
#pragma once

#include <cstdint>

#include <host/array.h>
#include <host/compare.h>
#include <host/object.h>
#include <host/usual.h>

#include "kordal/collections/ranked_tree.h"

namespace kordal {

struct UsualTreeTraits {
  using Key = host::Usual;
  using Entry = host::Usual;
  // The host's `=` and `<`. Two LONGs compare by value under every setting of the runtime, so
  // that case, the common one, is answered here without a call into the runtime.
  static bool Eq(const Key& a, const Key& b) {
    if (BothLong(a, b)) return a.RawPayload().l == b.RawPayload().l;
    return host::Equal(a, b);
  }
  static bool Lt(const Key& a, const Key& b) {
    if (BothLong(a, b)) return a.RawPayload().l < b.RawPayload().l;
    return host::Less(a, b);
  }
  // How many of the n keys are below a LONG sought key, when all of them are LONGs: one pass
  // without early exit, which the walks use in place of asking key by key.
  static bool CountLess(const Key* keys, uint32_t n, const Key& sought, uint32_t& out) {
    if (sought.RawTag() != uint8_t(host::Tag::Long)) return false;
    const int32_t v = sought.RawPayload().l;
    bool allLong = true;
    uint32_t less = 0;
    for (uint32_t i = 0; i < n; ++i) {
      allLong &= keys[i].RawTag() == uint8_t(host::Tag::Long);
      less += keys[i].RawPayload().l < v;
    }
    out = less;
    return allLong;
  }
  static bool BothLong(const Key& a, const Key& b) {
    return a.RawTag() == uint8_t(host::Tag::Long) && b.RawTag() == uint8_t(host::Tag::Long);
  }
  static bool SameKey(const Key& a, const Key& b) { return a == b; }
  static Key KeyOf(const Entry& entry);
};

class BPlusTree : public host::Object {
 public:
  using Tree = collections::RankedTree<UsualTreeTraits>;

  // keyField: a symbol makes a keyed tree (entries (value:keyField, value)); anything else not.
  explicit BPlusTree(const host::Usual& keyField = host::Usual());
  // The constructor `Init`: an empty tree with the given key field.
  void Reinit(const host::Usual& keyField);

  bool Insert(const host::Usual& value);
  // partial: LOGIC chooses, anything else takes the partial-seek setting.
  bool Seek(const host::Usual& value, const host::Usual& partial = host::Usual());
  bool SetPartialSeek(const host::Usual& flag);
  bool Delete(const host::Usual& value);
  void DeleteAll();
  bool GoFirst();
  bool GoLast();
  bool GoNext();
  bool GoPrevious();
  bool GoTo(const host::Usual& position);
  void Invalidate() { tree_.Invalidate(); }

  uint32_t KeyCount() const { return tree_.KeyCount(); }
  uint32_t CurrentPosition() const { return tree_.cursor().position; }
  host::Usual CurrentNodeUnit() const;
  host::Usual CurrentKey() const;
  host::Usual CurrentValue() const;
  bool Found() const { return tree_.cursor().found; }
  bool BOT() const { return tree_.BOT(); }
  bool EOT() const { return tree_.EOT(); }
  bool IsInvalid() const { return tree_.IsInvalid(); }
  host::Symbol KeyField() const { return keyField_; }

  // For tests and tools: the node structure and its invariant check.
  const Tree& Structure() const { return tree_; }

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  host::Usual BuildEntry(const host::Usual& value) const;
  host::Usual ProbeKey(const host::Usual& value) const;

  Tree tree_;
  host::Symbol keyField_;
  bool partialSeek_ = false;
};

}  // namespace kordal
