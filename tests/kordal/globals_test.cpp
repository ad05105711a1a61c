// The library globals after load, the collection settings functions, the default lower array
// bound, and the eleven re-entrant locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <host/host.h>

#include "kordal/base/globals.h"
#include "kordal/base/library_locks.h"

namespace {

using host::Usual;

// Each test starts and ends with ResetGlobalsToDefaults, so a value one test writes (glPunt, the
// shutdown event pointer) does not carry into the next.
class Globals : public ::testing::Test {
 protected:
  void SetUp() override { kordal::ResetGlobalsToDefaults(); }
  void TearDown() override { kordal::ResetGlobalsToDefaults(); }
};

// Reads the defaults through a host KordalGlobals instance rather than the C++ struct, so the
// instance-variable mapping is checked as well.
TEST_F(Globals, DefaultsAfterLoad) {
  Usual g = host::CreateInstance("KordalGlobals");
  for (const char* flag : {"glCallCollectionType", "glCollectOnEveryObjectCall", "glCollectOnEveryObjectRelease",
                           "glIsFreeThreaded", "glPunt", "glReleaseCollectionType"}) {
    Usual v = host::IVarGet(g, flag);
    // Each flag must be a logical false, not merely falsy: a nil value fails IsLogic.
    EXPECT_TRUE(v.IsLogic() && !v.GetLogic()) << flag;
  }
  // glTreatSymbolAsString is the one flag in this test expected to default to true.
  EXPECT_TRUE(host::IVarGet(g, "glTreatSymbolAsString").GetLogic());
  for (const char* table :
       {"sgaCOMClassObjectTable", "sgaCOMObjectTable", "sgoInterfaceSymbols", "gaDispInterfaceTable"}) {
    Usual v = host::IVarGet(g, table);
    // The four tables start as empty arrays rather than nil.
    EXPECT_TRUE(v.IsArray() && v.GetArray().Len() == 0) << table;
  }
  EXPECT_TRUE(host::IVarGet(g, "sgoTaskIMalloc").IsNil());
  EXPECT_EQ(host::IVarGet(g, "ghComponentShutDownEvent").GetPtr(), nullptr);
  // The function and the instance variable read the same global, so both give a null pointer here.
  EXPECT_EQ(host::CallFunction("KordalComponentShutDownEvent").GetPtr(), nullptr);
}

// Two KordalGlobals instances share one store: a write through one is seen through the other and
// in kordal::Globals().
TEST_F(Globals, EveryInstanceSeesTheSameValues) {
  Usual a = host::CreateInstance("KordalGlobals");
  Usual b = host::CreateInstance("KordalGlobals");
  host::IVarPut(a, "glPunt", true);
  EXPECT_TRUE(host::IVarGet(b, "glPunt").GetLogic());
  EXPECT_TRUE(kordal::Globals().glPunt.load());
  int marker = 0;
  // A local's address is used only as a recognisable pointer; the function must return exactly it.
  host::IVarPut(a, "ghComponentShutDownEvent", Usual::Ptr(&marker));
  EXPECT_EQ(host::CallFunction("KordalComponentShutDownEvent").GetPtr(), &marker);
  // (The object tables are kept by the object layer and shown as snapshots; a plain global here.)
  host::IVarPut(b, "sgoTaskIMalloc", host::Array::Of({1, 2}));
  // Written through b and read through a, the two-element array keeps its length.
  EXPECT_EQ(host::IVarGet(a, "sgoTaskIMalloc").GetArray().Len(), 2u);
  // The dispinterface table cannot be assigned from host code.
  EXPECT_FALSE(host::IsAssign(a, host::Sym("gaDispInterfaceTable")));
}

// Steps run in order against one set of flags, so each step's was-values are the previous step's
// now-values: step two reads back true, true from step one.
TEST_F(Globals, CollectionSettings) {
  struct Step {
    Usual collect, forced;
    bool wasCollect, wasForced;  // reported through the out-arguments
    bool nowCollect, nowForced;
  } steps[] = {
      {Usual(true), Usual(true), false, false, true, true},
      {Usual(false), Usual(false), true, true, false, true},  // false leaves the forced flag
      {Usual("yes"), Usual(true), false, true, false, true},  // not logical: false
      {Usual(true), Usual(7), false, true, true, false},      // forced not logical: false
  };
  for (const char* fn : {"KordalCollectOnEveryObjectCall", "KordalCollectOnEveryObjectRelease"}) {
    // Reset before each function so the first step finds false, false, as its was-values expect.
    kordal::ResetGlobalsToDefaults();
    // A name containing Call selects glCollectOnEveryObjectCall and glCallCollectionType;
    // otherwise the Release pair is checked.
    const bool call = std::string(fn).find("Call") != std::string::npos;
    for (const Step& s : steps) {
      Usual wasC, wasF;
      // The setter itself answers nil; the previous values arrive only through the two
      // by-reference arguments.
      EXPECT_TRUE(host::CallFunction(fn, s.collect, s.forced, Usual::Ref(wasC), Usual::Ref(wasF)).IsNil());
      EXPECT_EQ(wasC.GetLogic(), s.wasCollect) << fn;
      EXPECT_EQ(wasF.GetLogic(), s.wasForced) << fn;
      auto& g = kordal::Globals();
      EXPECT_EQ(call ? g.glCollectOnEveryObjectCall.load() : g.glCollectOnEveryObjectRelease.load(), s.nowCollect)
          << fn;
      EXPECT_EQ(call ? g.glCallCollectionType.load() : g.glReleaseCollectionType.load(), s.nowForced) << fn;
    }
  }
}

// The function answers the bound in force before the call and sets a new one only when given
// exactly one argument.
TEST_F(Globals, DefaultLowerArrayBound) {
  EXPECT_EQ(host::CallFunction("KordalGetSetDefaultLowerArrayBound").GetLong(), 1);
  EXPECT_EQ(host::CallFunction("KordalGetSetDefaultLowerArrayBound").GetLong(), 1);
  // Answers the old bound 1 and sets 0, which the next two calls then report.
  EXPECT_EQ(host::CallFunction("KordalGetSetDefaultLowerArrayBound", 0).GetLong(), 1);
  EXPECT_EQ(host::CallFunction("KordalGetSetDefaultLowerArrayBound", 5, 6).GetLong(), 0);  // two arguments: no change
  EXPECT_EQ(host::CallFunction("KordalGetSetDefaultLowerArrayBound").GetLong(), 0);
}

// For each lock from 1 to kLibraryLockCount, the main thread enters twice and a second thread
// waiting in LibraryLockGuard must stay out until both leaves have run.
TEST(LibraryLocks, ReentrantAndExclusive) {
  ASSERT_TRUE(kordal::LibraryLocksAlive());
  for (int n = 1; n <= kordal::kLibraryLockCount; ++n) {
    kordal::EnterLibraryLock(n);
    kordal::EnterLibraryLock(n);  // the holder may enter again
    std::atomic<bool> entered{false};
    std::thread other([&] {
      kordal::LibraryLockGuard g(n);
      entered = true;
    });
    // The sleep gives the other thread time to try; it shows only that the lock was not granted
    // within those 5 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(entered.load()) << "lock " << n;
    kordal::LeaveLibraryLock(n);
    // One leave still leaves the lock held once, so the other thread must still be waiting.
    EXPECT_FALSE(entered.load()) << "lock " << n;
    kordal::LeaveLibraryLock(n);
    // join waits until the guard has the lock and has set the flag, so the check below cannot race
    // it.
    other.join();
    EXPECT_TRUE(entered.load()) << "lock " << n;
  }
  kordal::EnterLibraryLock(0);  // out of range: ignored
  // 12 is one past the eleven locks; leaving it must be ignored like entering 0.
  kordal::LeaveLibraryLock(12);
}

}  // namespace
