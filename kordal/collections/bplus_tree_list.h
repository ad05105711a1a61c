// `BPlusTreeList`: an element list over a `BPlusTree` created without a key field. Entries have
// two shapes: (key, element), and (element) alone for a string stored without a key, the string
// being its own key; either way the element is the entry's last item, so the tree's
// CurrentValue is the element. Keys come from, in this order: a string key given to AddElement
// (a symbol counts as the upper-case string of its name), the key generator (a code block or an
// object with an `Eval` method, called with the element), a string element itself, or the
// sequence key (the last automatic key handed out, counting up from 0).
//
// Movements and changes answer the tree's results unchanged (logical; the tree itself for
// RemoveAllElements). The base list's position and flags play no part.
#pragma once

#include <cstdint>

#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>

#include "kordal/collections/bplus_tree.h"
#include "kordal/collections/element_list.h"

namespace kordal {

class BPlusTreeList : public AbstractElementList {
 public:
  BPlusTreeList();

  // (elements, keys): see the file comment; keys is a generator, an array parallel to the
  // elements, or anything else for none.
  void InitList(host::Args a) override;

  host::Usual GoFirst() override;
  host::Usual GoLast() override;
  host::Usual GoNext() override;
  host::Usual GoPrevious() override;
  host::Usual GoToPosition(const host::Usual& n) override;
  host::Usual GoToElement(host::Args a) override;  // (key, partial)
  host::Usual AddElement(host::Args a) override;   // (element, key)
  host::Usual RemoveCurrentElement() override;
  host::Usual RemoveAllElements() override;

  host::Usual Count() override;
  host::Usual AssignCount(const host::Usual& value) override;
  host::Usual CurrentPosition() override;
  host::Usual AssignCurrentPosition(const host::Usual& value) override;
  host::Usual CurrentElement() override;
  host::Usual EndOfListExceeded() override;
  host::Usual BeginningOfListExceeded() override;
  host::Usual ElementList() override;

  BPlusTree& Tree();
  uint32_t SequenceKey() const { return sequenceKey_; }

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  // The next automatic key; false (with EG_LIMIT raised) when they are used up.
  bool NextSequenceKey(host::Usual& key);
  bool HasGenerator() const { return !keyGenerator_.IsNil(); }

  host::Ref<BPlusTree> tree_;
  host::Usual keyGenerator_;
  uint32_t sequenceKey_ = 0;
};

}  // namespace kordal
