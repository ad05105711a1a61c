// Arrays: the 1-based operations, nested dimensions, deep clone, and out-of-range positions raised
// as bound errors without touching the array.
#include <gtest/gtest.h>

#include <functional>

#include "host/host.h"
#include "test_support.h"

using host::Array;
using host::Usual;

namespace {

// Each element is followed by a comma, so an empty array gives "" and a nil element shows as NIL.
std::string Text(const Array& a) {
  std::string s;
  for (const Usual& u : a) s += host::AsString(u) + ",";
  return s;
}

// Each case starts from a fresh {1, 2, 3}, so no case sees what an earlier one did.
TEST(Arrays, Operations) {
  struct Case {
    const char* what;
    std::function<void(Array&)> op;
    const char* after;
  } cases[] = {
      {"append", [](Array& a) { a.Append(4); }, "1,2,3,4,"},
      {"insert front", [](Array& a) { a.Insert(1, 0); }, "0,1,2,3,"},
      {"insert end", [](Array& a) { a.Insert(4, 9); }, "1,2,3,9,"},
      {"delete middle", [](Array& a) { a.Delete(2); }, "1,3,"},
      {"put", [](Array& a) { a.Put(3, "x"); }, "1,2,x,"},
      {"resize down", [](Array& a) { a.Resize(1); }, "1,"},
      {"resize up", [](Array& a) { a.Resize(4); }, "1,2,3,NIL,"},
      {"sort part",
       [](Array& a) {
         // After the put the array is 9,2,3; sorting the two elements from position 1 gives 2,9,3
         // and leaves position 3 alone.
         a.Put(1, 9);
         a.Sort(1, 2);
       },
       "2,9,3,"},
      {"sort desc", [](Array& a) { a.Sort([](const Usual& x, const Usual& y) { return host::Less(y, x); }); },
       "3,2,1,"},
  };
  for (const auto& c : cases) {
    Array a = Array::Of({1, 2, 3});
    c.op(a);
    EXPECT_EQ(Text(a), c.after) << c.what;
  }
}

TEST(Arrays, ReadersAndScan) {
  Array a = Array::Of({"abc", 2, "ab", 3.5});
  EXPECT_EQ(a.Len(), 4u);
  EXPECT_EQ(a.Get(2).GetLong(), 2);
  EXPECT_EQ(a.Last().GetFloat(), 3.5);
  EXPECT_TRUE(Array::New().Last().IsNil());
  bool old = host::SetExact(false);
  EXPECT_EQ(a.Scan(Usual("ab")), 1u);  // "abc" = "ab" while exactness is off
  host::SetExact(true);
  EXPECT_EQ(a.Scan(Usual("ab")), 3u);
  host::SetExact(old);
  // Scanning from position 3 finds no 2, and 0 means that nothing was found.
  EXPECT_EQ(a.Scan(Usual(2), 3), 0u);
  EXPECT_EQ(a.Scan([](const Usual& u) { return u.IsNumeric() && u.ToDouble() > 3; }), 4u);
}

TEST(Arrays, SortUsesCollationAndMixedRule) {
  // The expected text shows nil first, then numbers in value order, then strings.
  Array a = Array::Of({"b", 2, "A", Usual(), 1.5});
  a.Sort();
  EXPECT_EQ(Text(a), "NIL,1.5,2,A,b,");
  // Under ordinal collation the uppercase "B" sorts before "a".
  host::Collation old = host::SetCollation(host::Collation::Ordinal);
  Array w = Array::Of({"b", "B", "a"});
  w.Sort();
  EXPECT_EQ(Text(w), "B,a,b,");
  host::SetCollation(old);
}

TEST(Arrays, NestedCloneIsDeepCopySharesElements) {
  // Create with {2, 3} gives 2 rows, and each row is an array of 3 elements.
  Array grid = Array::Create({2, 3});
  ASSERT_EQ(grid.Len(), 2u);
  ASSERT_EQ(grid.Get(2).GetArray().Len(), 3u);
  grid.Get(2).GetArray().Put(3, "cell");
  EXPECT_EQ(grid.Get({2, 3}).GetString(), "cell");

  Array clone = grid.Clone();
  // The clone's rows are new arrays, so writing into one leaves the grid's cell as it was.
  clone.Get(2).GetArray().Put(3, "changed");
  EXPECT_EQ(grid.Get({2, 3}).GetString(), "cell");

  Array shallow = Array::Of({Usual(grid)});
  Array dst = Array::New(3);
  // The expected text shows the source's elements 2 and 3 landing at positions 2 and 3 of dst,
  // with position 1 left nil.
  Array::Copy(Array::Of({7, 8, 9, 10}), dst, 2, 0, 2);
  EXPECT_EQ(Text(dst), "NIL,8,9,");
  // The outer array holds the grid itself rather than a copy, so the element compares equal to
  // grid.
  EXPECT_EQ(shallow.Get(1).GetArray(), grid);
}

TEST(Arrays, OutOfRangeRaisesBoundErrorAndChangesNothing) {
  hosttest::RecordErrors rec;
  Array a = Array::Of({1, 2});
  struct Case {
    const char* what;
    std::function<void()> op;
  } cases[] = {
      {"get 0", [&] { EXPECT_TRUE(a.Get(0).IsNil()); }},
      {"get 3", [&] { EXPECT_TRUE(a.Get(3).IsNil()); }},
      {"put 5", [&] { a.Put(5, 1); }},
      {"insert 4", [&] { a.Insert(4, 1); }},
      {"delete 0", [&] { a.Delete(0); }},
      {"nested",
       [&] {
         EXPECT_TRUE(a.Get({1, 1}).IsNil());
       }},
  };
  // Every case must raise exactly one error, and it must be a bound error; the check after the
  // loop shows that none of them changed the array.
  for (const auto& c : cases) {
    size_t before = rec.errors.size();
    c.op();
    ASSERT_EQ(rec.errors.size(), before + 1) << c.what;
    EXPECT_EQ(rec.LastGenCode(), host::EG_BOUND) << c.what;
  }
  EXPECT_EQ(Text(a), "1,2,");
  // A default-constructed Array has no storage, so appending raises EG_NULLVAR rather than a bound
  // error.
  Array none;
  none.Append(1);
  EXPECT_EQ(rec.LastGenCode(), host::EG_NULLVAR);
}

}  // namespace
