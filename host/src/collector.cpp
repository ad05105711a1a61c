// The cycle collector, finalisers and roots.
//
// Collection follows CPython: every tracked container starts with its count, the references
// tracked containers hold on each other are subtracted, and whatever still has a count (it is
// referenced from outside: a Ref, a Usual on the stack, a root) is alive together with all it
// reaches. The rest is garbage: its finalisers run first, then the set is checked again (a
// finaliser may have stored an object somewhere), and what is still unreachable is cleared and
// freed.
#include <map>

#include "internal.h"

namespace host {
namespace detail {
std::mutex& GcMutex();
GcHeader* GcHead();
size_t TrackedCountLocked();
}  // namespace detail

namespace {

using detail::GcHeader;

thread_local int t_inFinaliser = 0;
std::mutex g_collectMu;  // one collection at a time

struct SubtractVisitor : Visitor {
  void VisitCell(GcHeader* c) override {
    if (c->flags.load(std::memory_order_relaxed) & detail::kFlagTracked) --c->gcrefs;
  }
};

struct SubtractInSet : Visitor {
  void VisitCell(GcHeader* c) override {
    if (c->flags.load(std::memory_order_relaxed) & detail::kFlagInSet) --c->gcrefs;
  }
};

// Marks what a live container reaches; only cells with `need` set are considered.
struct MarkVisitor : Visitor {
  uint8_t need;
  std::vector<GcHeader*>* work;
  void VisitCell(GcHeader* c) override {
    uint8_t f = c->flags.load(std::memory_order_relaxed);
    if ((f & need) && !(f & detail::kFlagMark)) {
      c->flags.fetch_or(detail::kFlagMark, std::memory_order_relaxed);
      work->push_back(c);
    }
  }
};

void Propagate(std::vector<GcHeader*>& work, uint8_t need) {
  MarkVisitor mv;
  mv.need = need;
  mv.work = &work;
  while (!work.empty()) {
    GcHeader* c = work.back();
    work.pop_back();
    detail::TraverseCell(c, mv);
  }
}

size_t RunCollection() {
  std::lock_guard<std::mutex> one(g_collectMu);
  std::vector<GcHeader*> garbage;
  {
    std::lock_guard<std::mutex> g(detail::GcMutex());
    GcHeader* head = detail::GcHead();
    for (GcHeader* c = head->next; c != head; c = c->next) c->gcrefs = c->rc.load(std::memory_order_acquire);
    SubtractVisitor sub;
    for (GcHeader* c = head->next; c != head; c = c->next) detail::TraverseCell(c, sub);
    std::vector<GcHeader*> work;
    for (GcHeader* c = head->next; c != head; c = c->next) {
      if (c->gcrefs > 0 && !(c->flags.load(std::memory_order_relaxed) & detail::kFlagMark)) {
        c->flags.fetch_or(detail::kFlagMark, std::memory_order_relaxed);
        work.push_back(c);
      }
    }
    Propagate(work, detail::kFlagTracked);
    for (GcHeader* c = head->next; c != head; c = c->next) {
      if (c->flags.load(std::memory_order_relaxed) & detail::kFlagMark) {
        c->flags.fetch_and(uint8_t(~detail::kFlagMark), std::memory_order_relaxed);
      } else if (c->rc.load(std::memory_order_relaxed) > 0) {
        c->rc.fetch_add(1, std::memory_order_relaxed);  // held while we work on the set
        garbage.push_back(c);
      }
    }
  }
  if (garbage.empty()) return 0;

  // Finalisers first, on whole objects.
  for (GcHeader* c : garbage) {
    if (c->kind == detail::kKindObject) detail::RunAxitOnce(detail::ObjectOfCell(c), true);
  }

  // A finaliser may have made part of the set reachable again.
  {
    std::lock_guard<std::mutex> g(detail::GcMutex());
    for (GcHeader* c : garbage) {
      c->flags.fetch_or(detail::kFlagInSet, std::memory_order_relaxed);
      c->gcrefs = c->rc.load(std::memory_order_acquire) - 1;
    }
    SubtractInSet sub;
    for (GcHeader* c : garbage) detail::TraverseCell(c, sub);
    std::vector<GcHeader*> work;
    for (GcHeader* c : garbage) {
      if (c->gcrefs > 0 && !(c->flags.load(std::memory_order_relaxed) & detail::kFlagMark)) {
        c->flags.fetch_or(detail::kFlagMark, std::memory_order_relaxed);
        work.push_back(c);
      }
    }
    Propagate(work, detail::kFlagInSet);
  }

  size_t freed = 0;
  std::vector<char> isDead(garbage.size(), 0);
  for (size_t i = 0; i < garbage.size(); ++i) {
    GcHeader* c = garbage[i];
    uint8_t f = c->flags.load(std::memory_order_relaxed);
    c->flags.fetch_and(uint8_t(~(detail::kFlagInSet | detail::kFlagMark)), std::memory_order_relaxed);
    isDead[i] = !(f & detail::kFlagMark);
  }
  // Breaking the cycles drops the references the garbage holds on each other; our own hold keeps
  // every member until all are cleared.
  for (size_t i = 0; i < garbage.size(); ++i) {
    if (isDead[i]) detail::ClearCell(garbage[i]);
  }
  for (size_t i = 0; i < garbage.size(); ++i) {
    GcHeader* c = garbage[i];
    if (c->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      detail::CellZero(c);
      if (isDead[i]) ++freed;
    }
  }
  return freed;
}

// Roots registered by RegisterKid: start of the range and its length.
std::mutex g_kidMu;
std::map<Object**, uint32_t>& Kids() {
  static auto* k = new std::map<Object**, uint32_t>;
  return *k;
}

}  // namespace

namespace detail {

bool RunAxitOnce(Object* o, bool fromRuntime) {
  GcHeader* c = CellOf(o);
  uint8_t f = c->flags.load(std::memory_order_acquire);
  for (;;) {
    if (!(f & kFlagAxitRegistered) || (f & kFlagAxitDone)) return false;
    if (c->flags.compare_exchange_weak(f, uint8_t(f | kFlagAxitDone), std::memory_order_acq_rel)) break;
  }
  const Resolved* r = Resolve(o->GetClass());
  if (!r->axit) return true;
  Usual self(o);
  if (fromRuntime) ++t_inFinaliser;
  Usual err;
  // A finaliser's errors stay inside it: report them and go on freeing.
  bool ok = Boundary([&] { CallMember(r->axit, self, Args()); }, &err);
  if (fromRuntime) --t_inFinaliser;
  if (!ok) {
    if (auto* e = ObjectAs<Error>(err))
      ReportLine("error in Axit: " + ErrorText(*e));
    else
      ReportLine("error in Axit");
  }
  return true;
}

}  // namespace detail

void RegisterAxit(Object* o) noexcept {
  if (o) detail::CellOf(o)->flags.fetch_or(detail::kFlagAxitRegistered, std::memory_order_acq_rel);
}
void UnRegisterAxit(Object* o) noexcept {
  if (o) detail::CellOf(o)->flags.fetch_and(uint8_t(~detail::kFlagAxitRegistered), std::memory_order_acq_rel);
}
bool IsAxitRegistered(const Object* o) noexcept {
  if (!o) return false;
  uint8_t f = detail::CellOf(o)->flags.load(std::memory_order_acquire);
  return (f & detail::kFlagAxitRegistered) && !(f & detail::kFlagAxitDone);
}
bool RunAxit(Object* o) { return o && detail::RunAxitOnce(o, false); }
bool InCollect() noexcept { return t_inFinaliser > 0; }

bool RegisterKid(Object** slots, uint32_t count) noexcept {
  if (!slots || count == 0) return false;
  std::lock_guard<std::mutex> g(g_kidMu);
  auto& k = Kids();
  if (k.count(slots)) return false;
  try {
    k.emplace(slots, count);
  } catch (...) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (slots[i]) slots[i]->AddRef();
  }
  return true;
}

bool UnRegisterKid(Object** slots) noexcept {
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> g(g_kidMu);
    auto& k = Kids();
    auto it = k.find(slots);
    if (it == k.end()) return false;
    count = it->second;
    k.erase(it);
  }
  // Released outside the lock: a finaliser may register or unregister roots of its own.
  for (uint32_t i = 0; i < count; ++i) {
    if (Object* o = slots[i]) o->Release();
  }
  return true;
}

void SetKid(Object** slot, Object* o) noexcept {
  if (!slot) return;
  if (o) o->AddRef();
  Object* old = *slot;
  *slot = o;
  if (old) old->Release();
}

size_t KidCount() noexcept {
  std::lock_guard<std::mutex> g(g_kidMu);
  return Kids().size();
}

size_t Collect() { return RunCollection(); }
size_t CollectForced() { return RunCollection(); }

size_t TrackedCount() noexcept {
  std::lock_guard<std::mutex> g(detail::GcMutex());
  return detail::TrackedCountLocked();
}

}  // namespace host
