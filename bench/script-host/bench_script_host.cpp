// bench_script_host: what a method call with one argument costs a script. Each benchmark makes
// kCallsPerIteration calls of Twice(i) on the script host's test server (the server doubles
// a VT_I4), so the loop overhead is the same everywhere. In the same run:
//   BM_CppInvoke      the baseline: IDispatch::Invoke made from C++ with a DISPID looked up once
//   BM_LuaLuaCall     a Lua call of a Lua function, from the same kind of Lua loop
//   BM_LuaComCall     obj:Twice(i) from a Lua loop through the `com` module
// After the runs it prints the ratios of the medians (real and CPU time; the CPU time is the
// steadier figure on a shared machine): BM_LuaComCall / BM_CppInvoke (the goal
// is at most 3) and BM_LuaComCall / BM_LuaLuaCall. The registry is a temporary file; the
// server is registered by its DllRegisterServer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "script_host/script_host.h"
#include "windows.h"

namespace {

constexpr int kCallsPerIteration = 1000;

void BM_CppInvoke(benchmark::State& state) {
  CLSID clsid;
  IDispatch* object = nullptr;
  if (FAILED(CLSIDFromProgID(u"Kordal.ScriptTest", &clsid)) ||
      FAILED(
          CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)))) {
    state.SkipWithError("cannot create Kordal.ScriptTest");
    return;
  }
  OLECHAR name[] = u"Twice";
  LPOLESTR names[] = {name};
  DISPID id = DISPID_UNKNOWN;
  object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  long long sum = 0;
  for (auto _ : state) {
    for (int i = 1; i <= kCallsPerIteration; ++i) {
      VARIANT arg;
      arg.vt = VT_I4;
      arg.lVal = i;
      DISPPARAMS params{&arg, nullptr, 1, 0};
      VARIANT result;
      VariantInit(&result);
      EXCEPINFO excep{};
      UINT argError = 0;
      if (FAILED(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &excep,
                                &argError))) {
        state.SkipWithError("Invoke failed");
        break;
      }
      sum += result.lVal;
      VariantClear(&result);
    }
  }
  benchmark::DoNotOptimize(sum);
  object->Release();
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

// Runs `setup` (which returns the loop function) once, then calls the loop function with
// kCallsPerIteration per iteration.
void RunLuaLoop(benchmark::State& state, const char* setup) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "com", kordal_script::OpenCom, 1);
  lua_pop(L, 1);
  if (luaL_dostring(L, setup) != LUA_OK || !lua_isfunction(L, -1)) {
    state.SkipWithError(lua_tostring(L, -1));
    lua_close(L);
    return;
  }
  const int loop = lua_gettop(L);
  for (auto _ : state) {
    lua_pushvalue(L, loop);
    lua_pushinteger(L, kCallsPerIteration);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    lua_pop(L, 1);
  }
  lua_close(L);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

void BM_LuaLuaCall(benchmark::State& state) {
  RunLuaLoop(state, R"(
    local object = {}
    function object:Twice(x) return x * 2 end
    return function(n)
      local sum = 0
      for i = 1, n do sum = sum + object:Twice(i) end
      return sum
    end)");
}

void BM_LuaComCall(benchmark::State& state) {
  RunLuaLoop(state, R"(
    local object = com.CreateObject("Kordal.ScriptTest")
    return function(n)
      local sum = 0
      for i = 1, n do sum = sum + object:Twice(i) end
      return sum
    end)");
}

BENCHMARK(BM_CppInvoke)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaLuaCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaComCall)->Unit(benchmark::kMicrosecond);

// Keeps the median of each benchmark to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median")
        medians_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* name, const char* baseline) const {
    auto a = medians_.find(name), b = medians_.find(baseline);
    if (a == medians_.end() || b == medians_.end() || b->second.real <= 0 || b->second.cpu <= 0) return;
    std::printf("ratio %s / %s = %.2f real time, %.2f CPU time (medians)\n", name, baseline,
                a->second.real / b->second.real, a->second.cpu / b->second.cpu);
  }

 private:
  struct Times {
    double real, cpu;
  };
  std::map<std::string, Times> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::random_device random;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kordal-bench-script-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  setenv("KORDAL_REGISTRY", (dir / "registry.db").string().c_str(), 1);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  HMODULE server = LoadLibraryA(KORDAL_SCRIPT_TEST_SERVER);
  auto reg = server ? reinterpret_cast<HRESULT (*)(void)>(GetProcAddress(server, "DllRegisterServer")) : nullptr;
  if (!reg || FAILED(reg())) {
    std::fprintf(stderr, "bench_script_host: cannot register %s\n", KORDAL_SCRIPT_TEST_SERVER);
    return 1;
  }
  FreeLibrary(server);

  // Medians of interleaved repetitions unless the caller asks otherwise: the machine is shared
  // and noisy.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::string interleave = "--benchmark_enable_random_interleaving=true";  // noise hits all alike
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) repetitionsGiven = true;
  if (!repetitionsGiven) {
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
    args.push_back(interleave.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_LuaComCall", "BM_CppInvoke");
  reporter.PrintRatio("BM_LuaComCall", "BM_LuaLuaCall");
  reporter.PrintRatio("BM_LuaLuaCall", "BM_CppInvoke");
  benchmark::Shutdown();
  CoUninitialize();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
