// The registry on one SQLite file, shared by every process and thread of the user.
//
// File: $KORDAL_REGISTRY, else $XDG_DATA_HOME/kordal/registry.db, else
// ~/.local/share/kordal/registry.db; the file and its directory are created on first use.
// The path is resolved once per process, on the first registry call.
//
// Schema (user_version 1):
//   keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name BLOB, folded BLOB,
//        written INTEGER, UNIQUE(parent, folded))
//     One row per key. The four predefined roots are rows 1..4 (HKEY_CLASSES_ROOT,
//     HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS) with parent 0. `name` keeps the case
//     the key was created with, `folded` is the same bytes with ASCII letters upper-cased: all
//     look-ups and the enumeration order go by `folded`, which makes names case-insensitive
//     as on Windows. `written` is the last write time as a FILETIME (100 ns since 1601).
//     AUTOINCREMENT keeps ids from being reused, so a handle to a deleted key can never
//     silently reach a key created later: it answers ERROR_KEY_DELETED.
//   vals(key INTEGER, name BLOB, folded BLOB, type INTEGER, data BLOB,
//        PRIMARY KEY(key, folded)) WITHOUT ROWID
//     One row per value; the default value has the empty name. Data is kept byte for byte.
//
// Concurrency: WAL journal, a busy timeout, and every change in one BEGIN IMMEDIATE
// transaction (the write lock is taken up front, so two writers never deadlock on a lock
// upgrade). Each thread has its own connection with its prepared statements, so the hot path
// (open, query, close) costs two read transactions: one look-up of the key (a single
// recursive statement, or a check of a remembered path) and one of the value. Names only ever
// reach SQLite as bound parameters.
//
// Enumeration (RegEnumKeyExA, RegEnumValueA) answers the row at an offset in name order; a
// listing that asks for 0, 1, 2, ... costs one index step per call, not the offset (see
// seekEnumeration).
//
// Handles are numbers from a process-wide table (never reused), mapped to a key id and the
// access granted at open; a handle that is not in the table answers ERROR_INVALID_HANDLE
// without being dereferenced.
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "winreg.h"
#include "base/ascii.h"

namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr int kSchemaVersion = 1;
constexpr size_t kRememberedPaths = 1024;     // per thread; forgotten all at once when full
constexpr DWORD kMaxValueBytes = 1000000000;  // SQLite's default limit on one value
constexpr int64_t kRootBase = 1;              // key id of HKEY_CLASSES_ROOT; the others follow
constexpr uint32_t kPredefinedFirst = 0x80000000u;
constexpr uint32_t kPredefinedLast = 0x80000003u;
constexpr REGSAM kAllRights =
    KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK;

// ---------------------------------------------------------------------------------------------
// Where the file lives.

