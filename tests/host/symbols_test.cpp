// Symbols: case-insensitive interning, upper-case text, stable numbers, and interning from many
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"

namespace {

TEST(Symbols, CaseInsensitiveWithUpperCaseText) {
  host::Symbol a = host::String2Symbol("sendMail");
  host::Symbol b = host::String2Symbol("SENDMAIL");
  EXPECT_EQ(a, b);
  EXPECT_EQ(host::Symbol2String(a), "SENDMAIL");
  EXPECT_GT(a.number, 0u);
  EXPECT_LT(a.number, host::kSymbolLimit);
  EXPECT_EQ(host::SymbolFromNumber(a.number), a);
  EXPECT_EQ(host::FindSymbol("sendmail"), a);
  EXPECT_TRUE(host::FindSymbol("never-interned-name-xyz").IsNull());
  EXPECT_TRUE(host::String2Symbol("").IsNull());
  EXPECT_EQ(host::Symbol2String(host::Symbol{}), "");
  EXPECT_TRUE(host::SymbolFromNumber(host::kSymbolLimit - 1).IsNull());
  // Non-letters are kept as they are.
  EXPECT_EQ(host::Symbol2String(host::Sym("a:b_1")), "A:B_1");
}

TEST(Symbols, ReusedBufferWithNewTextGivesNewSymbol) {
  char buf[] = "alphaname";
  host::Symbol a = host::String2Symbol(buf);
  std::memcpy(buf, "omeganame", 9);
  host::Symbol b = host::String2Symbol(buf);
  EXPECT_NE(a, b);
  EXPECT_EQ(host::Symbol2String(b), "OMEGANAME");
  std::memcpy(buf, "ALPHANAME", 9);
  EXPECT_EQ(host::String2Symbol(buf), a);
}

TEST(Symbols, EightThreadsInternTheSameNamesWithoutDuplicates) {
  constexpr int kThreads = 8;
  constexpr int kNames = 2000;
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kNames));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Each thread walks the names in its own order and spelling.
      for (int k = 0; k < kNames; ++k) {
        int i = (k * 7 + t * 131) % kNames;
        std::string name = "threadname_" + std::to_string(i);
        if (t % 2) name = host::Upper(name);
        seen[t][i] = host::String2Symbol(name).number;
        EXPECT_EQ(host::Symbol2String(host::Symbol{seen[t][i]}), host::Upper(name));
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<uint32_t> distinct;
  for (int i = 0; i < kNames; ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << i;
    distinct.insert(seen[0][i]);
    // Stable afterwards.
    EXPECT_EQ(host::String2Symbol("THREADNAME_" + std::to_string(i)).number, seen[0][i]);
  }
  EXPECT_EQ(distinct.size(), size_t(kNames));
}

}  // namespace
