// Several processes with several threads each create, write, read, enumerate and delete keys in
// one registry file at once. Every call must succeed or fail with a code Windows documents for
// the race it lost, no write may get lost, and the file must end consistent (checked with
// SQLite itself, independently of the registry code).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_support.h"
#include "windows.h"

namespace kordal_test {

namespace {

// Counts failed checks across all threads of this worker process. registryWorker turns it into its
// result.
std::atomic<int> g_failures{0};

// Returns silently when the status is one of the allowed codes. Otherwise it counts a failure and
// logs the call, the key path and the status.
void check(LSTATUS st, std::initializer_list<LSTATUS> allowed, const char* call, const std::string& where) {
  for (LSTATUS a : allowed)
    if (st == a) return;
  ++g_failures;
  std::fprintf(stderr, "worker: %s on %s answered %ld\n", call, where.c_str(), long(st));
}

void workerThread(int process, int thread) {
  const std::string me = "p" + std::to_string(process) + "t" + std::to_string(thread);
  const std::string own = "Stress\\Own\\" + me;
  // Each iteration touches three areas: this thread's own keys, keys that every thread races over,
  // and one value of this thread under a shared key.
  for (int i = 0; i < kWorkerIterations; ++i) {
    // Keys of this thread alone: every call succeeds and reads back what was written.
    std::string mine = own + "\\k" + std::to_string(i % 5);
    HKEY k = nullptr;
    DWORD disp = 0;
    check(RegCreateKeyExA(HKEY_CURRENT_USER, mine.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
          {ERROR_SUCCESS}, "RegCreateKeyExA", mine);
    if (k) {
      DWORD v = DWORD(i), got = 0, size = sizeof got, type = 0;
      check(RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v), {ERROR_SUCCESS},
            "RegSetValueExA", mine);
      // The value is read as "N" although it was written as "n". This works because registry value
      // names compare without regard to case.
      check(RegQueryValueExA(k, "N", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), {ERROR_SUCCESS},
            "RegQueryValueExA", mine);
      if (got != v || type != REG_DWORD) {
        ++g_failures;
        std::fprintf(stderr, "worker: %s read %u, wrote %u\n", mine.c_str(), got, v);
      }
      check(RegCloseKey(k), {ERROR_SUCCESS}, "RegCloseKey", mine);
    }
    std::string older = own + "\\k" + std::to_string((i + 2) % 5);
    // Removes the key created three iterations earlier, since (i + 2) % 5 equals (i - 3) % 5. For
    // example, at i = 4 it deletes k1, which was created at i = 1. For i = 0..2 that key does not
    // exist yet, hence ERROR_FILE_NOT_FOUND.
    check(RegDeleteKeyA(HKEY_CURRENT_USER, older.c_str()), {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}, "RegDeleteKeyA",
          older);

    // Keys every thread of every process fights over.
    std::string churn = "Stress\\Churn\\c" + std::to_string(i % 3);
    std::string sub = churn + "\\sub";
    HKEY c = nullptr;
    check(RegCreateKeyA(HKEY_CURRENT_USER, sub.c_str(), &c), {ERROR_SUCCESS}, "RegCreateKeyA", sub);
    if (c) {
      const BYTE text[] = "racing";
      // Another thread may delete sub between this thread's create and its write, so
      // ERROR_KEY_DELETED is a lost race rather than a failure.
      check(RegSetValueExA(c, "v", 0, REG_SZ, text, sizeof text), {ERROR_SUCCESS, ERROR_KEY_DELETED}, "RegSetValueExA",
            sub);
      char buf[16];
      DWORD size = sizeof buf;
      check(RegQueryValueExA(c, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_KEY_DELETED}, "RegQueryValueExA", sub);
      check(RegCloseKey(c), {ERROR_SUCCESS}, "RegCloseKey", sub);
    }
    check(RegDeleteKeyA(HKEY_CURRENT_USER, sub.c_str()), {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}, "RegDeleteKeyA", sub);
    // Deleting the parent fails with ERROR_ACCESS_DENIED while another thread's sub still exists
    // beneath it.
    check(RegDeleteKeyA(HKEY_CURRENT_USER, churn.c_str()), {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
          "RegDeleteKeyA", churn);
    HKEY all = nullptr;
    // Must succeed: the create above just made Stress\Churn as an intermediate key, and no worker
    // ever deletes it.
    check(RegOpenKeyExA(HKEY_CURRENT_USER, "Stress\\Churn", 0, KEY_READ, &all), {ERROR_SUCCESS}, "RegOpenKeyExA",
          "Stress\\Churn");
    if (all) {
      // Only c0 to c2 can exist, so the walk normally ends early with ERROR_NO_MORE_ITEMS. The
      // listing may change under it, which is why any stop is accepted.
      for (DWORD j = 0; j < 8; ++j) {
        char name[32];
        DWORD cch = sizeof name;
        LSTATUS st = RegEnumKeyExA(all, j, name, &cch, nullptr, nullptr, nullptr, nullptr);
        check(st, {ERROR_SUCCESS, ERROR_NO_MORE_ITEMS}, "RegEnumKeyExA", "Stress\\Churn");
        if (st != ERROR_SUCCESS) break;
      }
      RegCloseKey(all);
    }

    // One value per thread under a shared key: the last write of each thread must survive.
    HKEY shared = nullptr;
    check(RegCreateKeyA(HKEY_CURRENT_USER, "Stress\\Shared", &shared), {ERROR_SUCCESS}, "RegCreateKeyA",
          "Stress\\Shared");
    if (shared) {
      // Writing i + 1 makes the final iteration store kWorkerIterations, which is the value
      // registryVerify expects.
      DWORD n = DWORD(i + 1);
      check(RegSetValueExA(shared, me.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), sizeof n), {ERROR_SUCCESS},
            "RegSetValueExA", "Stress\\Shared");
      RegCloseKey(shared);
    }
  }
  for (int j = 0; j < 5; ++j) {
    std::string mine = own + "\\k" + std::to_string(j);
    check(RegDeleteKeyA(HKEY_CURRENT_USER, mine.c_str()), {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}, "RegDeleteKeyA", mine);
  }
  // Only success is allowed here, because all five children were deleted just above. Nothing else
  // ever creates keys under this thread's own path.
  check(RegDeleteKeyA(HKEY_CURRENT_USER, own.c_str()), {ERROR_SUCCESS}, "RegDeleteKeyA", own);
}

}  // namespace

int registryWorker(int process) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkerThreads; ++t) threads.emplace_back(workerThread, process, t);
  for (auto& t : threads) t.join();
  // Returns 0 only when no check in any thread of this process failed.
  return g_failures.load() == 0 ? 0 : 1;
}

