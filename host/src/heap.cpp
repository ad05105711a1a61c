// The heap: strings, the Object base, the list of tracked containers and the freeing of
// containers whose count reached zero (finaliser first, then a non-recursive free so that long
// chains do not exhaust the stack).
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"

namespace host {
namespace detail {

StringRep* NewString(const void* bytes, size_t len) {
  if (len > 0xFFFFFFF0u) throw std::bad_alloc();
  void* mem = std::malloc(sizeof(StringRep) + len);
  if (!mem) throw std::bad_alloc();
  auto* s = static_cast<StringRep*>(mem);
  new (&s->rc) std::atomic<int32_t>(0);
  s->len = uint32_t(len);
  if (len) std::memcpy(s->data, bytes, len);
  s->data[len] = '\0';
  return s;
}

void FreeString(StringRep* s) noexcept {
  s->rc.~atomic();
  std::free(s);
}

namespace {

// Tracked containers form one circular list with a sentinel, guarded by one mutex.
struct GcList {
  std::mutex mu;
  GcHeader head;
  size_t count = 0;
  GcList() { head.next = head.prev = &head; }
};

GcList& List() {
  static GcList* l = new GcList;  // never destroyed: objects may be freed during exit
  return *l;
}

thread_local int t_freeDepth = 0;
thread_local std::vector<GcHeader*>* t_pending = nullptr;
// Gives the thread's queue back when the thread ends.
struct PendingCleanup {
  ~PendingCleanup() {
    delete t_pending;
    t_pending = nullptr;
  }
};
thread_local PendingCleanup t_pendingCleanup;

ptrdiff_t GcOffset() {
  static const ptrdiff_t off = [] {
    struct Probe : Object {};
    Probe p;
    Object* o = &p;
    return reinterpret_cast<char*>(&detail_access::Gc(o)) - reinterpret_cast<char*>(o);
  }();
  return off;
}

void FreeCell(GcHeader* cell) noexcept {
  Untrack(cell);
  if (cell->kind == kKindArray) {
    delete static_cast<ArrayRep*>(cell);
  } else {
    delete ObjectOfCell(cell);
  }
}

}  // namespace

std::mutex& GcMutex() { return List().mu; }
GcHeader* GcHead() { return &List().head; }

void Track(GcHeader* cell) noexcept {
  GcList& l = List();
  std::lock_guard<std::mutex> g(l.mu);
  if (cell->flags.load(std::memory_order_relaxed) & kFlagTracked) return;
  cell->next = &l.head;
  cell->prev = l.head.prev;
  l.head.prev->next = cell;
  l.head.prev = cell;
  cell->flags.fetch_or(kFlagTracked, std::memory_order_relaxed);
  ++l.count;
}

void Untrack(GcHeader* cell) noexcept {
  if (!(cell->flags.load(std::memory_order_relaxed) & kFlagTracked)) return;
  GcList& l = List();
  std::lock_guard<std::mutex> g(l.mu);
  cell->prev->next = cell->next;
  cell->next->prev = cell->prev;
  cell->prev = cell->next = nullptr;
  cell->flags.fetch_and(uint8_t(~kFlagTracked), std::memory_order_relaxed);
  --l.count;
}

size_t TrackedCountLocked() { return List().count; }

Object* ObjectOfCell(GcHeader* cell) noexcept {
  return reinterpret_cast<Object*>(reinterpret_cast<char*>(cell) - GcOffset());
}

GcHeader* CellOf(const Object* o) noexcept { return const_cast<GcHeader*>(&detail_access::Gc(o)); }

void CellZero(GcHeader* cell) noexcept {
  if (cell->kind == kKindObject) {
    uint8_t f = cell->flags.load(std::memory_order_acquire);
    if ((f & kFlagAxitRegistered) && !(f & kFlagAxitDone)) {
      // Keep the object alive while its finaliser runs; it may be resurrected by it.
      cell->rc.fetch_add(1, std::memory_order_relaxed);
      RunAxitOnce(ObjectOfCell(cell), true);
      if (cell->rc.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    }
  }
  if (t_freeDepth > 0) {
    if (!t_pending) {
      (void)&t_pendingCleanup;  // constructs the cleanup of this thread
      t_pending = new std::vector<GcHeader*>();
    }
    t_pending->push_back(cell);
    return;
  }
  ++t_freeDepth;
  FreeCell(cell);
  while (t_pending && !t_pending->empty()) {
    GcHeader* next = t_pending->back();
    t_pending->pop_back();
    FreeCell(next);
  }
  --t_freeDepth;
  if (t_pending && t_pending->capacity() > 4096) {
    delete t_pending;
    t_pending = nullptr;
  }
}

void Adopt(Object* o, Class* cls) {
  detail_access::Cls(o) = cls;
  GcHeader& g = detail_access::Gc(o);
  g.kind = kKindObject;
  Track(&g);
}

}  // namespace detail

Object::~Object() = default;

void Object::Release() noexcept {
  if (gc_.rc.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (gc_.kind != detail::kKindObject) {
      // Never adopted (built by hand without New): just free it.
      delete this;
      return;
    }
    detail::CellZero(&gc_);
  }
}

Usual& Object::Slot(uint32_t i) {
  if (i >= slots_.size()) slots_.resize(size_t(i) + 1);
  return slots_[i];
}

void Object::Traverse(Visitor& v) {
  for (const Usual& u : slots_) v(u);
  if (cls_) {
    for (const Member* m : detail::Resolve(cls_)->traversers) m->traverse(*this, v);
  }
}

void Object::ClearRefs() {
  std::vector<Usual> old;
  old.swap(slots_);
  if (cls_) {
    for (const Member* m : detail::Resolve(cls_)->traversers) m->clear(*this);
  }
}

void Visitor::operator()(const Usual& u) {
  if (u.IsByRef()) return;
  switch (Tag(u.RawTag())) {
    case Tag::Array:
      VisitCell(u.RawPayload().a);
      break;
    case Tag::Object:
      VisitCell(detail::CellOf(u.RawPayload().o));
      break;
    default:
      break;
  }
}
void Visitor::operator()(const Object* o) {
  if (o) VisitCell(detail::CellOf(o));
}
void Visitor::operator()(const Array& a) {
  if (a.Rep()) VisitCell(a.Rep());
}

namespace detail {
void TraverseCell(GcHeader* cell, Visitor& v) {
  if (cell->kind == kKindArray) {
    for (const Usual& u : static_cast<ArrayRep*>(cell)->items) v(u);
  } else {
    ObjectOfCell(cell)->Traverse(v);
  }
}

void ClearCell(GcHeader* cell) {
  if (cell->kind == kKindArray) {
    std::vector<Usual> old;
    old.swap(static_cast<ArrayRep*>(cell)->items);
  } else {
    ObjectOfCell(cell)->ClearRefs();
  }
}
}  // namespace detail

void* MemAlloc(size_t size) noexcept { return std::calloc(1, size ? size : 1); }
void MemFree(void* p) noexcept { std::free(p); }

}  // namespace host
