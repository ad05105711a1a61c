// The symbol table: interning under a reader-writer lock, lookups by number without a lock
// (texts live in fixed chunks that are published once and never move).
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "internal.h"

namespace host {
namespace {

constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kChunkCount = kSymbolLimit / kChunkSize;

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

struct Table {
  std::shared_mutex mu;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> byName;
  std::atomic<uint32_t> count{0};
  std::atomic<std::atomic<const std::string*>*> chunks[kChunkCount];
  Table() {
    for (auto& c : chunks) c.store(nullptr, std::memory_order_relaxed);
  }
};

Table& T() {
  static Table* t = new Table;  // never destroyed: symbols are used during exit
  return *t;
}

// Upper-cases ASCII letters into buf (stack space for the usual short names).
std::string_view Fold(std::string_view name, std::string& heap, char* buf, size_t cap) {
  char* out = buf;
  if (name.size() > cap) {
    heap.resize(name.size());
    out = heap.data();
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    out[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  }
  return std::string_view(out, name.size());
}

// A small per-thread cache keyed by where the caller's text lives (names in C++ code are mostly
// literals, passed again and again from the same address); the bytes are compared before a hit
// counts, and the table only grows, so an entry is never stale.
constexpr size_t kCacheSlots = 64;
constexpr size_t kCacheText = 40;
struct CacheEntry {
  const char* ptr = nullptr;
  uint32_t len = 0;
  uint32_t sym = 0;
  char text[kCacheText];
};
thread_local CacheEntry t_cache[kCacheSlots];

CacheEntry& Slot(std::string_view name) {
  return t_cache[(reinterpret_cast<uintptr_t>(name.data()) >> 3) % kCacheSlots];
}

Symbol Cached(std::string_view name) {
  if (name.size() > kCacheText) return Symbol{};
  CacheEntry& e = Slot(name);
  if (e.ptr == name.data() && e.len == name.size() && std::memcmp(e.text, name.data(), name.size()) == 0)
    return Symbol{e.sym};
  return Symbol{};
}

Symbol Remember(std::string_view name, Symbol s) {
  if (name.size() <= kCacheText && !s.IsNull()) {
    CacheEntry& e = Slot(name);
    e.ptr = name.data();
    e.len = uint32_t(name.size());
    e.sym = s.number;
    std::memcpy(e.text, name.data(), name.size());
  }
  return s;
}

}  // namespace

Symbol FindSymbol(std::string_view name) noexcept {
  if (name.empty()) return Symbol{};
  char buf[64];
  std::string heap;
  try {
    std::string_view key = Fold(name, heap, buf, sizeof buf);
    Table& t = T();
    std::shared_lock<std::shared_mutex> g(t.mu);
    auto it = t.byName.find(key);
    return it == t.byName.end() ? Symbol{} : Symbol{it->second};
  } catch (...) {
    return Symbol{};
  }
}

Symbol String2Symbol(std::string_view name) {
  if (name.empty()) return Symbol{};
  Symbol hit = Cached(name);
  if (!hit.IsNull()) return hit;
  char buf[64];
  std::string heap;
  std::string_view key = Fold(name, heap, buf, sizeof buf);
  Table& t = T();
  {
    std::shared_lock<std::shared_mutex> g(t.mu);
    auto it = t.byName.find(key);
    if (it != t.byName.end()) return Remember(name, Symbol{it->second});
  }
  std::unique_lock<std::shared_mutex> g(t.mu);
  auto it = t.byName.find(key);
  if (it != t.byName.end()) return Remember(name, Symbol{it->second});
  uint32_t n = t.count.load(std::memory_order_relaxed) + 1;
  if (n >= kSymbolLimit) {
    g.unlock();
    detail::RaiseFor(EG_LIMIT, "symbol table full", Symbol{});
    return Symbol{};
  }
  auto& chunkSlot = t.chunks[n >> kChunkBits];
  auto* chunk = chunkSlot.load(std::memory_order_relaxed);
  if (!chunk) {
    chunk = new std::atomic<const std::string*>[kChunkSize];
    for (uint32_t i = 0; i < kChunkSize; ++i) chunk[i].store(nullptr, std::memory_order_relaxed);
    chunkSlot.store(chunk, std::memory_order_release);
  }
  auto inserted = t.byName.emplace(std::string(key), n).first;
  chunk[n & (kChunkSize - 1)].store(&inserted->first, std::memory_order_release);
  t.count.store(n, std::memory_order_release);
  return Remember(name, Symbol{n});
}

std::string_view Symbol2String(Symbol s) noexcept {
  if (s.number == 0 || s.number >= kSymbolLimit) return {};
  auto* chunk = T().chunks[s.number >> kChunkBits].load(std::memory_order_acquire);
  if (!chunk) return {};
  const std::string* p = chunk[s.number & (kChunkSize - 1)].load(std::memory_order_acquire);
  return p ? std::string_view(*p) : std::string_view();
}

Symbol SymbolFromNumber(uint32_t number) noexcept {
  return Symbol2String(Symbol{number}).empty() ? Symbol{} : Symbol{number};
}

uint32_t SymbolCount() noexcept { return T().count.load(std::memory_order_acquire); }

}  // namespace host
