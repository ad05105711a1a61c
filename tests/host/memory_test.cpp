// Memory: finalisers run exactly once, roots keep objects alive, the collector frees unreachable
// cycles (also with finalisers and resurrection), and long chains free without deep recursion.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/host.h"

using host::Usual;

namespace {

std::atomic<int> g_axitRuns{0};
std::atomic<int> g_inCollectSeen{0};
// When set, Axit stores its own object here, giving it a new reference from inside the finaliser.
Usual* g_resurrect = nullptr;

class Node : public host::Object {
 public:
  Usual next;
  int id = 0;
  // Counts each run, notes whether the run happened inside the collector, and resurrects the node
  // when g_resurrect is set.
  void Axit() {
    ++g_axitRuns;
    if (host::InCollect()) ++g_inCollectSeen;
    if (g_resurrect) *g_resurrect = Usual(this);
  }
};

host::Register nodeReg([] {
  // next is declared as a field, which lets the cycles built through it be traced and freed by the
  // collector.
  host::ClassDef<Node>("Node").Field("next", &Node::next).Field("id", &Node::id).Axit(&Node::Axit);
});

class Memory : public testing::Test {
 protected:
  // A forced collection clears what earlier tests left behind before base_ is taken, so Live
  // counts only this test's objects.
  void SetUp() override {
    host::CollectForced();
    g_axitRuns = 0;
    g_inCollectSeen = 0;
    g_resurrect = nullptr;
    base_ = host::TrackedCount();
  }
  size_t Live() const { return host::TrackedCount() - base_; }
  size_t base_ = 0;
};

// The finaliser is armed only on request, so nodes made with false never run Axit.
host::Ref<Node> MakeNode(bool finaliser) {
  host::Ref<Node> n = host::New<Node>();
  if (finaliser) host::RegisterAxit(n.get());
  return n;
}

TEST_F(Memory, FinaliserRunsOnceWhenLastReferenceGoes) {
  { MakeNode(true); }
  // Dropping the last reference ran Axit once, and InCollect was true during that release as well.
  EXPECT_EQ(g_axitRuns, 1);
  EXPECT_EQ(g_inCollectSeen, 1);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(Memory, FinaliserRunByHandIsNotRunAgain) {
  struct Case {
    const char* what;
    bool byRunAxit;
  } cases[] = {{"RunAxit", true}, {"Send Axit", false}};
  for (const auto& c : cases) {
    g_axitRuns = 0;
    {
      host::Ref<Node> a = MakeNode(true);
      host::Ref<Node> b = MakeNode(true);
      a->next = Usual(b);
      b->next = Usual(a);  // a cycle: only the collector can free it
      // Either way of running a's finaliser by hand runs it and disarms it.
      if (c.byRunAxit)
        EXPECT_TRUE(host::RunAxit(a.get()));
      else
        host::Send(Usual(a), "Axit");
      EXPECT_EQ(g_axitRuns, 1) << c.what;
      host::Send(Usual(a), "Axit");  // a second hand call does nothing
      EXPECT_FALSE(host::RunAxit(a.get()));
      EXPECT_EQ(g_axitRuns, 1) << c.what;
    }
    // The collector answers how many objects it freed: both nodes here. Only b's finaliser still
    // runs.
    EXPECT_EQ(host::CollectForced(), 2u) << c.what;
    EXPECT_EQ(g_axitRuns, 2) << c.what;  // b's once, a's not again
    EXPECT_EQ(Live(), 0u) << c.what;
  }
}

TEST_F(Memory, UnRegisterAxitPreventsTheFinaliser) {
  {
    host::Ref<Node> n = MakeNode(true);
    host::UnRegisterAxit(n.get());
    EXPECT_FALSE(host::IsAxitRegistered(n.get()));
  }
  EXPECT_EQ(g_axitRuns, 0);
}

TEST_F(Memory, CollectFreesUnreachableCycleButNotRootHeldObject) {
  // MemAlloc gives zeroed memory, as the first slot shows.
  auto** block = static_cast<host::Object**>(host::MemAlloc(4 * sizeof(void*)));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], nullptr);  // zeroed
  {
    host::Ref<Node> a = MakeNode(true), b = MakeNode(true);
    a->next = Usual(b);
    b->next = Usual(a);
    host::Ref<Node> rooted = MakeNode(true);
    rooted->id = 42;
    block[0] = rooted.get();
    // Registers the block's first 2 pointer slots as roots, which keeps rooted alive. A second
    // registration of the same block fails.
    ASSERT_TRUE(host::RegisterKid(block, 2));
    EXPECT_FALSE(host::RegisterKid(block, 2));  // twice
  }
  // The Refs are gone, but the cycle holds a and b and the root holds rooted: three live, none
  // finalised yet.
  EXPECT_EQ(Live(), 3u);
  EXPECT_EQ(g_axitRuns, 0);
  EXPECT_EQ(host::CollectForced(), 2u);
  EXPECT_EQ(g_axitRuns, 2);
  EXPECT_EQ(g_inCollectSeen, 2);
  ASSERT_EQ(Live(), 1u);
  EXPECT_EQ(static_cast<Node*>(block[0])->id, 42);
  EXPECT_EQ(host::IVarGet(Usual(block[0]), "id").GetLong(), 42);
  // Dropping the root frees rooted and runs its finaliser at once, with no Collect call: the count
  // reaches 3 and Live reaches 0.
  EXPECT_TRUE(host::UnRegisterKid(block));
  EXPECT_FALSE(host::UnRegisterKid(block));
  EXPECT_EQ(g_axitRuns, 3);
  EXPECT_EQ(Live(), 0u);
  host::MemFree(block);
}

