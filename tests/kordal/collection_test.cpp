// Collections and IEnumVARIANT: Item/Add/Remove/RemoveAll over a BPlusTreeList, the enumerator's
// cursor and flags, the server-side Next/Skip/Reset/Clone through the COM table (argument checks,
// the shared cursor, a failing conversion), _NewEnum through IDispatch::Invoke of an
// ActiveXServer, ForEachElement, and the client-side wrapper over a foreign enumerator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/base/globals.h"
#include "kordal/collections/enum_variant.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_object.h"

namespace {

// Only a VT_BSTR becomes its characters; any other type shows as its tag, so a mismatch names the
// type in the failure message (a VT_I4 prints "<vt 3>"). Each UTF-16 unit is cut to one char,
// which is enough for the ASCII test data.
std::string Text(const VARIANT& v) {
  if (v.vt != VT_BSTR) return "<vt " + std::to_string(v.vt) + ">";
  std::string s;
  // SysStringLen gives the length in characters, so embedded nulls are kept and no terminator is
  // relied on.
  for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) s += static_cast<char>(v.bstrVal[i]);
  return s;
}

// Builds a host Array holding the strings in the given order and wraps it as a Usual, the element
// source that Make hands to the Collection constructor.
host::Usual Strings(std::initializer_list<const char*> items) {
  host::Array a = host::Array::New(0);
  for (const char* s : items) a.Append(host::Usual(s));
  return host::Usual(a);
}

// Nil becomes the text "nil", so a missing element can be compared as a string next to real ones.
std::string AsText(const host::Usual& v) { return v.IsNil() ? "nil" : host::AsString(v); }

class CollectionTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The symbol table is reset and the seven interface names are registered again before each
    // test, so no test depends on what an earlier one registered.
    kordal::ResetInterfaceSymbols();
    for (const char* name : {"IUnknown", "IDispatch", "IClassFactory", "IExternalConnection", "IEnumVARIANT",
                             "IParseDisplayName", "IMalloc"})
      kordal::KordalRegisterCOMInterface(host::Sym(name));
    // glPunt is cleared so the entry points do their work; with it set they answer E_UNEXPECTED or
    // 0 and touch nothing, as AfterShutDownEntryPointsTouchNothing shows.
    kordal::Globals().glPunt = false;
  }

  static host::Usual Make(std::initializer_list<const char*> items) {
    return host::CreateInstance("Collection", Strings(items), host::Usual());
  }
  // A fresh server-side enumerator of c and its COM pointer (the creator's reference is ours).
  static IEnumVARIANT* EnumOf(const host::Usual& c, host::Usual* keep) {
    *keep = host::IVarGet(c, "_NewEnum");
    // ObjectAs answers nullptr when _NewEnum did not give an IEnumVARIANT_ object, and EnumOf then
    // returns nullptr for the caller to assert on; *keep holds the host object while the raw
    // pointer is in use.
    auto* e = host::ObjectAs<kordal::IEnumVARIANT_>(*keep);
    return e == nullptr ? nullptr : static_cast<IEnumVARIANT*>(e->InterfacePtr());
  }
  // Next(celt) into a buffer of celt VARIANTs: the HRESULT, the texts and the fetched count.
  struct Fetch {
    HRESULT hr;
    ULONG fetched;
    std::vector<std::string> items;
  };
  // Reads through the real COM table, so argument checks and reference counting are the server's
  // own.
  static Fetch Next(IEnumVARIANT* e, ULONG celt) {
    // One slot more than celt: the extra slot is a guard that Next must leave untouched.
    std::vector<VARIANT> buffer(celt + 1);
    for (auto& v : buffer) v.vt = 0x7777;  // marks slots Next must not touch
    // Both fields start as sentinels, so a Next that never writes them shows up as E_UNEXPECTED or
    // 12345.
    Fetch f{E_UNEXPECTED, 12345, {}};
    f.hr = e->Next(celt, buffer.data(), &f.fetched);
    // The loop is bounded by celt as well as by fetched, so an overstated count can never read the
    // guard slot. Each read VARIANT is cleared to free its BSTR.
    for (ULONG i = 0; i < f.fetched && i < celt; ++i) {
      f.items.push_back(Text(buffer[i]));
      VariantClear(&buffer[i]);
    }
    EXPECT_EQ(buffer[celt].vt, 0x7777) << "Next wrote past celt";
    return f;
  }
};

