// The registry path every object creation takes: RegOpenKeyExA + RegQueryValueExA + RegCloseKey
// of an existing value (a class's InprocServer32 default value), against the baseline of one
// bare SQLite read of a stored value with a prepared statement on the same file: the floor no
// SQLite-backed registry can go below. Runs on a temporary registry file of its own.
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

BENCHMARK(BM_BaselineSqliteRead)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RegOpenQueryClose)->Repetitions(9)->ReportAggregatesOnly(true);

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
