// Looking an element up by key in a 100,000-element `BPlusTreeList` (GoToElement, then
// CurrentElement: what a collection's Item by key does) against the baseline std::map<std::string,
// Usual>::find, in the same run. The list is reached two ways: through its C++ virtual functions,
// and late-bound by symbol (host::Send / host::IVarGet), as host code calls it. Keys are
// distinct strings "key000000" ... stored in random order; every probe is one of them, in another
// random order. Counter "ns_per_op" is the cost of one look-up; compare medians of repetitions
// (--benchmark_repetitions=9 --benchmark_report_aggregates_only=true).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <host/host.h>

#include "kordal/collections/bplus_tree_list.h"

namespace {

using host::Usual;

constexpr size_t kElements = 100000;

struct Data {
  std::vector<std::string> probeText;
  std::vector<Usual> probes;
  Usual list;
  std::map<std::string, Usual> map;
};

const Data& Dataset() {
  static Data* d = [] {
    auto* data = new Data;
    std::mt19937 rng(2718);
    std::vector<size_t> order(kElements);
    for (size_t i = 0; i < kElements; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    host::Array elements = host::Array::New();
    host::Array keys = host::Array::New();
    char buf[16];
    for (size_t i : order) {
      std::snprintf(buf, sizeof buf, "key%06zu", i);
      elements.Append(Usual(int32_t(i)));
      keys.Append(Usual(buf));
      data->map.emplace(buf, Usual(int32_t(i)));
    }
    data->list = host::CreateInstance("BPlusTreeList", Usual(elements), Usual(keys));
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      std::snprintf(buf, sizeof buf, "key%06zu", i);
      data->probeText.emplace_back(buf);
      data->probes.emplace_back(buf);
    }
    return data;
  }();
  return *d;
}

void PerLookup(benchmark::State& state) {
  state.counters["ns_per_op"] = benchmark::Counter(double(kElements) * double(state.iterations()) * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MapFind(benchmark::State& state) {
  const Data& d = Dataset();
  for (auto _ : state) {
    for (const std::string& k : d.probeText) {
      auto it = d.map.find(k);
      benchmark::DoNotOptimize(it->second);
    }
  }
  PerLookup(state);
}

void BM_ListItemDirect(benchmark::State& state) {
  const Data& d = Dataset();
  auto& list = *host::ObjectAs<kordal::BPlusTreeList>(d.list);
  for (auto _ : state) {
    for (const Usual& k : d.probes) {
      Usual key = k;
      if (!list.GoToElement(host::Args(&key, 1)).GetLogic()) state.SkipWithError("key not found");
      benchmark::DoNotOptimize(list.CurrentElement());
    }
  }
  PerLookup(state);
}

void BM_ListItemLateBound(benchmark::State& state) {
  const Data& d = Dataset();
  static const host::Symbol kGoToElement = host::Sym("GoToElement");
  static const host::Symbol kCurrentElement = host::Sym("CurrentElement");
  for (auto _ : state) {
    for (const Usual& k : d.probes) {
      if (!host::Send(d.list, kGoToElement, k).GetLogic()) state.SkipWithError("key not found");
      benchmark::DoNotOptimize(host::IVarGet(d.list, kCurrentElement));
    }
  }
  PerLookup(state);
}

}  // namespace

BENCHMARK(BM_MapFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListItemDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListItemLateBound)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
