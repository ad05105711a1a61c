// BSTR allocation: the length prefix, embedded NULs, "" versus a null BSTR, reallocation
// from text inside the old string, and requests too large to satisfy.
#include "oleaut_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

// A BSTR's length comes from its prefix, not from a search for NUL, so the two NULs inside kText
// count: 5 characters, 10 bytes, then one more NUL after the fifth character.
TEST(Bstr, KeepsEmbeddedNulsAndTerminates) {
  static const OLECHAR kText[] = {u'a', 0, u'b', 0, u'c'};
  BSTR b = SysAllocStringLen(kText, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  EXPECT_EQ(std::memcmp(b, kText, sizeof kText), 0);
  EXPECT_EQ(b[5], 0);
  uint32_t prefix;
  // The prefix sits in the 4 bytes just before the pointer SysAllocStringLen returns; memcpy reads
  // it without casting that address to a uint32_t pointer.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u) << "the 4 bytes before the text hold the byte length";
  SysFreeString(b);
}

// An empty BSTR is a real allocation holding one NUL. A null BSTR is not an allocation, yet it
// reads as length 0 in both units and SysFreeString accepts it.
TEST(Bstr, EmptyIsNotNull) {
  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  SysFreeString(empty);
}

TEST(Bstr, NullSourceLeavesRoomAndTerminator) {
  // A null source with a length still allocates room for 4 characters plus the terminator; the
  // characters are filled in afterwards by the caller.
  BSTR b = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(b[4], 0);
  for (int i = 0; i < 4; ++i) b[i] = u'x';  // the whole length is writable
  EXPECT_EQ(bstr_text(b), u"xxxx");
  SysFreeString(b);
}

TEST(Bstr, ByteLengthMayBeOdd) {
  // Byte lengths need not be even: 3 bytes report as 1 whole character (3 / 2 rounded down), and
  // zero bytes follow the data at offsets 3 and 4.
  BSTR b = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  EXPECT_EQ(SysStringLen(b), 1u);
  const char* bytes = reinterpret_cast<const char*>(b);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4], 0);
  SysFreeString(b);
}

TEST(Bstr, ReallocationFromItsOwnText) {
  BSTR b = SysAllocString(u"hello world");
  // b + 6 points at "world" inside the very string being replaced, so the text must be copied
  // before the old block is let go.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 6, 5));
  EXPECT_EQ(bstr_text(b), u"world");
  ASSERT_TRUE(SysReAllocString(&b, u"a longer text than before"));
  EXPECT_EQ(bstr_text(b), u"a longer text than before");
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 3));
  EXPECT_EQ(bstr_text(b), u"a l") << "no source keeps the old text that still fits";
  // A null BSTR pointer makes both reallocation calls return FALSE.
  EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  SysFreeString(b);
}

TEST(Bstr, ImpossibleSizesFailCleanly) {
  // Requests this large return null.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  BSTR b = SysAllocString(u"kept");
  EXPECT_FALSE(SysReAllocStringLen(&b, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(bstr_text(b), u"kept") << "a failed reallocation leaves the string as it was";
  SysFreeString(b);
}
