// Collections: the automation face of an element list (element_list.h).
//
// `AbstractCollection` holds one element list and answers `Add`, `Item` (1-based position, key
// string or symbol), `Remove`, `RemoveAll`, `Count`, `ForEachElement` and `_NewEnum`;
// `DefaultValueDefinition` names `Item` as the default member for IDispatch::Invoke.
// `Collection` is a collection over a `BPlusTreeList` (positions are ranks in key order),
// `DataServerCollection` one over a `DataServerList` (positions are record numbers).
//
// The collection has one cursor, its element list's. `Item`, `Remove` and every enumerator taken
// from `_NewEnum` move it: two enumerators of one collection walked in turn share it and so
// interfere, and `_NewEnum` itself moves it back to the first element. Walk one enumerator at a
// time, and do not call `Item` while walking.
//
// `Item` and `Remove` answer nil for an empty collection, an index of another type and a
// position or key that is not there; errors of the list and of value conversion pass unchanged.
#pragma once

#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>

#include "kordal/collections/element_list.h"

namespace kordal {

class AbstractCollection : public host::Object {
 public:
  // `Init`: stores the list (an element list object; anything else raises EG_ARG), then `_Reset`.
  void InitCollection(const host::Usual& list);

  host::Usual ResetCursor();  // `_Reset`: the list's GoFirst
  host::Usual Add(const host::Usual& element, const host::Usual& key);
  host::Usual Item(const host::Usual& index);
  host::Usual Remove(const host::Usual& index);
  host::Usual RemoveAll();
  bool ForEachElement(const host::Usual& block);
  host::Usual Count();
  host::Usual NewEnum();  // `_NewEnum`: a new, reset, server-side IEnumVARIANT object

  // The element list (null before Init).
  AbstractElementList* List() const noexcept { return list_.get(); }
  host::Usual ElementList() const { return host::Usual(static_cast<host::Object*>(list_.get())); }

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  host::Ref<AbstractElementList> list_;
};

class Collection : public AbstractCollection {};
class DataServerCollection : public AbstractCollection {};

// A list answer counts as "returned true" only when it is the logical true.
inline bool IsTrue(const host::Usual& v) { return v.IsLogic() && v.GetLogic(); }

}  // namespace kordal
