// `BPlusTreeList`: building the entries of Init and AddElement (key array, key generator, string
// elements as their own keys, sequence keys), the cursor interface passed to the tree, and the
// host class.
#include "kordal/collections/bplus_tree_list.h"

#include <cstdint>

#include <host/array.h>
#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/symbol.h>

#include "kordal/collections/register.h"

namespace kordal {
namespace {

bool IsKeyGenerator(const host::Usual& v) {
  static const host::Symbol kEval = host::Sym("Eval");
  return v.IsCodeBlock() || (v.IsObject() && host::IsMethodOf(v, kEval));
}

// A symbol given as a key seeks and stores the upper-case text of its name.
host::Usual KeyText(const host::Usual& key) {
  const host::Usual& k = key.Deref();
  if (k.IsSymbol()) return host::Usual(host::Symbol2String(k.GetSymbol()));
  return k;
}

host::Usual Self(BPlusTreeList& l) { return host::Usual(static_cast<host::Object*>(&l)); }

// A tree without a key field, as a host object when its class is declared (it always is once the
// library is set up).
host::Ref<BPlusTree> MakeTree() {
  host::Ref<BPlusTree> t = host::New<BPlusTree>();
  return t ? t : host::Ref<BPlusTree>(new BPlusTree());
}

}  // namespace

BPlusTreeList::BPlusTreeList() : tree_(MakeTree()) {}

BPlusTree& BPlusTreeList::Tree() {
  if (!tree_) tree_ = MakeTree();  // only after the collector cleared the list
  return *tree_;
}

bool BPlusTreeList::NextSequenceKey(host::Usual& key) {
  if (sequenceKey_ == UINT32_MAX) {
    host::RaiseError(host::EG_LIMIT, "the automatic keys of the element list are used up");
    return false;
  }
  key = host::Usual(++sequenceKey_);
  return true;
}

void BPlusTreeList::InitList(host::Args a) {
  tree_ = MakeTree();
  sequenceKey_ = 0;
  const host::Usual& elements = a.At(0);
  const host::Usual& keys = a.At(1);
  host::Array keyArray;
  const bool hasKeyArray = !IsKeyGenerator(keys) && keys.IsArray();
  keyGenerator_ = IsKeyGenerator(keys) ? keys : host::Usual();
  if (hasKeyArray) keyArray = keys.GetArray();
  if (!elements.IsArray()) return;
  host::Array items = elements.GetArray();
  const size_t n = items.Len();
  if (hasKeyArray && keyArray.Len() < n) {
    host::RaiseError(host::EG_ARG, "the key array is shorter than the element array", 2, &keys);
    return;
  }
  const bool stringsAsKeys = n > 0 && !hasKeyArray && !HasGenerator() && items.Get(1).IsString();
  for (size_t i = 1; i <= n; ++i) {
    host::Usual e = items.Get(i);
    host::Usual key;
    if (hasKeyArray)
      key = keyArray.Get(i);
    else if (HasGenerator())
      key = host::Eval(keyGenerator_, e);
    else if (stringsAsKeys) {
      Tree().Insert(host::Array::Of({e}));
      continue;
    } else if (!NextSequenceKey(key))
      return;
    Tree().Insert(host::Array::Of({key, e}));
  }
}

host::Usual BPlusTreeList::AddElement(host::Args a) {
  const host::Usual& element = a.At(0);
  if (element.IsNil()) return host::Usual(false);
  host::Usual key = KeyText(a.At(1));
  host::Usual entry;
  if (key.IsString())
    entry = host::Array::Of({key, element});
  else if (!HasGenerator()) {
    if (element.IsString())
      entry = host::Array::Of({element});
    else if (NextSequenceKey(key))
      entry = host::Array::Of({key, element});
    else
      return host::Usual(false);
  } else {
    entry = host::Array::Of({host::Eval(keyGenerator_, element), element});
  }
  return host::Usual(Tree().Insert(entry));
}

host::Usual BPlusTreeList::GoFirst() { return host::Usual(Tree().GoFirst()); }
host::Usual BPlusTreeList::GoLast() { return host::Usual(Tree().GoLast()); }
host::Usual BPlusTreeList::GoNext() { return host::Usual(Tree().GoNext()); }
host::Usual BPlusTreeList::GoPrevious() { return host::Usual(Tree().GoPrevious()); }
host::Usual BPlusTreeList::GoToPosition(const host::Usual& n) { return host::Usual(Tree().GoTo(n)); }

host::Usual BPlusTreeList::GoToElement(host::Args a) { return host::Usual(Tree().Seek(KeyText(a.At(0)), a.At(1))); }

host::Usual BPlusTreeList::RemoveCurrentElement() {
  // Only an entry under the cursor has a key to delete by: with the cursor off the entries the
  // tree's CurrentKey is nil, which must not remove an entry whose key happens to be nil.
  if (Tree().CurrentNodeUnit().IsNil()) return host::Usual(false);
  // The key goes in a one-element array, so that a key that is itself an array is taken whole.
  return host::Usual(Tree().Delete(host::Array::Of({Tree().CurrentKey()})));
}

host::Usual BPlusTreeList::RemoveAllElements() {
  Tree().DeleteAll();
  return host::Usual(static_cast<host::Object*>(&Tree()));
}

host::Usual BPlusTreeList::Count() { return host::Usual(Tree().KeyCount()); }
host::Usual BPlusTreeList::AssignCount(const host::Usual&) { return Count(); }
host::Usual BPlusTreeList::CurrentPosition() { return host::Usual(Tree().CurrentPosition()); }
host::Usual BPlusTreeList::AssignCurrentPosition(const host::Usual& value) { return GoToPosition(value); }
host::Usual BPlusTreeList::CurrentElement() { return Tree().CurrentValue(); }
host::Usual BPlusTreeList::EndOfListExceeded() { return host::Usual(Tree().EOT()); }
host::Usual BPlusTreeList::BeginningOfListExceeded() { return host::Usual(Tree().BOT()); }
host::Usual BPlusTreeList::ElementList() { return host::Usual(static_cast<host::Object*>(&Tree())); }

void BPlusTreeList::Traverse(host::Visitor& v) {
  AbstractElementList::Traverse(v);
  v(tree_.get());
  v(keyGenerator_);
}

void BPlusTreeList::ClearRefs() {
  AbstractElementList::ClearRefs();
  keyGenerator_ = host::Usual();
  tree_.reset();
}

void RegisterBPlusTreeList() {
  host::ClassDef<BPlusTreeList> def("BPlusTreeList", "AbstractElementList");
  def.Init([](BPlusTreeList& l, host::Args a) {
    l.InitList(a);
    return Self(l);
  });
  BindElementListInterface(def);
}

}  // namespace kordal
