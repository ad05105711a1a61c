// The symbol table: interning under a reader-writer lock, lookups by number without a lock
// (texts live in fixed chunks that are published once and never move).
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
  char buf[64];
  std::string heap;
  std::string_view key = Fold(name, heap, buf, sizeof buf);
  Table& t = T();
  {
    std::shared_lock<std::shared_mutex> g(t.mu);
    auto it = t.byName.find(key);
    if (it != t.byName.end()) return Symbol{it->second};
  }
  std::unique_lock<std::shared_mutex> g(t.mu);
  auto it = t.byName.find(key);
  if (it != t.byName.end()) return Symbol{it->second};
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
  return Symbol{n};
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
