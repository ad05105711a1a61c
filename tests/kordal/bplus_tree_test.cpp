// The B+ tree through its host interface: the node shapes that ranks and GoTo depend on, equal
// keys, the cursor at both ends, keyed trees, partial seek in a deep tree, bad input, and the
// collector seeing entries held in nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <host/host.h>

#include "kordal/collections/bplus_tree.h"

namespace {

using host::Usual;
using kordal::BPlusTree;
using Node = BPlusTree::Tree::Node;

// Wraps one host BPlusTree instance. Send and Get go through late-bound host dispatch, as host
// code would. cpp, Check and Root reach the C++ object so that node layout can be inspected
// directly.
struct Tree {
  Usual obj;
  // The key field defaults to nil; the record tests pass a field symbol so that entries are keyed
  // by that field.
  explicit Tree(Usual keyField = Usual()) : obj(host::CreateInstance("BPlusTree", keyField)) {}
  BPlusTree& cpp() const { return *host::ObjectAs<BPlusTree>(obj); }
  Usual Send(std::string_view m) const { return host::Send(obj, m); }
  template <class... A>
  Usual Send(std::string_view m, A&&... a) const {
    return host::Send(obj, m, std::forward<A>(a)...);
  }
  Usual Get(std::string_view p) const { return host::IVarGet(obj, p); }
  // Every test below reads ranks as 1-based, with 0 for the spot before the first entry.
  int64_t Pos() const { return Get("CurrentPosition").ToInt64(); }
  // An empty string means every invariant holds, which is what each test compares against.
  std::string Check() const { return cpp().Structure().CheckInvariants(); }
  const Node* Root() const { return cpp().Structure().root(); }
};

// Reads the first count keys as integers, so it suits only nodes built from integer keys; for an
// inner node it gives the separators.
std::vector<int32_t> LeafKeys(const Node* n) {
  std::vector<int32_t> k;
  for (uint32_t i = 0; i < n->count; ++i) k.push_back(n->keys[i].GetLong());
  return k;
}

// Copies count + 1 prefix entries. With two children of four entries each this gives {0, 4, 8}:
// the entries in the children before each child, ending with their total.
std::vector<uint32_t> Prefix(const Node* n) { return std::vector<uint32_t>(n->prefix, n->prefix + n->count + 1); }

// Eight descending keys end with the first leaf split into two halves of four, under a new root
// one level above the leaves.
TEST(BPlusTreeShape, EightDescendingInsertsSplitTheFirstLeaf) {
  Tree t;
  for (int k = 8; k >= 1; --k) EXPECT_TRUE(t.Send("Insert", k).GetLogic());
  const Node* root = t.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->leaf);
  EXPECT_EQ(root->level, 1u);
  ASSERT_EQ(root->count, 2u);
  EXPECT_EQ(Prefix(root), (std::vector<uint32_t>{0, 4, 8}));
  EXPECT_EQ(LeafKeys(root->child[0]), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(LeafKeys(root->child[1]), (std::vector<int32_t>{5, 6, 7, 8}));
  // Every key went in at the low end, so nothing hangs on the root's right link.
  EXPECT_EQ(root->link, nullptr);
  // The cursor is left on the newest entry, key 1 at rank 1.
  EXPECT_EQ(t.Pos(), 1);
  EXPECT_EQ(t.Get("CurrentKey").GetLong(), 1);
  EXPECT_EQ(t.Check(), "");
}

// Ascending keys collect on a leaf reached by the root's right link rather than a child slot, and
// the root adopts part of that leaf only when it splits.
TEST(BPlusTreeShape, AscendingInsertsHangOnTheRightLink) {
  Tree t;
  t.Send("Insert", 1);
  t.Send("Insert", 2);
  const Node* root = t.Root();
  ASSERT_NE(root->link, nullptr);
  EXPECT_TRUE(root->link->leaf);
  EXPECT_EQ(LeafKeys(root->link), (std::vector<int32_t>{2}));
  for (int k = 3; k <= 8; ++k) t.Send("Insert", k);
  // Keys 3 to 8 all land on the link leaf, so the root still has one child and the link leaf holds
  // seven keys.
  EXPECT_EQ(root->count, 1u);
  EXPECT_EQ(LeafKeys(root->link), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(t.Pos(), 8);

  // The eighth key on the link leaf splits it: the lower four, 2 to 5, become child 1 with
  // separator 5, and 6 to 9 stay on the link.
  t.Send("Insert", 9);
  root = t.Root();
  ASSERT_EQ(root->count, 2u);
  EXPECT_EQ(LeafKeys(root->child[0]), (std::vector<int32_t>{1}));
  EXPECT_EQ(LeafKeys(root->child[1]), (std::vector<int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(root->keys[1].GetLong(), 5);
  // The prefix covers the children only, 1 + 4 = 5 entries. The four entries on the link are not
  // in it, yet rank 9 is still reported for the last key.
  EXPECT_EQ(Prefix(root), (std::vector<uint32_t>{0, 1, 5}));
  ASSERT_NE(root->link, nullptr);
  EXPECT_EQ(LeafKeys(root->link), (std::vector<int32_t>{6, 7, 8, 9}));
  EXPECT_EQ(t.Pos(), 9);
  EXPECT_EQ(t.Check(), "");

  // Rank 6 is past the prefix total of 5, so GoTo must go on into the link leaf.
  EXPECT_TRUE(t.Send("GoTo", 6).GetLogic());
  EXPECT_EQ(t.Get("CurrentKey").GetLong(), 6);
  EXPECT_TRUE(t.Send("Seek", 7).GetLogic());
  EXPECT_EQ(t.Pos(), 7);
  // The leaf list runs through the adopted leaf and the right link in key order.
  std::vector<int32_t> walked;
  for (bool ok = t.Send("GoFirst").GetLogic(); ok; ok = t.Send("GoNext").GetLogic())
    walked.push_back(t.Get("CurrentKey").GetLong());
  EXPECT_EQ(walked, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Entries are two-element arrays keyed by their first element. An equal key is placed before the
// older ones, so 3, new, old gives the new 5 rank 2.
TEST(BPlusTreeKeys, EqualKeysNewestFirst) {
  Tree t;
  t.Send("Insert", host::Array::Of({5, "old"}));
  t.Send("Insert", host::Array::Of({3, "three"}));
  t.Send("Insert", host::Array::Of({5, "new"}));
  EXPECT_EQ(t.Pos(), 2);  // before the older 5
  EXPECT_TRUE(t.Send("Seek", 5).GetLogic());
  EXPECT_EQ(t.Get("CurrentValue").GetString(), "new");
  // Delete takes the first match, the newer 5, which leaves the older one at the same rank.
  EXPECT_TRUE(t.Send("Delete", 5).GetLogic());
  // A one-element array seeks the same as the bare key 5.
  EXPECT_TRUE(t.Send("Seek", host::Array::Of({5})).GetLogic());
  EXPECT_EQ(t.Get("CurrentValue").GetString(), "old");
  EXPECT_EQ(t.Pos(), 2);
  // CurrentNodeUnit answers the stored entry itself, the whole {5, "old"} pair.
  EXPECT_EQ(t.Get("CurrentNodeUnit").GetArray().Len(), 2u);
}

// Equal keys that straddle a split, then deletes that empty the left leaf of them: the separator
// still routes the key to the left leaf, where none is left. The next equal key is the first
// entry of the following leaf and must still be found and deleted.
TEST(BPlusTreeKeys, EqualKeysAcrossLeavesAfterDeletes) {
  // The eight keys end split 4 and 4, with three 5s on the left and two on the right.
  Tree t;
  for (int k : {8, 7, 5, 5, 5, 5, 5, 3}) t.Send("Insert", k);
  const Node* root = t.Root();
  ASSERT_EQ(root->count, 2u);
  EXPECT_EQ(LeafKeys(root->child[0]), (std::vector<int32_t>{3, 5, 5, 5}));
  EXPECT_EQ(LeafKeys(root->child[1]), (std::vector<int32_t>{5, 5, 7, 8}));
  // Each of these deletes is routed to the left leaf, as its remaining {3} shows.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.Send("Delete", 5).GetLogic());
  EXPECT_EQ(LeafKeys(root->child[0]), (std::vector<int32_t>{3}));
  EXPECT_TRUE(t.Send("Seek", 5).GetLogic());
  // Only 3 precedes the surviving 5s, so the first of them, now first in the right leaf, has rank
  // 2.
  EXPECT_EQ(t.Pos(), 2);
  EXPECT_TRUE(t.Send("Delete", 5).GetLogic());
  EXPECT_TRUE(t.Send("Delete", 5).GetLogic());
  EXPECT_FALSE(t.Send("Delete", 5).GetLogic());
  EXPECT_FALSE(t.Send("Seek", 5).GetLogic());
  // Keys 3, 7 and 8 remain.
  EXPECT_EQ(t.Get("KeyCount").GetLong(), 3);
  EXPECT_EQ(t.Check(), "");
}

// Nine inserts and nine deletes empty the tree completely, dropping the root.
TEST(BPlusTreeCursor, EmptyTreeAndRebuild) {
  Tree t;
  for (int k = 1; k <= 9; ++k) t.Send("Insert", k);
  for (int k = 1; k <= 9; ++k) EXPECT_TRUE(t.Send("Delete", k).GetLogic());
  EXPECT_EQ(t.Root(), nullptr);
  EXPECT_EQ(t.Get("Count").GetLong(), 0);
  EXPECT_FALSE(t.Send("GoFirst").GetLogic());
  // On an empty tree GoFirst still leaves rank 1 and GoLast rank 0, though both report failure.
  EXPECT_EQ(t.Pos(), 1);
  EXPECT_FALSE(t.Send("GoLast").GetLogic());
  EXPECT_EQ(t.Pos(), 0);
  EXPECT_FALSE(t.Send("Seek", 1).GetLogic());
  EXPECT_FALSE(t.Send("GoTo", 1).GetLogic());
  EXPECT_FALSE(t.Send("Delete", 1).GetLogic());
  EXPECT_TRUE(t.Get("CurrentKey").IsNil());
  // A first insert into the emptied tree must build a fresh root.
  t.Send("Insert", 4);
  ASSERT_NE(t.Root(), nullptr);
  EXPECT_EQ(t.Get("KeyCount").GetLong(), 1);
  EXPECT_EQ(t.Check(), "");
}

// Stepping past the last entry resets the cursor: BOT and EOT are both set and Found is cleared.
TEST(BPlusTreeCursor, WalkingOffBothEnds) {
  Tree t;
  for (int k = 1; k <= 20; ++k) t.Send("Insert", k * 10);
  ASSERT_TRUE(t.Send("GoLast").GetLogic());
  EXPECT_EQ(t.Pos(), 20);
  EXPECT_FALSE(t.Send("GoNext").GetLogic());
  EXPECT_TRUE(t.Get("BOT").GetLogic());
  EXPECT_TRUE(t.Get("EOT").GetLogic());
  EXPECT_FALSE(t.Get("Found").GetLogic());

  ASSERT_TRUE(t.Send("GoFirst").GetLogic());
  // Stepping back from the first entry succeeds instead. It gives rank 0 with BOT set, no key and
  // IsInvalid false, and only the next GoPrevious fails.
  EXPECT_TRUE(t.Send("GoPrevious").GetLogic());
  EXPECT_EQ(t.Pos(), 0);
  EXPECT_TRUE(t.Get("BOT").GetLogic());
  EXPECT_FALSE(t.Get("IsInvalid").GetLogic());
  EXPECT_TRUE(t.Get("CurrentKey").IsNil());
  EXPECT_FALSE(t.Send("GoPrevious").GetLogic());

  // Backwards over every entry, with the rank at each step.
  ASSERT_TRUE(t.Send("GoLast").GetLogic());
  // The last GoPrevious in the loop steps from rank 1 to rank 0, which leaves BOT set.
  for (int r = 20; r >= 1; --r) {
    EXPECT_EQ(t.Pos(), r);
    EXPECT_EQ(t.Get("CurrentKey").GetLong(), r * 10);
    t.Send("GoPrevious");
  }
  EXPECT_TRUE(t.Get("BOT").GetLogic());
}

TEST(BPlusTreeCursor, GoToOutOfRangeResets) {
  Tree t;
  for (int k = 1; k <= 30; ++k) t.Send("Insert", k);
  struct Case {
    Usual rank;
    bool found;
  } cases[] = {{Usual(1), true},   {Usual(30), true},   {Usual(31), false}, {Usual(0), false},
               {Usual(-3), false}, {Usual("7"), false}, {Usual(), false},   {Usual(12.0), true}};
  for (const Case& c : cases) {
    // Starting each case from a valid position shows that a failed GoTo moves the cursor to the
    // reset state rather than leaving it in place.
    t.Send("GoFirst");
    EXPECT_EQ(t.Send("GoTo", c.rank).GetLogic(), c.found) << host::AsString(c.rank);
    EXPECT_EQ(t.Get("Found").GetLogic(), c.found);
    if (c.found)
      EXPECT_EQ(t.Pos(), c.rank.ToInt64());
    else
      EXPECT_TRUE(t.Get("BOT").GetLogic() && t.Get("EOT").GetLogic());
  }
}

// A host-visible object whose ID field is the key of the keyed trees below.
class Record : public host::Object {
 public:
  int32_t id = 0;
  std::string name;
};

// Registers the class at static initialization under the host name KordalTestRecord, exposing id
// and name as the host fields ID and NAME.
const host::Register gRecordClass([] {
  host::ClassDef<Record>("KordalTestRecord").Field("ID", &Record::id).Field("NAME", &Record::name);
});

Usual MakeRecord(int32_t id, const std::string& name) {
  host::Ref<Record> r = host::New<Record>();
  r->id = id;
  r->name = name;
  return Usual(r);
}

TEST(BPlusTreeKeys, KeyedTreeSurvivesCursorResets) {
  // Keyed on the ID field, so probes made by MakeRecord match by ID alone and their empty NAME
  // plays no part.
  Tree t{Usual(host::Sym("ID"))};
  for (int i : {30, 10, 20}) t.Send("Insert", MakeRecord(i, "r" + std::to_string(i)));
  EXPECT_TRUE(t.Send("Seek", MakeRecord(20, "")).GetLogic());
  EXPECT_EQ(t.Pos(), 2);
  EXPECT_EQ(host::IVarGet(t.Get("CurrentValue"), "NAME").GetString(), "r20");
  // CurrentKey is the extracted field value 20, not the record.
  EXPECT_EQ(t.Get("CurrentKey").GetLong(), 20);
  // Once 10 is gone, 30 moves up from rank 3 to rank 2.
  EXPECT_TRUE(t.Send("Delete", MakeRecord(10, "")).GetLogic());
  EXPECT_TRUE(t.Send("Seek", MakeRecord(30, "")).GetLogic());
  EXPECT_EQ(t.Pos(), 2);
  EXPECT_EQ(t.Get("KeyCount").GetLong(), 2);
}

// A tree of three or more levels with the keys aa, abx, aby and b placed among many others.
TEST(BPlusTreeKeys, PartialSeekInADeepTree) {
  // 304 keys in all, shuffled with a fixed seed so that every run builds the same tree.
  Tree t;
  std::vector<std::string> keys = {"aa", "abx", "aby", "b"};
  for (int i = 0; i < 300; ++i) keys.push_back("c" + std::to_string(1000 + i));
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (const auto& k : keys) t.Send("Insert", k);
  // Leaves are level 0, so a root at level 2 or more means three levels or more.
  ASSERT_GE(t.Root()->level, 2u) << "the tree must have three levels or more";
  ASSERT_EQ(t.Check(), "");

  struct Case {
    const char* sought;
    bool found;
    int64_t rank;
    const char* key;
  } cases[] = {{"ab", true, 2, "abx"}, {"a", true, 1, "aa"},     {"aby", true, 3, "aby"},       {"abz", false, 0, ""},
               {"b", true, 4, "b"},    {"c1", true, 5, "c1000"}, {"c1299", true, 304, "c1299"}, {"d", false, 0, ""}};
  for (const Case& c : cases) {
    // The third argument asks for a prefix match, which lands on the first key with that prefix.
    // For example, ab finds abx at rank 2, and c1 finds c1000 at rank 5, after aa, abx, aby and b.
    EXPECT_EQ(t.Send("Seek", c.sought, true).GetLogic(), c.found) << c.sought;
    if (!c.found) continue;
    EXPECT_EQ(t.Pos(), c.rank) << c.sought;
    EXPECT_EQ(t.Get("CurrentKey").GetString(), c.key) << c.sought;
  }
  // The setting is the default of Seek's second argument.
  EXPECT_FALSE(t.Send("SetPartialSeek", true).GetLogic());
  EXPECT_TRUE(t.Send("Seek", "ab").GetLogic());
  EXPECT_EQ(t.Pos(), 2);
  // Each SetPartialSeek answers the setting it replaces: false before the first call, and true
  // here, since the plain seek above used the default it set.
  EXPECT_TRUE(t.Send("SetPartialSeek", Usual()).GetLogic());
  // With exactness on, a plain seek no longer matches a prefix; the partial one still does.
  bool old = host::SetExact(true);
  // SetExact answers the previous global setting, which is restored after these two seeks so that
  // later tests compare as before.
  EXPECT_FALSE(t.Send("Seek", "ab", false).GetLogic());
  EXPECT_TRUE(t.Send("Seek", "ab", true).GetLogic());
  host::SetExact(old);
}

// Eight keys of different types, each inserted three times, must still fall into one order that
// keeps the invariants.
TEST(BPlusTreeKeys, MixedKeyTypesStayOrdered) {
  Tree t;
  std::vector<Usual> keys = {Usual(3),   Usual("x"), Usual(true),  Usual(),
                             Usual(1.5), Usual("a"), Usual(false), Usual(2)};
  for (int round = 0; round < 3; ++round)
    for (const Usual& k : keys) t.Send("Insert", k);
  EXPECT_EQ(t.Check(), "");
  EXPECT_EQ(t.Get("KeyCount").GetLong(), 24);
  EXPECT_TRUE(t.Send("Seek", Usual(1.5)).GetLogic());
  // Only one of the three x entries goes, and the check confirms the tree stays consistent.
  EXPECT_TRUE(t.Send("Delete", "x").GetLogic());
  EXPECT_EQ(t.Check(), "");
}

TEST(BPlusTreeLifecycle, DeleteAllEmptiesAndKeepsTheKeyField) {
  Tree t{Usual(host::Sym("ID"))};
  for (int i = 0; i < 50; ++i) t.Send("Insert", MakeRecord(i, ""));
  // DeleteAll answers the tree itself.
  Usual r = t.Send("DeleteAll");
  EXPECT_EQ(r.GetObject(), t.obj.GetObject());
  EXPECT_EQ(t.Root(), nullptr);
  EXPECT_EQ(t.Get("KeyCount").GetLong(), 0);
  EXPECT_TRUE(t.Get("EOT").GetLogic());
  // The key field survives DeleteAll, so a record probe still seeks by ID.
  t.Send("Insert", MakeRecord(5, "five"));
  EXPECT_TRUE(t.Send("Seek", MakeRecord(5, "")).GetLogic());
}

// Entries that hold the tree itself form a cycle only the collector can free; it must see the
// entries kept in the nodes.
TEST(BPlusTreeLifecycle, CollectorFreesCyclesThroughEntries) {
  // Collecting first keeps garbage left by earlier tests out of the baseline.
  host::CollectForced();
  const size_t before = host::TrackedCount();
  {
    Tree t;
    // Each entry holds the tree, so once t leaves scope the tree and its nodes are reachable only
    // from each other.
    for (int i = 0; i < 40; ++i) t.Send("Insert", host::Array::Of({i, t.obj}));
  }
  // Dropping the wrapper alone frees nothing while the cycle stands.
  EXPECT_GT(host::TrackedCount(), before);
  // The count returns to the baseline only if the collector traced through the entries stored in
  // the nodes.
  EXPECT_GT(host::CollectForced(), 0u);
  EXPECT_EQ(host::TrackedCount(), before);
}

}  // namespace
