// Activation of "qelSMTP.server" by ProgID: CLSIDFromProgID + CoCreateInstance(IDispatch) +
// Release, with the class found through the registry (InprocServer32, the library loaded once)
// against the baseline, the same three calls with the class object registered in the process
// (CoRegisterClassObject, found before the registry), in the same run. CLSIDFromProgID alone shows
// the registry reads that both keep. The registry is a scratch file made here (KORDAL_REGISTRY).
//   bench_activation [LIBQELSMTP] [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

namespace {

const char* gLibrary = nullptr;
CLSID gClsid{};

void Activate(benchmark::State& state) {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(u"qelSMTP.server", &clsid))) {
    state.SkipWithError("CLSIDFromProgID failed");
    return;
  }
  IDispatch* d = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)))) {
    state.SkipWithError("CoCreateInstance failed");
    return;
  }
  d->Release();
}

void Registry_ProgIdCreateRelease(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (auto _ : state) Activate(state);
}

void InProcess_ProgIdCreateRelease(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HMODULE module = LoadLibraryA(gLibrary);
  auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(GetProcAddress(module, "DllGetClassObject"));
  IUnknown* factory = nullptr;
  DWORD cookie = 0;
  if (get == nullptr || FAILED(get(gClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
      FAILED(CoRegisterClassObject(gClsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
    state.SkipWithError("could not register the class object");
    return;
  }
  for (auto _ : state) Activate(state);
  CoRevokeClassObject(cookie);
  factory->Release();
}

void Registry_CLSIDFromProgID(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (auto _ : state) {
    CLSID clsid{};
    benchmark::DoNotOptimize(CLSIDFromProgID(u"qelSMTP.server", &clsid));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The library: the first argument when it is not an option, else the one built beside this.
  int first = 1;
  gLibrary = QELSMTP_LIBRARY;
  if (argc > 1 && argv[1][0] != '-') {
    gLibrary = argv[1];
    first = 2;
  }
  const std::string registry =
      (std::filesystem::temp_directory_path() / ("bench-activation-" + std::to_string(GetCurrentProcessId()) + ".db"))
          .string();
  setenv("KORDAL_REGISTRY", registry.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HMODULE module = LoadLibraryA(gLibrary);
  auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
  if (reg == nullptr || FAILED(reg()) || FAILED(CLSIDFromProgID(u"qelSMTP.server", &gClsid))) {
    std::fprintf(stderr, "bench_activation: could not register %s\n", gLibrary);
    return 1;
  }
  benchmark::RegisterBenchmark("InProcess_ProgIdCreateRelease", InProcess_ProgIdCreateRelease)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("Registry_ProgIdCreateRelease", Registry_ProgIdCreateRelease)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("Registry_CLSIDFromProgID", Registry_CLSIDFromProgID)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
  int n = argc - (first - 1);
  argv[first - 1] = argv[0];
  benchmark::Initialize(&n, argv + first - 1);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(registry);
  std::filesystem::remove(registry + "-wal");
  std::filesystem::remove(registry + "-shm");
  return 0;
}
