// DataServer over SQLite: the cursor (a rowid, the controlling order's key of that row, and the
// end flags), record numbers as ranks in rowid order, deletion marks, seeking in a column's
// order, and the host class "DataServer". See host/include/host/data_server.h for the contract.
//
// Record numbers are ranks, so that they run 1 ... RecCount without holes whatever rowids the
// table holds. A rank costs a count over the rows before it, except while the table is dense
// (its rowids are exactly 1 ... count, which appending through the server keeps): then the rank
// is the rowid. The count, the density and the current rank are cached until this server
// changes the table or PRAGMA data_version shows that another connection did.
#include "host/data_server.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/array.h"
#include "host/builder.h"
#include "host/compare.h"
#include "host/error.h"
#include "host/symbol.h"
#include "host/text.h"

namespace host {
namespace {

// The column that holds the deletion mark. It is kept out of columns, added on open when missing,
// and refused as a user field name.
constexpr const char* kDeletedColumn = "_deleted";
constexpr const char* kDefaultTable = "DATA";
constexpr const char* kDefaultColumn = "VALUE";
// How long SQLite keeps retrying a locked database before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;
// Record numbers and counts are 32-bit for callers; RecCount + 1 (the phantom record) must fit.
constexpr int64_t kMaxRecordNumber = int64_t(std::numeric_limits<uint32_t>::max()) - 1;

// Wraps the name in double quotes and doubles each quote inside it, so a"b becomes "a""b". Every
// table and column name placed in SQL text goes through here.
std::string QuoteIdent(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    q += c;
    if (c == '"') q += '"';
  }
  q += '"';
  return q;
}

// Compares the two names after Upper on both.
bool SameName(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// The deleter that lets Value own a copy made by sqlite3_value_dup.
struct ValueFree {
  void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

// A column value as a runtime value: integers as LONG (FLOAT beyond 32 bits), reals as FLOAT,
// text and blobs as STRING, NULL as nil.
Usual FromSql(sqlite3_value* v) {
  // In rowid order there is no key value; a null pointer reads as nil.
  if (v == nullptr) return Usual();
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return Usual(int64_t(sqlite3_value_int64(v)));
    case SQLITE_FLOAT:
      return Usual(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      const unsigned char* t = sqlite3_value_text(v);
      int n = sqlite3_value_bytes(v);
      // The length is taken after sqlite3_value_text, so it counts the bytes of the converted
      // text. std::max keeps a negative length from turning into a huge size.
      return Usual::Bytes(t, size_t(std::max(n, 0)));
    }
    case SQLITE_BLOB: {
      const void* b = sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      return Usual::Bytes(b, size_t(std::max(n, 0)));
    }
    default:
      return Usual();
  }
}

// The value as it reads back after being stored: what Seek compares found keys with.
Usual StoredForm(const Usual& u) {
  const Usual& v = u.Deref();
  switch (v.GetTag()) {
    case Tag::Logic:
      return Usual(int32_t(v.GetLogic() ? 1 : 0));
    case Tag::Date:
      return Usual(int32_t(v.GetDate()));
    case Tag::Float:
    case Tag::Real4:
    case Tag::Real8:
      return Usual(v.ToDouble());
    case Tag::Byte:
    case Tag::Short:
    case Tag::Word:
    case Tag::DWord:
      return Usual(v.ToInt64());
    case Tag::Symbol:
      return Usual(Symbol2String(v.GetSymbol()));
    case Tag::Psz:
      return Usual(v.GetPsz());
    default:
      return v;
  }
}

// Binds a runtime value; false for values a column cannot hold (arrays, objects, blocks, pointers).
bool BindUsual(sqlite3_stmt* st, int i, const Usual& u) {
  const Usual& v = u.Deref();
  switch (v.GetTag()) {
    case Tag::Nil:
      return sqlite3_bind_null(st, i) == SQLITE_OK;
    case Tag::Long:
    case Tag::Byte:
    case Tag::Short:
    case Tag::Word:
    case Tag::DWord:
      return sqlite3_bind_int64(st, i, v.ToInt64()) == SQLITE_OK;
    case Tag::Date:
      return sqlite3_bind_int64(st, i, v.GetDate()) == SQLITE_OK;
    case Tag::Logic:
      return sqlite3_bind_int64(st, i, v.GetLogic() ? 1 : 0) == SQLITE_OK;
    case Tag::Float:
    case Tag::Real4:
    case Tag::Real8:
      return sqlite3_bind_double(st, i, v.ToDouble()) == SQLITE_OK;
    case Tag::String: {
      std::string_view s = v.GetString();
      if (s.size() > size_t(std::numeric_limits<int>::max())) return false;
      return sqlite3_bind_text(st, i, s.data(), int(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    case Tag::Symbol: {
      std::string_view s = Symbol2String(v.GetSymbol());
      return sqlite3_bind_text(st, i, s.data(), int(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    case Tag::Psz: {
      const char* p = v.GetPsz();
      return sqlite3_bind_text(st, i, p ? p : "", -1, SQLITE_TRANSIENT) == SQLITE_OK;
    }
    default:
      return false;
  }
}

}  // namespace

// Holds the connection, the cursor and the cached statistics. Every public method except Close,
// IsOpen, SetDeleted and Found calls Ready first.
struct DataServer::Impl {
  // A row the cursor can stand on: its rowid and its key in the controlling order (null in rowid
  // order).
  struct Row {
    int64_t rowid = 0;
    Value key;
  };

  // One use of a cached statement; resets it (bindings cleared) when the use ends, also when a
  // raised error unwinds through it.
  class Use {
   public:
    explicit Use(sqlite3_stmt* st) : st_(st) {}
    ~Use() {
      if (st_ != nullptr) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* get() const { return st_; }
    explicit operator bool() const { return st_ != nullptr; }

   private:
    sqlite3_stmt* st_;
  };

  // The owning object, set by the constructor. Raised errors carry it as MethodSelf.
  DataServer* self = nullptr;
  sqlite3* db = nullptr;
  std::string qtable;
  std::vector<std::string> columns;  // the table's columns without the deletion mark
  std::string order;                 // controlling order's column; "" for rowid order
  // The quoted form of order; it is empty whenever order is.
  std::string qorder;
  // While this is true, Filter keeps marked rows out of movement queries. GoTo, RecCount and RecNo
  // still count them.
  bool hideDeleted = false;

  // eof marks the phantom record. Both eof and bof stay true until a row is reached.
  bool eof = true;
  bool bof = true;
  // The result of the last Seek. Seek and Open clear it.
  bool found = false;
  // The current row's rowid, and its value in the controlling order. key is empty in rowid order
  // and on the phantom.
  int64_t rowid = 0;
  Value key;

  int64_t dataVersion = -1;
  // statsValid guards count and dense. recNo is kept apart from them, because moves set it without
  // a recount.
  bool statsValid = false;
  int64_t count = 0;
  bool dense = true;
  int64_t recNo = 0;  // rank of the current row; 0 while unknown

  // Prepared statements keyed by their exact SQL text. Each distinct text is prepared once per
  // open, and CloseDb finalizes them all.
  std::unordered_map<std::string, sqlite3_stmt*> statements;

  ~Impl() { CloseDb(); }

  // Statements are finalized before sqlite3_close_v2, so the connection has nothing left open on
  // it.
  void CloseDb() noexcept {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    statements.clear();
    key.reset();
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
  }

  // ---- errors ----------------------------------------------------------------------------
  void Fail(int32_t genCode, std::string_view operation, std::string_view text, int osCode = 0) {
    Ref<Error> e = NewError(genCode, text);
    if (!e) return;
    e->SubSystem = "DataServer";
    e->Operation = std::string(operation);
    e->OsCode = osCode;
    e->MethodSelf = Usual(static_cast<Object*>(self));
    Raise(Usual(e));
  }
  // Reads the connection's latest error message and extended code. It must run before another
  // statement on db replaces them.
  void FailSql(int32_t genCode, std::string_view operation) {
    std::string text = "SQLite: ";
    text += db != nullptr ? sqlite3_errmsg(db) : "no database";
    Fail(genCode, operation, text, db != nullptr ? sqlite3_extended_errcode(db) : 0);
  }

  // ---- statements ------------------------------------------------------------------------
  Use Prepare(const std::string& sql, std::string_view operation) {
    auto it = statements.find(sql);
    if (it != statements.end()) return Use(it->second);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      FailSql(EG_READ, operation);
      return Use(nullptr);
    }
    statements.emplace(sql, st);
    return Use(st);
  }
  // SQLITE_ROW or SQLITE_DONE; anything else is raised and answered as SQLITE_ERROR.
  int Step(const Use& u, int32_t genCode, std::string_view operation) {
    int rc = sqlite3_step(u.get());
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
    FailSql(genCode, operation);
    return SQLITE_ERROR;
  }
  // true only when the statement finishes without giving a row. A row counts as failure without
  // anything being raised.
  bool Exec(const std::string& sql, std::string_view operation, int32_t genCode = EG_WRITE) {
    Use u = Prepare(sql, operation);
    return u && Step(u, genCode, operation) == SQLITE_DONE;
  }
  // Binds ?1 and ?2 of a movement query where the statement has them.
  bool BindKeyRow(const Use& u, sqlite3_value* k, int64_t r) {
    int n = sqlite3_bind_parameter_count(u.get());
    if (n >= 1 && (k != nullptr ? sqlite3_bind_value(u.get(), 1, k) : sqlite3_bind_null(u.get(), 1)) != SQLITE_OK)
      return false;
    if (n >= 2 && sqlite3_bind_int64(u.get(), 2, r) != SQLITE_OK) return false;
    return true;
  }

  // ---- the state of the database ---------------------------------------------------------
  bool Ready(std::string_view operation) {
    if (db == nullptr) {
      Fail(EG_OPEN, operation, "the data server is not open");
      return false;
    }
    Use u = Prepare("PRAGMA data_version", operation);
    if (!u || Step(u, EG_READ, operation) != SQLITE_ROW) return false;
    int64_t v = sqlite3_column_int64(u.get(), 0);
    if (v != dataVersion) {
      dataVersion = v;
      Changed();
      if (!eof && !order.empty()) ReloadKey();
    }
    return true;
  }
  void Changed() {
    statsValid = false;
    recNo = 0;
  }
  // One query gives the count and the lowest and highest rowid. Rowids 1,2,3 give count 3, min 1,
  // max 3, so the table is dense; after deleting rowid 2, count 2 differs from max 3. ifnull makes
  // an empty table give zeros, and an empty table counts as dense.
  bool Stats() {
    if (statsValid) return true;
    Use u = Prepare("SELECT count(*), ifnull(min(rowid), 0), ifnull(max(rowid), 0) FROM " + qtable, "RecCount");
    if (!u || Step(u, EG_READ, "RecCount") != SQLITE_ROW) return false;
    count = sqlite3_column_int64(u.get(), 0);
    int64_t lo = sqlite3_column_int64(u.get(), 1), hi = sqlite3_column_int64(u.get(), 2);
    dense = count == 0 || (lo == 1 && hi == count);
    statsValid = true;
    return true;
  }
  // Gives 0 when the statistics cannot be read.
  int64_t Count() { return Stats() ? std::min(count, kMaxRecordNumber) : 0; }

  // Rank of a rowid among the table's rows (for a row that is gone: where it would stand).
  int64_t RankOf(int64_t r) {
    if (!Stats()) return 0;
    if (dense) return std::clamp<int64_t>(r, 1, count + 1);
    Use u = Prepare("SELECT count(*) FROM " + qtable + " WHERE rowid < ?1", "RecNo");
    if (!u || sqlite3_bind_int64(u.get(), 1, r) != SQLITE_OK || Step(u, EG_READ, "RecNo") != SQLITE_ROW) return 0;
    return std::min<int64_t>(sqlite3_column_int64(u.get(), 0) + 1, kMaxRecordNumber + 1);
  }
  // The rowid of record number n (1 ... count).
  std::optional<int64_t> RowidOf(int64_t n) {
    if (!Stats() || n < 1 || n > count) return std::nullopt;
    if (dense) return n;
    Use u = Prepare("SELECT rowid FROM " + qtable + " ORDER BY rowid LIMIT 1 OFFSET ?1", "GoTo");
    if (!u || sqlite3_bind_int64(u.get(), 1, n - 1) != SQLITE_OK || Step(u, EG_READ, "GoTo") != SQLITE_ROW)
      return std::nullopt;
    return sqlite3_column_int64(u.get(), 0);
  }

  // ---- the cursor --------------------------------------------------------------------------
  std::string KeyExpr() const { return order.empty() ? "NULL" : qorder; }
  // Appended after a WHERE condition, so every query that uses it supplies one ("1" when there is
  // no condition).
  std::string Filter() const { return hideDeleted ? std::string(" AND ") + QuoteIdent(kDeletedColumn) + " = 0" : ""; }

  // A rank of 0 means unknown; RecNo then computes it when asked.
  void ToRow(Row row, int64_t rank = 0) {
    eof = false;
    bof = false;
    rowid = row.rowid;
    key = std::move(row.key);
    recNo = rank;
  }
  // bof is set only when the table has no rows at all, marked rows included.
  void ToPhantom() {
    eof = true;
    rowid = 0;
    key.reset();
    recNo = 0;
    bof = Count() == 0;
  }
  // When the row is gone, key keeps its previous value, so Neighbour still works from the last
  // known key.
  void ReloadKey() {
    Use u = Prepare("SELECT " + qorder + " FROM " + qtable + " WHERE rowid = ?1", "order");
    if (!u || sqlite3_bind_int64(u.get(), 1, rowid) != SQLITE_OK) return;
    if (Step(u, EG_READ, "order") == SQLITE_ROW) key.reset(sqlite3_value_dup(sqlite3_column_value(u.get(), 0)));
  }

  // The first row a query gives (columns rowid, key).
  std::optional<Row> Fetch(const std::string& where, const std::string& orderBy, sqlite3_value* k, int64_t r,
                           std::string_view operation) {
    std::string sql = "SELECT rowid, " + KeyExpr() + " FROM " + qtable + " WHERE " + where + Filter() + " ORDER BY " +
                      orderBy + " LIMIT 1";
    Use u = Prepare(sql, operation);
    if (!u) return std::nullopt;
    if (!BindKeyRow(u, k, r)) {
      FailSql(EG_READ, operation);
      return std::nullopt;
    }
    if (Step(u, EG_READ, operation) != SQLITE_ROW) return std::nullopt;
    Row row;
    row.rowid = sqlite3_column_int64(u.get(), 0);
    if (!order.empty()) row.key.reset(sqlite3_value_dup(sqlite3_column_value(u.get(), 1)));
    return row;
  }
  // The rowid tiebreak makes the order total. Equal keys run in rowid order, and Neighbour can
  // resume inside a run of equal keys.
  std::string Ascending() const { return order.empty() ? "rowid" : qorder + ", rowid"; }
  std::string Descending() const { return order.empty() ? "rowid DESC" : qorder + " DESC, rowid DESC"; }

  // "1" is a condition that is always true, so Filter still has a WHERE clause to join.
  std::optional<Row> First(bool last) { return Fetch("1", last ? Descending() : Ascending(), nullptr, 0, "GoTop"); }

  // The row after (or before) the current one in the controlling order. Rows whose key is NULL
  // come first, as SQLite sorts them.
  std::optional<Row> Neighbour(bool forward) {
    if (order.empty())
      return forward ? Fetch("rowid > ?2", "rowid", nullptr, rowid, "Skip")
                     : Fetch("rowid < ?2", "rowid DESC", nullptr, rowid, "Skip");
    sqlite3_value* k = key.get();
    const bool nullKey = k == nullptr || sqlite3_value_type(k) == SQLITE_NULL;
    const std::string& c = qorder;
    std::optional<Row> r;
    if (forward) {
      if (nullKey) {
        r = Fetch(c + " IS NULL AND rowid > ?2", "rowid", k, rowid, "Skip");
        if (!r) r = Fetch(c + " IS NOT NULL", Ascending(), k, rowid, "Skip");
      } else {
        r = Fetch(c + " = ?1 AND rowid > ?2", "rowid", k, rowid, "Skip");
        if (!r) r = Fetch(c + " > ?1", Ascending(), k, rowid, "Skip");
      }
    } else {
      if (nullKey) {
        r = Fetch(c + " IS NULL AND rowid < ?2", "rowid DESC", k, rowid, "Skip");
      } else {
        r = Fetch(c + " = ?1 AND rowid < ?2", "rowid DESC", k, rowid, "Skip");
        if (!r) r = Fetch(c + " < ?1", Descending(), k, rowid, "Skip");
        if (!r) r = Fetch(c + " IS NULL", "rowid DESC", k, rowid, "Skip");
      }
    }
    return r;
  }

  // A step of one record keeps a known rank known while every row counts (rowid order, no
  // hidden records).
  int64_t StepRank(int64_t delta) const { return order.empty() && !hideDeleted && recNo > 0 ? recNo + delta : 0; }

  // Sets or clears the deletion mark of the current record.
  bool Mark(int mark, std::string_view operation) {
    if (!Ready(operation) || eof) return false;
    Use u = Prepare(
        "UPDATE " + qtable + " SET " + QuoteIdent(kDeletedColumn) + " = " + std::to_string(mark) + " WHERE rowid = ?1",
        operation);
    if (!u || sqlite3_bind_int64(u.get(), 1, rowid) != SQLITE_OK) return false;
    if (Step(u, EG_WRITE, operation) != SQLITE_DONE) return false;
    return sqlite3_changes(db) > 0;
  }

  // ---- columns -----------------------------------------------------------------------------
  bool LoadColumns(std::string_view operation) {
    columns.clear();
    bool hasMark = false;
    Use u = Prepare("PRAGMA table_info(" + qtable + ")", operation);
    if (!u) return false;
    int rc;
    while ((rc = Step(u, EG_OPEN, operation)) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(u.get(), 1);
      std::string n = name != nullptr ? reinterpret_cast<const char*>(name) : "";
      if (SameName(n, kDeletedColumn))
        hasMark = true;
      else
        columns.push_back(std::move(n));
    }
    if (rc != SQLITE_DONE) return false;
    return hasMark || columns.empty() ||
           Exec("ALTER TABLE " + qtable + " ADD COLUMN " + QuoteIdent(kDeletedColumn) + " INTEGER NOT NULL DEFAULT 0",
                operation, EG_OPEN);
  }
  // The 0-based index of a column named (any case) or numbered (1-based); -1 when there is none.
  int ColumnIndex(const Usual& field) {
    const Usual& f = field.Deref();
    if (f.IsNumeric()) {
      double d = f.ToDouble();
      if (!std::isfinite(d) || d < 1 || d > double(columns.size())) return -1;
      return int(d) - 1;
    }
    std::string_view name;
    std::string symText;
    if (f.IsString())
      name = f.GetString();
    else if (f.IsSymbol())
      name = Symbol2String(f.GetSymbol());
    else
      return -1;
    for (size_t i = 0; i < columns.size(); ++i)
      if (SameName(columns[i], name)) return int(i);
    return -1;
  }
  int FieldIndex(const Usual& field, std::string_view operation) {
    int i = ColumnIndex(field);
    if (i < 0 && LoadColumns(operation)) i = ColumnIndex(field);  // another connection may have added it
    // Raises EG_ARG and still returns -1, so callers stop on a negative index.
    if (i < 0) Fail(EG_ARG, operation, "no such field: " + AsString(field));
    return i;
  }
};

// self lets raised errors name this object.
DataServer::DataServer() : impl_(std::make_unique<Impl>()) { impl_->self = this; }
DataServer::~DataServer() = default;

bool DataServer::IsOpen() const noexcept { return impl_->db != nullptr; }
// order, hideDeleted and found survive Close; Open clears order and found.
void DataServer::Close() noexcept {
  impl_->CloseDb();
  impl_->eof = impl_->bof = true;
  impl_->statsValid = false;
}

// A nil or empty file opens an in-memory database private to this connection. A nil or empty table
// name becomes DATA. An existing table keeps its columns and ignores fields. A new one takes the
// names in fields, or VALUE when there are none.
bool DataServer::Open(const Usual& file, const Usual& table, const Usual& fields) {
  Impl& m = *impl_;
  Close();
  std::string path = file.Deref().IsNil() ? "" : AsString(file);
  if (path.empty()) path = ":memory:";
  std::string name = table.Deref().IsNil() ? "" : AsString(table);
  if (name.empty()) name = kDefaultTable;
  // c_str() would cut a name at its first NUL, so such names are refused.
  if (path.find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
    m.Fail(EG_ARG, "Open", "a file or table name holds a NUL character");
    return false;
  }
  int rc = sqlite3_open_v2(path.c_str(), &m.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    m.FailSql(EG_OPEN, "Open");
    // sqlite3_open_v2 can hand back a connection even when it fails; Close releases it.
    Close();
    return false;
  }
  sqlite3_busy_timeout(m.db, kBusyTimeoutMs);
  m.qtable = QuoteIdent(name);
  if (!m.LoadColumns("Open")) {
    Close();
    return false;
  }
  if (m.columns.empty()) {
    std::vector<std::string> names;
    const Usual& f = fields.Deref();
    if (f.IsArray()) {
      Array a = f.GetArray();
      for (size_t i = 1; i <= a.Len(); ++i) {
        Usual n = a.Get(i);
        std::string text = n.IsSymbol() ? std::string(Symbol2String(n.GetSymbol())) : AsString(n);
        // Elements that are neither strings nor symbols are emptied, so a number such as 5 is
        // refused.
        if (!n.IsString() && !n.IsSymbol()) text.clear();
        if (text.empty() || SameName(text, kDeletedColumn) || text.find('\0') != std::string::npos) {
          m.Fail(EG_ARG, "Open", "not a usable field name: " + AsString(n));
          Close();
          return false;
        }
        names.push_back(std::move(text));
      }
    }
    if (names.empty()) names.push_back(kDefaultColumn);
    std::string sql = "CREATE TABLE " + m.qtable + " (";
    // The columns are declared without types.
    for (const std::string& n : names) sql += QuoteIdent(n) + ", ";
    sql += QuoteIdent(kDeletedColumn) + " INTEGER NOT NULL DEFAULT 0)";
    if (!m.Exec(sql, "Open", EG_CREATE) || !m.LoadColumns("Open")) {
      Close();
      return false;
    }
  }
  // Rowid tables only: record numbers are ranks in rowid order.
  sqlite3_stmt* probe = nullptr;
  // A table declared WITHOUT ROWID has no rowid column, so this prepare fails and Open reports it.
  rc = sqlite3_prepare_v2(m.db, ("SELECT rowid FROM " + m.qtable + " LIMIT 0").c_str(), -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc != SQLITE_OK) {
    m.FailSql(EG_OPEN, "Open");
    Close();
    return false;
  }
  m.order.clear();
  m.found = false;
  // On an empty table the server stays open on the phantom record but Open returns false; IsOpen
  // tells the two apart.
  return GoTop();
}

bool DataServer::GoTop() {
  Impl& m = *impl_;
  if (!m.Ready("GoTop")) return false;
  std::optional<Impl::Row> r = m.First(false);
  if (!r) {
    m.ToPhantom();
    return false;
  }
  // Rank 1 is known only in rowid order with every row visible.
  m.ToRow(std::move(*r), m.order.empty() && !m.hideDeleted ? 1 : 0);
  return true;
}

bool DataServer::GoBottom() {
  Impl& m = *impl_;
  if (!m.Ready("GoBottom")) return false;
  std::optional<Impl::Row> r = m.First(true);
  if (!r) {
    m.ToPhantom();
    return false;
  }
  m.ToRow(std::move(*r), m.order.empty() && !m.hideDeleted ? m.Count() : 0);
  return true;
}

// nil means 1. Fractions are truncated toward zero: 2.9 steps 2 and -1.5 steps -1. Each step is
// one query.
bool DataServer::Skip(const Usual& n) {
  Impl& m = *impl_;
  if (!m.Ready("Skip")) return false;
  const Usual& v = n.Deref();
  const double d = v.IsNil() ? 1.0 : v.IsNumeric() ? std::trunc(v.ToDouble()) : NAN;
  if (!std::isfinite(d)) {
    m.Fail(EG_ARG, "Skip", "Skip takes a number of records");
    return false;
  }
  // No table has more records than this; a longer skip ends at the same end.
  constexpr double kLongest = double(kMaxRecordNumber) + 1;
  // The clamp keeps the conversion in range: at most ±4294967295, which fits int64.
  int64_t steps = int64_t(std::clamp(d, -kLongest, kLongest));
  if (steps == 0) {
    // A zero skip re-reads the current row's key, picking up changes to it.
    if (!m.eof && !m.order.empty()) m.ReloadKey();
    return !m.eof;
  }
  if (steps > 0) {
    // Forward from the phantom record stays there.
    if (m.eof) return false;
    for (; steps > 0; --steps) {
      std::optional<Impl::Row> r = m.Neighbour(true);
      if (!r) {
        m.ToPhantom();
        return false;
      }
      m.ToRow(std::move(*r), m.StepRank(1));
    }
    return true;
  }
  if (m.eof) {  // back from the phantom record: the last record is one step
    std::optional<Impl::Row> r = m.First(true);
    if (!r) {
      m.ToPhantom();
      // An empty table is at both ends at once.
      m.bof = true;
      return false;
    }
    m.ToRow(std::move(*r), m.order.empty() && !m.hideDeleted ? m.Count() : 0);
    ++steps;
  }
  for (; steps < 0; ++steps) {
    std::optional<Impl::Row> r = m.Neighbour(false);
    if (!r) {
      // Before the first record: stand on the first one with BoF set.
      std::optional<Impl::Row> top = m.First(false);
      if (top)
        m.ToRow(std::move(*top), m.order.empty() && !m.hideDeleted ? 1 : 0);
      else
        m.ToPhantom();
      // bof is set even when a first row was found: it tells the caller the skip ran past the top.
      m.bof = true;
      return false;
    }
    m.ToRow(std::move(*r), m.StepRank(-1));
  }
  return true;
}

// Numbers are ranks over all rows, marked ones included even while hidden. 3.5 goes to record 3.
// Out-of-range numbers give the phantom and false; non-numbers raise.
bool DataServer::GoTo(const Usual& n) {
  Impl& m = *impl_;
  if (!m.Ready("GoTo")) return false;
  const Usual& v = n.Deref();
  if (!v.IsNumeric()) {
    m.Fail(EG_ARG, "GoTo", "GoTo takes a record number");
    return false;
  }
  double d = v.ToDouble();
  std::optional<int64_t> r;
  int64_t recNo = 0;
  if (std::isfinite(d) && d >= 1 && d <= double(kMaxRecordNumber)) {
    recNo = int64_t(d);
    r = m.RowidOf(recNo);
  }
  if (!r) {
    m.ToPhantom();
    return false;
  }
  Impl::Row row;
  row.rowid = *r;
  m.ToRow(std::move(row), recNo);
  // RowidOf gives only the rowid, so the key of the new row is read separately.
  if (!m.order.empty()) m.ReloadKey();
  return true;
}

// The key is put in stored form and then passed through "SELECT ?1", so SQL compares a value of
// the type that would be written. The first row in (key, rowid) order with a key at or above it is
// tested with the host's Equal. With exact off, sought "AB" is found in "ABC". A soft seek stands
// on that row even when it does not match; otherwise a failed seek goes to the phantom.
bool DataServer::Seek(const Usual& key, const Usual& softSeek) {
  Impl& m = *impl_;
  if (!m.Ready("Seek")) return false;
  m.found = false;
  if (m.order.empty()) {
    m.Fail(EG_ARG, "Seek", "Seek needs an order: name a field with SetOrder first");
    return false;
  }
  Usual sought = StoredForm(key);
  sqlite3_stmt* raw = nullptr;
  Impl::Use bind = m.Prepare("SELECT ?1", "Seek");  // turns the key into an SQL value once
  if (!bind) return false;
  raw = bind.get();
  if (!BindUsual(raw, 1, sought)) {
    m.Fail(EG_DATATYPE, "Seek", "a data server key is a number, date, logic or string");
    return false;
  }
  if (m.Step(bind, EG_READ, "Seek") != SQLITE_ROW) return false;
  // The column value is valid only until bind is reset, so an owned copy is taken.
  Value k(sqlite3_value_dup(sqlite3_column_value(raw, 0)));
  std::optional<Impl::Row> r = m.Fetch(m.qorder + " >= ?1", m.Ascending(), k.get(), 0, "Seek");
  const bool soft = softSeek.Deref().IsLogic() && softSeek.Deref().GetLogic();
  m.found = r && Equal(FromSql(r->key.get()), sought);
  if (r && (m.found || soft))
    m.ToRow(std::move(*r));
  else
    m.ToPhantom();
  return m.found;
}

// The new row has only defaults: NULL in the fields and mark 0. Cached statistics are updated
// instead of recounted. With count 3 and a dense table, rowid 4 gives count 4 and rank 4; rowid 10
// makes the table not dense and leaves the rank unknown.
bool DataServer::Append() {
  Impl& m = *impl_;
  if (!m.Ready("Append")) return false;
  if (!m.Exec("INSERT INTO " + m.qtable + " DEFAULT VALUES", "Append")) return false;
  Impl::Row row;
  row.rowid = sqlite3_last_insert_rowid(m.db);
  const bool wasValid = m.statsValid;
  if (wasValid) {
    ++m.count;
    m.dense = m.dense && row.rowid == m.count;
  }
  m.ToRow(std::move(row), wasValid && m.dense ? m.count : 0);
  // The new row's key is read from the table, since the cursor needs it to find neighbours in the
  // controlling order.
  if (!m.order.empty()) m.ReloadKey();
  return true;
}

// Each returns true only when a row changed. The cursor stays on the row even when marked rows are
// hidden.
bool DataServer::Delete() { return impl_->Mark(1, "Delete"); }
bool DataServer::Recall() { return impl_->Mark(0, "Recall"); }

// Rows stay in the table, so the statistics and ranks remain valid. The cursor moves to the
// phantom record.
bool DataServer::DeleteAll() {
  Impl& m = *impl_;
  if (!m.Ready("DeleteAll")) return false;
  if (!m.Exec("UPDATE " + m.qtable + " SET " + QuoteIdent(kDeletedColumn) + " = 1", "DeleteAll")) return false;
  m.ToPhantom();
  return true;
}

// Removing rows can leave rowid gaps, so the statistics are dropped. GoTop's result is ignored,
// and Pack reports success even when the table ends up empty.
bool DataServer::Pack() {
  Impl& m = *impl_;
  if (!m.Ready("Pack")) return false;
  if (!m.Exec("DELETE FROM " + m.qtable + " WHERE " + QuoteIdent(kDeletedColumn) + " <> 0", "Pack")) return false;
  m.Changed();
  GoTop();
  return true;
}

// After Changed, the next Stats reads an empty, dense table.
bool DataServer::Zap() {
  Impl& m = *impl_;
  if (!m.Ready("Zap")) return false;
  if (!m.Exec("DELETE FROM " + m.qtable, "Zap")) return false;
  m.Changed();
  m.ToPhantom();
  return true;
}

// Gives nil on the phantom or for an unknown field (which also raises). Each call reads the table
// afresh.
Usual DataServer::FieldGet(const Usual& field) {
  Impl& m = *impl_;
  if (!m.Ready("FieldGet")) return Usual();
  int i = m.FieldIndex(field, "FieldGet");
  if (i < 0 || m.eof) return Usual();
  Impl::Use u =
      m.Prepare("SELECT " + QuoteIdent(m.columns[size_t(i)]) + " FROM " + m.qtable + " WHERE rowid = ?1", "FieldGet");
  if (!u || sqlite3_bind_int64(u.get(), 1, m.rowid) != SQLITE_OK) return Usual();
  if (m.Step(u, EG_READ, "FieldGet") != SQLITE_ROW) return Usual();
  return FromSql(sqlite3_column_value(u.get(), 0));
}

// Returns the dereferenced value written, or nil on failure. Values a column cannot hold raise
// EG_DATATYPE.
Usual DataServer::FieldPut(const Usual& field, const Usual& value) {
  Impl& m = *impl_;
  if (!m.Ready("FieldPut")) return Usual();
  int i = m.FieldIndex(field, "FieldPut");
  if (i < 0 || m.eof) return Usual();
  const std::string& column = m.columns[size_t(i)];
  Impl::Use u = m.Prepare("UPDATE " + m.qtable + " SET " + QuoteIdent(column) + " = ?1 WHERE rowid = ?2", "FieldPut");
  if (!u) return Usual();
  if (!BindUsual(u.get(), 1, value)) {
    m.Fail(EG_DATATYPE, "FieldPut", "a field holds a number, date, logic, string or nil");
    return Usual();
  }
  if (sqlite3_bind_int64(u.get(), 2, m.rowid) != SQLITE_OK || m.Step(u, EG_WRITE, "FieldPut") != SQLITE_DONE)
    return Usual();
  // Writing the order column moves the row in the order, so the key is reloaded for Skip.
  if (!m.order.empty() && SameName(column, m.order)) m.ReloadKey();
  return value.Deref();
}

// Counts the columns from the last LoadColumns, without the mark, and does not reload them.
uint32_t DataServer::FCount() {
  Impl& m = *impl_;
  if (!m.Ready("FCount")) return 0;
  return uint32_t(std::min<size_t>(m.columns.size(), std::numeric_limits<uint32_t>::max()));
}

std::string DataServer::FieldName(const Usual& n) {
  Impl& m = *impl_;
  if (!m.Ready("FieldName")) return "";
  int i = m.FieldIndex(n, "FieldName");
  // Names come back upper-cased; an unknown field gives "".
  return i < 0 ? "" : Upper(m.columns[size_t(i)]);
}

// nil, "" or 0 return to rowid order. Otherwise an index named from the table and the column, such
// as "DATA$VALUE" for DATA and VALUE, is created if absent. The cursor stays on its row, and the
// row's key is reloaded.
bool DataServer::SetOrder(const Usual& column) {
  Impl& m = *impl_;
  if (!m.Ready("SetOrder")) return false;
  const Usual& c = column.Deref();
  if (c.IsNil() || (c.IsString() && c.GetString().empty()) || (c.IsNumeric() && c.ToDouble() == 0)) {
    m.order.clear();
    m.qorder.clear();
    m.key.reset();
    return true;
  }
  int i = m.FieldIndex(c, "SetOrder");
  if (i < 0) return false;
  const std::string& name = m.columns[size_t(i)];
  // The index name is derived from identifiers the table already has, and quoted.
  std::string tableName = m.qtable.substr(1, m.qtable.size() - 2);
  if (!m.Exec("CREATE INDEX IF NOT EXISTS " + QuoteIdent(tableName + "$" + name) + " ON " + m.qtable + " (" +
                  QuoteIdent(name) + ")",
              "SetOrder"))
    return false;
  m.order = name;
  m.qorder = QuoteIdent(name);
  m.key.reset();
  if (!m.eof) m.ReloadKey();
  return true;
}

// A non-logic argument leaves the setting as it is. The previous setting is returned either way.
// The cursor does not move, even onto a visible row.
bool DataServer::SetDeleted(const Usual& hide) {
  bool old = impl_->hideDeleted;
  if (hide.Deref().IsLogic()) {
    impl_->hideDeleted = hide.Deref().GetLogic();
    impl_->recNo = impl_->eof ? 0 : impl_->recNo;
  }
  return old;
}

// Counts every row, marked ones included, capped at kMaxRecordNumber.
uint32_t DataServer::RecCount() {
  Impl& m = *impl_;
  if (!m.Ready("RecCount")) return 0;
  return uint32_t(m.Count());
}

uint32_t DataServer::RecNo() {
  Impl& m = *impl_;
  if (!m.Ready("RecNo")) return 0;
  // The phantom record's number is one past the count: with 3 rows it is 4.
  if (m.eof) return uint32_t(m.Count() + 1);
  // A rank that is unknown is computed once and kept until the next move or change.
  if (m.recNo == 0) m.recNo = m.RankOf(m.rowid);
  return uint32_t(std::min(m.recNo, kMaxRecordNumber + 1));
}

// A closed server, or a failed Ready, reports both ends.
bool DataServer::BoF() {
  if (!impl_->Ready("BoF")) return true;
  return impl_->bof;
}

bool DataServer::EoF() {
  if (!impl_->Ready("EoF")) return true;
  return impl_->eof;
}

bool DataServer::Deleted() {
  Impl& m = *impl_;
  if (!m.Ready("Deleted") || m.eof) return false;
  Impl::Use u =
      m.Prepare("SELECT " + QuoteIdent(kDeletedColumn) + " FROM " + m.qtable + " WHERE rowid = ?1", "Deleted");
  if (!u || sqlite3_bind_int64(u.get(), 1, m.rowid) != SQLITE_OK) return false;
  int rc = m.Step(u, EG_READ, "Deleted");
  // A row that has vanished counts as deleted; on the phantom the answer is false.
  if (rc == SQLITE_DONE) return true;  // removed by another connection
  return rc == SQLITE_ROW && sqlite3_column_int64(u.get(), 0) != 0;
}

// Runs no Ready and no query; it gives the stored result of the last Seek.
bool DataServer::Found() const noexcept { return impl_->found; }

// Exposes the server to the host. Init opens with the file, table and fields arguments and ignores
// Open's result. LastRec is another name for RecCount, and Used reports IsOpen.
static Register dataServerClass([] {
  ClassDef<DataServer>("DataServer")
      .Init([](DataServer& s, Args a) { s.Open(a.At(0), a.At(1), a.At(2)); })
      .Method("GoTop", &DataServer::GoTop)
      .Method("GoBottom", &DataServer::GoBottom)
      .Method("Skip", [](DataServer& s, Args a) { return s.Skip(a.At(0)); })
      .Method("GoTo", [](DataServer& s, Args a) { return s.GoTo(a.At(0)); })
      .Method("Seek", [](DataServer& s, Args a) { return s.Seek(a.At(0), a.At(1)); })
      .Method("Append", [](DataServer& s, Args) { return s.Append(); })
      .Method("Delete", [](DataServer& s, Args) { return s.Delete(); })
      .Method("Recall", &DataServer::Recall)
      .Method("DeleteAll", [](DataServer& s, Args) { return s.DeleteAll(); })
      .Method("Pack", &DataServer::Pack)
      .Method("Zap", &DataServer::Zap)
      .Method("FieldGet", [](DataServer& s, Args a) { return s.FieldGet(a.At(0)); })
      .Method("FieldPut", [](DataServer& s, Args a) { return s.FieldPut(a.At(0), a.At(1)); })
      .Method("FieldName", [](DataServer& s, Args a) { return s.FieldName(a.At(0)); })
      .Method("SetOrder", [](DataServer& s, Args a) { return s.SetOrder(a.At(0)); })
      .Method("SetDeleted", [](DataServer& s, Args a) { return s.SetDeleted(a.At(0)); })
      .Method("Close", [](DataServer& s, Args) { s.Close(); })
      .Access("RecCount", &DataServer::RecCount)
      .Access("LastRec", &DataServer::RecCount)
      .Access("RecNo", &DataServer::RecNo)
      .Access("BoF", &DataServer::BoF)
      .Access("EoF", &DataServer::EoF)
      .Access("Deleted", &DataServer::Deleted)
      .Access("Found", &DataServer::Found)
      .Access("FCount", &DataServer::FCount)
      .Access("Used", &DataServer::IsOpen);
});

}  // namespace host
