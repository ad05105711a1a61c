// The B+ tree against std::multimap over long random sequences of inserts, deletes, seeks, GoTos
// and cursor moves. The oracle inserts every key before its equals (the tree's "newest first")
// and holds the cursor as (rank, iterator).
//
// After every step: the operation's result, the key count, the cursor's rank, the entry under it
// and the BOT / EOT / IsInvalid flags. Every kFullCheckEvery steps (and at the end): the node
// invariants (prefix counts, leaf links, separators, levels) and a complete walk forwards and
// backwards compared entry by entry. The full check is O(n), so it runs every few hundred
// steps to keep a sanitizer build fast; the per-step checks are O(rank) in the oracle only.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>

#include <host/host.h>

#include "kordal/collections/bplus_tree.h"

namespace {

using host::Usual;
using kordal::BPlusTree;

constexpr int kSteps = 100000;
constexpr int kFullCheckEvery = 500;

enum class Keys { Random, FewDistinct, Ascending, Descending };

struct Scenario {
  uint32_t seed;
  Keys keys;
  int32_t range;      // distinct keys for Random / FewDistinct
  size_t targetSize;  // the mix leans to deletes above it
  const char* name;
};

// gtest names the parameter in its listings and failure reports.
void PrintTo(const Scenario& s, std::ostream* os) {
  static const char* const kKeyNames[] = {"Random", "FewDistinct", "Ascending", "Descending"};
  *os << s.name << " (seed " << s.seed << ", " << kKeyNames[static_cast<int>(s.keys)] << " keys, range " << s.range
      << ", target size " << s.targetSize << ")";
}

class Oracle {
 public:
  using Map = std::multimap<int32_t, int64_t>;
  Map map;
  // The cursor: rank 0 and no entry after a reset.
  uint32_t pos = 0;
  bool node = false;
  bool found = false;
  Map::iterator it;

  void Reset() {
    pos = 0;
    node = false;
    found = false;
  }
  void On(Map::iterator i) {
    it = i;
    pos = static_cast<uint32_t>(std::distance(map.begin(), i)) + 1;
    node = true;
  }
  bool Bot() const { return pos == 0 && !node; }
  bool Eot() const { return !node || pos == map.size() + 1; }
};

class TreeOracle : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    obj_ = host::CreateInstance("BPlusTree");
    tree_ = host::ObjectAs<BPlusTree>(obj_);
    ASSERT_NE(tree_, nullptr);
  }

  void Insert(int32_t key) {
    const int64_t id = ++nextId_;
    ASSERT_TRUE(tree_->Insert(host::Array::Of({key, Usual(static_cast<double>(id))})));
    o_.On(o_.map.emplace_hint(o_.map.lower_bound(key), key, id));
  }

  void Delete(int32_t key) {
    const bool removed = tree_->Delete(key);
    auto i = o_.map.lower_bound(key);
    const bool expect = i != o_.map.end() && i->first == key;
    if (expect) o_.map.erase(i);
    o_.Reset();
    ASSERT_EQ(removed, expect) << "Delete " << key;
  }

  void Seek(int32_t key) {
    const bool got = tree_->Seek(key);
    auto i = o_.map.lower_bound(key);
    const bool expect = i != o_.map.end() && i->first == key;
    if (expect) {
      o_.On(i);
      o_.found = true;
    } else {
      o_.Reset();
    }
    ASSERT_EQ(got, expect) << "Seek " << key;
  }

  void GoTo(uint32_t rank) {
    const bool got = tree_->GoTo(Usual(static_cast<double>(rank)));
    const bool expect = rank >= 1 && rank <= o_.map.size();
    if (expect) {
      o_.it = std::next(o_.map.begin(), rank - 1);
      o_.pos = rank;
      o_.node = true;
      o_.found = true;
    } else {
      o_.Reset();
    }
    ASSERT_EQ(got, expect) << "GoTo " << rank;
  }

  void GoFirst() {
    const bool got = tree_->GoFirst();
    if (o_.map.empty()) {
      o_.pos = 1;
      o_.node = false;
    } else {
      o_.it = o_.map.begin();
      o_.pos = 1;
      o_.node = true;
    }
    ASSERT_EQ(got, !o_.map.empty());
  }

  void GoLast() {
    const bool got = tree_->GoLast();
    if (o_.map.empty()) {
      o_.pos = 0;
      o_.node = false;
    } else {
      o_.it = std::prev(o_.map.end());
      o_.pos = static_cast<uint32_t>(o_.map.size());
      o_.node = true;
    }
    ASSERT_EQ(got, !o_.map.empty());
  }

  void GoNext() {
    const bool got = tree_->GoNext();
    bool expect = false;
    if (o_.Eot() || o_.pos == o_.map.size()) {
      o_.Reset();
    } else {
      ++o_.it;
      ++o_.pos;
      expect = true;
    }
    ASSERT_EQ(got, expect);
  }

  void GoPrevious() {
    const bool got = tree_->GoPrevious();
    bool expect = false;
    if (o_.Bot() || !o_.node) {
      o_.Reset();
    } else if (o_.pos == 1) {
      o_.pos = 0;
      o_.node = false;
      expect = true;
    } else {
      --o_.it;
      --o_.pos;
      expect = true;
    }
    ASSERT_EQ(got, expect);
  }

  // The cheap comparison after every step.
  void CheckCursor(int step) {
    ASSERT_EQ(tree_->KeyCount(), o_.map.size()) << "step " << step;
    ASSERT_EQ(tree_->CurrentPosition(), o_.pos) << "step " << step;
    ASSERT_EQ(tree_->BOT(), o_.Bot()) << "step " << step;
    ASSERT_EQ(tree_->EOT(), o_.Eot()) << "step " << step;
    ASSERT_FALSE(tree_->IsInvalid()) << "step " << step;
    ASSERT_EQ(tree_->Found(), o_.found) << "step " << step;
    if (o_.node) {
      ASSERT_EQ(tree_->CurrentKey().GetLong(), o_.it->first) << "step " << step;
      ASSERT_EQ(static_cast<int64_t>(tree_->CurrentValue().ToDouble()), o_.it->second) << "step " << step;
    } else {
      ASSERT_TRUE(tree_->CurrentKey().IsNil()) << "step " << step;
    }
  }

  // The complete comparison: node invariants and every entry in both directions.
  void CheckAll(int step) {
    ASSERT_EQ(tree_->Structure().CheckInvariants(), "") << "step " << step;
    uint32_t rank = 0;
    auto i = o_.map.begin();
    for (bool ok = tree_->GoFirst(); ok; ok = tree_->GoNext(), ++i) {
      ++rank;
      ASSERT_NE(i, o_.map.end()) << "step " << step;
      ASSERT_EQ(tree_->CurrentPosition(), rank);
      ASSERT_EQ(static_cast<int64_t>(tree_->CurrentValue().ToDouble()), i->second)
          << "step " << step << " rank " << rank;
    }
    ASSERT_EQ(i, o_.map.end()) << "step " << step;
    auto r = o_.map.rbegin();
    for (bool ok = tree_->GoLast(); ok && tree_->CurrentPosition() > 0; ok = tree_->GoPrevious(), ++r) {
      ASSERT_NE(r, o_.map.rend());
      ASSERT_EQ(tree_->CurrentPosition(), rank--);
      ASSERT_EQ(static_cast<int64_t>(tree_->CurrentValue().ToDouble()), r->second) << "step " << step;
    }
    ASSERT_EQ(r, o_.map.rend());
    tree_->Invalidate();
    o_.Reset();
  }

  Usual obj_;
  BPlusTree* tree_ = nullptr;
  Oracle o_;
  int64_t nextId_ = 0;
};

