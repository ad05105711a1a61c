// bench_com: the cost of CoCreateInstance + Release of the in-process COM test server's
// class, the first time (library loaded) and repeated, and how much of the repeated cost is
// the registry. Baselines measured in the same run:
//   BM_FactoryCreateRelease        the server's own IClassFactory::CreateInstance + Release
//   BM_CreateRelease_ClassObject   CoCreateInstance of the same factory registered in the
//                                  process (CoRegisterClassObject): no registry, no library
//   BM_RegistryLookup              only the registry reads activation makes for the class
// The registry file is a temporary one; the server is registered by its DllRegisterServer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "windows.h"

namespace {

// {6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F7}, the test server's class.
const CLSID kServerClsid = {0x6F1C2A3B, 0x5D4E, 0x4F60, {0x8A, 0x71, 0x92, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
const CLSID kInProcessClsid = {0x6F1C2A3B, 0x5D4E, 0x4F60, {0x8A, 0x71, 0x92, 0xB3, 0xC4, 0xD5, 0xE6, 0x00}};
const char* kInprocKey = "CLSID\\{6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F7}\\InprocServer32";

void CreateRelease(benchmark::State& state, REFCLSID clsid) {
  IUnknown* object = nullptr;
  if (FAILED(
          CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)))) {
    state.SkipWithError("CoCreateInstance failed");
    return;
  }
  object->Release();
}

void BM_CreateRelease_First(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    CoFreeUnusedLibraries();  // nothing is alive: the server library goes
    state.ResumeTiming();
    CreateRelease(state, kServerClsid);
  }
}
BENCHMARK(BM_CreateRelease_First)->Unit(benchmark::kMicrosecond);

void BM_CreateRelease_Repeated(benchmark::State& state) {
  CreateRelease(state, kServerClsid);
  for (auto _ : state) CreateRelease(state, kServerClsid);
}
BENCHMARK(BM_CreateRelease_Repeated)->Unit(benchmark::kMicrosecond);

void BM_CreateRelease_ClassObject(benchmark::State& state) {
  IClassFactory* factory = nullptr;
  DWORD cookie = 0;
  if (FAILED(CoGetClassObject(kServerClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory))) ||
      FAILED(CoRegisterClassObject(kInProcessClsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
    state.SkipWithError("class object not available");
    return;
  }
  for (auto _ : state) CreateRelease(state, kInProcessClsid);
  CoRevokeClassObject(cookie);
  factory->Release();
}
BENCHMARK(BM_CreateRelease_ClassObject)->Unit(benchmark::kMicrosecond);

void BM_FactoryCreateRelease(benchmark::State& state) {
  IClassFactory* factory = nullptr;
  if (FAILED(CoGetClassObject(kServerClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)))) {
    state.SkipWithError("class object not available");
    return;
  }
  for (auto _ : state) {
    IUnknown* object = nullptr;
    factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object));
    object->Release();
  }
  factory->Release();
}
BENCHMARK(BM_FactoryCreateRelease)->Unit(benchmark::kMicrosecond);

// What activation reads per request: open the InprocServer32 key, size and read its default
// value, close.
void BM_RegistryLookup(benchmark::State& state) {
  for (auto _ : state) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kInprocKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      state.SkipWithError("not registered");
      return;
    }
    char path[1024];
    DWORD type = 0, size = 0;
    RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size);
    size = sizeof path;
    RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_RegistryLookup)->Unit(benchmark::kMicrosecond);

void BM_CLSIDFromProgID(benchmark::State& state) {
  for (auto _ : state) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(u"Kordal.ComTestServer", &clsid))) state.SkipWithError("ProgID not registered");
    benchmark::DoNotOptimize(clsid);
  }
}
BENCHMARK(BM_CLSIDFromProgID)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::random_device random;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kp-bench-com-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  setenv("KORDAL_REGISTRY", (dir / "registry.db").string().c_str(), 1);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  HMODULE server = LoadLibraryA(KP_COM_TEST_SERVER);
  auto reg = server ? reinterpret_cast<HRESULT (*)(void)>(GetProcAddress(server, "DllRegisterServer")) : nullptr;
  if (!reg || FAILED(reg())) {
    std::fprintf(stderr, "bench_com: cannot register %s\n", KP_COM_TEST_SERVER);
    return 1;
  }
  FreeLibrary(server);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
