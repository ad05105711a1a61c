// The ranked B+ tree (`BPlusTree`) against the baseline std::multimap<Usual, Usual> ordered by the
// host runtime's `<`, in the same run: inserting N entries, seeking each key, and going to
// random ranks (the multimap by std::next from begin(), on a sample, since it has no ranks).
// Key sets: random LONGs, ascending 1..N (the sequence keys element lists hand out) and many
// equal keys (16 distinct values). N is 100,000 and 1,000,000, so that the cost per operation
// at both sizes shows how it grows. Counter "ns_per_op" is the cost of one operation.
//
// Entries ({key, n} arrays) are built before timing and handed to both structures; each reads
// the key from element 1 of the entry, the multimap then stores key and entry. Seeks and GoTos
// take the bare key or rank, both in random order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <host/host.h>

#include "kordal/collections/bplus_tree.h"

namespace {

using host::Usual;

enum Kind : int64_t { kRandom = 0, kAscending = 1, kManyEqual = 2 };

// The very comparison the tree uses (the host's <, LONG pairs answered inline).
struct HostLess {
  bool operator()(const Usual& a, const Usual& b) const { return kordal::UsualTreeTraits::Lt(a, b); }
};
using Baseline = std::multimap<Usual, Usual, HostLess>;

struct Data {
  std::vector<Usual> keys;
  std::vector<Usual> entries;
  std::vector<Usual> probes;  // every key once, in random order
};

const Data& Dataset(Kind kind, size_t n) {
  static std::map<std::pair<int64_t, size_t>, std::unique_ptr<Data>> cache;
  auto& slot = cache[{kind, n}];
  if (!slot) {
    slot = std::make_unique<Data>();
    std::mt19937 rng(12345);
    for (size_t i = 0; i < n; ++i) {
      int32_t k = kind == kAscending ? int32_t(i + 1) : kind == kManyEqual ? int32_t(rng() % 16) : int32_t(rng());
      slot->keys.emplace_back(k);
      slot->entries.emplace_back(host::Array::Of({k, int32_t(i)}));
    }
    slot->probes = slot->keys;
    std::shuffle(slot->probes.begin(), slot->probes.end(), rng);
  }
  return *slot;
}

kordal::BPlusTree& BuiltTree(Kind kind, size_t n) {
  static std::map<std::pair<int64_t, size_t>, host::Ref<kordal::BPlusTree>> cache;
  auto& slot = cache[{kind, n}];
  if (!slot) {
    slot = host::New<kordal::BPlusTree>();
    for (const Usual& e : Dataset(kind, n).entries) slot->Insert(e);
  }
  return *slot;
}

Baseline& BuiltMap(Kind kind, size_t n) {
  static std::map<std::pair<int64_t, size_t>, std::unique_ptr<Baseline>> cache;
  auto& slot = cache[{kind, n}];
  if (!slot) {
    slot = std::make_unique<Baseline>();
    const Data& d = Dataset(kind, n);
    for (size_t i = 0; i < n; ++i) slot->emplace(d.keys[i], d.entries[i]);
  }
  return *slot;
}

void PerOp(benchmark::State& state, size_t opsPerIteration) {
  state.counters["ns_per_op"] = benchmark::Counter(double(opsPerIteration) * double(state.iterations()) * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TreeInsert(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const size_t n = size_t(state.range(1));
  const Data& d = Dataset(kind, n);
  for (auto _ : state) {
    auto tree = host::New<kordal::BPlusTree>();
    for (const Usual& e : d.entries) tree->Insert(e);
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  PerOp(state, n);
}

void BM_MapInsert(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const size_t n = size_t(state.range(1));
  const Data& d = Dataset(kind, n);
  for (auto _ : state) {
    auto map = std::make_unique<Baseline>();
    // Handed the same entries as the tree, the baseline too reads each key from its entry.
    for (const Usual& e : d.entries) map->emplace(kordal::UsualTreeTraits::KeyOf(e), e);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  PerOp(state, n);
}

void BM_TreeSeek(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const size_t n = size_t(state.range(1));
  kordal::BPlusTree& tree = BuiltTree(kind, n);
  const Data& d = Dataset(kind, n);
  size_t found = 0;
  for (auto _ : state)
    for (const Usual& k : d.probes) found += tree.Seek(k);
  if (found != n * state.iterations()) state.SkipWithError("a key was not found");
  PerOp(state, n);
}

void BM_MapSeek(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const size_t n = size_t(state.range(1));
  Baseline& map = BuiltMap(kind, n);
  const Data& d = Dataset(kind, n);
  size_t found = 0;
  for (auto _ : state)
    for (const Usual& k : d.probes) {
      auto it = map.lower_bound(k);
      found += it != map.end() && kordal::UsualTreeTraits::Eq(it->first, k);
    }
  if (found != n * state.iterations()) state.SkipWithError("a key was not found");
  PerOp(state, n);
}

void BM_TreeGoTo(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const size_t n = size_t(state.range(1));
  kordal::BPlusTree& tree = BuiltTree(kind, n);
  std::mt19937 rng(99);
  std::vector<Usual> ranks;
  for (size_t i = 0; i < n; ++i) ranks.emplace_back(int32_t(rng() % n + 1));
  size_t found = 0;
  for (auto _ : state)
    for (const Usual& r : ranks) found += tree.GoTo(r);
  if (found != n * state.iterations()) state.SkipWithError("a rank was not found");
  PerOp(state, n);
}

// The multimap has no ranks: std::next from begin() on a sample of ranks.
void BM_MapGoTo(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const size_t n = size_t(state.range(1));
  const size_t sample = size_t(state.range(2));
  Baseline& map = BuiltMap(kind, n);
  std::mt19937 rng(99);
  std::vector<size_t> ranks;
  for (size_t i = 0; i < sample; ++i) ranks.push_back(rng() % n + 1);
  for (auto _ : state)
    for (size_t r : ranks) benchmark::DoNotOptimize(std::next(map.begin(), std::ptrdiff_t(r - 1)));
  PerOp(state, sample);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {kRandom, kAscending, kManyEqual})
    for (int64_t n : {100000, 1000000}) b->Args({kind, n});
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

void GoToSizes(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {kRandom, kAscending, kManyEqual})
    for (int64_t n : {100000, 1000000}) b->Args({kind, n, n == 100000 ? 200 : 20});
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_TreeInsert)->Apply(Sizes);
BENCHMARK(BM_MapInsert)->Apply(Sizes);
BENCHMARK(BM_TreeSeek)->Apply(Sizes);
BENCHMARK(BM_MapSeek)->Apply(Sizes);
BENCHMARK(BM_TreeGoTo)->Apply(Sizes);
BENCHMARK(BM_MapGoTo)->Apply(GoToSizes);

}  // namespace

BENCHMARK_MAIN();
