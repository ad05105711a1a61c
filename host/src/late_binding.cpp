// Late binding: Send, IVarGet, IVarPut, super calls, global functions, code blocks and
// CreateInstance, with the fallbacks NoMethod / NoIVarGet / NoIVarPut, the errors raised for
// names nobody answers, and the per-thread stack of routine names.
#include <shared_mutex>
#include <unordered_map>

#include "internal.h"

namespace host {
namespace {

thread_local std::vector<std::string_view> t_names;
thread_local Symbol t_noMethodName;

struct NameFrame {
  explicit NameFrame(std::string_view n) { t_names.push_back(n); }
  ~NameFrame() { t_names.pop_back(); }
};

struct NoMethodFrame {
  Symbol saved;
  explicit NoMethodFrame(Symbol s) : saved(t_noMethodName) { t_noMethodName = s; }
  ~NoMethodFrame() { t_noMethodName = saved; }
};

// Runs one member's code on an object. Conversion failures and C++ exceptions become errors
// raised through the current handler; a Break passes through untouched.
Usual Invoke(const Member* m, Object& o, Args args) {
  NameFrame frame(m->qualifiedName);
  o.AddRef();  // the call may drop the caller's last reference to its own object
  struct Hold {
    Object& o;
    ~Hold() { o.Release(); }
  } hold{o};
  try {
    return m->fn(o, args);
  } catch (const detail::ConvError& c) {
    Usual self(&o);
    return detail::RaiseConv(c, m->name, &self);
  } catch (const std::exception&) {
    Usual self(&o);
    return detail::RaiseException(std::current_exception(), m->name, &self);
  }
}

Usual FieldRead(const Member* m, Object& o) {
  if (m->get) return m->get(o);
  auto& slots = detail_access::Slots(&o);
  return size_t(m->slot) < slots.size() ? slots[size_t(m->slot)] : Usual();
}

Usual FieldWrite(const Member* m, Object& o, const Usual& v) {
  if (m->put) {
    try {
      m->put(o, v.Deref());
    } catch (const detail::ConvError& c) {
      Usual self(&o);
      return detail::RaiseConv(detail::ConvError{1, c.have, c.want}, m->name, &self);
    } catch (const std::exception&) {
      Usual self(&o);
      return detail::RaiseException(std::current_exception(), m->name, &self);
    }
  } else {
    o.Slot(uint32_t(m->slot)) = v.Deref();
  }
  return v.Deref();
}

Usual NotAnObject(const Usual& target, Symbol name, const char* what) {
  std::string d = std::string(what) + " " + std::string(Symbol2String(name)) + " on a value that is not an object (" +
                  std::string(TypeName(target.GetTag())) + ")";
  return detail::RaiseFor(EG_DATATYPE, d, name, nullptr, 0, &target, Tag::Object, Symbol2String(name));
}

std::string ClassText(const Object* o) {
  return o->GetClass() ? std::string(o->GetClass()->NameText()) : std::string("(none)");
}

bool Visible(const Member* m, bool self) { return m && (self || m->visibility == Visibility::Exported); }

// A call with the name in front of the arguments, for NoIVarGet / NoIVarPut.
Usual InvokeWithName(const Member* hook, Object& o, Symbol name, const Usual* value, Args args) {
  std::vector<Usual> buf;
  buf.reserve(args.size() + 2);
  buf.emplace_back(name);
  if (value) buf.push_back(value->Deref());
  for (size_t i = 0; i < args.size(); ++i) buf.push_back(args.data()[i]);
  return Invoke(hook, o, Args(buf.data(), buf.size()));
}

Usual GetImpl(const Usual& target, Symbol name, Args args, bool self) {
  const Usual& t = target.Deref();
  Object* o = t.GetObject();
  if (!o) return NotAnObject(t, name, "IVarGet");
  const detail::Resolved* r = detail::Resolve(o->GetClass());
  const detail::Resolved::Entry* e = r->Find(name);
  if (e) {
    if (args.empty() && Visible(e->field, self)) return FieldRead(e->field, *o);
    if (Visible(e->access, self)) return Invoke(e->access, *o, args);
  }
  if (r->noIVarGet) return InvokeWithName(r->noIVarGet, *o, name, nullptr, args);
  std::string d = "no exported field or access " + std::string(Symbol2String(name)) + " in class " + ClassText(o);
  return detail::RaiseFor(EG_NOVARMETHOD, d, name, &t, 0, nullptr, Tag::Nil, Symbol2String(name));
}

Usual PutImpl(const Usual& target, Symbol name, const Usual& value, Args args, bool self) {
  const Usual& t = target.Deref();
  Object* o = t.GetObject();
  if (!o) return NotAnObject(t, name, "IVarPut");
  const detail::Resolved* r = detail::Resolve(o->GetClass());
  const detail::Resolved::Entry* e = r->Find(name);
  if (e) {
    if (args.empty() && Visible(e->field, self)) return FieldWrite(e->field, *o, value);
    if (Visible(e->assign, self)) {
      std::vector<Usual> buf;
      buf.reserve(args.size() + 1);
      buf.push_back(value.Deref());
      for (size_t i = 0; i < args.size(); ++i) buf.push_back(args.data()[i]);
      Invoke(e->assign, *o, Args(buf.data(), buf.size()));
      return value.Deref();
    }
  }
  if (r->noIVarPut) {
    InvokeWithName(r->noIVarPut, *o, name, &value, args);
    return value.Deref();
  }
  std::string d = "no exported field or assign " + std::string(Symbol2String(name)) + " in class " + ClassText(o);
  return detail::RaiseFor(EG_NOVARMETHOD, d, name, &t, 0, nullptr, Tag::Nil, Symbol2String(name));
}

struct Functions {
  std::shared_mutex mu;
  std::unordered_map<uint32_t, std::pair<NativeFn, std::string>> byName;
};
Functions& Fns() {
  static auto* f = new Functions;
  return *f;
}

// The self that global functions receive.
struct FunctionSelf : Object {};
Object& Dummy() {
  static auto* d = new FunctionSelf;
  return *d;
}

Usual CallBlock(detail::BlockRep* b, Args args) {
  NameFrame frame("CODEBLOCK");
  try {
    return b->fn(args);
  } catch (const detail::ConvError& c) {
    return detail::RaiseConv(c, Symbol{}, nullptr);
  } catch (const std::exception&) {
    return detail::RaiseException(std::current_exception(), Symbol{}, nullptr);
  }
}

}  // namespace

namespace detail {
void PushName(std::string_view name) { t_names.push_back(name); }
void PopName() noexcept {
  if (!t_names.empty()) t_names.pop_back();
}
void TrimNames(size_t depth) noexcept {
  if (t_names.size() > depth) t_names.resize(depth);
}
}  // namespace detail

Usual Send(const Usual& target, Symbol name, Args args) {
  const Usual& t = target.Deref();
  Object* o = t.GetObject();
  if (!o) return NotAnObject(t, name, "Send");
  const detail::Resolved* r = detail::Resolve(o->GetClass());
  const detail::Resolved::Entry* e = r->Find(name);
  if (e && e->method && e->method->visibility == Visibility::Exported) {
    if (e->method == r->axit &&
        (detail::CellOf(o)->flags.load(std::memory_order_acquire) & detail::kFlagAxitRegistered)) {
      // A hand call of a registered finaliser is its one run.
      detail::RunAxitOnce(o, false);
      return Usual();
    }
    return Invoke(e->method, *o, args);
  }
  if (r->noMethod) {
    NoMethodFrame nm(name);
    return Invoke(r->noMethod, *o, args);
  }
  std::string d = "no exported method " + std::string(Symbol2String(name)) + " in class " + ClassText(o);
  return detail::RaiseFor(EG_NOMETHOD, d, name, &t, 0, nullptr, Tag::Nil, Symbol2String(name));
}

Usual SendArray(const Usual& target, Symbol name, Array args, const std::vector<bool>& byRef) {
  size_t n = args.Len();
  std::vector<Usual> vals(args.begin(), args.end());
  std::vector<Usual> argv(n);
  for (size_t i = 0; i < n; ++i) {
    argv[i] = (i < byRef.size() && byRef[i]) ? Usual::Ref(vals[i]) : vals[i];
  }
  Usual result = Send(target, name, Args(argv.data(), n));
  for (size_t i = 0; i < n && i < byRef.size(); ++i) {
    if (byRef[i] && i < args.Len()) args.Put(i + 1, vals[i]);
  }
  return result;
}

Usual SendSuper(const Usual& self, const Class* cls, Symbol name, Args args) {
  const Usual& t = self.Deref();
  Object* o = t.GetObject();
  if (!o) return NotAnObject(t, name, "SendSuper");
  const Class* p = cls ? cls->Parent() : nullptr;
  const Member* m = p ? p->FindMethod(name) : nullptr;
  if (!m) {
    std::string d = "no parent method " + std::string(Symbol2String(name)) + " above class " +
                    std::string(cls ? cls->NameText() : "?");
    return detail::RaiseFor(EG_NOMETHOD, d, name, &t, 0, nullptr, Tag::Nil, Symbol2String(name));
  }
  return Invoke(m, *o, args);
}

Usual CallMember(const Member* m, const Usual& self, Args args) {
  const Usual& t = self.Deref();
  Object* o = t.GetObject();
  if (!m) return detail::RaiseFor(EG_ARG, "no entry point", Symbol{}, &t);
  if (!o) return NotAnObject(t, m->name, "CallMember");
  if (!o->GetClass() || !o->GetClass()->IsSubclassOf(m->owner)) {
    std::string d = "member " + m->qualifiedName + " called on an object of class " +
                    std::string(o->GetClass() ? o->GetClass()->NameText() : "?");
    return detail::RaiseFor(EG_WRONGCLASS, d, m->name, &t);
  }
  if (m->kind == MemberKind::Field) return FieldRead(m, *o);
  return Invoke(m, *o, args);
}

Usual IVarGet(const Usual& target, Symbol name, Args args) { return GetImpl(target, name, args, false); }
Usual IVarPut(const Usual& target, Symbol name, const Usual& value, Args args) {
  return PutImpl(target, name, value, args, false);
}
Usual IVarGetSelf(const Usual& self, Symbol name, Args args) { return GetImpl(self, name, args, true); }
Usual IVarPutSelf(const Usual& self, Symbol name, const Usual& value, Args args) {
  return PutImpl(self, name, value, args, true);
}

Symbol NoMethodName() noexcept { return t_noMethodName; }

void RegisterFunction(Symbol name, NativeFn fn) {
  if (name.IsNull()) return;
  Functions& f = Fns();
  std::unique_lock<std::shared_mutex> g(f.mu);
  f.byName[name.number] = {std::move(fn), std::string(Symbol2String(name))};
}

bool IsFunction(Symbol name) noexcept {
  Functions& f = Fns();
  std::shared_lock<std::shared_mutex> g(f.mu);
  return f.byName.count(name.number) != 0;
}

Usual CallFunction(Symbol name, Args args) {
  const std::pair<NativeFn, std::string>* entry = nullptr;
  {
    Functions& f = Fns();
    std::shared_lock<std::shared_mutex> g(f.mu);
    auto it = f.byName.find(name.number);
    if (it != f.byName.end()) entry = &it->second;  // entries are never removed
  }
  if (!entry) {
    std::string d = "no function " + std::string(Symbol2String(name));
    return detail::RaiseFor(EG_NOFUNC, d, name, nullptr, 0, nullptr, Tag::Nil, Symbol2String(name));
  }
  NameFrame frame(entry->second);
  try {
    return entry->first(Dummy(), args);
  } catch (const detail::ConvError& c) {
    return detail::RaiseConv(c, name, nullptr);
  } catch (const std::exception&) {
    return detail::RaiseException(std::current_exception(), name, nullptr);
  }
}

Usual MakeBlock(BlockFn fn) {
  auto* b = new detail::BlockRep();
  b->fn = std::move(fn);
  b->rc.store(1, std::memory_order_relaxed);
  Usual::Payload p{};
  p.b = b;
  return Usual::FromRaw(uint8_t(Tag::CodeBlock), p);
}

Usual Eval(const Usual& blockOrObject, Args args) {
  const Usual& t = blockOrObject.Deref();
  if (t.IsCodeBlock()) {
    Usual keep = t;  // the block may drop the caller's reference to itself
    return CallBlock(keep.RawPayload().b, args);
  }
  if (t.IsObject()) return Send(t, detail::Known().eval, args);
  return detail::RaiseFor(EG_DATATYPE, "Eval of a value that is neither a code block nor an object",
                          detail::Known().eval, nullptr, 0, &t, Tag::CodeBlock);
}

Usual CreateInstance(Symbol clsName, Args args) {
  Class* cls = FindClass(clsName);
  if (!cls) {
    std::string d = "no class " + std::string(Symbol2String(clsName));
    return detail::RaiseFor(EG_NOCLASS, d, clsName, nullptr, 0, nullptr, Tag::Nil, Symbol2String(clsName));
  }
  const detail::Resolved* r = detail::Resolve(cls);
  if (!r->factory) {
    std::string d = "class " + std::string(cls->NameText()) + " cannot be instantiated by name";
    return detail::RaiseFor(EG_CREATE, d, clsName, nullptr, 0, nullptr, Tag::Nil, Symbol2String(clsName));
  }
  Object* raw = nullptr;
  try {
    raw = r->factory();
  } catch (const std::exception&) {
    return detail::RaiseException(std::current_exception(), clsName, nullptr);
  }
  if (!raw) return detail::RaiseFor(EG_CREATE, "factory made no object", clsName);
  Ref<Object> obj(raw);
  detail::Adopt(raw, cls);
  if (r->init) Invoke(r->init, *raw, args);
  return Usual(obj);
}

std::string CallerName(uint32_t level) {
  if (level >= t_names.size()) return {};
  return Upper(t_names[t_names.size() - 1 - level]);
}

size_t NameDepth() noexcept { return t_names.size(); }

NameScope::NameScope(std::string_view name) {
  // Interned so that the text outlives the scope without the scope owning storage.
  t_names.push_back(Symbol2String(String2Symbol(name)));
}
NameScope::~NameScope() { detail::PopName(); }

}  // namespace host
