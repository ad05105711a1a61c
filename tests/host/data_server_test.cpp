// The record-oriented DataServer on SQLite: cursor positions and end flags after every kind of
// move, deletion marks and their effect on numbering, seeking in a column's order, record
// numbers over rowids with holes, another connection changing the file between two moves, value
// round trips, and the errors bad input raises.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/data_server.h"
#include "host/host.h"
#include "test_support.h"

namespace {

using host::Usual;

struct Server {
  Usual obj;
  explicit Server(Usual file = Usual(), Usual table = Usual(), Usual fields = Usual())
      : obj(host::CreateInstance("DataServer", file, table, fields)) {}
  template <class... A>
  Usual Send(std::string_view m, A&&... a) const {
    return host::Send(obj, m, std::forward<A>(a)...);
  }
  Usual Get(std::string_view p) const { return host::IVarGet(obj, p); }
  int64_t RecNo() const { return Get("RecNo").ToInt64(); }
  int64_t RecCount() const { return Get("RecCount").ToInt64(); }
  bool Bof() const { return Get("BoF").GetLogic(); }
  bool Eof() const { return Get("EoF").GetLogic(); }
  // Appends records whose field VALUE holds the given values.
  void Fill(const std::vector<Usual>& values) const {
    for (const Usual& v : values) {
      ASSERT_TRUE(Send("Append").GetLogic());
      Send("FieldPut", "VALUE", v);
    }
  }
  std::vector<int64_t> WalkValues() const {
    std::vector<int64_t> out;
    for (Send("GoTop"); !Eof(); Send("Skip")) out.push_back(Send("FieldGet", "VALUE").ToInt64());
    return out;
  }
};

// A database file of the test's own, removed at the end.
struct TempDb {
  std::string path;
  TempDb() {
    path = (std::filesystem::temp_directory_path() /
            ("ds-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".db"))
               .string();
    std::filesystem::remove(path);
  }
  ~TempDb() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
};

struct State {
  int64_t recNo;
  bool bof;
  bool eof;
};

void ExpectState(const Server& s, State want, const std::string& where) {
  EXPECT_EQ(s.RecNo(), want.recNo) << where;
  EXPECT_EQ(s.Bof(), want.bof) << where;
  EXPECT_EQ(s.Eof(), want.eof) << where;
}

TEST(DataServer, MovementsOnThreeRecords) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Usual>> moves;  // method and argument (nil: none)
    bool lastResult;
    State state;
  };
  const std::vector<Case> cases = {
      {"GoTop", {{"GoTop", {}}}, true, {1, false, false}},
      {"GoBottom", {{"GoBottom", {}}}, true, {3, false, false}},
      {"Skip from the top", {{"GoTop", {}}, {"Skip", {}}}, true, {2, false, false}},
      {"Skip past the end", {{"GoBottom", {}}, {"Skip", {}}}, false, {4, false, true}},
      {"Skip at the end stays", {{"GoBottom", {}}, {"Skip", {}}, {"Skip", {}}}, false, {4, false, true}},
      {"Skip -1 from the end", {{"GoBottom", {}}, {"Skip", {}}, {"Skip", -1}}, true, {3, false, false}},
      {"Skip -1 before the top", {{"GoTop", {}}, {"Skip", -1}}, false, {1, true, false}},
      {"Skip -1 twice before the top", {{"GoTop", {}}, {"Skip", -1}, {"Skip", -1}}, false, {1, true, false}},
      {"Skip after BoF moves on", {{"GoTop", {}}, {"Skip", -1}, {"Skip", {}}}, true, {2, false, false}},
      {"Skip 2", {{"GoTop", {}}, {"Skip", 2}}, true, {3, false, false}},
      {"Skip 5 runs off", {{"GoTop", {}}, {"Skip", 5}}, false, {4, false, true}},
      {"Skip 1e300 runs off", {{"GoTop", {}}, {"Skip", 1e300}}, false, {4, false, true}},
      {"Skip -1e300 runs off", {{"GoBottom", {}}, {"Skip", -1e300}}, false, {1, true, false}},
      {"Skip -5 runs off", {{"GoBottom", {}}, {"Skip", -5}}, false, {1, true, false}},
      {"Skip 0 stays", {{"GoTo", 2}, {"Skip", 0}}, true, {2, false, false}},
      {"GoTo 2", {{"GoTo", 2}}, true, {2, false, false}},
      {"GoTo 0", {{"GoTo", 0}}, false, {4, false, true}},
      {"GoTo 4", {{"GoTo", 4}}, false, {4, false, true}},
      {"GoTo -1", {{"GoTo", -1}}, false, {4, false, true}},
      {"GoTo 2.9 truncates", {{"GoTo", 2.9}}, true, {2, false, false}},
  };
  Server s;
  s.Fill({10, 20, 30});
  for (const Case& c : cases) {
    Usual r;
    for (const auto& [method, arg] : c.moves) r = arg.IsNil() ? s.Send(method) : s.Send(method, arg);
    EXPECT_EQ(r.GetLogic(), c.lastResult) << c.name;
    ExpectState(s, c.state, c.name);
  }
}

TEST(DataServer, EmptyTableHasBothFlagsEverywhere) {
  Server s;
  for (const char* m : {"GoTop", "GoBottom", "Skip"}) {
    EXPECT_FALSE(s.Send(m).GetLogic()) << m;
    ExpectState(s, {1, true, true}, m);
  }
  EXPECT_FALSE(s.Send("Skip", -1).GetLogic());
  ExpectState(s, {1, true, true}, "Skip -1");
  EXPECT_FALSE(s.Send("GoTo", 1).GetLogic());
  EXPECT_TRUE(s.Send("FieldGet", "VALUE").IsNil());
  EXPECT_FALSE(s.Send("Delete").GetLogic());
  EXPECT_EQ(s.RecCount(), 0);
}

TEST(DataServer, AppendNumbersAndPositions) {
  Server s;
  s.Fill({1, 2});
  EXPECT_EQ(s.RecNo(), 2);
  EXPECT_EQ(s.RecCount(), 2);
  EXPECT_EQ(s.Send("FieldGet", "value").GetLong(), 2);  // names in any case
  EXPECT_EQ(s.Send("FieldGet", 1).GetLong(), 2);        // or by number
  EXPECT_EQ(s.WalkValues(), (std::vector<int64_t>{1, 2}));
}

TEST(DataServer, DeleteMarksAndPackRemoves) {
  Server s;
  s.Fill({10, 20, 30, 40});
  s.Send("GoTo", 2);
  EXPECT_TRUE(s.Send("Delete").GetLogic());
  EXPECT_TRUE(s.Get("Deleted").GetLogic());
  // A mark removes nothing: the count, the numbers and GoTo stay as they were.
  EXPECT_EQ(s.RecCount(), 4);
  EXPECT_EQ(s.WalkValues(), (std::vector<int64_t>{10, 20, 30, 40}));
  s.Send("GoTo", 2);
  EXPECT_TRUE(s.Get("Deleted").GetLogic());

  // Hidden, the marked record is passed over by movements but still reached by GoTo.
  EXPECT_FALSE(s.Send("SetDeleted", true).GetLogic());
  EXPECT_EQ(s.WalkValues(), (std::vector<int64_t>{10, 30, 40}));
  s.Send("GoTo", 3);
  s.Send("Skip", -1);
  EXPECT_EQ(s.RecNo(), 1);
  EXPECT_TRUE(s.Send("GoTo", 2).GetLogic());
  EXPECT_EQ(s.RecNo(), 2);

  // Recall, then delete the first record: going back from record 3 stops on the first visible.
  EXPECT_TRUE(s.Send("Recall").GetLogic());
  s.Send("GoTo", 1);
  s.Send("Delete");
  s.Send("GoTo", 2);
  EXPECT_FALSE(s.Send("Skip", -1).GetLogic());
  ExpectState(s, {2, true, false}, "back before the first visible record");

  // Pack renumbers: the records after a removed one move up.
  s.Send("SetDeleted", false);
  EXPECT_TRUE(s.Send("Pack").GetLogic());
  EXPECT_EQ(s.RecCount(), 3);
  EXPECT_EQ(s.WalkValues(), (std::vector<int64_t>{20, 30, 40}));
  s.Send("GoTo", 1);
  EXPECT_EQ(s.Send("FieldGet", "VALUE").GetLong(), 20);

  // DeleteAll marks all and leaves the cursor at the end; Zap empties the table.
  EXPECT_TRUE(s.Send("DeleteAll").GetLogic());
  ExpectState(s, {4, false, true}, "after DeleteAll");
  EXPECT_EQ(s.RecCount(), 3);
  s.Send("SetDeleted", true);
  EXPECT_FALSE(s.Send("GoTop").GetLogic());
  EXPECT_TRUE(s.Eof());
  EXPECT_TRUE(s.Send("Zap").GetLogic());
  EXPECT_EQ(s.RecCount(), 0);
  ExpectState(s, {1, true, true}, "after Zap");
}

TEST(DataServer, SeekInColumnOrder) {
  Server s(Usual(), "people", host::Array::Of({"NAME", "AGE"}));
  const std::vector<std::pair<const char*, int32_t>> rows = {
      {"carol", 30}, {"alice", 25}, {"bob", 41}, {"alice", 52}, {"dave", 19}};
  for (const auto& [n, a] : rows) {
    s.Send("Append");
    s.Send("FieldPut", "NAME", n);
    s.Send("FieldPut", "AGE", a);
  }
  Server noOrder;
  {
    hosttest::RecordErrors rec;
    EXPECT_FALSE(noOrder.Send("Seek", 1, false).GetLogic());
    EXPECT_EQ(rec.LastGenCode(), host::EG_ARG);
  }
  ASSERT_TRUE(s.Send("SetOrder", "name").GetLogic());
  // The order drives GoTop and Skip; equal keys keep rowid order; RecNo stays physical.
  std::vector<std::string> names;
  std::vector<int64_t> recNos;
  for (s.Send("GoTop"); !s.Eof(); s.Send("Skip")) {
    names.emplace_back(s.Send("FieldGet", "NAME").GetString());
    recNos.push_back(s.RecNo());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "alice", "bob", "carol", "dave"}));
  EXPECT_EQ(recNos, (std::vector<int64_t>{2, 4, 3, 1, 5}));
  s.Send("GoBottom");
  s.Send("Skip", -2);
  EXPECT_EQ(s.Send("FieldGet", "NAME").GetString(), "bob");

  struct Case {
    Usual key;
    bool soft;
    bool found;
    int64_t recNo;  // 6: the phantom record
  };
  const std::vector<Case> cases = {
      {"bob", false, true, 3},    {"alice", false, true, 2}, {"al", false, true, 2},  // prefix while not exact
      {"bobby", false, false, 6}, {"bobby", true, false, 1}, {"zed", true, false, 6},
      {"a", true, true, 2},       {"", false, true, 2},      {host::Sym("dave"), false, false, 6},
      {"ALICE", false, false, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Send("Seek", c.key, c.soft).GetLogic(), c.found) << host::AsString(c.key);
    EXPECT_EQ(s.Get("Found").GetLogic(), c.found) << host::AsString(c.key);
    EXPECT_EQ(s.RecNo(), c.recNo) << host::AsString(c.key);
    EXPECT_EQ(s.Eof(), c.recNo == 6) << host::AsString(c.key);
  }
  // After a seek, Skip goes on in key order.
  s.Send("Seek", "alice", false);
  s.Send("Skip");
  EXPECT_EQ(s.RecNo(), 4);
  // Numbers seek numbers.
  s.Send("SetOrder", "AGE");
  EXPECT_TRUE(s.Send("Seek", 41, false).GetLogic());
  EXPECT_EQ(s.RecNo(), 3);
  EXPECT_TRUE(s.Send("Seek", 41.0, false).GetLogic());
  EXPECT_FALSE(s.Send("Seek", 42, true).GetLogic());
  EXPECT_EQ(s.Send("FieldGet", "AGE").GetLong(), 52);
  // Back to rowid order.
  s.Send("SetOrder", Usual());
  s.Send("GoTop");
  EXPECT_EQ(s.Send("FieldGet", "NAME").GetString(), "carol");
}

