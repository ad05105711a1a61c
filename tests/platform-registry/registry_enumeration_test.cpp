// Listing large keys with RegEnumValueA and RegEnumKeyExA: every item once, in the order of
// upper-cased names, and always the item at the offset asked for, also when the key changes
// between calls (by this thread or another) and when listings of several handles interleave.
// How long a listing takes is measured in bench/platform-registry, not here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "windows.h"

namespace {

constexpr const char* kBase = "Software\\KordalEnumerationTest";

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Names in the order a listing gives them.
std::vector<std::string> NameOrder(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return Upper(a) < Upper(b); });
  return names;
}

// Mixed case and characters between the upper and lower case letters, created out of order:
// neither creation order nor case-sensitive order is the listing order.
std::vector<std::string> MakeNames(size_t n) {
  std::vector<std::string> names;
  char buf[32];
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    std::snprintf(buf, sizeof buf, "%s%05zu%s", (x >> 16) & 1 ? "val" : "VAL", (i * 7919) % n,
                  (x >> 17) & 1 ? "_x" : "");
    names.push_back(buf);
  }
  return names;
}

class Enumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, kBase);
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, kBase, &base_), ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(base_);
    RegDeleteTreeA(HKEY_CURRENT_USER, kBase);
  }
  HKEY Create(const char* sub) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyA(base_, sub, &k), ERROR_SUCCESS) << sub;
    return k;
  }
  static void SetValues(HKEY k, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      DWORD v = DWORD(i);
      ASSERT_EQ(RegSetValueExA(k, names[i].c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
                ERROR_SUCCESS);
    }
  }
  // The value at `index`, or "" with the status when there is none.
  static std::string ValueAt(HKEY k, DWORD index, LSTATUS* status = nullptr) {
    char name[256];
    DWORD cch = sizeof name;
    LSTATUS st = RegEnumValueA(k, index, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (status) *status = st;
    return st == ERROR_SUCCESS ? std::string(name, cch) : std::string();
  }
  static std::string KeyAt(HKEY k, DWORD index, LSTATUS* status = nullptr) {
    char name[256];
    DWORD cch = sizeof name;
    LSTATUS st = RegEnumKeyExA(k, index, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (status) *status = st;
    return st == ERROR_SUCCESS ? std::string(name, cch) : std::string();
  }
  static std::vector<std::string> ListValues(HKEY k) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
      LSTATUS st;
      std::string name = ValueAt(k, i, &st);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(st, ERROR_SUCCESS) << i;
      if (st != ERROR_SUCCESS) break;
      out.push_back(name);
    }
    return out;
  }
  HKEY base_ = nullptr;
};

TEST_F(Enumeration, KeyOf50000ValuesListsEachOnceInNameOrder) {
  const std::vector<std::string> names = MakeNames(50000);
  HKEY k = Create("Big");
  SetValues(k, names);
  EXPECT_EQ(ListValues(k), NameOrder(names));
  // Each answer carries the value's own type and data.
  const std::vector<std::string> ordered = NameOrder(names);
  for (DWORD i : {0u, 1u, 24999u, 49999u}) {
    char name[64];
    DWORD cch = sizeof name, type = 0, data = 0, size = sizeof data;
    ASSERT_EQ(RegEnumValueA(k, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), ordered[i]);
    EXPECT_EQ(DWORD(REG_DWORD), type);
    EXPECT_EQ(names[data], ordered[i]);
  }
  RegCloseKey(k);
}

TEST_F(Enumeration, InterleavedListingsOfSeveralHandles) {
  const std::vector<std::string> keyNames = MakeNames(300);
  for (const auto& n : keyNames) RegCloseKey(Create(n.c_str()));
  HKEY a = Create("A_values"), b = Create("B_values");
  const std::vector<std::string> aNames = MakeNames(40), bNames = {"one", "Two", "three"};
  SetValues(a, aNames);
  SetValues(b, bNames);
  // A second handle on the same key keeps a listing of its own.
  HKEY base2 = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kBase, 0, KEY_READ, &base2), ERROR_SUCCESS);
  std::vector<std::string> keys, keys2, aSeen, bSeen;
  for (DWORD i = 0;; ++i) {
    LSTATUS st;
    std::string name = KeyAt(base_, i, &st);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    keys.push_back(name);
    keys2.push_back(KeyAt(base2, i));
    if (i < aNames.size()) aSeen.push_back(ValueAt(a, i));
    if (i < bNames.size()) bSeen.push_back(ValueAt(b, i));
  }
  std::vector<std::string> allKeys = keyNames;
  allKeys.push_back("A_values");
  allKeys.push_back("B_values");
  EXPECT_EQ(keys, NameOrder(allKeys));
  EXPECT_EQ(keys2, keys);
  EXPECT_EQ(aSeen, NameOrder(aNames));
  EXPECT_EQ(bSeen, NameOrder(bNames));
  RegCloseKey(base2);
  RegCloseKey(a);
  RegCloseKey(b);
}

// Whatever the order of the calls, each answer is the item at that offset in the key as it is
// at the time of the call.
TEST_F(Enumeration, EachAnswerIsTheItemAtItsOffsetNow) {
  HKEY k = Create("Changing");
  const std::vector<std::string> names = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
  SetValues(k, names);
  // Backwards, then the same offset twice (a retry after ERROR_MORE_DATA), then onwards.
  for (DWORD i = 10; i-- > 0;) EXPECT_EQ(ValueAt(k, i), names[i]);
  char small[2];
  DWORD cch = sizeof small;
  EXPECT_EQ(RegEnumValueA(k, 3, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(ValueAt(k, 3), "a3");
  EXPECT_EQ(ValueAt(k, 3), "a3");
  EXPECT_EQ(ValueAt(k, 4), "a4");

  // Deleting each value listed: the offsets shift under the listing, so it sees every other.
  std::vector<std::string> seen;
  for (DWORD i = 0;; ++i) {
    LSTATUS st;
    std::string name = ValueAt(k, i, &st);
    if (st != ERROR_SUCCESS) break;
    seen.push_back(name);
    ASSERT_EQ(RegDeleteValueA(k, name.c_str()), ERROR_SUCCESS);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a0", "a2", "a4", "a6", "a8"}));
  EXPECT_EQ(ListValues(k), (std::vector<std::string>{"a1", "a3", "a5", "a7", "a9"}));

  // A value added by another thread (its own connection) before the listing's position
  // moves the rest on by one.
  EXPECT_EQ(ValueAt(k, 0), "a1");
  EXPECT_EQ(ValueAt(k, 1), "a3");
  std::thread([&] {
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(k, "a2", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  }).join();
  EXPECT_EQ(ValueAt(k, 2), "a3");
  EXPECT_EQ(ValueAt(k, 3), "a5");
  // And one this thread adds after it does not.
  SetValues(k, {"a8"});
  EXPECT_EQ(ValueAt(k, 4), "a7");
  EXPECT_EQ(ValueAt(k, 5), "a8");
  LSTATUS st;
  EXPECT_EQ(ValueAt(k, 7, &st), "");
  EXPECT_EQ(st, ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

TEST_F(Enumeration, ListingAKeyDeletedMidwayAnswersKeyDeleted) {
  HKEY k = Create("Doomed");
  SetValues(k, {"x", "y", "z"});
  EXPECT_EQ(ValueAt(k, 0), "x");
  ASSERT_EQ(RegDeleteKeyA(base_, "Doomed"), ERROR_SUCCESS);
  LSTATUS st;
  ValueAt(k, 1, &st);
  EXPECT_EQ(st, ERROR_KEY_DELETED);
  RegCloseKey(k);
}

}  // namespace
