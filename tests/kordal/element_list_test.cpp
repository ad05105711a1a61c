// The element lists over positions and over the B+ tree, through their host interface: the
// position list's cursor and flags after every kind of move and removal (wrapping included),
// BPlusTreeList's entry shapes and keys (string elements, sequence keys, key arrays, key
// generators, symbol keys), its cursor at both ends and after removals at the end, and the
// collector seeing what the list holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/host.h>

#include "kordal/collections/bplus_tree_list.h"

namespace {

using host::Usual;

// Records raised errors and lets the raiser go on.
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
  int32_t LastGenCode() const {
    auto* e = errors.empty() ? nullptr : host::ObjectAs<host::Error>(errors.back());
    return e ? e->GenCode : -1;
  }
};

struct List {
  Usual obj;
  template <class... A>
  explicit List(std::string_view cls, A&&... a) : obj(host::CreateInstance(cls, std::forward<A>(a)...)) {}
  template <class... A>
  Usual Send(std::string_view m, A&&... a) const {
    return host::Send(obj, m, std::forward<A>(a)...);
  }
  Usual Get(std::string_view p) const { return host::IVarGet(obj, p); }
  Usual Put(std::string_view p, const Usual& v) const { return host::IVarPut(obj, p, v); }
  double Pos() const { return Get("CurrentPosition").ToDouble(); }
  double Count() const { return Get("Count").ToDouble(); }
  bool End() const { return Get("EndOfListExceeded").GetLogic(); }
  bool Begin() const { return Get("BeginningOfListExceeded").GetLogic(); }
};

// ---- the position list ---------------------------------------------------------------------

TEST(PositionList, MovesAndRemovalsGiveTheStatedPositionsAndFlags) {
  struct Step {
    const char* method;
    Usual arg;  // nil: no argument
  };
  struct Case {
    const char* name;
    Usual initCount;
    std::vector<Step> steps;
    double result, position, count;
    bool end, begin;
  };
  const double kWrapped = 4294967295.0;
  const std::vector<Case> cases = {
      {"empty, GoFirst", 0, {{"GoFirst", {}}}, 1, 1, 0, true, true},
      {"empty, GoLast", 0, {{"GoLast", {}}}, 0, 0, 0, true, true},
      {"GoPrevious from 1", 3, {{"GoPrevious", {}}}, 0, 0, 3, false, true},
      {"GoPrevious twice wraps past the end",
       3,
       {{"GoPrevious", {}}, {"GoPrevious", {}}},
       kWrapped,
       kWrapped,
       3,
       true,
       false},
      {"GoNext from the wrapped position comes back to 0",
       3,
       {{"GoPrevious", {}}, {"GoPrevious", {}}, {"GoNext", {}}},
       0,
       0,
       3,
       false,
       true},
      {"GoNext past the end", 3, {{"GoLast", {}}, {"GoNext", {}}}, 4, 4, 3, true, false},
      {"GoLast", 3, {{"GoLast", {}}}, 3, 3, 3, false, false},
      {"GoToPosition 2.7", 3, {{"GoToPosition", 2.7}}, 2, 2, 3, false, false},
      {"GoToPosition of text goes past the end", 3, {{"GoToPosition", "x"}}, 4, 4, 3, true, false},
      {"GoToPosition -1 wraps past the end", 3, {{"GoToPosition", -1}}, kWrapped, kWrapped, 3, true, false},
      {"GoToPosition beyond 32 bits goes past the end", 3, {{"GoToPosition", 1e12}}, 4, 4, 3, true, false},
      {"GoToPosition 0", 3, {{"GoToPosition", 0}}, 0, 0, 3, false, true},
      {"GoToElement is GoToPosition", 3, {{"GoToElement", 3}}, 3, 3, 3, false, false},
      {"AddElement", 3, {{"AddElement", {}}}, 4, 4, 4, false, false},
      {"remove the last at the end", 3, {{"GoLast", {}}, {"RemoveCurrentElement", {}}}, 2, 2, 2, false, false},
      {"remove in the middle stays", 3, {{"GoToPosition", 2}, {"RemoveCurrentElement", {}}}, 2, 2, 2, false, false},
      {"remove past the end goes to the last",
       3,
       {{"GoToPosition", 9}, {"RemoveCurrentElement", {}}},
       2,
       2,
       2,
       false,
       false},
      {"remove before the beginning stays before",
       3,
       {{"GoPrevious", {}}, {"RemoveCurrentElement", {}}},
       0,
       0,
       2,
       false,
       true},
      {"remove the only element", 1, {{"RemoveCurrentElement", {}}}, 1, 1, 0, true, true},
      {"remove from an empty list", 0, {{"GoToPosition", 5}, {"RemoveCurrentElement", {}}}, 5, 5, 0, true, true},
      {"remove everything at the end, one by one",
       3,
       {{"GoLast", {}}, {"RemoveCurrentElement", {}}, {"RemoveCurrentElement", {}}, {"RemoveCurrentElement", {}}},
       1,
       1,
       0,
       true,
       true},
      {"RemoveAllElements", 3, {{"GoLast", {}}, {"RemoveAllElements", {}}}, 1, 1, 0, true, true},
      {"Init with text counts 0", "x", {{"GoFirst", {}}}, 1, 1, 0, true, true},
  };
  for (const Case& c : cases) {
    List l("AbstractElementList", c.initCount);
    Usual r;
    for (const Step& s : c.steps) r = s.arg.IsNil() ? l.Send(s.method) : l.Send(s.method, s.arg);
    EXPECT_EQ(r.ToDouble(), c.result) << c.name;
    EXPECT_EQ(l.Pos(), c.position) << c.name;
    EXPECT_EQ(l.Count(), c.count) << c.name;
    EXPECT_EQ(l.End(), c.end) << c.name;
    EXPECT_EQ(l.Begin(), c.begin) << c.name;
  }
}

