// SysAllocStringLen + SysFreeString against malloc + free of the same text size, the
// baseline measured in the same run. Run with --benchmark_repetitions to get medians; the
// ratio of the two medians at each size is the figure to quote.
#include "oleauto.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

void BM_SysAllocStringLen_Free(benchmark::State &state) {
  const auto chars = static_cast<UINT>(state.range(0));
  std::vector<OLECHAR> text(chars, u'x');
  for (auto _ : state) {
    BSTR b = SysAllocStringLen(text.data(), chars);
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chars * sizeof(OLECHAR));
}

void BM_Malloc_Free_Baseline(benchmark::State &state) {
  const auto chars = static_cast<size_t>(state.range(0));
  std::vector<OLECHAR> text(chars, u'x');
  for (auto _ : state) {
    auto *p = static_cast<OLECHAR *>(std::malloc(chars * sizeof(OLECHAR)));
    benchmark::DoNotOptimize(p);
    __builtin_memcpy(p, text.data(), chars * sizeof(OLECHAR));
    benchmark::ClobberMemory();
    std::free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chars * sizeof(OLECHAR));
}

}  // namespace

BENCHMARK(BM_SysAllocStringLen_Free)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Malloc_Free_Baseline)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);

BENCHMARK_MAIN();
