// DataServerList over the host runtime's SQLite DataServer: walks over 0, 1 and 10,000 records
// with the positions and flags at and past both ends, removals at the end, seeking through the
// list, a table changed by another SQLite connection between two moves, and the server's errors
// reaching the caller.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <host/host.h>

#include "kordal/collections/data_server_list.h"

namespace {

using host::Usual;

// Installs an error block that stores each raised error and answers nil, so the raiser goes on.
// The destructor restores the previous block, so an instance must not outlive its test.
struct RecordErrors {
  std::vector<Usual> errors;
  Usual old;
  RecordErrors() {
    old = host::ErrorBlock(host::MakeBlock([this](host::Args a) {
      errors.push_back(a[0]);
      return Usual();
    }));
  }
  ~RecordErrors() { host::ErrorBlock(old); }
  host::Error* Last() const { return errors.empty() ? nullptr : host::ObjectAs<host::Error>(errors.back()); }
};

// Pairs a DataServer with a DataServerList built over it. With no arguments, file and table are
// both nil.
struct ServerList {
  Usual server;
  Usual list;
  explicit ServerList(Usual file = Usual(), Usual table = Usual())
      : server(host::CreateInstance("DataServer", file, table)), list(host::CreateInstance("DataServerList", server)) {}
  template <class... A>
  Usual Send(std::string_view m, A&&... a) const {
    return host::Send(list, m, std::forward<A>(a)...);
  }
  Usual Get(std::string_view p) const { return host::IVarGet(list, p); }
  int64_t Pos() const { return Get("CurrentPosition").ToInt64(); }
  int64_t Count() const { return Get("Count").ToInt64(); }
  bool End() const { return Get("EndOfListExceeded").GetLogic(); }
  bool Begin() const { return Get("BeginningOfListExceeded").GetLogic(); }
  // Reads the VALUE field of the server's current record, which is the record the list stands on.
  Usual Value() const { return host::Send(server, "FieldGet", "VALUE"); }
  // Appends records valued 1 ... n through the list.
  void Fill(int n) const {
    for (int i = 1; i <= n; ++i) {
      // The server-backed list ignores AddElement's argument. The value is then written into the
      // new record with FieldPut. The ASSERT ends only Fill, not the test.
      ASSERT_TRUE(Send("AddElement", "ignored").GetLogic());
      host::Send(server, "FieldPut", "VALUE", i);
    }
  }
};

struct State {
  int64_t position;
  bool end, begin;
};

void Expect(const ServerList& s, State want, const std::string& where) {
  EXPECT_EQ(s.Pos(), want.position) << where;
  EXPECT_EQ(s.End(), want.end) << where;
  EXPECT_EQ(s.Begin(), want.begin) << where;
}

// Runs the walk over 0, 1 and 10,000 records.
class DataServerListSizes : public ::testing::TestWithParam<int> {};

TEST_P(DataServerListSizes, WalksBothWaysAndStopsAtTheEnds) {
  const int n = GetParam();
  ServerList s;
  s.Fill(n);
  EXPECT_EQ(s.Count(), n);
  EXPECT_EQ(s.Pos(), n == 0 ? 1 : n);  // Append leaves the server on the new record

  const bool empty = n == 0;
  // GoFirst fails only on an empty table, where position 1 carries both end flags.
  EXPECT_EQ(s.Send("GoFirst").GetLogic(), !empty);
  Expect(s, {1, empty, empty}, "GoFirst");
  int64_t walked = 0, expectedValue = 1;
  bool inOrder = true;
  for (; !s.End(); s.Send("GoNext")) {
    ++walked;
    // Each step must sit at position equal to the step count and hold the value Fill stored there,
    // 1 up to n.
    inOrder &= s.Pos() == walked && s.Value().ToInt64() == expectedValue++;
  }
  EXPECT_EQ(walked, n);
  EXPECT_TRUE(inOrder);
  // Walking off the end leaves position n+1, for example 10001 for 10,000 records. The beginning
  // flag stays set only for an empty table.
  Expect(s, {n + 1, true, empty}, "walked past the end");
  EXPECT_FALSE(s.Send("GoNext").GetLogic());
  Expect(s, {n + 1, true, empty}, "GoNext at the end stays");

  // GoPrevious from n+1 lands back on record n.
  EXPECT_EQ(s.Send("GoPrevious").GetLogic(), !empty);
  Expect(s, {empty ? 1 : n, empty, empty}, "GoPrevious from the end");
  walked = 0;
  for (s.Send("GoLast"); !s.Begin(); s.Send("GoPrevious")) ++walked;
  EXPECT_EQ(walked, n);
  Expect(s, {1, empty, true}, "walked back past the beginning");
  EXPECT_FALSE(s.Send("GoPrevious").GetLogic());
  Expect(s, {1, empty, true}, "GoPrevious at the beginning stays");

  // GoToPosition n succeeds, while n+1 fails and leaves the cursor past the end. There,
  // CurrentElement is nil and ElementList is the server itself.
  EXPECT_EQ(s.Send("GoToPosition", n).GetLogic(), !empty);
  EXPECT_FALSE(s.Send("GoToPosition", n + 1).GetLogic());
  Expect(s, {n + 1, true, empty}, "GoToPosition past the end");
  EXPECT_TRUE(s.Get("CurrentElement").IsNil());
  EXPECT_TRUE(s.Get("ElementList") == s.server);
}

INSTANTIATE_TEST_SUITE_P(Records, DataServerListSizes, ::testing::Values(0, 1, 10000));

TEST(DataServerList, RemovalsAtTheEndMarkRecords) {
  ServerList s;
  s.Fill(3);
  EXPECT_TRUE(s.Send("GoLast").GetLogic());
  EXPECT_TRUE(s.Send("RemoveCurrentElement").GetLogic());
  // A removal is the server's deletion mark: the record keeps its place and number.
  Expect(s, {3, false, false}, "after removing the last");
  EXPECT_EQ(s.Count(), 3);
  EXPECT_TRUE(host::IVarGet(s.server, "Deleted").GetLogic());
  // With marked records hidden, the list ends one record earlier.
  host::Send(s.server, "SetDeleted", true);
  EXPECT_TRUE(s.Send("GoLast").GetLogic());
  // Record 3 is marked and hidden, so GoLast stops on record 2.
  Expect(s, {2, false, false}, "GoLast with the mark hidden");
  EXPECT_FALSE(s.Send("GoNext").GetLogic());
  // Past the end is still position 4, the record count plus one, because marked records keep their
  // numbers.
  Expect(s, {4, true, false}, "past the end");
  EXPECT_TRUE(s.Send("GoPrevious").GetLogic());
  EXPECT_EQ(s.Pos(), 2);
  // Removing the remaining last records one by one ends with nothing visible.
  EXPECT_TRUE(s.Send("RemoveCurrentElement").GetLogic());
  EXPECT_TRUE(s.Send("GoLast").GetLogic());
  EXPECT_EQ(s.Pos(), 1);
  EXPECT_TRUE(s.Send("RemoveCurrentElement").GetLogic());
  EXPECT_FALSE(s.Send("GoLast").GetLogic());
  Expect(s, {4, true, false}, "everything removed");
  // Pack drops the marked records for good. With nothing left, the position is 1 with both flags
  // set.
  EXPECT_TRUE(host::Send(s.server, "Pack").GetLogic());
  EXPECT_EQ(s.Count(), 0);
  Expect(s, {1, true, true}, "packed");

  s.Fill(2);
  // RemoveAllElements only marks records: Count stays 2 and the cursor rests past the end at 3.
  EXPECT_TRUE(s.Send("RemoveAllElements").GetLogic());
  Expect(s, {3, true, false}, "after RemoveAllElements");
  EXPECT_EQ(s.Get("Count").ToInt64(), 2);
  host::IVarPut(s.list, "Count", 99);  // ignored
  EXPECT_EQ(s.Count(), 2);
}

TEST(DataServerList, GoToElementSeeksInTheServersOrder) {
  ServerList s;
  // Records 1, 2 and 3 hold 30, 10 and 20, so the VALUE order visits records 2, 3, 1.
  for (int v : {30, 10, 20}) {
    s.Send("AddElement");
    host::Send(s.server, "FieldPut", "VALUE", v);
  }
  host::Send(s.server, "SetOrder", "VALUE");
  // A hard seek for 20 lands on record 3. A hard seek for 25 fails and leaves the cursor past the
  // end.
  EXPECT_TRUE(s.Send("GoToElement", 20, false).GetLogic());
  EXPECT_EQ(s.Pos(), 3);
  EXPECT_FALSE(s.Send("GoToElement", 25, false).GetLogic());
  EXPECT_TRUE(s.End());
  EXPECT_FALSE(s.Send("GoToElement", 25, true).GetLogic());  // soft: on the next greater key
  // The soft seek for 25 stops on 30, which is record 1.
  EXPECT_EQ(s.Pos(), 1);
  EXPECT_TRUE(s.Send("GoFirst").GetLogic());  // the order drives the list too
  EXPECT_EQ(s.Pos(), 2);
  host::IVarPut(s.list, "CurrentPosition", 3);
  EXPECT_EQ(s.Pos(), 3);
  EXPECT_EQ(s.Value().GetLong(), 20);
}

TEST(DataServerList, TableChangedByAnotherConnectionBetweenMoves) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("dsl-" + std::to_string(getpid()) + ".db")).string();
  std::filesystem::remove(path);
  {
    ServerList s(path.c_str(), "T");
    s.Fill(5);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Lets the second connection wait up to five seconds for the first connection's locks instead
    // of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(other, 5000);
    auto exec = [&](const char* sql) {
      ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };

    EXPECT_TRUE(s.Send("GoFirst").GetLogic());
    EXPECT_TRUE(s.Send("GoNext").GetLogic());  // on record 2, value 2
    // The other connection removes record 1 for good and adds two records.
    exec("DELETE FROM T WHERE VALUE = 1");
    exec("INSERT INTO T (VALUE) VALUES (6), (7)");
    // Positions are worked out from the table at each read. With record 1 deleted, the record
    // holding 2 is now first.
    EXPECT_EQ(s.Pos(), 1);  // the same record, now first
    EXPECT_EQ(s.Value().GetLong(), 2);
    // Four records remain and two are added, giving 6.
    EXPECT_EQ(s.Count(), 6);
    EXPECT_TRUE(s.Send("GoNext").GetLogic());
    EXPECT_EQ(s.Value().GetLong(), 3);
    EXPECT_EQ(s.Pos(), 2);
    // It changes the record after ours and removes the one we stand on.
    exec("UPDATE T SET VALUE = 40 WHERE VALUE = 4");
    exec("DELETE FROM T WHERE VALUE = 3");
    EXPECT_TRUE(s.Send("GoNext").GetLogic());
    // The record the list stood on is gone, so GoNext lands on the one now holding 40. Records 2,
    // 40, 5, 6 and 7 remain, which puts 40 at position 2.
    EXPECT_EQ(s.Value().GetLong(), 40);
    EXPECT_EQ(s.Pos(), 2);
    EXPECT_TRUE(s.Send("GoLast").GetLogic());
    EXPECT_EQ(s.Value().GetLong(), 7);
    EXPECT_EQ(s.Pos(), 5);
    EXPECT_FALSE(s.Send("GoNext").GetLogic());
    Expect(s, {6, true, false}, "past the end");
    sqlite3_close(other);
  }
  // Forces a collection so the now-unreachable server and list are freed before their files are
  // removed.
  host::CollectForced();
  // Also removes SQLite's journal and WAL side files.
  for (const char* suffix : {"", "-journal", "-wal"}) std::filesystem::remove(path + suffix);
}

TEST(DataServerList, ServerErrorsReachTheCaller) {
  ServerList s;
  s.Fill(1);
  RecordErrors rec;
  // A text position is refused with EG_ARG from the DataServer subsystem. The error block lets the
  // test continue.
  s.Send("GoToPosition", "first");
  ASSERT_NE(rec.Last(), nullptr);
  EXPECT_EQ(rec.Last()->GenCode, host::EG_ARG);
  EXPECT_EQ(rec.Last()->SubSystem, "DataServer");
  s.Send("GoToElement", 1, false);  // no order
  EXPECT_EQ(rec.Last()->GenCode, host::EG_ARG);
  // The refused calls leave the server on record 1.
  EXPECT_EQ(s.Value().GetLong(), 1);

  Usual noServer = host::CreateInstance("DataServerList");
  // Clearing the list makes Last reflect only the next call.
  rec.errors.clear();
  host::Send(noServer, "GoFirst");
  ASSERT_NE(rec.Last(), nullptr);
  // A list with no server refuses GoFirst with EG_DATATYPE.
  EXPECT_EQ(rec.Last()->GenCode, host::EG_DATATYPE);
}

}  // namespace