TEST(PositionList, PropertiesAndTheirAssignments) {
  // An assignment through IVarPut answers the assigned value; the assign's own result (the
  // count) is read from the C++ object.
  List l("AbstractElementList", 3);
  auto& cpp = *host::ObjectAs<kordal::AbstractElementList>(l.obj);
  EXPECT_EQ(l.Get("CurrentElement").GetLong(), 1);  // an element is its position
  l.Put("CurrentElement", 2);
  EXPECT_EQ(l.Pos(), 2);
  l.Put("CurrentPosition", 3);
  EXPECT_EQ(l.Get("CurrentElement").GetLong(), 3);
  EXPECT_TRUE(l.Get("ElementList").IsNil());
  l.Put("Count", 5);
  EXPECT_EQ(l.Count(), 5);
  EXPECT_FALSE(l.End());
  EXPECT_EQ(cpp.AssignCount(Usual("many")).GetLong(), 0);  // not a number: 0
  EXPECT_TRUE(l.End());
  EXPECT_TRUE(l.Begin());
  {
    RecordErrors rec;  // a number that is no count is refused and changes nothing
    l.Put("Count", 4);
    EXPECT_EQ(cpp.AssignCount(Usual(-1)).GetLong(), 4);
    EXPECT_EQ(rec.LastGenCode(), host::EG_ARG);
    l.Put("Count", 1e10);
    EXPECT_EQ(l.Count(), 4);
    List bad("AbstractElementList", -5);
    EXPECT_EQ(bad.Count(), 0);
    EXPECT_EQ(rec.errors.size(), 3u);
  }
}

// ---- the list over the B+ tree -------------------------------------------------------------

std::vector<std::string> Walk(const List& l) {
  std::vector<std::string> out;
  for (l.Send("GoFirst"); !l.End(); l.Send("GoNext")) out.push_back(host::AsString(l.Get("CurrentElement")));
  return out;
}

TEST(BPlusTreeList, StringElementsAreTheirOwnKeys) {
  List l("BPlusTreeList", host::Array::Of({"b", "a", "c"}));
  EXPECT_EQ(l.Count(), 3);
  EXPECT_TRUE(l.Send("GoFirst").GetLogic());
  EXPECT_EQ(l.Get("CurrentElement").GetString(), "a");
  Usual tree = l.Get("ElementList");
  EXPECT_EQ(host::IVarGet(tree, "CurrentNodeUnit").GetArray().Len(), 1u);  // one-item entries
  EXPECT_EQ(Walk(l), (std::vector<std::string>{"a", "b", "c"}));
  // A later number gets the first sequence key, which sorts before the strings.
  EXPECT_TRUE(l.Send("AddElement", 7).GetLogic());
  EXPECT_EQ(host::IVarGet(tree, "CurrentKey").GetLong(), 1);
  EXPECT_EQ(l.Pos(), 1);
}

