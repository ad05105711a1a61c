// `Property` and `PropertyCollection` as values in memory: the flags, the upper-cased keys, the
// field-style access by name and the host classes. Saving and loading are in
// property_collection_persist.cpp.
#include "kordal/storage/property_collection.h"

#include <host/array.h>
#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <host/text.h>

#include "kordal/base/ole_error.h"
#include "kordal/collections/bplus_tree_list.h"

namespace kordal {
namespace {

// Wraps the receiver as a host value, so the chaining methods below can answer self.
host::Usual SelfOf(host::Object& o) { return host::Usual(&o); }

// The key generator of every property collection's list: the upper-cased `Name` of the element.
const host::Usual& KeyGenerator() {
  // Built once on first use and never deleted, so every list shares one block that lives to
  // process end. A `Property` named "Colour" is keyed "COLOUR"; another object uses its `Name`
  // field, and any other value uses its own text.
  static const host::Usual* block = new host::Usual(host::MakeBlock([](host::Args a) -> host::Usual {
    const host::Usual& e = a.At(0);
    if (auto* p = host::ObjectAs<Property>(e); p != nullptr) return host::Usual(PropertyKey(p->Name()));
    if (e.IsObject()) return host::Usual(PropertyKey(host::AsString(host::IVarGet(e, host::Sym("Name")))));
    return host::Usual(PropertyKey(host::AsString(e)));
  }));
  return *block;
}

// The text a name index stands for: a symbol's text, a string upper-cased; others unchanged.
host::Usual KeyIndex(const host::Usual& index) {
  // A symbol index yields its text, which is not upper-cased. A string "colour" yields "COLOUR". A
  // number such as 2 stays a position.
  const host::Usual& i = index.Deref();
  if (i.IsSymbol()) return host::Usual(std::string(host::Symbol2String(i.GetSymbol())));
  if (i.IsString()) return host::Usual(PropertyKey(i.GetString()));
  return i;
}

}  // namespace

std::string PropertyKey(std::string_view name) { return host::Upper(name); }

// ---- Property ---------------------------------------------------------------------------------

void Property::Init(const host::Usual& name, const host::Usual& value) {
  const host::Usual& n = name.Deref();
  // A string name is kept as given; any other value becomes its text.
  name_ = n.IsString() ? std::string(n.GetString()) : host::AsString(n);
  value_ = value.Deref();
  empty_ = value_.IsNil();
  dirty_ = false;
}

host::Usual Property::AssignValue(const host::Usual& xIn) {
  const host::Usual x = xIn.Deref();
  // Exact comparison: with the runtime's `=`, "abc" = "ab" holds and the change would go unseen.
  if (x.GetTag() != value_.GetTag() || !host::ExactEqual(value_, x)) dirty_ = true;
  value_ = x;
  empty_ = value_.IsNil();
  return x;
}

PropertyCollection* Property::Nested() const noexcept { return host::ObjectAs<PropertyCollection>(value_); }

// With a nested collection, its flags decide and the property's own `dirty_` is ignored. At depth
// 64 or more the property's own flag answers, so a collection that holds itself still ends.
bool Property::IsDirty(uint32_t depth) const {
  if (PropertyCollection* c = Nested(); c != nullptr)
    return depth < kMaxPropertyNesting ? c->IsDirty(depth + 1) : dirty_;
  return dirty_;
}

void Property::MakeEmpty() {
  value_ = host::Usual();
  empty_ = true;
  dirty_ = true;
}

void Property::MakeClean(uint32_t depth) {
  dirty_ = false;
  // Cleaning runs down through nested collections until the depth limit; `MakeDirty` below works
  // the same way.
  if (PropertyCollection* c = Nested(); c != nullptr && depth < kMaxPropertyNesting) c->MakeCleanAll(depth + 1);
}

void Property::MakeDirty(uint32_t depth) {
  dirty_ = true;
  if (PropertyCollection* c = Nested(); c != nullptr && depth < kMaxPropertyNesting) c->MakeDirtyAll(depth + 1);
}

// Empty first (which marks dirty), then clean, so the property ends empty and clean.
void Property::Reset() {
  MakeEmpty();
  MakeClean();
}

void Property::Traverse(host::Visitor& v) {
  host::Object::Traverse(v);
  // The value is reported so the collector keeps it alive; `ClearRefs` drops it before the base
  // class clears its own references.
  v(value_);
}

void Property::ClearRefs() {
  value_ = host::Usual();
  host::Object::ClearRefs();
}

// ---- PropertyCollection -----------------------------------------------------------------------

void PropertyCollection::SetUpList() {
  // The list is created only once; a failed allocation leaves the collection without a list.
  if (List() != nullptr) return;
  host::Ref<BPlusTreeList> list = host::New<BPlusTreeList>();
  if (!list) return;
  // Arguments to `InitList`: nil, then the shared key generator.
  host::Usual args[] = {host::Usual(), KeyGenerator()};
  list->InitList(host::Args(args, 2));
  InitCollection(host::Usual(static_cast<host::Object*>(list.get())));
}

host::Ref<PropertyCollection> NewPropertyCollection() {
  host::Ref<PropertyCollection> c = host::New<PropertyCollection>();
  // Set up only after the reference owns the collection.
  if (c) c->SetUpList();
  return c;
}

void PropertyCollection::Init(const host::Usual& sourceIn) {
  const host::Usual& source = sourceIn.Deref();
  SetUpList();
  // Every source empties the collection first.
  RemoveAll();
  if (source.IsNil()) return;
  if (source.IsString()) {
    const HRESULT hr = Load(source);
    if (FAILED(hr)) KordalGenComError(hr);
    return;
  }
  if (host::ObjectAs<Property>(source) != nullptr) {
    AddProperty(source);
    return;
  }
  if (source.IsArray()) {
    host::Array items = source.GetArray();
    // Every element is checked before any is added: {p1, 5} raises E_FAIL with nothing added.
    for (size_t i = 1; i <= items.Len(); ++i)
      if (host::ObjectAs<Property>(items.Get(i)) == nullptr) {
        KordalGenComError(E_FAIL);
        return;
      }
    for (size_t i = 1; i <= items.Len(); ++i) AddProperty(items.Get(i));
    return;
  }
  KordalGenComError(E_FAIL);
}

host::Usual PropertyCollection::AddProperty(const host::Usual& property) {
  // Anything that is not a `Property` answers nil and adds nothing.
  if (host::ObjectAs<Property>(property) == nullptr) return host::Usual();
  return Add(property, host::Usual());
}

host::Usual PropertyCollection::ItemOf(const host::Usual& index) {
  host::Usual key = KeyIndex(index);
  host::Usual found = Item(key);
  // The tree's seek compares with the runtime's `=`, under which "COLOUR" = "COL" holds: only a
  // property of exactly that key answers a name.
  if (key.IsString()) {
    const Property* p = host::ObjectAs<Property>(found);
    if (p == nullptr || PropertyKey(p->Name()) != key.GetString()) return host::Usual();
  }
  return found;
}

host::Usual PropertyCollection::RemoveOf(const host::Usual& index) {
  // Answers the removed property, or nil without touching the list.
  host::Usual found = ItemOf(index);
  if (found.IsNil()) return found;
  // ItemOf left the cursor on the property found.
  if (AbstractElementList* l = List(); l != nullptr) l->RemoveCurrentElement();
  return found;
}

Property* PropertyCollection::Find(std::string_view name) {
  return host::ObjectAs<Property>(ItemOf(host::Usual(PropertyKey(name))));
}

host::Usual PropertyCollection::NoIVarGet(const host::Usual& name) {
  host::Usual found = ItemOf(name);
  if (auto* p = host::ObjectAs<Property>(found); p != nullptr) return p->Value();
  // An unknown name raises with that name as the error's argument.
  host::RaiseError(host::EG_NOVARMETHOD, kInvalidPropertyText, 1, &name);
  return host::Usual();
}

host::Usual PropertyCollection::NoIVarPut(const host::Usual& name, const host::Usual& value) {
  host::Usual found = ItemOf(name);
  // Writing goes through `AssignValue`, so a field-style write marks the property dirty like any
  // other assignment.
  if (auto* p = host::ObjectAs<Property>(found); p != nullptr) return p->AssignValue(value);
  host::RaiseError(host::EG_NOVARMETHOD, kInvalidPropertyText, 1, &name);
  return host::Usual();
}

std::vector<host::Ref<Property>> PropertyCollection::Properties() {
  std::vector<host::Ref<Property>> out;
  // Answers empty when the list is not a `BPlusTreeList`.
  auto* list = dynamic_cast<BPlusTreeList*>(List());
  if (list == nullptr) return out;
  BPlusTree& tree = list->Tree();
  out.reserve(tree.KeyCount());
  // Walks the tree's own cursor from the first key. `ResetCursor` afterwards leaves later lookups
  // with no position left over from the walk.
  for (bool more = tree.GoFirst(); more && !tree.EOT(); more = tree.GoNext())
    if (auto* p = host::ObjectAs<Property>(tree.CurrentValue()); p != nullptr) out.emplace_back(p);
  ResetCursor();
  return out;
}

size_t PropertyCollection::PropertyCount() {
  auto* list = dynamic_cast<BPlusTreeList*>(List());
  // The tree's key count; 0 without a list.
  return list == nullptr ? 0 : list->Tree().KeyCount();
}

bool PropertyCollection::IsDirty(uint32_t depth) {
  // Stops at the first dirty property.
  for (const host::Ref<Property>& p : Properties())
    if (p->IsDirty(depth)) return true;
  return false;
}

void PropertyCollection::ResetAll() {
  // Each flag method below walks the snapshot, so a property it changes cannot disturb the walk.
  for (const host::Ref<Property>& p : Properties()) p->Reset();
}

void PropertyCollection::MakeEmptyAll() {
  for (const host::Ref<Property>& p : Properties()) p->MakeEmpty();
}

void PropertyCollection::MakeCleanAll(uint32_t depth) {
  for (const host::Ref<Property>& p : Properties()) p->MakeClean(depth);
}

void PropertyCollection::MakeDirtyAll(uint32_t depth) {
  for (const host::Ref<Property>& p : Properties()) p->MakeDirty(depth);
}

void PropertyCollection::Process(const host::Usual& block) {
  // The block receives each property in key order.
  for (const host::Ref<Property>& p : Properties()) host::Eval(block, host::Usual(p));
}

void PropertyCollection::TakePropertiesOf(PropertyCollection& loaded) {
  // The loaded list becomes this collection's; the other collection is thrown away by the caller.
  InitCollection(loaded.ElementList());
}

// ---- host classes -----------------------------------------------------------------------------

void RegisterPropertyCollection() {
  using P = Property;
  // The `Property` host class: `Name` and `Value` can be read and assigned, `Type` answers the
  // value's host tag, and `MakeEmpty` and `Reset` answer self.
  host::ClassDef<Property>("Property")
      .Init([](P& p, host::Args a) { p.Init(a.At(0), a.At(1)); })
      .Property(
          "Name", [](P& p) { return host::Usual(p.Name()); },
          [](P& p, const host::Usual& v) {
            p.SetName(v.IsString() ? std::string(v.GetString()) : host::AsString(v));
            return host::Usual(p.Name());
          })
      .Access("NameSym", [](P& p) { return host::Usual(host::String2Symbol(p.Name())); })
      .Access("Type", [](P& p) { return int32_t(p.Value().GetTag()); })
      .Property(
          "Value", [](P& p) { return p.Value(); }, [](P& p, const host::Usual& v) { return p.AssignValue(v); })
      .Access("isDirty", [](P& p) { return p.IsDirty(); })
      .Access("isEmpty", [](P& p) { return p.IsEmpty(); })
      .Method("MakeEmpty",
              [](P& p) {
                p.MakeEmpty();
                return SelfOf(p);
              })
      .Method("MakeClean", [](P& p) { p.MakeClean(); })
      .Method("MakeDirty", [](P& p) { p.MakeDirty(); })
      .Method("Reset",
              [](P& p) {
                p.Reset();
                return SelfOf(p);
              })
      .Access("DefaultValueDefinition", [](P&) { return host::Usual(host::Sym("Value")); });

  using C = PropertyCollection;
  // The collection host class: the `*All` methods answer self for chaining, `Process` is hidden,
  // and `Save` and `Load` answer their HRESULT as an int32.
  host::ClassDef<PropertyCollection>("PropertyCollection", "Collection")
      .Init([](C& c, host::Args a) { c.Init(a.At(0)); })
      .Method("Add", [](C& c, host::Args a) { return c.AddProperty(a.At(0)); })
      .Method("Item", [](C& c, host::Args a) { return c.ItemOf(a.At(0)); })
      .Method("Remove", [](C& c, host::Args a) { return c.RemoveOf(a.At(0)); })
      .Method("NoIVarGet", [](C& c, host::Args a) { return c.NoIVarGet(a.At(0)); })
      .Method("NoIVarPut", [](C& c, host::Args a) { return c.NoIVarPut(a.At(0), a.At(1)); })
      .Access("IsDirty", [](C& c) { return c.IsDirty(); })
      .Method("ResetAll",
              [](C& c) {
                c.ResetAll();
                return SelfOf(c);
              })
      .Method("MakeEmptyAll",
              [](C& c) {
                c.MakeEmptyAll();
                return SelfOf(c);
              })
      .Method("MakeCleanAll",
              [](C& c) {
                c.MakeCleanAll();
                return SelfOf(c);
              })
      .Method("MakeDirtyAll",
              [](C& c) {
                c.MakeDirtyAll();
                return SelfOf(c);
              })
      .Method(
          "Process", [](C& c, host::Args a) { c.Process(a.At(0)); }, host::Visibility::Hidden)
      .Method("Save", [](C& c, host::Args a) { return int32_t(c.Save(a)); })
      .Method("Load", [](C& c, host::Args a) { return int32_t(c.Load(a.At(0))); });
}

}  // namespace kordal