// The list is built from "b", "a", "c", yet rank 1 answers "a", so ranks follow the list's order
// and not the order of insertion. Index 0 answers the element at the list cursor, which is the one
// the previous key lookup found.
TEST_F(CollectionTest, ItemRemoveAndRemoveAllFollowTheListCursor) {
  host::Usual c = Make({"b", "a", "c"});
  EXPECT_EQ(host::IVarGet(c, "Count"), host::Usual(3));
  struct Case {
    const char* what;
    host::Usual index;
    std::string expected;
  };
  const Case items[] = {
      {"first rank", host::Usual(1), "a"},
      {"by key", host::Usual("c"), "c"},
      {"0 stays where the cursor is", host::Usual(0), "c"},
      {"past the end", host::Usual(4), "nil"},
      {"symbol key is upper-cased", host::Usual(host::Sym("b")), "nil"},
      {"missing key", host::Usual("zz"), "nil"},
      {"another type", host::Usual(true), "nil"},
  };
  // Each case runs against the same collection, so the "0" case depends on the "by key" case
  // before it having left the cursor on "c".
  for (const Case& k : items) EXPECT_EQ(AsText(host::Send(c, "Item", k.index)), k.expected) << k.what;

  // Remove answers the element it took out. A second Remove of the same key answers nil and leaves
  // Count at 2.
  EXPECT_EQ(AsText(host::Send(c, "Remove", "a")), "a");
  EXPECT_EQ(host::IVarGet(c, "Count"), host::Usual(2));
  EXPECT_EQ(AsText(host::Send(c, "Remove", "a")), "nil");
  EXPECT_EQ(host::IVarGet(c, "Count"), host::Usual(2));
  // With "a" gone, rank 1 moves to "b".
  EXPECT_EQ(AsText(host::Send(c, "Item", 1)), "b");

  // RemoveAll answers nil, and a second call on the empty list does the same. Afterwards neither
  // rank 1 nor the cursor (index 0) finds anything.
  EXPECT_EQ(host::Send(c, "RemoveAll"), host::Usual());
  EXPECT_EQ(host::IVarGet(c, "Count"), host::Usual(0));
  EXPECT_EQ(host::Send(c, "RemoveAll"), host::Usual());
  EXPECT_EQ(AsText(host::Send(c, "Item", 1)), "nil");
  EXPECT_EQ(AsText(host::Send(c, "Item", 0)), "nil");
}

// A symbol key is stored as upper-case text, so #ten is found by "TEN". A string key is kept as
// written, and a symbol lookup is upper-cased, so #twenty finds "TWENTY".
TEST_F(CollectionTest, AddTakesSymbolKeysAsUpperCaseTextAndRefusesNil) {
  host::Usual c = host::CreateInstance("Collection", host::Usual(host::Array::New(0)), host::Usual());
  EXPECT_EQ(host::Send(c, "Add", 10, host::Usual(host::Sym("ten"))), host::Usual(10));
  EXPECT_EQ(host::Send(c, "Add", 20, "TWENTY"), host::Usual(20));
  // A nil element is refused: Add answers nil and Count stays at 2.
  EXPECT_EQ(host::Send(c, "Add", host::Usual(), "none"), host::Usual());
  EXPECT_EQ(host::IVarGet(c, "Count"), host::Usual(2));
  EXPECT_EQ(host::Send(c, "Item", "TEN"), host::Usual(10));
  EXPECT_EQ(host::Send(c, "Item", host::Usual(host::Sym("twenty"))), host::Usual(20));
  // Item is the default member, so a default-value read on the collection goes to Item.
  EXPECT_EQ(host::IVarGet(c, "DefaultValueDefinition"), host::Usual(host::Sym("Item")));
  EXPECT_TRUE(host::IVarGet(c, "ElementList").IsObject());
}