TEST_F(Memory, CyclesThroughArraysAndSlotsAreCollected) {
  {
    host::Array a = host::Array::New(1);
    host::Array b = host::Array::Of({Usual(a)});
    a.Put(1, Usual(b));
    host::Ref<Node> n = MakeNode(false);
    n->next = Usual(host::Array::Of({Usual(n)}));  // object -> array -> object
    // On a repeated run the class already exists; DeclareClass then answers null and the existing
    // class is looked up instead.
    host::Class* c = host::DeclareClass(host::Sym("SlotHolder"), host::Sym("Node"));
    if (!c) c = host::FindClass("SlotHolder");
    host::DeclareField(c, host::Sym("other"));
    Usual s = host::CreateInstance("SlotHolder");
    host::IVarPut(s, "other", s);  // a run-time field referring to its own object
  }
  // Five objects live: two arrays in a cycle, n with its one-element array, and the self-referring
  // SlotHolder.
  EXPECT_EQ(Live(), 5u);
  EXPECT_EQ(host::CollectForced(), 5u);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(Memory, ObjectReferencedFromOutsideKeepsItsWholeCycle) {
  host::Ref<Node> keep = MakeNode(true);
  {
    host::Ref<Node> b = MakeNode(true);
    keep->next = Usual(b);
    b->next = Usual(keep);
  }
  // keep still has an outside reference, so nothing in its cycle is freed or finalised.
  EXPECT_EQ(host::Collect(), 0u);
  EXPECT_EQ(Live(), 2u);
  EXPECT_EQ(g_axitRuns, 0);
  keep.reset();
  // Once keep is reset the cycle is unreachable, and both nodes are freed and finalised.
  EXPECT_EQ(host::Collect(), 2u);
  EXPECT_EQ(g_axitRuns, 2);
}

TEST_F(Memory, FinaliserThatResurrectsKeepsObjectAliveAndRunsOnce) {
  Usual saved;
  g_resurrect = &saved;
  {
    host::Ref<Node> a = MakeNode(true), b = MakeNode(false);
    a->next = Usual(b);
    b->next = Usual(a);
  }
  // a's finaliser hands a new reference to saved, so the collector frees nothing and b survives
  // through a's next.
  EXPECT_EQ(host::CollectForced(), 0u);
  g_resurrect = nullptr;
  ASSERT_TRUE(saved.IsObject());
  EXPECT_EQ(g_axitRuns, 1);
  // The resurrected object is whole: its cycle is intact.
  Node* a = host::ObjectAs<Node>(saved);
  ASSERT_TRUE(a->next.IsObject());
  EXPECT_TRUE(host::ExactEqual(host::ObjectAs<Node>(a->next)->next, saved));
  saved = Usual();
  // Once saved is cleared, both nodes are freed. a's finaliser already ran and b never had one, so
  // the count stays 1.
  EXPECT_EQ(host::CollectForced(), 2u);
  EXPECT_EQ(g_axitRuns, 1);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(Memory, LongChainFreesWithoutDeepRecursion) {
  {
    host::Ref<Node> head = MakeNode(false);
    Node* tail = head.get();
    // 200000 nodes: releasing them with one nested call per node would go this many calls deep.
    for (int i = 0; i < 200000; ++i) {
      host::Ref<Node> n = MakeNode(false);
      tail->next = Usual(n);
      tail = n.get();
    }
  }
  EXPECT_EQ(Live(), 0u);
}

TEST_F(Memory, CountsAreThreadSafe) {
  host::Ref<Node> shared = MakeNode(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads take and drop references to the same node at once. The count must come back to
    // exactly 1, and the finaliser must run once when the last reference goes.
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Usual copy(shared);
        host::Array holder = host::Array::Of({copy});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared->RefCount(), 1);
  shared.reset();
  EXPECT_EQ(g_axitRuns, 1);
}

}  // namespace