TEST(DataServer, NullKeysComeFirstInOrder) {
  Server s;
  s.Fill({Usual(3), Usual(), Usual(1), Usual()});
  s.Send("SetOrder", "VALUE");
  std::vector<int64_t> recNos;
  for (s.Send("GoTop"); !s.Eof(); s.Send("Skip")) recNos.push_back(s.RecNo());
  EXPECT_EQ(recNos, (std::vector<int64_t>{2, 4, 3, 1}));
  std::vector<int64_t> back;
  for (s.Send("GoBottom"); !s.Bof(); s.Send("Skip", -1)) back.push_back(s.RecNo());
  EXPECT_EQ(back, (std::vector<int64_t>{1, 3, 4, 2}));
}

TEST(DataServer, AnotherConnectionBetweenMoves) {
  TempDb db;
  Server a(db.path.c_str(), "t", host::Array::Of({"VALUE"}));
  ASSERT_TRUE(a.Get("Used").GetLogic());
  a.Fill({1, 2, 3, 4, 5});
  Server b(db.path.c_str(), "t");
  EXPECT_EQ(b.RecCount(), 5);

  a.Send("GoTo", 3);
  // b removes records 1 and 2 for good: a's record moves up to number 1 and keeps its value.
  b.Send("GoTo", 1);
  b.Send("Delete");
  b.Send("GoTo", 2);
  b.Send("Delete");
  b.Send("Pack");
  EXPECT_EQ(a.RecCount(), 3);
  EXPECT_EQ(a.RecNo(), 1);
  EXPECT_EQ(a.Send("FieldGet", "VALUE").GetLong(), 3);
  EXPECT_TRUE(a.Send("Skip").GetLogic());
  EXPECT_EQ(a.Send("FieldGet", "VALUE").GetLong(), 4);
  EXPECT_EQ(a.RecNo(), 2);

  // b appends: a sees the new record at the end of its walk.
  b.Send("Append");
  b.Send("FieldPut", "VALUE", 6);
  EXPECT_TRUE(a.Send("Skip").GetLogic());
  EXPECT_TRUE(a.Send("Skip").GetLogic());
  EXPECT_EQ(a.Send("FieldGet", "VALUE").GetLong(), 6);
  EXPECT_EQ(a.RecNo(), 4);
  EXPECT_FALSE(a.Send("Skip").GetLogic());
  ExpectState(a, {5, false, true}, "end after b's append");

  // Record numbers stay 1 ... RecCount over the holes the removals left in the rowids.
  std::vector<int64_t> values;
  for (int64_t n = 1; n <= a.RecCount(); ++n) {
    ASSERT_TRUE(a.Send("GoTo", n).GetLogic());
    EXPECT_EQ(a.RecNo(), n);
    values.push_back(a.Send("FieldGet", "VALUE").ToInt64());
  }
  EXPECT_EQ(values, (std::vector<int64_t>{3, 4, 5, 6}));

  // b removes the record a stands on: a keeps standing there, sees it as deleted, moves on.
  a.Send("GoTo", 2);
  b.Send("GoTo", 2);
  b.Send("Delete");
  b.Send("Pack");
  EXPECT_TRUE(a.Get("Deleted").GetLogic());
  EXPECT_TRUE(a.Send("FieldGet", "VALUE").IsNil());
  EXPECT_TRUE(a.Send("Skip").GetLogic());
  EXPECT_EQ(a.Send("FieldGet", "VALUE").GetLong(), 5);
  EXPECT_EQ(a.RecNo(), 2);
}