int registryVerify() {
  int bad = 0;
  HKEY own = nullptr, shared = nullptr;
  // subKeys starts nonzero, so a failed open or query is reported and counted rather than passing
  // as zero.
  DWORD subKeys = 99, values = 0;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Stress\\Own", 0, KEY_READ, &own) != ERROR_SUCCESS ||
      RegQueryInfoKeyA(own, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS ||
      subKeys != 0) {
    std::fprintf(stderr, "verify: Stress\\Own still has %u sub-keys\n", subKeys);
    ++bad;
  }
  RegCloseKey(own);
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Stress\\Shared", 0, KEY_READ, &shared) != ERROR_SUCCESS ||
      RegQueryInfoKeyA(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS ||
      values != DWORD(kWorkerProcesses * kWorkerThreads)) {
    std::fprintf(stderr, "verify: Stress\\Shared has %u values\n", values);
    ++bad;
  }
  for (int p = 0; p < kWorkerProcesses; ++p) {
    for (int t = 0; t < kWorkerThreads; ++t) {
      // Upper-case names find the lower-case names the workers wrote, since lookups ignore case.
      std::string name = "P" + std::to_string(p) + "T" + std::to_string(t);
      DWORD n = 0, size = sizeof n;
      LSTATUS st = RegQueryValueExA(shared, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size);
      if (st != ERROR_SUCCESS || n != DWORD(kWorkerIterations)) {
        std::fprintf(stderr, "verify: %s is %u (status %ld)\n", name.c_str(), n, long(st));
        ++bad;
      }
    }
  }
  RegCloseKey(shared);
  return bad == 0 ? 0 : 1;
}

namespace {

// Returns the first column of the first row, or -1 if preparing or stepping fails. A broken query
// therefore never passes as a count of 0.
int64_t scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

TEST(RegistryConcurrency, ProcessesAndThreadsKeepTheFileConsistent) {
  namespace fs = std::filesystem;
  fs::path dir = freshTempDir("kordal-reg-stress");
  std::string file = (dir / "registry.db").string();
  std::vector<std::future<int>> children;
  // Each worker process is started from its own async task so that all of them run against the
  // file at the same time.
  for (int p = 0; p < kWorkerProcesses; ++p)
    children.push_back(
        std::async(std::launch::async, [p, file] { return runSelf("--registry-worker " + std::to_string(p), file); }));
  for (int p = 0; p < kWorkerProcesses; ++p) EXPECT_EQ(children[p].get(), 0) << "worker process " << p;

  sqlite3* db = nullptr;
  // Opened read-only and only after every worker has finished, so the checks see the final file.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  // Top-level keys have parent 0 and are excluded; any other parent must still exist.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM keys WHERE parent<>0 AND parent NOT IN (SELECT id FROM keys)"), 0)
      << "keys whose parent is gone";
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM vals WHERE key NOT IN (SELECT id FROM keys)"), 0)
      << "values whose key is gone";
  // The folded column of every key must equal its upper-cased name.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM keys WHERE folded<>CAST(upper(CAST(name AS TEXT)) AS BLOB)"), 0)
      << "folded names out of step";
  sqlite3_close(db);

  // Through the registry API, on the same file: every thread's own keys are gone, every
  // thread's last shared write is there.
  EXPECT_EQ(runSelf("--registry-verify", file), 0);
  // Runs only after the verify step, which reopens the same file.
  fs::remove_all(dir);
}

}  // namespace

}  // namespace kordal_test
