// The class table: class descriptors, member declarations (from C++ or at run time) and the
// resolved per-class lookup tables that late binding uses. Declarations are rare and take one
// lock; lookups read an immutable resolved table that is rebuilt when any declaration changed
// something (a global epoch). Replaced tables and members are kept, never freed, because other
// threads and entry-point holders may still point at them.
#include <algorithm>
#include <memory>
#include <typeindex>
#include <unordered_map>

#include "internal.h"

namespace host {

// parent is a cached pointer filled in lazily from parentName. own holds at most one member per
// kind and name. resolved is the table that lookups use, replaced atomically when it goes stale.
struct Class::Impl {
  Symbol parentName;
  Class* parent = nullptr;
  std::vector<Member*> own;  // declaration order
  Factory factory;
  bool native = false;  // declared for a C++ type: instances must be of that type
  std::atomic<const detail::Resolved*> resolved{nullptr};
};

namespace {

// Shared by all classes and guarded by mu. retired and members keep replaced tables and members
// alive for good. epoch is a single counter for every class, and nextSlot hands out field slots
// from one sequence across all classes.
struct ClassTable {
  std::recursive_mutex mu;
  std::unordered_map<uint32_t, Class*> byName;
  std::unordered_map<std::type_index, Class*> byType;
  std::vector<std::unique_ptr<const detail::Resolved>> retired;
  std::vector<std::unique_ptr<Member>> members;  // every member ever declared
  std::atomic<uint64_t> epoch{1};
  uint32_t nextSlot = 0;
};

ClassTable& CT() {
  static ClassTable* t = new ClassTable;  // never destroyed: classes are used during exit
  return *t;
}

// Instance type used when no class in the chain supplies a factory or is native.
struct PlainObject : Object {};

// Any bump makes every class's cached table stale, because Resolve compares each table's epoch
// with this global one.
void Changed() { CT().epoch.fetch_add(1, std::memory_order_acq_rel); }

// Resolves the parent by name (it may have been registered after the child).
Class* ParentLocked(const Class* c) {
  Class::Impl* im = c->impl();
  if (!im->parent && !im->parentName.IsNull()) {
    auto it = CT().byName.find(im->parentName.number);
    if (it != CT().byName.end() && it->second != c) im->parent = it->second;
  }
  return im->parent;
}

// Class FOO and member BAR give "FOO:BAR".
std::string Qualified(const Class* cls, Symbol name) {
  std::string q(Symbol2String(cls->Name()));
  q += ':';
  q += Symbol2String(name);
  return q;
}

// The chain is walked root first, so a subclass member written later into entries replaces a
// parent member of the same kind and name. ordered keeps both, parent first. The 256 cap stops a
// parent cycle from looping forever.
const detail::Resolved* Build(const Class* cls, uint64_t epoch) {
  auto r = std::make_unique<detail::Resolved>();
  r->epoch = epoch;
  std::vector<const Class*> chain;
  for (const Class* c = cls; c && chain.size() < 256; c = ParentLocked(c)) chain.push_back(c);
  std::reverse(chain.begin(), chain.end());
  r->factory = [] { return static_cast<Object*>(new PlainObject()); };
  std::unordered_map<uint32_t, detail::Resolved::Entry> entries;
  const detail::WellKnown& k = detail::Known();
  for (const Class* c : chain) {
    // The nearest C++ type decides how instances are built; a chain without one builds plain
    // objects, a C++ type that cannot be default-constructed cannot be built by name.
    if (c->impl()->factory || c->impl()->native) r->factory = c->impl()->factory;
    for (const Member* m : c->impl()->own) {
      r->ordered.push_back(m);
      auto& e = entries[m->name.number];
      e.sym = m->name.number;
      switch (m->kind) {
        case MemberKind::Method:
          e.method = m;
          break;
        case MemberKind::Access:
          e.access = m;
          break;
        case MemberKind::Assign:
          e.assign = m;
          break;
        case MemberKind::Field:
          e.field = m;
          break;
      }
      if (m->kind == MemberKind::Field && m->traverse) r->traversers.push_back(m);
      // Hook methods found lower in the chain replace those found higher up.
      if (m->kind == MemberKind::Method) {
        if (m->name == k.noMethod)
          r->noMethod = m;
        else if (m->name == k.noIVarGet)
          r->noIVarGet = m;
        else if (m->name == k.noIVarPut)
          r->noIVarPut = m;
        else if (m->name == k.init)
          r->init = m;
        else if (m->name == k.axit)
          r->axit = m;
        else if (m->name == k.eval)
          r->eval = m;
      }
    }
  }
  // The table is a power of two, at least 8 and at least twice the entry count plus 2, so it is
  // never more than half full; 5 entries give 16 slots and mask 15. Collisions probe linearly past
  // slots whose sym is not 0.
  uint32_t size = 8;
  while (size < entries.size() * 2 + 2) size <<= 1;
  r->table.resize(size);
  r->mask = size - 1;
  for (auto& [sym, e] : entries) {
    uint32_t i = (sym * 0x9E3779B1u) & r->mask;
    while (r->table[i].sym != 0) i = (i + 1) & r->mask;
    r->table[i] = e;
  }
  // Ownership passes to the class's resolved pointer. A replaced table is later moved to retired
  // by Resolve.
  return r.release();
}

// Returns nullptr for a null class or an unnamed member. A member with the same kind and name as
// an existing one takes its place in declaration order instead of being added at the end.
Member* AddMember(Class* cls, Member m) {
  if (!cls || m.name.IsNull()) return nullptr;
  ClassTable& t = CT();
  std::lock_guard<std::recursive_mutex> g(t.mu);
  m.owner = cls;
  if (m.qualifiedName.empty()) m.qualifiedName = Qualified(cls, m.name);
  auto& own = cls->impl()->own;
  auto holder = std::make_unique<Member>(std::move(m));
  Member* p = holder.get();
  // Only a field without a getter gets a slot. It reuses the slot of a same-named field already
  // declared on this class, otherwise it draws a new number from the global counter.
  if (p->kind == MemberKind::Field && !p->get && p->slot < 0) {
    // A slot field keeps the slot of the field it replaces.
    for (Member* old : own) {
      if (old->kind == MemberKind::Field && old->name == p->name && old->slot >= 0) p->slot = old->slot;
    }
    if (p->slot < 0) p->slot = int32_t(t.nextSlot++);
  }
  // Ownership moves to the table before p is stored in own, so p stays valid after any later
  // replacement.
  t.members.push_back(std::move(holder));
  auto it = std::find_if(own.begin(), own.end(), [&](Member* o) { return o->kind == p->kind && o->name == p->name; });
  if (it != own.end())
    *it = p;
  else
    own.push_back(p);
  Changed();
  return p;
}

// Yields nullptr whenever the value has no object.
const Class* ClassOfValue(const Usual& v) noexcept {
  Object* o = v.GetObject();
  return o ? o->GetClass() : nullptr;
}

}  // namespace

namespace detail {

// Double-checked rebuild: the fast path reads the cached table without the lock. Under the lock
// both the epoch and the table are read again, because another thread may have rebuilt in between.
// The stale table is retired, not freed, because readers may still be using it.
const Resolved* Resolve(const Class* cls) {
  if (!cls) {
    // An object built without New / CreateInstance has no class: it answers nothing.
    static const Resolved* none = new Resolved();
    return none;
  }
  const Resolved* r = cls->impl()->resolved.load(std::memory_order_acquire);
  uint64_t epoch = CT().epoch.load(std::memory_order_acquire);
  if (r && r->epoch == epoch) return r;
  ClassTable& t = CT();
  std::lock_guard<std::recursive_mutex> g(t.mu);
  epoch = t.epoch.load(std::memory_order_acquire);
  r = cls->impl()->resolved.load(std::memory_order_acquire);
  if (r && r->epoch == epoch) return r;
  const Resolved* fresh = Build(cls, epoch);
  if (r) t.retired.emplace_back(r);
  cls->impl()->resolved.store(fresh, std::memory_order_release);
  return fresh;
}

// Built once on first use; C++ guarantees that static initialisation happens once even across
// threads.
const WellKnown& Known() {
  static const WellKnown k{String2Symbol("INIT"),      String2Symbol("AXIT"),      String2Symbol("NOMETHOD"),
                           String2Symbol("NOIVARGET"), String2Symbol("NOIVARPUT"), String2Symbol("EVAL"),
                           String2Symbol("ASSTRING"),  String2Symbol("ERROR")};
  return k;
}

Class* ClassForType(std::type_index type) noexcept {
  ClassTable& t = CT();
  std::lock_guard<std::recursive_mutex> g(t.mu);
  auto it = t.byType.find(type);
  return it == t.byType.end() ? nullptr : it->second;
}

// Reopening an existing name keeps its members. Its parent is replaced only when one is given, and
// the parent pointer is reset so it is looked up again by name. A missing factory keeps the
// previous one. The C++ type is mapped to this class even if it was mapped to another before.
Class* DeclareNativeClass(Symbol name, Symbol parent, std::type_index type, Factory factory) {
  if (name.IsNull()) return nullptr;
  ClassTable& t = CT();
  std::lock_guard<std::recursive_mutex> g(t.mu);
  Class* cls;
  auto it = t.byName.find(name.number);
  if (it != t.byName.end()) {
    cls = it->second;  // reopened: members are added to the existing class
  } else {
    cls = new Class(name, parent, false);
    t.byName.emplace(name.number, cls);
  }
  if (!parent.IsNull()) {
    cls->impl()->parentName = parent;
    cls->impl()->parent = nullptr;
  }
  if (factory) cls->impl()->factory = std::move(factory);
  cls->impl()->native = true;
  t.byType[type] = cls;
  Changed();
  return cls;
}

Usual RaiseUnregistered(const char* typeName) {
  return RaiseFor(EG_NOCLASS, std::string("C++ type has no host class: ") + typeName, Symbol{});
}

}  // namespace detail

Class::Class(Symbol name, Symbol parent, bool runtime) : name_(name), runtime_(runtime), impl_(new Impl) {
  impl_->parentName = parent;
}
Class::~Class() { delete impl_; }

std::string_view Class::NameText() const noexcept { return Symbol2String(name_); }

// Takes the lock because resolving the parent may write the cached pointer.
Class* Class::Parent() const noexcept {
  std::lock_guard<std::recursive_mutex> g(CT().mu);
  return ParentLocked(this);
}

// Only this class's own declarations, copied under the lock; inherited members are in AllMembers.
std::vector<const Member*> Class::Members() const {
  std::lock_guard<std::recursive_mutex> g(CT().mu);
  return std::vector<const Member*>(impl_->own.begin(), impl_->own.end());
}

// Includes inherited members, root first, with an overridden member listed once for each class
// that declares it.
std::vector<const Member*> Class::AllMembers() const { return detail::Resolve(this)->ordered; }

// A single resolved entry per name holds all four kinds, so the kind picks the slot. The result
// includes inherited members.
const Member* Class::Find(MemberKind k, Symbol s) const noexcept {
  const detail::Resolved::Entry* e = detail::Resolve(this)->Find(s);
  if (!e) return nullptr;
  switch (k) {
    case MemberKind::Method:
      return e->method;
    case MemberKind::Access:
      return e->access;
    case MemberKind::Assign:
      return e->assign;
    case MemberKind::Field:
      return e->field;
  }
  return nullptr;
}
const Member* Class::FindMethod(Symbol s) const noexcept { return Find(MemberKind::Method, s); }
const Member* Class::FindAccess(Symbol s) const noexcept { return Find(MemberKind::Access, s); }
const Member* Class::FindAssign(Symbol s) const noexcept { return Find(MemberKind::Assign, s); }
const Member* Class::FindField(Symbol s) const noexcept { return Find(MemberKind::Field, s); }

// A class counts as a subclass of itself. The 256-step guard stops on a parent cycle.
bool Class::IsSubclassOf(const Class* other) const noexcept {
  if (!other) return false;
  std::lock_guard<std::recursive_mutex> g(CT().mu);
  int guard = 0;
  for (const Class* c = this; c && guard < 256; c = ParentLocked(c), ++guard) {
    if (c == other) return true;
  }
  return false;
}

Class* FindClass(Symbol name) noexcept {
  ClassTable& t = CT();
  std::lock_guard<std::recursive_mutex> g(t.mu);
  auto it = t.byName.find(name.number);
  return it == t.byName.end() ? nullptr : it->second;
}
Class* FindClass(std::string_view name) { return FindClass(FindSymbol(name)); }

// Returns nullptr if the name is taken or if the named parent is not registered yet. Unlike native
// classes, the parent must exist first and is linked at once.
Class* DeclareClass(Symbol name, Symbol parent) {
  if (name.IsNull()) return nullptr;
  ClassTable& t = CT();
  std::lock_guard<std::recursive_mutex> g(t.mu);
  if (t.byName.count(name.number)) return nullptr;
  Class* p = nullptr;
  if (!parent.IsNull()) {
    auto it = t.byName.find(parent.number);
    if (it == t.byName.end()) return nullptr;
    p = it->second;
  }
  auto* cls = new Class(name, parent, true);
  cls->impl()->parent = p;
  t.byName.emplace(name.number, cls);
  Changed();
  return cls;
}

const Member* DeclareMethod(Class* cls, Symbol name, NativeFn fn, Visibility v, int32_t argCount) {
  Member m;
  m.name = name;
  m.kind = MemberKind::Method;
  m.visibility = v;
  m.argCount = argCount;
  m.fn = std::move(fn);
  return AddMember(cls, std::move(m));
}
const Member* DeclareAccess(Class* cls, Symbol name, int32_t argCount, NativeFn fn, Visibility v) {
  Member m;
  m.name = name;
  m.kind = MemberKind::Access;
  m.visibility = v;
  m.argCount = argCount;
  m.fn = std::move(fn);
  return AddMember(cls, std::move(m));
}
const Member* DeclareAssign(Class* cls, Symbol name, int32_t argCount, NativeFn fn, Visibility v) {
  Member m;
  m.name = name;
  m.kind = MemberKind::Assign;
  m.visibility = v;
  m.argCount = argCount;
  m.fn = std::move(fn);
  return AddMember(cls, std::move(m));
}
const Member* DeclareField(Class* cls, Symbol name, Visibility v) {
  Member m;
  m.name = name;
  m.kind = MemberKind::Field;
  m.visibility = v;
  return AddMember(cls, std::move(m));
}
const Member* DeclareMember(Class* cls, Member m) { return AddMember(cls, std::move(m)); }

void SetFactory(Class* cls, Factory f) {
  if (!cls) return;
  std::lock_guard<std::recursive_mutex> g(CT().mu);
  cls->impl()->factory = std::move(f);
  Changed();
}

bool IsClass(Symbol name) noexcept { return FindClass(name) != nullptr; }

// False unless both names are registered classes.
bool IsClassOf(Symbol cls, Symbol parent) noexcept {
  Class* c = FindClass(cls);
  Class* p = FindClass(parent);
  return c && p && c->IsSubclassOf(p);
}

// An unregistered class name gives a null class, and IsSubclassOf answers false for it.
bool IsInstanceOf(const Usual& obj, Symbol cls) noexcept {
  const Class* c = ClassOfValue(obj);
  return c && c->IsSubclassOf(FindClass(cls));
}

// Inherited members count, but only when the nearest declaration of that kind is exported.
static bool HasExported(const Usual& obj, MemberKind k, Symbol name) noexcept {
  const Class* c = ClassOfValue(obj);
  if (!c) return false;
  const Member* m = c->Find(k, name);
  return m && m->visibility == Visibility::Exported;
}

bool IsMethodOf(const Usual& obj, Symbol name) noexcept { return HasExported(obj, MemberKind::Method, name); }
bool IsAccess(const Usual& obj, Symbol name) noexcept { return HasExported(obj, MemberKind::Access, name); }
bool IsAssign(const Usual& obj, Symbol name) noexcept { return HasExported(obj, MemberKind::Assign, name); }
bool IsField(const Usual& obj, Symbol name) noexcept { return HasExported(obj, MemberKind::Field, name); }

Symbol ClassName(const Usual& obj) noexcept {
  const Class* c = ClassOfValue(obj);
  return c ? c->Name() : Symbol{};
}

// Names come from the resolved order, root first. If the parent exports A and B and the child
// redeclares A and adds C, the list is A, B, C.
static Array ListOf(const Usual& obj, MemberKind k) {
  Array out = Array::New(0);
  const Class* c = ClassOfValue(obj);
  if (!c) return out;
  const detail::Resolved* r = detail::Resolve(c);
  std::vector<uint32_t> seen;
  for (const Member* m : r->ordered) {
    if (m->kind != k || m->visibility != Visibility::Exported) continue;
    // A member redeclared lower down is listed once, at its first place.
    if (std::find(seen.begin(), seen.end(), m->name.number) != seen.end()) continue;
    seen.push_back(m->name.number);
    out.Append(Usual(m->name));
  }
  return out;
}

Array IvarList(const Usual& obj) { return ListOf(obj, MemberKind::Field); }
Array MethodList(const Usual& obj) { return ListOf(obj, MemberKind::Method); }

// Returns -1 when the value has no class or the class has no access member of that name.
int32_t GetAccessArgCount(const Usual& obj, Symbol name) noexcept {
  const Class* c = ClassOfValue(obj);
  if (!c) return -1;
  const Member* m = c->FindAccess(name);
  return m ? m->argCount : -1;
}

// The search starts at the parent of the object's own class, not at the parent of the class that
// declared the calling method.
const Member* FindSuperMethod(const Usual& obj, Symbol name) noexcept {
  const Class* c = ClassOfValue(obj);
  if (!c) return nullptr;
  const Class* p = c->Parent();
  return p ? p->FindMethod(name) : nullptr;
}

}  // namespace host