TEST_F(CollectionTest, NextAndSkipThroughTheComTable) {
  struct Step {
    // A script step. kNext checks hr and the texts, kSkip checks only hr, and kReset ignores celt.
    enum Kind { kNext, kSkip, kReset } kind;
    ULONG celt;
    HRESULT hr;
    std::vector<std::string> items;  // Next only
  };
  struct Case {
    const char* what;
    std::initializer_list<const char*> elements;
    std::vector<Step> steps;
  };
  // Worked examples: celt 3 on two elements fetches 2 < 3 and gives S_FALSE. A Skip of 7 on three
  // elements leaves the cursor at the end, so the Next and Skip after it both give S_FALSE with
  // nothing fetched. celt 0 gives S_OK and does not move the cursor.
  const Case cases[] = {
      {"celt 3 on two elements", {"x", "y"}, {{Step::kNext, 3, S_FALSE, {"x", "y"}}}},
      {"celt 1 three times",
       {"x", "y"},
       {{Step::kNext, 1, S_OK, {"x"}}, {Step::kNext, 1, S_OK, {"y"}}, {Step::kNext, 1, S_FALSE, {}}}},
      {"celt 2 on five", {"a", "b", "c", "d", "e"}, {{Step::kNext, 2, S_OK, {"a", "b"}}}},
      {"skip 0 keeps the first", {"a", "b"}, {{Step::kSkip, 0, S_OK, {}}, {Step::kNext, 1, S_OK, {"a"}}}},
      {"skip 1 passes the first", {"a", "b", "c"}, {{Step::kSkip, 1, S_OK, {}}, {Step::kNext, 5, S_FALSE, {"b", "c"}}}},
      {"skip past the end",
       {"a", "b", "c"},
       {{Step::kSkip, 7, S_FALSE, {}}, {Step::kNext, 2, S_FALSE, {}}, {Step::kSkip, 1, S_FALSE, {}}}},
      {"reset after the end",
       {"a", "b"},
       {{Step::kNext, 9, S_FALSE, {"a", "b"}}, {Step::kReset, 0, S_OK, {}}, {Step::kNext, 1, S_OK, {"a"}}}},
      {"empty collection", {}, {{Step::kNext, 1, S_FALSE, {}}, {Step::kSkip, 1, S_FALSE, {}}}},
      {"celt 0", {"a"}, {{Step::kNext, 0, S_OK, {}}, {Step::kNext, 1, S_OK, {"a"}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case gets a fresh collection and enumerator, so the cursor starts at the first element.
    host::Usual c = Make(k.elements), keep;
    IEnumVARIANT* e = EnumOf(c, &keep);
    ASSERT_NE(e, nullptr);
    for (const Step& s : k.steps) {
      if (s.kind == Step::kNext) {
        Fetch f = Next(e, s.celt);
        EXPECT_EQ(f.hr, s.hr);
        EXPECT_EQ(f.fetched, s.items.size());
        EXPECT_EQ(f.items, s.items);
      } else if (s.kind == Step::kSkip) {
        EXPECT_EQ(e->Skip(s.celt), s.hr);
      } else {
        EXPECT_EQ(e->Reset(), s.hr);
      }
    }
    // Reaching 0 shows that the creator's reference was the only one and that Next, Skip and Reset
    // kept none.
    EXPECT_EQ(e->Release(), 0u);
  }
}

// None of the refused calls moves the cursor, which the read of "a" right after them confirms.
TEST_F(CollectionTest, NextRefusesMissingArraysAndCountersWithoutMovingTheCursor) {
  host::Usual c = Make({"a", "b", "c"}), keep;
  IEnumVARIANT* e = EnumOf(c, &keep);
  VARIANT v[2];
  ULONG fetched = 99;
  // A null array is refused with E_INVALIDARG, but the counter is still set to 0 first.
  EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
  EXPECT_EQ(fetched, 0u);
  // When celt is above 1 a counter is required, so a null one gives E_POINTER.
  EXPECT_EQ(e->Next(2, v, nullptr), E_POINTER);
  // celt 0 asks for nothing, so null array and counter are both accepted.
  EXPECT_EQ(e->Next(0, nullptr, nullptr), S_OK);
  // celt 1 may go without a counter.
  ASSERT_EQ(e->Next(1, v, nullptr), S_OK);
  EXPECT_EQ(Text(v[0]), "a");
  VariantClear(&v[0]);
  // The cursor went on from "a" to the remaining "b" and "c".
  EXPECT_EQ(Next(e, 2).items, (std::vector<std::string>{"b", "c"}));
  IEnumVARIANT* clone = nullptr;
  // Clone needs an out-pointer and answers E_POINTER without one.
  EXPECT_EQ(e->Clone(nullptr), E_POINTER);
  e->Release();
  (void)clone;
}

// The list cursor belongs to the collection. Every enumerator of it, and every clone, reads from
// that one position, so reads interleave.
TEST_F(CollectionTest, CloneAndSecondEnumeratorShareTheCollectionCursor) {
  host::Usual c = Make({"a", "b", "c", "d"}), keep1, keep2;
  IEnumVARIANT* e = EnumOf(c, &keep1);
  EXPECT_EQ(Next(e, 1).items, std::vector<std::string>{"a"});
  IEnumVARIANT* clone = nullptr;
  // The clone is the same object with one more reference, so e and clone take turns on one cursor:
  // e reads "a", clone "b", e "c".
  ASSERT_EQ(e->Clone(&clone), S_OK);
  ASSERT_EQ(clone, e);  // the enumerator's own interface, with a reference of its own
  EXPECT_EQ(Next(clone, 1).items, std::vector<std::string>{"b"});
  EXPECT_EQ(Next(e, 1).items, std::vector<std::string>{"c"});
  // Releasing the clone leaves e's own reference, so the count is 1.
  EXPECT_EQ(clone->Release(), 1u);

  // A second enumerator moves the list back to the first element: the first one's next element
  // comes from there, not from where it stood.
  IEnumVARIANT* other = EnumOf(c, &keep2);
  // Creating "other" reset the list. other reads "a", then e continues with "b" from that shared
  // position, and other reads "c".
  EXPECT_EQ(Next(other, 1).items, std::vector<std::string>{"a"});
  EXPECT_EQ(Next(e, 1).items, std::vector<std::string>{"b"});
  EXPECT_EQ(Next(other, 1).items, std::vector<std::string>{"c"});
  EXPECT_EQ(other->Release(), 0u);
  EXPECT_EQ(e->Release(), 0u);
}

// The middle element is a code block, which has no VARIANT form, so conversion of the batch fails
// at the second of three elements.
TEST_F(CollectionTest, AFailedConversionClearsTheBatchAndAnswersItsCode) {
  host::Usual c = host::CreateInstance("Collection", host::Usual(host::Array::New(0)), host::Usual());
  // Elements are added under explicit keys, so the enumeration order is K1, K2, K3.
  host::Send(c, "Add", "first", "K1");
  host::Send(c, "Add", host::MakeBlock([](host::Args) { return host::Usual(); }), "K2");  // no VARIANT form
  host::Send(c, "Add", "third", "K3");
  host::Usual keep;
  IEnumVARIANT* e = EnumOf(c, &keep);
  VARIANT v[3];
  ULONG fetched = 99;
  const HRESULT hr = e->Next(3, v, &fetched);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  // On failure nothing counts as fetched: fetched is 0 and the "first" string already converted
  // into v[0] is cleared again.
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(v[0].vt, VT_EMPTY);  // the string converted before the failure was given back
  e->Release();
}

// Invoke's DISPID_NEWENUM on an ActiveXServer over a collection: the enumerator the client gets.
// Its count after the client's last Release is answered by *released.
void WalkThroughInvoke(const host::Usual& c, std::vector<std::string>* items, ULONG* released);

// celt 5 on two elements reads both, in list order.
TEST_F(CollectionTest, NewEnumThroughInvokeWalksTheCollection) {
  std::vector<std::string> items;
  ULONG released = 99;
  WalkThroughInvoke(Make({"p", "q"}), &items, &released);
  EXPECT_EQ(items, (std::vector<std::string>{"p", "q"}));
}

// The enumerator `_NewEnum` makes is the client's: its last Release brings the count to zero, so
// the enumerator is no longer rooted.
TEST_F(CollectionTest, NewEnumThroughInvokeLeavesNoReferenceBehind) {
  // Only the count from the client's last Release is checked here.
  std::vector<std::string> items;
  ULONG released = 99;
  WalkThroughInvoke(Make({"p", "q"}), &items, &released);
  EXPECT_EQ(released, 0u);
}

// Builds an ActiveXServer over the collection and reaches _NewEnum the way a COM client would,
// through IDispatch::Invoke.
void WalkThroughInvoke(const host::Usual& c, std::vector<std::string>* items, ULONG* released) {
  host::Usual server = host::CreateInstance("ActiveXServer", c);
  auto* unknown = static_cast<IUnknown*>(host::ObjectAs<kordal::COMObject>(server)->InterfacePtr());
  IDispatch* d = nullptr;
  // This QueryInterface adds a reference, which is given back at the end.
  ASSERT_EQ(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  // DISPID_NEWENUM takes no arguments, so the DISPPARAMS are empty.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(
      d->Invoke(DISPID_NEWENUM, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      S_OK);
  // Either type is accepted. punkVal reads both, because pdispVal shares the union and IDispatch
  // derives from IUnknown.
  ASSERT_TRUE(result.vt == VT_UNKNOWN || result.vt == VT_DISPATCH) << result.vt;
  IEnumVARIANT* e = nullptr;
  // The enumerator gets the client's own reference here, so clearing the result right after drops
  // only the result's reference.
  ASSERT_EQ(result.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  VariantClear(&result);
  *items = CollectionTest::Next(e, 5).items;
  *released = e->Release();
  d->Release();
  unknown->Release();
}

// A block object: its Eval collects what it is given.
class Sink : public host::Object {
 public:
  // Holds each Eval argument in call order; the host Array is 1-based, so the first argument is
  // Get(1).
  host::Array seen = host::Array::New(0);
};

TEST_F(CollectionTest, ForEachElementHandsEveryElementToTheBlockObject) {
  // The function-local static makes the class registration run only the first time this test runs
  // in the process.
  static const bool registered = [] {
    host::ClassDef<Sink>("CollectionTestSink").Method("Eval", [](Sink& s, host::Args a) {
      s.seen.Append(a.At(0));
      return host::Usual();
    });
    return true;
  }();
  ASSERT_TRUE(registered);
  host::Usual c = Make({"b", "a", "c"});
  host::Usual sink = host::CreateInstance("CollectionTestSink");
  // ForEachElement answers true and hands over the elements in list order, "a", "b", "c", not in
  // the order "b", "a", "c" that Make was given.
  EXPECT_EQ(host::Send(c, "ForEachElement", sink), host::Usual(true));
  const host::Array& seen = host::ObjectAs<Sink>(sink)->seen;
  ASSERT_EQ(seen.Len(), 3u);
  EXPECT_EQ(AsText(seen.Get(1)) + AsText(seen.Get(2)) + AsText(seen.Get(3)), "abc");
  // With 5 there is no block object, so the answer is false.
  EXPECT_EQ(host::Send(c, "ForEachElement", 5), host::Usual(false));
  host::Usual empty = Make({});
  // An empty collection still answers true and never calls Eval, so seen stays at 3.
  EXPECT_EQ(host::Send(empty, "ForEachElement", sink), host::Usual(true));
  EXPECT_EQ(seen.Len(), 3u);
}

}  // namespace

namespace {

// A foreign enumerator over numbers, as another server would give one; `overclaim` makes Next
// report one element more than it was asked for.
class NumberEnum final : public IEnumVARIANT {
 public:
  NumberEnum(std::vector<int32_t> items, bool overclaim) : items_(std::move(items)), overclaim_(overclaim) {}
  // Answers only for IUnknown and IEnumVARIANT, adding a reference for the caller; for any other
  // IID it nulls *ppv.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IEnumVARIANT) {
      *ppv = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release only count and never delete. The objects live on the stack or are deleted
  // by the test, so refs can still be read after the last Release.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Fills VT_I4 slots until celt is reached or the items run out. Example: at position 3 of {1..5}
  // with celt 5, it writes 4 and 5, n is 2, and it returns S_FALSE. With overclaim set, the count
  // reported is n + 1.
  HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* fetched) override {
    ULONG n = 0;
    for (; n < celt && at_ < items_.size(); ++n, ++at_) {
      rgVar[n].vt = VT_I4;
      rgVar[n].lVal = items_[at_];
    }
    if (fetched != nullptr) *fetched = overclaim_ ? n + 1 : n;
    return n == celt ? S_OK : S_FALSE;
  }
  // The position moves first and is then clamped: a Skip of 1 from 2 lands on 3 with S_OK, while
  // going past size stops at the end with S_FALSE.
  HRESULT Skip(ULONG celt) override {
    at_ += celt;
    if (at_ <= items_.size()) return S_OK;
    at_ = items_.size();
    return S_FALSE;
  }
  HRESULT Reset() override {
    at_ = 0;
    return S_OK;
  }
  // The clone copies the items and the position and starts with the caller's one reference. It is
  // recorded in clones so the test can check its count and delete it.
  HRESULT Clone(IEnumVARIANT** out) override {
    auto* c = new NumberEnum(items_, overclaim_);
    c->at_ = at_;
    c->refs = 1;
    clones.push_back(c);
    *out = c;
    return S_OK;
  }
  ULONG refs = 0;
  // This list does not own the clones; the test deletes them itself.
  std::vector<NumberEnum*> clones;

 private:
  std::vector<int32_t> items_;
  size_t at_ = 0;
  bool overclaim_;
};

// Joins the elements of a host Array with commas, reading from 1 to Len, so an empty array gives
// "".
std::string Numbers(const host::Usual& array) {
  std::string s;
  if (!array.IsArray()) return "<not an array>";
  for (size_t i = 1; i <= array.GetArray().Len(); ++i) s += (i > 1 ? "," : "") + AsText(array.GetArray().Get(i));
  return s;
}

TEST_F(CollectionTest, HostWalksAForeignEnumeratorThroughTheClientSideObject) {
  // Plain stack object: the test, not the wrapper, owns its storage.
  NumberEnum foreign({1, 2, 3, 4, 5}, false);
  foreign.AddRef();  // the wrapper's one reference
  host::Usual w = host::CreateInstance("IEnumVARIANT", host::Usual::Ptr(static_cast<IEnumVARIANT*>(&foreign)));
  ASSERT_TRUE(host::ObjectAs<kordal::IEnumVARIANT_>(w) != nullptr);
  EXPECT_EQ(host::IVarGet(w, "CollectionEnum"), host::Usual());  // client side: no enumerator of its own

  host::Usual batch;
  // Next_ answers the foreign HRESULT as a Usual and fills batch through the reference. Here it
  // gives 1,2; the Skip then passes 3, and a Next_ of 5 finds only 4 and 5, so it answers S_FALSE.
  EXPECT_EQ(host::Send(w, "Next_", 2, host::Usual::Ref(batch)), host::Usual(S_OK));
  EXPECT_EQ(Numbers(batch), "1,2");
  EXPECT_EQ(host::Send(w, "Skip", 1), host::Usual(S_OK));
  EXPECT_EQ(host::Send(w, "Next_", 5, host::Usual::Ref(batch)), host::Usual(S_FALSE));
  EXPECT_EQ(Numbers(batch), "4,5");
  // celt 0 answers S_OK with an empty array.
  EXPECT_EQ(host::Send(w, "Next_", 0, host::Usual::Ref(batch)), host::Usual(S_OK));
  EXPECT_EQ(Numbers(batch), "");
  EXPECT_EQ(host::Send(w, "Reset"), host::Usual(S_OK));

  host::Usual clone;
  // Clone goes through to the foreign Clone. The Reset just before puts the copy at position 0, so
  // it reads "1".
  EXPECT_EQ(host::Send(w, "Clone", host::Usual::Ref(clone)), host::Usual(S_OK));
  ASSERT_EQ(foreign.clones.size(), 1u);
  EXPECT_EQ(host::Send(clone, "Next_", 1, host::Usual::Ref(batch)), host::Usual(S_OK));
  EXPECT_EQ(Numbers(batch), "1");
  // The clone wrapper's Release gives back the clone's one reference. NumberEnum never frees
  // itself, so the test deletes it.
  host::Send(clone, "Release");
  EXPECT_EQ(foreign.clones[0]->refs, 0u);
  delete foreign.clones[0];

  // Releasing the wrapper gives back the single reference taken at creation.
  host::Send(w, "Release");
  EXPECT_EQ(foreign.refs, 0u);
}

TEST_F(CollectionTest, AForeignCountLargerThanTheBatchIsNotBelieved) {
  NumberEnum liar({7, 8, 9}, true);
  liar.AddRef();
  host::Usual w = host::CreateInstance("IEnumVARIANT", host::Usual::Ptr(static_cast<IEnumVARIANT*>(&liar)));
  host::Usual batch;
  // The foreign Next fills 7 and 8 but claims 3; the batch still holds two, the number that was
  // asked for.
  host::Send(w, "Next_", 2, host::Usual::Ref(batch));
  EXPECT_EQ(Numbers(batch), "7,8");
  host::Send(w, "Release");
}

// _NewEnum answers a host-side IEnumVARIANT whose CollectionEnum is the server-side enumerator;
// CurrentPosition counts the elements read so far.
TEST_F(CollectionTest, HostSideCallsReachTheServerSideEnumerator) {
  host::Usual c = Make({"a", "b", "c"});
  host::Usual e = host::IVarGet(c, "_NewEnum");
  host::Usual inner = host::IVarGet(e, "CollectionEnum");
  host::Usual batch;
  EXPECT_EQ(host::Send(e, "Next_", 2, host::Usual::Ref(batch)), host::Usual(S_OK));
  EXPECT_EQ(Numbers(batch), "a,b");
  // After reading "a" and "b", the position is 2, held as a DWord.
  EXPECT_EQ(host::IVarGet(inner, "CurrentPosition"), host::Usual::DWord(2));

  // The COM clone is the enumerator itself; the host-side one wraps that pointer.
  host::Usual clone;
  EXPECT_EQ(host::Send(e, "Clone", host::Usual::Ref(clone)), host::Usual(S_OK));
  // The clone reads from the same cursor, so only "c" is left and the answer is S_FALSE.
  EXPECT_EQ(host::Send(clone, "Next_", 2, host::Usual::Ref(batch)), host::Usual(S_FALSE));
  EXPECT_EQ(Numbers(batch), "c");
  host::Send(clone, "Release");

  // CollectionEnum's own Clone: a new enumerator at the same position, the list cursor untouched.
  host::Usual copy;
  // Clone answers the receiver itself and passes the new enumerator back through copy.
  EXPECT_EQ(host::Send(inner, "Clone", host::Usual::Ref(copy)), inner);
  EXPECT_EQ(host::IVarGet(copy, "CurrentPosition"), host::Usual::DWord(3));
  // Called without a reference argument, Next_ answers the batch as its result. Here the batch is
  // empty.
  EXPECT_EQ(Numbers(host::Send(copy, "Next_", 1)), "");
  EXPECT_EQ(host::Send(inner, "Reset"), host::Usual(true));
  // After inner's Reset answers true, copy's next read is "b".
  EXPECT_EQ(Numbers(host::Send(copy, "Next_", 1)), "b");
  // The enumerator's one reference goes, so the count reaches 0.
  EXPECT_EQ(host::Send(e, "Release"), host::Usual(0));
}

}  // namespace

namespace {

// A DataServerCollection walks records: positions are record numbers, and the list's elements are
// nil (a data server list hands out no element of its own), which travel as VT_EMPTY.
TEST_F(CollectionTest, DataServerCollectionWalksRecordNumbers) {
  // Three appended records give Count 3. Item 2 answers nil but moves the server to record 2.
  host::Usual server = host::CreateInstance("DataServer", host::Usual(), host::Usual());
  for (int i = 0; i < 3; ++i) host::Send(server, "Append");
  host::Usual c = host::CreateInstance("DataServerCollection", server);
  EXPECT_EQ(host::IVarGet(c, "Count"), host::Usual(3));
  EXPECT_EQ(host::Send(c, "Item", 2), host::Usual());
  EXPECT_EQ(host::IVarGet(server, "RecNo"), host::Usual(2));

  host::Usual keep;
  // Creating the enumerator moves the server back to record 1.
  IEnumVARIANT* e = EnumOf(c, &keep);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(host::IVarGet(server, "RecNo"), host::Usual(1));
  VARIANT v[4];
  ULONG fetched = 0;
  // Four are asked for and three records exist, so the answer is S_FALSE with fetched 3, and the
  // position stops at 3.
  EXPECT_EQ(e->Next(4, v, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) EXPECT_EQ(v[i].vt, VT_EMPTY) << i;
  EXPECT_EQ(host::IVarGet(host::IVarGet(keep, "CollectionEnum"), "CurrentPosition"), host::Usual::DWord(3));
  EXPECT_EQ(e->Reset(), S_OK);
  // Skipping exactly to the end is S_OK; one more Skip is S_FALSE.
  EXPECT_EQ(e->Skip(3), S_OK);
  EXPECT_EQ(e->Skip(1), S_FALSE);
  EXPECT_EQ(e->Release(), 0u);
}

}  // namespace