TEST(BPlusTreeList, NumbersTakeSequenceKeys) {
  List l("BPlusTreeList", host::Array::Of({10, 20, 30}));
  Usual tree = l.Get("ElementList");
  std::vector<int32_t> keys;
  for (l.Send("GoFirst"); !l.End(); l.Send("GoNext")) keys.push_back(host::IVarGet(tree, "CurrentKey").GetLong());
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(l.Send("AddElement", 40).GetLogic());
  EXPECT_EQ(l.Pos(), 4);
  EXPECT_EQ(host::IVarGet(tree, "CurrentKey").GetLong(), 4);
  // A key that is not a string is not used: the sequence goes on.
  EXPECT_TRUE(l.Send("AddElement", 50, 99).GetLogic());
  EXPECT_EQ(host::IVarGet(tree, "CurrentKey").GetLong(), 5);
  // A string key is used, and a string element with no key is its own key.
  EXPECT_TRUE(l.Send("AddElement", 60, "k").GetLogic());
  EXPECT_EQ(host::IVarGet(tree, "CurrentKey").GetString(), "k");
  EXPECT_TRUE(l.Send("AddElement", "s").GetLogic());
  EXPECT_EQ(host::IVarGet(tree, "CurrentNodeUnit").GetArray().Len(), 1u);
  EXPECT_EQ(Walk(l), (std::vector<std::string>{"10", "20", "30", "40", "50", "60", "s"}));
}

TEST(BPlusTreeList, SymbolKeysAreUpperCaseText) {
  List l("BPlusTreeList", host::Array::Of({"x", "ABC", "y"}));
  EXPECT_TRUE(l.Send("GoToElement", host::Sym("abc")).GetLogic());
  EXPECT_EQ(l.Get("CurrentElement").GetString(), "ABC");
  EXPECT_FALSE(l.Send("GoToElement", "abc").GetLogic());  // text is not folded
  EXPECT_TRUE(l.Send("AddElement", 5, host::Sym("key")).GetLogic());
  EXPECT_TRUE(l.Send("GoToElement", "KEY").GetLogic());
  EXPECT_EQ(l.Get("CurrentElement").GetLong(), 5);
  // Partial seek through the second argument.
  EXPECT_TRUE(l.Send("GoToElement", "K", true).GetLogic());
  EXPECT_EQ(l.Get("CurrentElement").GetLong(), 5);
}