TEST_P(TreeOracle, MatchesMultimap) {
  const Scenario s = GetParam();
  std::mt19937 rng(s.seed);
  int32_t sequence = 0;
  auto nextKey = [&]() -> int32_t {
    switch (s.keys) {
      case Keys::Ascending:
        return ++sequence;
      case Keys::Descending:
        return --sequence;
      default:
        return static_cast<int32_t>(rng() % static_cast<uint32_t>(s.range));
    }
  };
  auto existingOrRandom = [&]() -> int32_t {
    if (!o_.map.empty() && rng() % 4 != 0) return std::next(o_.map.begin(), rng() % o_.map.size())->first;
    if (s.keys == Keys::Ascending || s.keys == Keys::Descending) return sequence + static_cast<int32_t>(rng() % 7) - 3;
    return static_cast<int32_t>(rng() % static_cast<uint32_t>(s.range));
  };
  for (int step = 1; step <= kSteps; ++step) {
    const uint32_t roll = rng() % 100;
    const bool big = o_.map.size() > s.targetSize;
    if (roll < (big ? 20u : 40u)) {
      Insert(nextKey());
    } else if (roll < 62) {
      Delete(existingOrRandom());
    } else if (roll < 74) {
      Seek(existingOrRandom());
    } else if (roll < 84) {
      GoTo(static_cast<uint32_t>(rng() % (o_.map.size() + 2)));
    } else if (roll < 87) {
      GoFirst();
    } else if (roll < 90) {
      GoLast();
    } else if (roll < 96) {
      GoNext();
    } else {
      GoPrevious();
    }
    if (HasFatalFailure()) return;
    CheckCursor(step);
    if (HasFatalFailure()) return;
    if (step % kFullCheckEvery == 0 || step == kSteps) {
      CheckAll(step);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TreeOracle,
                         ::testing::Values(Scenario{1, Keys::Random, 1000000, 3000, "random_wide"},
                                           Scenario{2, Keys::Random, 5000, 2000, "random"},
                                           Scenario{3, Keys::FewDistinct, 40, 1500, "many_equal"},
                                           Scenario{4, Keys::Ascending, 0, 2000, "ascending"},
                                           Scenario{5, Keys::Descending, 0, 2000, "descending"},
                                           Scenario{6, Keys::FewDistinct, 3, 600, "three_keys"}),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace
