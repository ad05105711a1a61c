// SysAllocStringLen + SysFreeString against malloc + free of the same text size, the
// baseline measured in the same run. Run with --benchmark_repetitions to get medians; the
// ratio of the two medians at each size is the figure to quote.
#include "oleauto.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

void BM_SysAllocStringLen_Free(benchmark::State& state) {
  const auto chars = static_cast<UINT>(state.range(0));
  std::vector<OLECHAR> text(chars, u'x');
  for (auto _ : state) {
    BSTR b = SysAllocStringLen(text.data(), chars);
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chars * sizeof(OLECHAR));
}

void BM_Malloc_Free_Baseline(benchmark::State& state) {
  const auto chars = static_cast<size_t>(state.range(0));
  std::vector<OLECHAR> text(chars, u'x');
  for (auto _ : state) {
    auto* p = static_cast<OLECHAR*>(std::malloc(chars * sizeof(OLECHAR)));
    benchmark::DoNotOptimize(p);
    __builtin_memcpy(p, text.data(), chars * sizeof(OLECHAR));
    benchmark::ClobberMemory();
    std::free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chars * sizeof(OLECHAR));
}

}  // namespace

constexpr int kRepetitions = 15;

// Each size's pair is registered side by side so both run under the same machine load.
#define KP_BSTR_PAIR(chars)                                                                                \
  BENCHMARK(BM_SysAllocStringLen_Free)->Arg(chars)->Repetitions(kRepetitions)->ReportAggregatesOnly(true); \
  BENCHMARK(BM_Malloc_Free_Baseline)->Arg(chars)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)

KP_BSTR_PAIR(8);
KP_BSTR_PAIR(64);
KP_BSTR_PAIR(512);
KP_BSTR_PAIR(4096);

BENCHMARK_MAIN();