std::string ResolvePath() {
  if (const char* p = std::getenv("KORDAL_REGISTRY"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/share";
  } else {
    base = ".";
  }
  return base + "/kordal/registry.db";
}

const std::string& RegistryPath() {
  static const std::string path = ResolvePath();
  return path;
}

// ---------------------------------------------------------------------------------------------
// Names.

std::string Fold(std::string_view s) { return kp::AsciiUpperCopy(s); }

int64_t NowFiletime() {
  using namespace std::chrono;
  constexpr int64_t kUnixToFiletime = 11644473600LL * 10000000LL;
  auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return ticks + kUnixToFiletime;
}

// Splits a sub-key path at "\" and checks every component. A single trailing "\" is allowed;
// a leading one or an empty component in the middle is a bad path.
LSTATUS SplitPath(const char* path, std::vector<std::string_view>& parts) {
  parts.clear();
  if (!path || !*path) return ERROR_SUCCESS;
  std::string_view rest(path);
  if (rest.front() == '\\') return ERROR_BAD_PATHNAME;
  if (rest.back() == '\\') rest.remove_suffix(1);
  while (true) {
    size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > KP_REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    parts.push_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

LSTATUS CheckValueName(const char* name) {
  if (name && std::strlen(name) > KP_REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Handles.

struct OpenKey {
  int64_t id;
  REGSAM access;
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, OpenKey> open;
  uintptr_t next = 0x10000;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

// A child made by fork() must not use the connections it inherited (SQLite forbids carrying
// them across a fork), and must not inherit a handle table locked by another thread.
std::atomic<unsigned> g_forks{0};

void WatchForks() {
  static const bool registered = [] {
    pthread_atfork([] { Handles().lock.lock(); }, [] { Handles().lock.unlock(); },
                   [] {
                     Handles().lock.unlock();
                     g_forks.fetch_add(1, std::memory_order_relaxed);
                   });
    return true;
  }();
  (void)registered;
}

bool PredefinedIndex(HKEY h, uint32_t& index) {
  auto v = reinterpret_cast<uintptr_t>(h);
  uint64_t high = static_cast<uint64_t>(v) >> 32;
  if (high != 0 && high != 0xFFFFFFFFu) return false;
  auto low = static_cast<uint32_t>(v);
  if (low < kPredefinedFirst || low > kPredefinedLast) return false;
  index = low - kPredefinedFirst;
  return true;
}

LSTATUS ResolveHandle(HKEY h, OpenKey& out) {
  uint32_t index;
  if (PredefinedIndex(h, index)) {
    out = {kRootBase + index, kAllRights};
    return ERROR_SUCCESS;
  }
  if (!h) return ERROR_INVALID_HANDLE;
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> g(t.lock);
  auto found = t.open.find(reinterpret_cast<uintptr_t>(h));
  if (found == t.open.end()) return ERROR_INVALID_HANDLE;
  out = found->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(int64_t id, REGSAM access) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> g(t.lock);
  uintptr_t h = t.next;
  t.next += 8;
  t.open.emplace(h, OpenKey{id, access});
  return reinterpret_cast<HKEY>(h);
}

REGSAM GrantedRights(REGSAM desired) {
  if (desired & MAXIMUM_ALLOWED) return kAllRights;
  return desired & kAllRights;
}

// ---------------------------------------------------------------------------------------------
// The per-thread connection.

enum Stmt {
  kBegin,
  kCommit,
  kRollback,
  kWalk,
  kKeyExists,
  kInsertKey,
  kTouchKey,
  kTouchParent,
  kGetValue,
  kSetValue,
  kDeleteValue,
  kHasChild,
  kDeleteKeyValues,
  kDeleteKey,
  kEnumKey,
  kEnumValue,
  kEnumKeyFrom,
  kEnumValueFrom,
  kDataVersion,
  kInfoKeys,
  kInfoValues,
  kWritten,
  kTreeValues,
  kTreeKeys,
  kStmtCount
};

const char* const kSql[kStmtCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // Follows a folded path ("A\\B\\", one "\\" after each component) down from key ?1 in one
    // statement, so a look-up is one read transaction however deep the key; answers the
    // deepest key found and how many components that took.
    "WITH RECURSIVE w(id,rest,depth) AS (SELECT ?1, ?2, 0 UNION ALL "
    " SELECT k.id, substr(w.rest, instr(w.rest, X'5C')+1), w.depth+1 FROM w JOIN keys k"
    " ON k.parent=w.id AND k.folded=substr(w.rest, 1, instr(w.rest, X'5C')-1) WHERE length(w.rest)>0) "
    "SELECT id, max(depth) FROM w",  // SQLite takes the bare id from the row with max(depth)
    "SELECT 1 FROM keys WHERE id=?1",
    "INSERT INTO keys(parent,name,folded,written) VALUES(?1,?2,?3,?4)",
    "UPDATE keys SET written=?2 WHERE id=?1",
    "UPDATE keys SET written=?2 WHERE id=(SELECT parent FROM keys WHERE id=?1)",
    "SELECT type,data FROM vals WHERE key=?1 AND folded=?2",
    "INSERT INTO vals(key,name,folded,type,data) VALUES(?1,?2,?3,?4,?5) "
    "ON CONFLICT(key,folded) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND folded=?2",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "DELETE FROM vals WHERE key=?1",
    "DELETE FROM keys WHERE id=?1",
    "SELECT name,written,folded FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2",
    "SELECT name,type,data,folded FROM vals WHERE key=?1 ORDER BY folded LIMIT 1 OFFSET ?2",
    // The same rows reached from a remembered name: one step down the (parent, folded) and
    // (key, folded) indexes instead of skipping over every row before.
    "SELECT name,written,folded FROM keys WHERE parent=?1 AND folded>=?2 ORDER BY folded LIMIT 1",
    "SELECT name,type,data,folded FROM vals WHERE key=?1 AND folded>=?2 ORDER BY folded LIMIT 1",
    "PRAGMA data_version",
    "SELECT count(*), coalesce(max(length(name)),0) FROM keys WHERE parent=?1",
    "SELECT count(*), coalesce(max(length(name)),0), coalesce(max(length(data)),0) FROM vals WHERE key=?1",
    "SELECT written FROM keys WHERE id=?1",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
    "DELETE FROM vals WHERE key IN sub",
    // ?2 = 1 keeps the starting key itself (RegDeleteTreeA without a sub-key empties it)
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
    "DELETE FROM keys WHERE id IN (SELECT id FROM sub WHERE ?2=0 OR id<>?1)",
};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " written INTEGER NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, folded)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id,parent,name,folded,written) VALUES"
    " (1,0,CAST('HKEY_CLASSES_ROOT' AS BLOB),CAST('HKEY_CLASSES_ROOT' AS BLOB),0),"
    " (2,0,CAST('HKEY_CURRENT_USER' AS BLOB),CAST('HKEY_CURRENT_USER' AS BLOB),0),"
    " (3,0,CAST('HKEY_LOCAL_MACHINE' AS BLOB),CAST('HKEY_LOCAL_MACHINE' AS BLOB),0),"
    " (4,0,CAST('HKEY_USERS' AS BLOB),CAST('HKEY_USERS' AS BLOB),0);"
    "PRAGMA user_version=1;";

// SQLite answers SQLITE_BUSY at once, without calling the busy handler, in a few cases that
// several processes starting on one file meet: switching a fresh file to WAL, and taking the
// write lock while another connection runs WAL recovery. Those are retried here, within the
// same time budget the busy handler has, so that no caller sees a lost race as a write error.
template <typename Attempt>
int RetryWhileBusy(Attempt attempt) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = attempt();
    if ((rc & 0xff) != SQLITE_BUSY || Clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

// Turns a SQLite failure into the Win32 code a registry caller understands.
LSTATUS MapSqlite(int rc, bool writing) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
    case SQLITE_TOOBIG:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

// Where one enumeration of this thread stands: row `index` of the sub-keys or values of `key`,
// reached through `handle`, has the folded name `folded`, as of the database version
// (`dataVersion`, `changes`) it was read at. See seekEnumeration.
struct EnumCursor {
  uintptr_t handle = 0;
  int64_t key = 0;
  DWORD index = 0;
  std::string folded;
  int64_t dataVersion = -1;
  int64_t changes = -1;
};

enum EnumKind { kSubKeys = 0, kValues = 1 };

uint64_t NextConnectionSerial() {
  static std::atomic<uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt[kStmtCount] = {};
  std::unordered_map<std::string, int64_t> paths;  // "start\\FOLDED\\PATH" -> key id, see openPath
  std::vector<EnumCursor> cursors[2];              // by EnumKind, the most recent last
  LSTATUS openError = ERROR_SUCCESS;
  unsigned forks = 0;  // value of g_forks when opened
  // Tells this connection from every other one of the process (for RegistryChangeStamp).
  uint64_t serial = NextConnectionSerial();

  Connection() { openError = Open(); }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Close() {
    for (auto& s : stmt) {
      sqlite3_finalize(s);
      s = nullptr;
    }
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }

  LSTATUS Exec(const char* sql, bool writing) {
    int rc = RetryWhileBusy([&] { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); });
    return rc == SQLITE_OK ? ERROR_SUCCESS : MapSqlite(rc, writing);
  }

  LSTATUS Open() {
    const std::string& path = RegistryPath();
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Close();
      return ERROR_CANTOPEN;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    // Switching to WAL needs a moment of exclusive access; it is a no-op once the file is
    // in WAL mode, which it stays in.
    LSTATUS st = Exec("PRAGMA journal_mode=WAL", true);
    if (st == ERROR_SUCCESS) st = Exec("PRAGMA synchronous=NORMAL", true);
    if (st == ERROR_SUCCESS) st = EnsureSchema();
    for (int i = 0; st == ERROR_SUCCESS && i < kStmtCount; ++i) {
      rc = sqlite3_prepare_v3(db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmt[i], nullptr);
      if (rc != SQLITE_OK) st = MapSqlite(rc, false);
    }
    if (st != ERROR_SUCCESS) Close();
    return st;
  }

  LSTATUS EnsureSchema() {
    sqlite3_stmt* v = nullptr;
    int version = -1;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &v, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(v) == SQLITE_ROW) version = sqlite3_column_int(v, 0);
    sqlite3_finalize(v);
    if (version == kSchemaVersion) return ERROR_SUCCESS;
    if (version > kSchemaVersion) return ERROR_BADDB;  // written by a newer release
    LSTATUS st = Exec("BEGIN IMMEDIATE", true);
    if (st != ERROR_SUCCESS) return st;
    st = Exec(kSchema, true);
    if (st == ERROR_SUCCESS) st = Exec("COMMIT", true);
    if (st != ERROR_SUCCESS) Exec("ROLLBACK", true);
    return st;
  }
};

// One connection per thread; a failed open is retried on the next call.
LSTATUS ThreadConnection(Connection*& out) {
  thread_local std::unique_ptr<Connection> conn;
  WatchForks();
  unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (conn && conn->forks != forks) (void)conn.release();  // the parent's: left untouched on purpose
  if (!conn || !conn->db) {
    conn = std::make_unique<Connection>();
    conn->forks = forks;
  }
  if (!conn->db) return conn->openError;
  out = conn.get();
  return ERROR_SUCCESS;
}

// A statement in use: bound on construction, reset (and its bindings cleared) on exit, so a
// cached statement never keeps a read transaction open.
class Query {
 public:
  Query(Connection& c, Stmt which) : s_(c.stmt[which]) {}
  ~Query() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Query& Bind(int i, std::string_view v) {
    sqlite3_bind_blob(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Query& BindBytes(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  int64_t Int64(int col) { return sqlite3_column_int64(s_, col); }
  std::string_view Bytes(int col) {
    auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view("", 0);
  }
  sqlite3_stmt* Raw() { return s_; }

 private:
  sqlite3_stmt* s_;
};

// The outcome of a statement that returns at most one row.
enum class Row { kFound, kNone, kError };

Row StepOne(Query& q, LSTATUS& err, bool writing) {
  int rc = q.Step();
  if (rc == SQLITE_ROW) return Row::kFound;
  if (rc == SQLITE_DONE) return Row::kNone;
  err = MapSqlite(rc, writing);
  return Row::kError;
}

LSTATUS Run(Connection& c, Stmt which) {
  // Only taking the write lock is safe to repeat; a failed COMMIT is rolled back by the caller.
  auto once = [&] {
    Query q(c, which);
    return q.Step();
  };
  int rc = which == kBegin ? RetryWhileBusy(once) : once();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : MapSqlite(rc, true);
}

// A write transaction that rolls back unless committed.
class WriteTx {
 public:
  explicit WriteTx(Connection& c) : c_(c) { status_ = Run(c_, kBegin); }
  ~WriteTx() {
    if (status_ == ERROR_SUCCESS && !done_) Run(c_, kRollback);
  }
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  LSTATUS Status() const { return status_; }
  LSTATUS Commit() {
    LSTATUS st = Run(c_, kCommit);
    if (st == ERROR_SUCCESS) done_ = true;
    return st;
  }

 private:
  Connection& c_;
  LSTATUS status_;
  bool done_ = false;
};

LSTATUS KeyExists(Connection& c, int64_t id, bool& exists) {
  Query q(c, kKeyExists);
  q.Bind(1, id);
  LSTATUS err = ERROR_SUCCESS;
  Row r = StepOne(q, err, false);
  exists = r == Row::kFound;
  return r == Row::kError ? err : ERROR_SUCCESS;
}

// What a failed look-up under `start` means: the start key itself is gone (ERROR_KEY_DELETED)
// or just the name is missing (ERROR_FILE_NOT_FOUND).
LSTATUS Missing(Connection& c, int64_t start) {
  bool exists = false;
  LSTATUS st = KeyExists(c, start, exists);
  if (st != ERROR_SUCCESS) return st;
  return exists ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// Walks `parts` down from `start`. Sets `depth` to the number of components found and `id` to
// the deepest key reached.
LSTATUS Walk(Connection& c, int64_t start, const std::vector<std::string_view>& parts, int64_t& id, size_t& depth,
             bool writing) {
  id = start;
  depth = 0;
  if (parts.empty()) return ERROR_SUCCESS;
  std::string path;
  for (auto part : parts) {
    path += Fold(part);
    path.push_back('\\');
  }
  Query q(c, kWalk);
  q.Bind(1, start).Bind(2, path);
  LSTATUS err = ERROR_SUCCESS;
  Row r = StepOne(q, err, writing);
  if (r == Row::kError) return err;
  if (r == Row::kFound) {
    id = q.Int64(0);
    depth = static_cast<size_t>(q.Int64(1));
  }
  return ERROR_SUCCESS;
}

// Finds the key at `parts` below `start`. Paths found before are remembered per connection:
// a key never changes its parent or name and its id is never reused, so while the remembered
// id still exists it is the key at that path, and one look-up by id confirms it.
LSTATUS OpenPath(Connection& c, int64_t start, const std::vector<std::string_view>& parts, int64_t& id) {
  bool exists = false;
  LSTATUS st;
  if (parts.empty()) {
    id = start;
    st = KeyExists(c, start, exists);
    if (st != ERROR_SUCCESS) return st;
    return exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  }
  std::string remembered = std::to_string(start);
  for (auto part : parts) {
    remembered.push_back('\\');
    remembered += Fold(part);
  }
  auto known = c.paths.find(remembered);
  if (known != c.paths.end()) {
    st = KeyExists(c, known->second, exists);
    if (st != ERROR_SUCCESS) return st;
    if (exists) {
      id = known->second;
      return ERROR_SUCCESS;
    }
    c.paths.erase(known);
  }
  size_t depth = 0;
  st = Walk(c, start, parts, id, depth, false);
  if (st != ERROR_SUCCESS) return st;
  if (depth < parts.size()) return Missing(c, start);
  if (c.paths.size() >= kRememberedPaths) c.paths.clear();
  c.paths.emplace(std::move(remembered), id);
  return ERROR_SUCCESS;
}

LSTATUS Touch(Connection& c, Stmt which, int64_t id, int64_t when, bool* changed = nullptr) {
  Query q(c, which);
  q.Bind(1, id).Bind(2, when);
  int rc = q.Step();
  if (rc != SQLITE_DONE) return MapSqlite(rc, true);
  if (changed) *changed = sqlite3_changes(sqlite3_db_handle(q.Raw())) > 0;
  return ERROR_SUCCESS;
}

LSTATUS CreatePath(Connection& c, int64_t start, const std::vector<std::string_view>& parts, int64_t& id,
                   bool& created) {
  created = false;
  // Most calls find an existing key: answer those without taking the write lock.
  LSTATUS st = OpenPath(c, start, parts, id);
  if (st != ERROR_FILE_NOT_FOUND) return st;
  size_t depth = 0;

  WriteTx tx(c);
  if (tx.Status() != ERROR_SUCCESS) return tx.Status();
  bool exists = false;
  st = KeyExists(c, start, exists);
  if (st != ERROR_SUCCESS) return st;
  if (!exists) return ERROR_KEY_DELETED;
  st = Walk(c, start, parts, id, depth, true);
  if (st != ERROR_SUCCESS) return st;
  if (depth == parts.size()) return ERROR_SUCCESS;
  int64_t when = NowFiletime();
  st = Touch(c, kTouchKey, id, when);
  if (st != ERROR_SUCCESS) return st;
  for (size_t i = depth; i < parts.size(); ++i) {
    Query q(c, kInsertKey);
    q.Bind(1, id).Bind(2, parts[i]).Bind(3, Fold(parts[i])).Bind(4, when);
    int rc = q.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc, true);
    id = sqlite3_last_insert_rowid(c.db);
  }
  st = tx.Commit();
  if (st == ERROR_SUCCESS) created = true;
  return st;
}

LSTATUS DeleteKeyAt(Connection& c, int64_t start, const std::vector<std::string_view>& parts) {
  WriteTx tx(c);
  if (tx.Status() != ERROR_SUCCESS) return tx.Status();
  int64_t id = 0;
  LSTATUS st = OpenPath(c, start, parts, id);
  if (st != ERROR_SUCCESS) return st;
  if (id < kRootBase + 4) return ERROR_ACCESS_DENIED;  // a predefined root
  {
    Query q(c, kHasChild);
    q.Bind(1, id);
    LSTATUS err = ERROR_SUCCESS;
    Row r = StepOne(q, err, true);
    if (r == Row::kError) return err;
    if (r == Row::kFound) return ERROR_ACCESS_DENIED;
  }
  st = Touch(c, kTouchParent, id, NowFiletime());
  if (st != ERROR_SUCCESS) return st;
  for (Stmt which : {kDeleteKeyValues, kDeleteKey}) {
    Query q(c, which);
    q.Bind(1, id);
    int rc = q.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc, true);
  }
  return tx.Commit();
}

// Fetches one value; `found` false when it does not exist.
LSTATUS GetValue(Connection& c, int64_t key, const char* name, DWORD& type, std::string& data, bool& found) {
  Query q(c, kGetValue);
  q.Bind(1, key).Bind(2, Fold(name ? name : ""));
  LSTATUS err = ERROR_SUCCESS;
  Row r = StepOne(q, err, false);
  if (r == Row::kError) return err;
  found = r == Row::kFound;
  if (found) {
    type = static_cast<DWORD>(q.Int64(0));
    data.assign(q.Bytes(1));
  }
  return ERROR_SUCCESS;
}

LSTATUS SetValue(Connection& c, int64_t key, const char* name, DWORD type, const void* data, size_t size) {
  WriteTx tx(c);
  if (tx.Status() != ERROR_SUCCESS) return tx.Status();
  bool changed = false;
  LSTATUS st = Touch(c, kTouchKey, key, NowFiletime(), &changed);
  if (st != ERROR_SUCCESS) return st;
  if (!changed) return ERROR_KEY_DELETED;
  std::string_view n(name ? name : "");
  {
    Query q(c, kSetValue);
    q.Bind(1, key).Bind(2, n).Bind(3, Fold(n)).Bind(4, static_cast<int64_t>(type)).BindBytes(5, data, size);
    int rc = q.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc, true);
  }
  return tx.Commit();
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Windows' size protocol for value data: no buffer asks for the size; a short buffer gets
// ERROR_MORE_DATA and the size needed, and is left alone.
LSTATUS DeliverData(DWORD type, const std::string& data, LPBYTE out, LPDWORD size) {
  if (!size) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (!out) {
    *size = need;
    return ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(out, data.data(), need);
  // A string stored without its terminator still reads as a C string when there is room.
  if (IsStringType(type) && *size > need && (data.empty() || data.back() != '\0')) out[need] = 0;
  *size = need;
  return ERROR_SUCCESS;
}

// Copies a name with the RegEnum* convention: *cch is the buffer size with the terminator on
// input and the length without it on output.
LSTATUS DeliverName(std::string_view name, LPSTR out, LPDWORD cch) {
  if (*cch <= name.size()) return ERROR_MORE_DATA;
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  out[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void ToFiletime(int64_t v, PFILETIME ft) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) & 0xffffffffu);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
}

// Runs an entry point's body: no C++ exception leaves the library.
template <class F>
LSTATUS Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// Opens or creates lpSubKey below hKey and hands back a handle: the common part of the
// RegOpenKey* and RegCreateKey* family.
LSTATUS OpenOrCreate(HKEY hKey, const char* subKey, REGSAM sam, bool create, bool samePredefined, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  OpenKey base{};
  LSTATUS st = ResolveHandle(hKey, base);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::string_view> parts;
  st = SplitPath(subKey, parts);
  if (st != ERROR_SUCCESS) return st;
  uint32_t index;
  if (parts.empty() && samePredefined && PredefinedIndex(hKey, index)) {
    *result = hKey;
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  Connection* c = nullptr;
  st = ThreadConnection(c);
  if (st != ERROR_SUCCESS) return st;
  int64_t id = 0;
  bool created = false;
  st = create && !parts.empty() ? CreatePath(*c, base.id, parts, id, created) : OpenPath(*c, base.id, parts, id);
  if (st != ERROR_SUCCESS) return st;
  *result = NewHandle(id, GrantedRights(sam));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Resolves hKey, checks the rights the operation needs, and gets this thread's connection.
LSTATUS Prepare(HKEY hKey, REGSAM needed, OpenKey& key, Connection*& c) {
  LSTATUS st = ResolveHandle(hKey, key);
  if (st != ERROR_SUCCESS) return st;
  if ((key.access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ThreadConnection(c);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points.

LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return Guarded([&] { return OpenOrCreate(hKey, lpSubKey, KEY_ALL_ACCESS, true, true, phkResult, nullptr); });
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return Guarded([&]() -> LSTATUS {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    if (dwOptions & REG_OPTION_CREATE_LINK) return ERROR_NOT_SUPPORTED;  // no symbolic links here
    return OpenOrCreate(hKey, lpSubKey, samDesired, true, false, phkResult, lpdwDisposition);
  });
}

LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return Guarded([&]() -> LSTATUS {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (!lpSubKey || !*lpSubKey) {
      OpenKey k{};
      LSTATUS st = ResolveHandle(hKey, k);
      if (st == ERROR_SUCCESS) *phkResult = hKey;
      return st;
    }
    return OpenOrCreate(hKey, lpSubKey, KEY_ALL_ACCESS, false, true, phkResult, nullptr);
  });
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Guarded([&] { return OpenOrCreate(hKey, lpSubKey, samDesired, false, true, phkResult, nullptr); });
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  return Guarded([&]() -> LSTATUS {
    uint32_t index;
    if (PredefinedIndex(hKey, index)) return ERROR_SUCCESS;
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> g(t.lock);
    return t.open.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, 0, k, c);
    if (st != ERROR_SUCCESS) return st;
    // Commits are already in the WAL; a checkpoint moves them into the main file.
    int rc = sqlite3_wal_checkpoint_v2(c->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY ? ERROR_SUCCESS : MapSqlite(rc, true);
  });
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return Guarded([&]() -> LSTATUS {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, 0, k, c);
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::string_view> parts;
    st = SplitPath(lpSubKey, parts);
    if (st != ERROR_SUCCESS) return st;
    return DeleteKeyAt(*c, k.id, parts);
  });
}

LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, 0, k, c);
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::string_view> parts;
    st = SplitPath(lpSubKey, parts);
    if (st != ERROR_SUCCESS) return st;
    WriteTx tx(*c);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    int64_t id = 0;
    st = OpenPath(*c, k.id, parts, id);
    if (st != ERROR_SUCCESS) return st;
    bool keepTop = parts.empty();
    int64_t when = NowFiletime();
    st = keepTop ? Touch(*c, kTouchKey, id, when) : Touch(*c, kTouchParent, id, when);
    if (st != ERROR_SUCCESS) return st;
    for (Stmt which : {kTreeValues, kTreeKeys}) {
      Query q(*c, which);
      q.Bind(1, id);
      if (which == kTreeKeys) q.Bind(2, keepTop ? 1 : 0);
      int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc, true);
    }
    return tx.Commit();
  });
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, KEY_SET_VALUE, k, c);
    if (st != ERROR_SUCCESS) return st;
    if ((st = CheckValueName(lpValueName)) != ERROR_SUCCESS) return st;
    if (!lpData && cbData) return ERROR_NOACCESS;
    if (cbData > kMaxValueBytes) return ERROR_NOT_ENOUGH_MEMORY;
    return SetValue(*c, k.id, lpValueName, dwType, lpData, cbData);
  });
}

LSTATUS WINAPI RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD) {
  return Guarded([&]() -> LSTATUS {
    if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
    HKEY target = hKey;
    bool opened = false;
    if (lpSubKey && *lpSubKey) {
      LSTATUS st = OpenOrCreate(hKey, lpSubKey, KEY_SET_VALUE, true, false, &target, nullptr);
      if (st != ERROR_SUCCESS) return st;
      opened = true;
    }
    LSTATUS st = RegSetValueExA(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                                static_cast<DWORD>(std::strlen(lpData) + 1));
    if (opened) RegCloseKey(target);
    return st;
  });
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, KEY_QUERY_VALUE, k, c);
    if (st != ERROR_SUCCESS) return st;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    if ((st = CheckValueName(lpValueName)) != ERROR_SUCCESS) return st;
    DWORD type = REG_NONE;
    std::string data;
    bool found = false;
    st = GetValue(*c, k.id, lpValueName, type, data, found);
    if (st != ERROR_SUCCESS) return st;
    if (!found) return Missing(*c, k.id);
    if (lpType) *lpType = type;
    return DeliverData(type, data, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData) {
  return Guarded([&]() -> LSTATUS {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    HKEY target = hKey;
    bool opened = false;
    if (lpSubKey && *lpSubKey) {
      LSTATUS st = OpenOrCreate(hKey, lpSubKey, KEY_QUERY_VALUE, false, false, &target, nullptr);
      if (st != ERROR_SUCCESS) return st;
      opened = true;
    }
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(target, KEY_QUERY_VALUE, k, c);
    DWORD type = REG_SZ;
    std::string data;
    bool found = false;
    if (st == ERROR_SUCCESS) st = GetValue(*c, k.id, nullptr, type, data, found);
    if (st == ERROR_SUCCESS && !found) {
      bool exists = false;
      st = KeyExists(*c, k.id, exists);
      if (st == ERROR_SUCCESS && !exists) st = ERROR_KEY_DELETED;
    }
    if (opened) RegCloseKey(target);
    if (st != ERROR_SUCCESS) return st;
    // The old call reads the default value as text; an unset default reads as "".
    if (found && type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    data = std::string(data.c_str());
    data.push_back('\0');
    DWORD size = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
    st = DeliverData(REG_SZ, data, reinterpret_cast<LPBYTE>(lpData), lpcbData ? &size : nullptr);
    if (lpcbData) *lpcbData = static_cast<LONG>(size);
    return st;
  });
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, KEY_SET_VALUE, k, c);
    if (st != ERROR_SUCCESS) return st;
    if ((st = CheckValueName(lpValueName)) != ERROR_SUCCESS) return st;
    WriteTx tx(*c);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    {
      Query q(*c, kDeleteValue);
      q.Bind(1, k.id).Bind(2, Fold(lpValueName ? lpValueName : ""));
      int rc = q.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc, true);
      if (sqlite3_changes(c->db) == 0) return Missing(*c, k.id);
    }
    st = Touch(*c, kTouchKey, k.id, NowFiletime());
    if (st != ERROR_SUCCESS) return st;
    return tx.Commit();
  });
}