TEST(DataServer, ValuesRoundTrip) {
  Server s(Usual(), "v", host::Array::Of({"X"}));
  struct Case {
    Usual in;
    Usual out;
  };
  const std::vector<Case> cases = {
      {42, 42},
      {2.5, 2.5},
      {"text", "text"},
      {Usual::Bytes("a\0b", 3), Usual::Bytes("a\0b", 3)},
      {true, 1},
      {Usual::Date(2461000), 2461000},
      {Usual(), Usual()},
      {int64_t(1) << 40, double(int64_t(1) << 40)},
      {host::Sym("abc"), "ABC"},
  };
  s.Send("Append");
  for (const Case& c : cases) {
    s.Send("FieldPut", "X", c.in);
    EXPECT_TRUE(s.Send("FieldGet", "X") == c.out) << host::AsString(c.in);
  }
}

TEST(DataServer, BadInputRaisesAndChangesNothing) {
  Server s;
  s.Fill({7});
  hosttest::RecordErrors rec{Usual()};
  struct Case {
    const char* what;
    std::function<Usual()> call;
    int32_t genCode;
  };
  const std::vector<Case> cases = {
      {"FieldGet of an unknown field", [&] { return s.Send("FieldGet", "NOPE"); }, host::EG_ARG},
      {"FieldGet of field 0", [&] { return s.Send("FieldGet", 0); }, host::EG_ARG},
      {"FieldPut of an array", [&] { return s.Send("FieldPut", "VALUE", host::Array::Of({1})); }, host::EG_DATATYPE},
      {"GoTo with text", [&] { return s.Send("GoTo", "1"); }, host::EG_ARG},
      {"Skip with text", [&] { return s.Send("Skip", "x"); }, host::EG_ARG},
      {"SetOrder of an unknown field", [&] { return s.Send("SetOrder", "NOPE"); }, host::EG_ARG},
  };
  for (const Case& c : cases) {
    rec.errors.clear();
    s.Send("GoTo", 1);
    c.call();
    EXPECT_EQ(rec.LastGenCode(), c.genCode) << c.what;
    EXPECT_EQ(s.Send("FieldGet", "VALUE").GetLong(), 7) << c.what;
    EXPECT_EQ(s.RecCount(), 1) << c.what;
  }
  // A file that cannot be opened, a table name that needs quoting, a closed server.
  rec.errors.clear();
  Server bad("/nonexistent-dir/x/y.db");
  EXPECT_EQ(rec.LastGenCode(), host::EG_OPEN);
  EXPECT_FALSE(bad.Get("Used").GetLogic());
  rec.errors.clear();
  EXPECT_FALSE(bad.Send("GoTop").GetLogic());
  EXPECT_EQ(rec.LastGenCode(), host::EG_OPEN);
  Server quoted(Usual(), "odd \"name\"; DROP TABLE x", host::Array::Of({"a b"}));
  EXPECT_TRUE(quoted.Get("Used").GetLogic());
  quoted.Send("Append");
  quoted.Send("FieldPut", "A B", 5);
  EXPECT_EQ(quoted.Send("FieldGet", 1).GetLong(), 5);
  EXPECT_EQ(quoted.Send("FieldName", 1).GetString(), "A B");
  Server badField(Usual(), "t", host::Array::Of({"_deleted"}));
  EXPECT_FALSE(badField.Get("Used").GetLogic());
}

TEST(DataServer, OpensAnExistingTableAndAddsTheMark) {
  TempDb db;
  {
    Server a(db.path.c_str(), "items", host::Array::Of({"ID", "NAME"}));
    a.Send("Append");
    a.Send("FieldPut", "ID", 1);
  }
  host::CollectForced();
  Server b(db.path.c_str(), "ITEMS");  // table names ignore case, as in SQLite
  EXPECT_EQ(b.RecCount(), 1);
  EXPECT_EQ(b.Get("FCount").GetLong(), 2);
  EXPECT_EQ(b.Send("FieldName", 2).GetString(), "NAME");
  EXPECT_EQ(b.Send("FieldGet", "ID").GetLong(), 1);
}

}  // namespace
