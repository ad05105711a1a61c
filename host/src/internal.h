// Private declarations shared by the runtime's source files: the heap representations behind
// Usual, the object access the collector needs, the class table's resolved lookups and the
// per-thread state of late binding.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host {

namespace detail {

// Reference-counted immutable bytes. data is NUL-terminated for convenience (not part of len).
struct StringRep {
  std::atomic<int32_t> rc;
  uint32_t len;
  char data[1];
};
HOST_API StringRep* NewString(const void* bytes, size_t len);
void FreeString(StringRep* s) noexcept;

enum : uint8_t { kKindArray = 1, kKindObject = 2 };
enum : uint8_t {
  kFlagTracked = 1,
  kFlagAxitRegistered = 2,
  kFlagAxitDone = 4,
  kFlagMark = 8,
  kFlagInSet = 16,
};

struct ArrayRep : GcHeader {
  std::vector<Usual> items;
};
ArrayRep* NewArrayRep(size_t len);

struct BlockRep {
  std::atomic<int32_t> rc{0};
  BlockFn fn;
};

// Called when a container's count reached zero.
void CellZero(GcHeader* cell) noexcept;
void Track(GcHeader* cell) noexcept;
void Untrack(GcHeader* cell) noexcept;
Object* ObjectOfCell(GcHeader* cell) noexcept;
GcHeader* CellOf(const Object* o) noexcept;
// The runtime's Traverse / ClearRefs of one container.
void TraverseCell(GcHeader* cell, Visitor& v);
void ClearCell(GcHeader* cell);

// Runs a registered finaliser now: marks it done first, so it runs once. True when it ran.
bool RunAxitOnce(Object* o, bool fromRuntime);

// Raises the runtime's own errors.
Usual RaiseFor(int32_t genCode, std::string_view description, Symbol funcSym, const Usual* self = nullptr,
               int32_t argNum = 0, const Usual* offending = nullptr, Tag wanted = Tag::Nil,
               std::string_view argText = {});
Usual RaiseConv(const ConvError& c, Symbol funcSym, const Usual* self);
Usual RaiseException(std::exception_ptr e, Symbol funcSym, const Usual* self);

// Resolved members of a class (own and inherited), rebuilt when declarations change.
struct Resolved {
  struct Entry {
    uint32_t sym = 0;
    const Member* method = nullptr;
    const Member* access = nullptr;
    const Member* assign = nullptr;
    const Member* field = nullptr;
  };
  uint64_t epoch = 0;
  std::vector<Entry> table;  // open addressing, power-of-two size
  uint32_t mask = 0;
  std::vector<const Member*> ordered;     // all members, parents first, declaration order
  std::vector<const Member*> traversers;  // C++ fields holding host values
  const Member* noMethod = nullptr;
  const Member* noIVarGet = nullptr;
  const Member* noIVarPut = nullptr;
  const Member* init = nullptr;
  const Member* axit = nullptr;
  const Member* eval = nullptr;
  Factory factory;

  const Entry* Find(Symbol s) const noexcept {
    if (table.empty() || s.number == 0) return nullptr;
    uint32_t i = (s.number * 0x9E3779B1u) & mask;
    for (;;) {
      const Entry& e = table[i];
      if (e.sym == s.number) return &e;
      if (e.sym == 0) return nullptr;
      i = (i + 1) & mask;
    }
  }
};
const Resolved* Resolve(const Class* cls);

// Well-known symbols, interned once.
struct WellKnown {
  Symbol init, axit, noMethod, noIVarGet, noIVarPut, eval, asString, error;
};
const WellKnown& Known();

// The per-thread name stack.
void PushName(std::string_view name);
void PopName() noexcept;
void TrimNames(size_t depth) noexcept;

// Report to standard error (one line).
void ReportLine(std::string_view text) noexcept;

}  // namespace detail

struct detail_access {
  static detail::GcHeader& Gc(Object* o) noexcept { return o->gc_; }
  static const detail::GcHeader& Gc(const Object* o) noexcept { return o->gc_; }
  static Class*& Cls(Object* o) noexcept { return o->cls_; }
  static std::vector<Usual>& Slots(Object* o) noexcept { return o->slots_; }
};

}  // namespace host