// Steps an enumeration query of the key keyId to its row. Past the last row, an enumeration
// ends with ERROR_NO_MORE_ITEMS, unless the key itself was deleted meanwhile.
static LSTATUS StepEnumeration(Connection& c, Query& q, int64_t keyId) {
  LSTATUS err = ERROR_SUCCESS;
  Row r = StepOne(q, err, false);
  if (r == Row::kFound) return ERROR_SUCCESS;
  if (r == Row::kError) return err;
  bool exists = false;
  err = KeyExists(c, keyId, exists);
  if (err != ERROR_SUCCESS) return err;
  return exists ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
}

// The version of the database this connection sees: data_version moves when another
// connection commits, total_changes when this one writes. While both stand still, nothing in
// the database has changed.
static bool DatabaseVersion(Connection& c, int64_t& dataVersion, int64_t& changes) {
  Query q(c, kDataVersion);
  if (q.Step() != SQLITE_ROW) return false;
  dataVersion = q.Int64(0);
  changes = sqlite3_total_changes64(c.db);
  return true;
}

namespace kp::registry {

// The calling thread's view of the registry's version: equal stamps on one thread mean that
// nothing in the database changed in between (another process's or thread's commit moves
// data_version, this connection's own writes move total_changes; the serial tells a new
// connection, after a fork or a reopen, from the old one). The COM runtime validates its cache
// of activation reads with it. False when the registry cannot be opened.
bool RegistryChangeStamp(uint64_t stamp[3]) {
  Connection* c = nullptr;
  if (ThreadConnection(c) != ERROR_SUCCESS) return false;
  int64_t dataVersion = 0, changes = 0;
  if (!DatabaseVersion(*c, dataVersion, changes)) return false;
  stamp[0] = c->serial;
  stamp[1] = static_cast<uint64_t>(dataVersion);
  stamp[2] = static_cast<uint64_t>(changes);
  return true;
}

}  // namespace kp::registry

