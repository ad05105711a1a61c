// bench_host: the costs of the host runtime's hot paths, with Lua 5.4 as the baseline measured in
// the same run: a late-bound call of a one-argument method (Lua: obj:method(x) through the C API),
// a read through an access, interning a symbol that exists, and a forced collection over 100,000
// live objects.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <string>
#include <vector>

#include "host/host.h"

namespace {

class Counter : public host::Object {
 public:
  int32_t n = 0;
  int32_t Add(int32_t k) { return n += k; }
};

host::Register counterReg([] {
  host::ClassDef<Counter>("BenchCounter").Method("Add", &Counter::Add).Access("Total", [](Counter& c) { return c.n; });
});

void BM_HostSend(benchmark::State& state) {
  host::Usual obj = host::CreateInstance("BenchCounter");
  host::Symbol add = host::Sym("Add");
  host::Usual arg = 1;
  for (auto _ : state) {
    host::Usual r = host::Send(obj, add, host::Args(&arg, 1));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HostSend);

void BM_HostSendByName(benchmark::State& state) {
  host::Usual obj = host::CreateInstance("BenchCounter");
  for (auto _ : state) {
    host::Usual r = host::Send(obj, "Add", 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HostSendByName);

void BM_LuaMethodCall(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_dostring(L,
                "Counter = {} Counter.__index = Counter "
                "function Counter:add(k) self.n = self.n + k return self.n end "
                "obj = setmetatable({n = 0}, Counter)");
  lua_getglobal(L, "obj");
  int objIndex = lua_gettop(L);
  for (auto _ : state) {
    lua_getfield(L, objIndex, "add");  // obj:add(1)
    lua_pushvalue(L, objIndex);
    lua_pushinteger(L, 1);
    lua_call(L, 2, 1);
    benchmark::DoNotOptimize(lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  lua_close(L);
}
BENCHMARK(BM_LuaMethodCall);

void BM_HostIVarGetAccess(benchmark::State& state) {
  host::Usual obj = host::CreateInstance("BenchCounter");
  host::Symbol total = host::Sym("Total");
  for (auto _ : state) {
    host::Usual r = host::IVarGet(obj, total);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HostIVarGetAccess);

void BM_HostInternExisting(benchmark::State& state) {
  host::Sym("IDispatchInvoke");
  for (auto _ : state) {
    host::Symbol s = host::String2Symbol("IDispatchInvoke");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_HostInternExisting);

// The same without the per-thread cache helping: the text comes from many different buffers.
void BM_HostInternExistingColdCache(benchmark::State& state) {
  host::Sym("IDispatchInvoke");
  std::vector<std::string> copies(1024, std::string("IDispatchInvoke"));
  size_t i = 0;
  for (auto _ : state) {
    host::Symbol s = host::String2Symbol(copies[i++ & 1023]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_HostInternExistingColdCache);

void BM_HostCollectForced100k(benchmark::State& state) {
  std::vector<host::Ref<Counter>> live;
  live.reserve(100000);
  for (int i = 0; i < 100000; ++i) live.push_back(host::New<Counter>());
  for (auto _ : state) {
    size_t freed = host::CollectForced();
    benchmark::DoNotOptimize(freed);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_HostCollectForced100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