TEST(BPlusTreeList, KeyArraysAndGenerators) {
  List byArray("BPlusTreeList", host::Array::Of({"e1", "e2", "e3"}), host::Array::Of({3, 1, 2}));
  EXPECT_EQ(Walk(byArray), (std::vector<std::string>{"e2", "e3", "e1"}));

  Usual negate = host::MakeBlock([](host::Args a) { return Usual(-a[0].GetLong()); });
  List byBlock("BPlusTreeList", host::Array::Of({1, 2, 3}), negate);
  EXPECT_EQ(Walk(byBlock), (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_TRUE(byBlock.Send("AddElement", 5).GetLogic());  // keyed by the generator: first
  EXPECT_EQ(byBlock.Pos(), 1);
  EXPECT_TRUE(byBlock.Send("AddElement", 0, "zz").GetLogic());  // a string key wins
  EXPECT_EQ(byBlock.Pos(), 5);
  EXPECT_TRUE(byBlock.Send("GoToElement", -2).GetLogic());
  EXPECT_EQ(byBlock.Get("CurrentElement").GetLong(), 2);

  // An object with an Eval method is a generator too.
  host::Class* cls = host::DeclareClass(host::Sym("ElementListTestKeyOf"), host::Symbol());
  if (cls != nullptr)
    host::DeclareMethod(cls, host::Sym("Eval"),
                        [](host::Object&, host::Args a) { return Usual(host::AsString(a[0]) + "!"); });
  Usual keyOf = host::CreateInstance("ElementListTestKeyOf");
  List byObject("BPlusTreeList", host::Array::Of({"b", "a"}), keyOf);
  EXPECT_TRUE(byObject.Send("GoToElement", "a!").GetLogic());
  EXPECT_EQ(byObject.Get("CurrentElement").GetString(), "a");

  // Anything else as keys means none; a non-array of elements gives an empty list.
  EXPECT_EQ(Walk(List("BPlusTreeList", host::Array::Of({"q", "p"}), 42)), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(List("BPlusTreeList", "not an array").Count(), 0);
  EXPECT_EQ(List("BPlusTreeList", host::Array::New()).Count(), 0);

  RecordErrors rec;  // a key array shorter than the elements is refused before anything is stored
  List shortKeys("BPlusTreeList", host::Array::Of({1, 2, 3}), host::Array::Of({1}));
  EXPECT_EQ(rec.LastGenCode(), host::EG_ARG);
  EXPECT_EQ(shortKeys.Count(), 0);
}

TEST(BPlusTreeList, NilAndCountAssignmentChangeNothing) {
  List l("BPlusTreeList", host::Array::Of({1, 2}));
  EXPECT_FALSE(l.Send("AddElement", Usual()).GetLogic());
  EXPECT_EQ(l.Count(), 2);
  auto& cpp = *host::ObjectAs<kordal::BPlusTreeList>(l.obj);
  EXPECT_EQ(cpp.AssignCount(Usual(10)).GetLong(), 2);
  l.Put("Count", 10);
  EXPECT_EQ(l.Count(), 2);
  // CurrentPosition and CurrentElement assignments move by rank.
  l.Put("CurrentPosition", 2);
  EXPECT_EQ(l.Get("CurrentElement").GetLong(), 2);
  l.Put("CurrentElement", 1);
  EXPECT_EQ(l.Get("CurrentElement").GetLong(), 1);
  EXPECT_FALSE(cpp.AssignCurrentElement(Usual(7)).GetLogic());
  EXPECT_FALSE(l.Send("GoToPosition", 3).GetLogic());
  EXPECT_EQ(l.Pos(), 0);
}

TEST(BPlusTreeList, CursorPastEitherEndAndRemovalsAtTheEnd) {
  struct State {
    double position;
    bool end, begin;
  };
  auto expect = [](const List& l, State s, const char* where) {
    EXPECT_EQ(l.Pos(), s.position) << where;
    EXPECT_EQ(l.End(), s.end) << where;
    EXPECT_EQ(l.Begin(), s.begin) << where;
  };
  List empty("BPlusTreeList", host::Array::New());
  EXPECT_FALSE(empty.Send("GoFirst").GetLogic());
  expect(empty, {1, true, false}, "GoFirst on an empty tree: position 1, no entry");
  EXPECT_FALSE(empty.Send("GoLast").GetLogic());
  expect(empty, {0, true, true}, "GoLast on an empty tree");
  EXPECT_FALSE(empty.Send("RemoveCurrentElement").GetLogic());

  List l("BPlusTreeList", host::Array::Of({10, 20, 30}));
  expect(l, {3, false, false}, "after Init the cursor rests on the last insert");
  EXPECT_FALSE(l.Send("GoNext").GetLogic());
  expect(l, {0, true, true}, "GoNext past the end resets");
  EXPECT_FALSE(l.Send("GoNext").GetLogic());
  expect(l, {0, true, true}, "GoNext after the reset");
  EXPECT_TRUE(l.Send("GoFirst").GetLogic());
  EXPECT_TRUE(l.Send("GoPrevious").GetLogic());
  expect(l, {0, true, true}, "GoPrevious from the first entry: no current node");
  EXPECT_FALSE(l.Send("GoPrevious").GetLogic());
  expect(l, {0, true, true}, "GoPrevious past the beginning");

  EXPECT_TRUE(l.Send("GoLast").GetLogic());
  EXPECT_TRUE(l.Send("RemoveCurrentElement").GetLogic());
  EXPECT_EQ(l.Count(), 2);
  expect(l, {0, true, true}, "a removal resets the cursor");
  // With the cursor off the entries there is nothing to remove.
  EXPECT_FALSE(l.Send("RemoveCurrentElement").GetLogic());
  EXPECT_EQ(l.Count(), 2);
  EXPECT_TRUE(l.Send("GoLast").GetLogic());
  EXPECT_TRUE(l.Send("RemoveCurrentElement").GetLogic());
  EXPECT_TRUE(l.Send("GoLast").GetLogic());
  EXPECT_TRUE(l.Send("RemoveCurrentElement").GetLogic());
  EXPECT_EQ(l.Count(), 0);
  EXPECT_FALSE(l.Send("GoFirst").GetLogic());
  EXPECT_TRUE(l.Send("AddElement", 1).GetLogic());  // the tree rebuilds its root
  expect(l, {1, false, false}, "add after emptying");

  Usual tree = l.Get("ElementList");
  Usual r = l.Send("RemoveAllElements");
  EXPECT_TRUE(r == tree);
  EXPECT_EQ(l.Count(), 0);
  expect(l, {0, true, true}, "after RemoveAllElements");
}

TEST(BPlusTreeList, RemovalAmongEqualKeysTakesTheFirstOfThem) {
  // Equal keys: the newest is first. Standing on the older one, a removal takes the newer.
  List l("BPlusTreeList", host::Array::Of({"old", "new"}), host::Array::Of({1, 1}));
  EXPECT_TRUE(l.Send("GoLast").GetLogic());
  EXPECT_EQ(l.Get("CurrentElement").GetString(), "old");
  EXPECT_TRUE(l.Send("RemoveCurrentElement").GetLogic());
  EXPECT_EQ(Walk(l), (std::vector<std::string>{"old"}));
}

TEST(BPlusTreeList, CollectorFreesACycleThroughTheTree) {
  host::CollectForced();
  {
    List l("BPlusTreeList", host::Array::New());
    l.Send("AddElement", host::Array::Of({l.obj}));  // an element that holds the list
  }
  EXPECT_GE(host::CollectForced(), 2u);  // the list, its tree (and the entry arrays)
}

}  // namespace