// Puts q on row `index` of an enumeration of keyId (kind says of what) and steps to it.
// Callers list a key by asking for 0, 1, 2, ... and each answer is the row at that offset in
// name order. Looking each one up by its offset costs time in proportion to the offset, and a
// whole listing the square of the key's size; so each thread remembers, per handle, the name
// at the offset it last delivered, and the next offset (or the same one again) is found from
// that name in one index step. The shortcut is taken only while the database is unchanged
// since that name was read, so the answer is always the row at that offset, as before:
// callers that delete as they go see exactly what they saw without it.
static LSTATUS SeekEnumeration(Connection& c, EnumKind kind, HKEY h, int64_t keyId, DWORD index,
                               std::optional<Query>& q) {
  constexpr size_t kCursorsPerKind = 8;  // nested listings (a tree walk) each keep theirs
  const auto handle = reinterpret_cast<uintptr_t>(h);
  auto& cursors = c.cursors[kind];
  auto cursor = std::find_if(cursors.begin(), cursors.end(),
                             [&](const EnumCursor& e) { return e.handle == handle && e.key == keyId; });
  int64_t dataVersion = -1, changes = -1;
  bool versioned = DatabaseVersion(c, dataVersion, changes);
  bool follow = versioned && cursor != cursors.end() && cursor->dataVersion == dataVersion &&
                cursor->changes == changes &&
                (index == cursor->index || uint64_t(index) == uint64_t(cursor->index) + 1);
  if (follow) {
    q.emplace(c, kind == kSubKeys ? kEnumKeyFrom : kEnumValueFrom);
    // Blobs order byte by byte, then by length: the least name after X is X followed by a 0.
    std::string from = cursor->folded;
    if (index != cursor->index) from.push_back('\0');
    q->Bind(1, keyId).Bind(2, from);
  } else {
    q.emplace(c, kind == kSubKeys ? kEnumKey : kEnumValue);
    q->Bind(1, keyId).Bind(2, static_cast<int64_t>(index));
  }
  LSTATUS st = StepEnumeration(c, *q, keyId);
  if (cursor != cursors.end()) cursors.erase(cursor);
  if (st != ERROR_SUCCESS || !versioned) return st;
  if (cursors.size() >= kCursorsPerKind) cursors.erase(cursors.begin());
  cursors.push_back(
      EnumCursor{handle, keyId, index, std::string(q->Bytes(kind == kSubKeys ? 2 : 3)), dataVersion, changes});
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, KEY_ENUMERATE_SUB_KEYS, k, c);
    if (st != ERROR_SUCCESS) return st;
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    std::optional<Query> q;
    st = SeekEnumeration(*c, kSubKeys, hKey, k.id, dwIndex, q);
    if (st != ERROR_SUCCESS) return st;
    st = DeliverName(q->Bytes(0), lpName, lpcchName);
    if (st != ERROR_SUCCESS) return st;
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    ToFiletime(q->Int64(1), lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
  DWORD cch = cchName;
  return RegEnumKeyExA(hKey, dwIndex, lpName, &cch, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, KEY_QUERY_VALUE, k, c);
    if (st != ERROR_SUCCESS) return st;
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::optional<Query> q;
    st = SeekEnumeration(*c, kValues, hKey, k.id, dwIndex, q);
    if (st != ERROR_SUCCESS) return st;
    auto type = static_cast<DWORD>(q->Int64(1));
    std::string data(q->Bytes(2));
    st = DeliverName(q->Bytes(0), lpValueName, lpcchValueName);
    if (st != ERROR_SUCCESS) return st;
    if (lpType) *lpType = type;
    return DeliverData(type, data, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    OpenKey k{};
    Connection* c = nullptr;
    LSTATUS st = Prepare(hKey, KEY_QUERY_VALUE, k, c);
    if (st != ERROR_SUCCESS) return st;
    if (lpClass && !lpcchClass) return ERROR_INVALID_PARAMETER;
    LSTATUS err = ERROR_SUCCESS;
    int64_t written = 0;
    {
      Query q(*c, kWritten);
      q.Bind(1, k.id);
      Row r = StepOne(q, err, false);
      if (r == Row::kError) return err;
      if (r == Row::kNone) return ERROR_KEY_DELETED;
      written = q.Int64(0);
    }
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
    {
      Query q(*c, kInfoKeys);
      q.Bind(1, k.id);
      if (StepOne(q, err, false) != Row::kFound) return err != ERROR_SUCCESS ? err : ERROR_CANTREAD;
      subKeys = static_cast<DWORD>(q.Int64(0));
      maxSubKey = static_cast<DWORD>(q.Int64(1));
    }
    {
      Query q(*c, kInfoValues);
      q.Bind(1, k.id);
      if (StepOne(q, err, false) != Row::kFound) return err != ERROR_SUCCESS ? err : ERROR_CANTREAD;
      values = static_cast<DWORD>(q.Int64(0));
      maxValueName = static_cast<DWORD>(q.Int64(1));
      maxValue = static_cast<DWORD>(q.Int64(2));
    }
    if (lpClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = subKeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSubKey;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxValueName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxValue;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    ToFiletime(written, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}
