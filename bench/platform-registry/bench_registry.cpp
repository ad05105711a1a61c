// The registry path every object creation takes: RegOpenKeyExA + RegQueryValueExA + RegCloseKey
// of an existing value (a class's InprocServer32 default value), against the baseline of one
// bare SQLite read of a stored value with a prepared statement on the same file: the floor no
// SQLite-backed registry can go below. Runs on a temporary registry file of its own.
//
// Listing a key: RegEnumValueA and RegEnumKeyExA over every value or sub-key of a key of 5,000
// and of 50,000 items. The baseline is the listing of 5,000 in the same run; the figure is the
// ratio of the 50,000 listing to it, 10 when a listing costs the same per item at any size
// (a lookup by offset per item makes it 100).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "windows.h"

namespace {

constexpr const char* kClassKey = "CLSID\\{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}\\InprocServer32";
constexpr const char* kServer = "/usr/lib/kordal/libqelsmtp.so";
std::string g_file;

void BM_RegOpenQueryClose(benchmark::State& state) {
  char buf[260];
  for (auto _ : state) {
    HKEY k = nullptr;
    DWORD size = sizeof buf, type = 0;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_READ, &k) != ERROR_SUCCESS ||
        RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
        RegCloseKey(k) != ERROR_SUCCESS) {
      state.SkipWithError("registry call failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
}

// Baseline: one prepared SELECT of a value row, reset and re-bound each time.
void BM_BaselineSqliteRead(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open_v2(g_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT type,data FROM vals WHERE key=?1 AND folded=?2", -1, &s, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the registry file");
    sqlite3_close(db);
    return;
  }
  sqlite3_int64 key = 0;
  {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT key FROM vals WHERE data=?1", -1, &q, nullptr);
    sqlite3_bind_blob(q, 1, kServer, int(std::strlen(kServer) + 1), SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) key = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
  }
  char buf[260];
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_blob(s, 2, "", 0, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) {
      state.SkipWithError("value not found");
      break;
    }
    int n = sqlite3_column_bytes(s, 1);
    std::memcpy(buf, sqlite3_column_blob(s, 1), size_t(n));
    sqlite3_reset(s);
    benchmark::DoNotOptimize(buf);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}

std::string ListKey(int64_t items, bool values) {
  return std::string("Software\\KordalBenchList\\") + (values ? "Values" : "Keys") + std::to_string(items);
}

void BM_ListValues(benchmark::State& state) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, ListKey(state.range(0), true).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
    state.SkipWithError("no key to list");
    return;
  }
  char name[64];
  for (auto _ : state) {
    int64_t n = 0;
    for (DWORD i = 0;; ++i) {
      DWORD cch = sizeof name, type = 0, data = 0, size = sizeof data;
      if (RegEnumValueA(k, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
        break;
      ++n;
    }
    if (n != state.range(0)) state.SkipWithError("short listing");
  }
  RegCloseKey(k);
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ListSubKeys(benchmark::State& state) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, ListKey(state.range(0), false).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
    state.SkipWithError("no key to list");
    return;
  }
  char name[64];
  for (auto _ : state) {
    int64_t n = 0;
    for (DWORD i = 0;; ++i) {
      DWORD cch = sizeof name;
      if (RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      ++n;
    }
    if (n != state.range(0)) state.SkipWithError("short listing");
  }
  RegCloseKey(k);
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// Fills the keys the listings read.
bool MakeListKeys() {
  for (int64_t items : {int64_t(5000), int64_t(50000)}) {
    HKEY values = nullptr, keys = nullptr;
    if (RegCreateKeyA(HKEY_CURRENT_USER, ListKey(items, true).c_str(), &values) != ERROR_SUCCESS ||
        RegCreateKeyA(HKEY_CURRENT_USER, ListKey(items, false).c_str(), &keys) != ERROR_SUCCESS)
      return false;
    char name[32];
    for (int64_t i = 0; i < items; ++i) {
      std::snprintf(name, sizeof name, "item%06lld", static_cast<long long>((i * 7919) % items));
      DWORD v = DWORD(i);
      HKEY sub = nullptr;
      if (RegSetValueExA(values, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) != ERROR_SUCCESS ||
          RegCreateKeyA(keys, name, &sub) != ERROR_SUCCESS)
        return false;
      RegCloseKey(sub);
    }
    RegCloseKey(values);
    RegCloseKey(keys);
  }
  return true;
}

BENCHMARK(BM_BaselineSqliteRead)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RegOpenQueryClose)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListValues)
    ->Arg(5000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListSubKeys)
    ->Arg(5000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("kordal-bench-registry-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  g_file = (dir / "registry.db").string();
  setenv("KORDAL_REGISTRY", g_file.c_str(), 1);
  HKEY k = nullptr;
  if (RegCreateKeyA(HKEY_CLASSES_ROOT, kClassKey, &k) != ERROR_SUCCESS ||
      RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kServer), DWORD(std::strlen(kServer) + 1)) !=
          ERROR_SUCCESS) {
    std::fprintf(stderr, "bench_registry: cannot prepare the registry file\n");
    return 1;
  }
  RegCloseKey(k);
  if (!MakeListKeys()) {
    std::fprintf(stderr, "bench_registry: cannot fill the keys to list\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
