// Saving and loading a `PropertyCollection` through an image string.
//
// - SaveLoad/N, Save/N, Load/N: N properties (names "P0001" ..., values alternating a 16-character
//   string and a LONG; saved without dirty flags, since a call moves at most 1000 pairs) saved to
//   an image string, loaded into a new collection, or both. The time divided by N is the time per
//   property: equal at 100 and 1,000 when the cost grows linearly.
// - OlefileRead/1000, the baseline in the same run: python3-olefile opening the same 1,000-property
//   image (from a file in the page cache) and reading its property set with getproperties, timed
//   inside the Python process (manual time), so the interpreter's start is not counted.
// Compare medians of repetitions; property_ratios.py prints SaveLoad/1000 against OlefileRead/1000
// and the per-property cost at 100 against 1,000.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <host/host.h>

#include "kordal/storage/property_collection.h"

namespace {

host::Usual Filled(int64_t n) {
  host::Usual c = host::CreateInstance("PropertyCollection");
  char name[16];
  for (int64_t i = 1; i <= n; ++i) {
    std::snprintf(name, sizeof name, "P%04d", static_cast<int>(i));
    host::Usual value =
        i % 2 == 0 ? host::Usual(static_cast<int32_t>(i)) : host::Usual("value of " + std::string(name) + "..");
    host::Send(c, "Add", host::CreateInstance("Property", std::string(name), value));
  }
  return c;
}

std::string ImageOf(const host::Usual& c) {
  std::string image;
  if (host::ObjectAs<kordal::PropertyCollection>(c)->SaveToImage(false, &image) != S_OK) return {};
  return image;
}

void BM_SaveLoad(benchmark::State& state) {
  host::Usual c = Filled(state.range(0));
  for (auto _ : state) {
    std::string image;
    if (host::ObjectAs<kordal::PropertyCollection>(c)->SaveToImage(false, &image) != S_OK) {
      state.SkipWithError("Save failed");
      break;
    }
    host::Ref<kordal::PropertyCollection> back = kordal::NewPropertyCollection();
    if (back->LoadFromImage(image) != S_OK || back->PropertyCount() != size_t(state.range(0))) {
      state.SkipWithError("Load failed");
      break;
    }
    benchmark::DoNotOptimize(back.get());
  }
}

void BM_Save(benchmark::State& state) {
  host::Usual c = Filled(state.range(0));
  for (auto _ : state) {
    std::string image;
    if (host::ObjectAs<kordal::PropertyCollection>(c)->SaveToImage(false, &image) != S_OK) {
      state.SkipWithError("Save failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
}

void BM_Load(benchmark::State& state) {
  const std::string image = ImageOf(Filled(state.range(0)));
  for (auto _ : state) {
    host::Ref<kordal::PropertyCollection> back = kordal::NewPropertyCollection();
    if (back->LoadFromImage(image) != S_OK) {
      state.SkipWithError("Load failed");
      break;
    }
    benchmark::DoNotOptimize(back.get());
  }
}

// The baseline: olefile reads the same image's property set (names and values).
void BM_OlefileRead(benchmark::State& state) {
  const std::string image = ImageOf(Filled(state.range(0)));
  if (image.empty()) {
    state.SkipWithError("Save failed");
    return;
  }
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("kordal-bench-property-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "collection.cfb";
  const auto out = dir / "seconds.txt";
  std::ofstream(file, std::ios::binary).write(image.data(), std::streamsize(image.size()));
  const std::string command = std::string(KORDAL_BENCH_PYTHON) +
                              " -c \"import olefile,sys,time\n"
                              "t=time.perf_counter()\n"
                              "o=olefile.OleFileIO(sys.argv[1])\n"
                              "s=[e for e in o.listdir(streams=False,storages=True) if e[0].startswith(chr(5))][0]\n"
                              "p=o.getproperties(s+['CONTENTS'])\n"
                              "t=time.perf_counter()-t\n"
                              "assert len(p)>=int(sys.argv[2]),len(p)\n"
                              "print(t)\" '" +
                              file.string() + "' " + std::to_string(state.range(0)) + " > '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("olefile failed");
      break;
    }
    double seconds = 0;
    std::ifstream(out) >> seconds;
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SaveLoad)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_OlefileRead)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
