// `AbstractCollection`, `Collection` and `DataServerCollection`: Item/Add/Remove over the element
// list's cursor, ForEachElement through the collection's own enumerator, and the host classes.
#include "kordal/collections/collection.h"

#include <host/array.h>
#include <host/builder.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <host/text.h>

#include "kordal/collections/enum_variant.h"
#include "kordal/collections/register.h"
#include "kordal/objects/com_object.h"

namespace kordal {
namespace {

// A symbol index or key stands for the upper-case string of its name.
host::Usual TextOfSymbol(const host::Usual& v) {
  if (v.IsSymbol()) return host::Usual(std::string(host::Symbol2String(v.GetSymbol())));
  // Any other value is dereferenced, so an index or key passed by reference is taken by its value.
  return v.Deref();
}

}  // namespace

// A value that is not an element list raises EG_ARG and leaves the stored list unchanged.
// Otherwise the cursor is put on the first element.
void AbstractCollection::InitCollection(const host::Usual& list) {
  AbstractElementList* l = host::ObjectAs<AbstractElementList>(list);
  if (l == nullptr) {
    host::RaiseError(host::EG_ARG, "an element list is required", 1, &list);
    return;
  }
  list_ = host::Ref<AbstractElementList>(l);
  ResetCursor();
}

// Without a list nothing moves. The answer is the collection itself.
host::Usual AbstractCollection::ResetCursor() {
  if (list_) list_->GoFirst();
  return host::Usual(static_cast<host::Object*>(this));
}

host::Usual AbstractCollection::Add(const host::Usual& element, const host::Usual& key) {
  if (!list_) return host::Usual();
  host::Usual args[] = {element.Deref(), TextOfSymbol(key)};
  // The element comes back only when AddElement answers the logical true. Any other answer, or a
  // missing list, gives nil.
  return IsTrue(list_->AddElement(host::Args(args, 2))) ? element.Deref() : host::Usual();
}

host::Usual AbstractCollection::Item(const host::Usual& indexIn) {
  if (!list_) return host::Usual();
  host::Usual index = TextOfSymbol(indexIn);
  // Only numbers and strings can index, symbols having already become strings.
  if (!(index.IsNumeric() || index.IsString())) return host::Usual();
  const host::Usual count = list_->Count();
  // An empty list answers nil before any move.
  if (count.IsNumeric() && count.ToDouble() == 0) return host::Usual();
  if (index.IsNumeric()) {
    // Index 0 skips the move and answers the element the cursor is already on. Other numbers are
    // positions handed to GoToPosition.
    if (index.ToDouble() != 0 && !IsTrue(list_->GoToPosition(index))) return host::Usual();
  } else if (!IsTrue(list_->GoToElement(host::Args(&index, 1)))) {
    return host::Usual();
  }
  return list_->CurrentElement();
}

host::Usual AbstractCollection::Remove(const host::Usual& index) {
  host::Usual element = Item(index);
  // Item left the cursor on the element, so removing the current element removes it. A nil answer,
  // whether the element is absent or is nil itself, removes nothing.
  if (!element.IsNil()) list_->RemoveCurrentElement();
  return element;
}

host::Usual AbstractCollection::RemoveAll() {
  if (!list_) return host::Usual();
  const host::Usual count = list_->Count();
  // An empty or non-numeric count skips both the removal and the cursor reset. The answer is
  // always nil.
  if (count.IsNumeric() && count.ToDouble() != 0) {
    list_->RemoveAllElements();
    ResetCursor();
  }
  return host::Usual();
}

host::Usual AbstractCollection::Count() { return list_ ? list_->Count() : host::Usual(0); }

host::Usual AbstractCollection::NewEnum() {
  // The collection goes in as the third constructor argument, with the first two left nil.
  host::Usual args[] = {host::Usual(), host::Usual(), host::Usual(static_cast<host::Object*>(this))};
  return host::CreateInstance(host::Sym("IEnumVARIANT"), host::Args(args, 3));
}

bool AbstractCollection::ForEachElement(const host::Usual& block) {
  // A block that is not an object, or an enumerator that cannot be obtained, answers false without
  // calling the block.
  if (!block.IsObject()) return false;
  host::Usual e = NewEnum();
  auto* en = host::ObjectAs<IEnumVARIANT_>(e);
  if (en == nullptr) return false;
  // The enumerator's creator reference is given back however the walk ends.
  struct ReleaseAtEnd {
    IEnumVARIANT_* en;
    ~ReleaseAtEnd() { en->HostRelease(); }
  } release{en};
  en->ResetHost();
  host::Usual batch;
  for (;;) {
    // Elements are fetched one at a time. A batch that is not a non-empty array ends the walk;
    // otherwise its element 1 is passed to the block.
    en->NextHost(1, &batch);
    if (!batch.IsArray() || batch.GetArray().Len() == 0) break;
    host::Eval(block, batch.GetArray().Get(1));
  }
  return true;
}

void AbstractCollection::Traverse(host::Visitor& v) {
  host::Object::Traverse(v);
  // Reporting the list keeps it alive as long as the collection is.
  v(static_cast<const host::Object*>(list_.get()));
}

void AbstractCollection::ClearRefs() {
  list_.reset();
  host::Object::ClearRefs();
}

namespace {

// One set of members is bound to each of the three classes, with _Reset hidden.
template <class T>
void BindCollectionInterface(host::ClassDef<T>& def) {
  using C = AbstractCollection;
  def.Method(
         "_Reset", [](C& c) { return c.ResetCursor(); }, host::Visibility::Hidden)
      .Method("Add", [](C& c, host::Args a) { return c.Add(a.At(0), a.At(1)); })
      .Method("Item", [](C& c, host::Args a) { return c.Item(a.At(0)); })
      .Method("Remove", [](C& c, host::Args a) { return c.Remove(a.At(0)); })
      .Method("RemoveAll", [](C& c) { return c.RemoveAll(); })
      .Method("ForEachElement", [](C& c, host::Args a) { return c.ForEachElement(a.At(0)); })
      .Access("Count", [](C& c) { return c.Count(); })
      .Access("ElementList", [](C& c) { return c.ElementList(); })
      .Access("_NewEnum", [](C& c) { return c.NewEnum(); })
      .Access("DefaultValueDefinition", [](C&) { return host::Usual(host::Sym("Item")); });
}

}  // namespace

void RegisterCollectionClasses() {
  host::ClassDef<AbstractCollection> abstract("AbstractCollection");
  abstract.Init([](AbstractCollection& c, host::Args a) { c.InitCollection(a.At(0)); });
  BindCollectionInterface(abstract);

  host::ClassDef<Collection> collection("Collection", "AbstractCollection");
  // Collection passes its two Init arguments (elements, keys) to a new BPlusTreeList.
  // DataServerCollection passes its one argument to a DataServerList.
  collection.Init([](Collection& c, host::Args a) {
    host::Usual args[] = {a.At(0), a.At(1)};
    c.InitCollection(host::CreateInstance(host::Sym("BPlusTreeList"), host::Args(args, 2)));
  });
  BindCollectionInterface(collection);

  host::ClassDef<DataServerCollection> server("DataServerCollection", "AbstractCollection");
  server.Init([](DataServerCollection& c, host::Args a) {
    host::Usual arg = a.At(0);
    c.InitCollection(host::CreateInstance(host::Sym("DataServerList"), host::Args(&arg, 1)));
  });
  BindCollectionInterface(server);
}

}  // namespace kordal
