// Usual values: tags, the unsigned rule, counting, by-reference writes, and comparison under the
// exactness and collation settings.
#include <gtest/gtest.h>

#include "host/host.h"

using host::Tag;
using host::Usual;

namespace {

struct SettingsGuard {
  bool exact = host::SetExact(false);
  host::Collation col = host::SetCollation(host::Collation::Ordinal);
  ~SettingsGuard() {
    host::SetExact(exact);
    host::SetCollation(col);
  }
};

TEST(Usual, ConstructorsGiveTheirTags) {
  struct Case {
    Usual value;
    Tag tag;
  } cases[] = {
      {Usual(), Tag::Nil},
      {Usual(int32_t(-5)), Tag::Long},
      {Usual(2.5), Tag::Float},
      {Usual(true), Tag::Logic},
      {Usual("abc"), Tag::String},
      {Usual(host::Sym("x")), Tag::Symbol},
      {Usual(host::Array::New(2)), Tag::Array},
      {Usual::Date(2415019), Tag::Date},
      {Usual::Byte(7), Tag::Byte},
      {Usual::Short(-7), Tag::Short},
      {Usual::Word(65535), Tag::Word},
      {Usual::DWord(0xFFFFFFFFu), Tag::DWord},
      {Usual::Real4(1.5f), Tag::Real4},
      {Usual::Real8(1.5), Tag::Real8},
      {Usual::Psz("p"), Tag::Psz},
      {Usual::Ptr(nullptr), Tag::Ptr},
      {host::MakeBlock([](host::Args) { return Usual(); }), Tag::CodeBlock},
      {Usual(host::Array()), Tag::Nil},
      {Usual(static_cast<host::Object*>(nullptr)), Tag::Nil},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.GetTag(), c.tag) << host::TypeName(c.tag);
  EXPECT_EQ(int(Tag::Ptr), 18);
  EXPECT_EQ(int(Tag::String), 7);
}

TEST(Usual, UnsignedAboveSignedRangeBecomesFloat) {
  struct Case {
    uint32_t in;
    Tag tag;
    double value;
  } cases[] = {{0, Tag::Long, 0},
               {0x7FFFFFFFu, Tag::Long, 2147483647.0},
               {0x80000000u, Tag::Float, 2147483648.0},
               {0xFFFFFFFFu, Tag::Float, 4294967295.0}};
  for (const auto& c : cases) {
    Usual u(c.in);
    EXPECT_EQ(u.GetTag(), c.tag) << c.in;
    EXPECT_EQ(u.ToDouble(), c.value);
  }
  EXPECT_EQ(Usual(int64_t(1) << 40).GetTag(), Tag::Float);
  EXPECT_EQ(Usual(int64_t(-3)).GetLong(), -3);
}

TEST(Usual, StringsKeepEmbeddedNulsAndShareOnCopy) {
  Usual s = Usual::Bytes("a\0b\0", 4);
  Usual t = s;
  EXPECT_EQ(t.GetString().size(), 4u);
  EXPECT_EQ(t.GetString(), std::string_view("a\0b\0", 4));
  EXPECT_EQ(t.GetString().data(), s.GetString().data());
  s = Usual(1);
  EXPECT_EQ(t.GetString()[2], 'b');
}

TEST(Usual, ReadersOfAnotherTagGiveEmptyValues) {
  Usual s("x");
  EXPECT_EQ(s.GetLong(), 0);
  EXPECT_EQ(s.GetObject(), nullptr);
  EXPECT_TRUE(s.GetArray().IsNull());
  EXPECT_TRUE(Usual(5).GetString().empty());
}

TEST(Usual, ByReferenceWritesReachTheVariable) {
  Usual var = 1;
  Usual ref = Usual::Ref(var);
  EXPECT_TRUE(ref.IsByRef());
  EXPECT_EQ(ref.GetTag(), Tag::Long);
  ref.Store(Usual("now text"));
  EXPECT_EQ(var.GetString(), "now text");
  EXPECT_EQ(ref.GetTag(), Tag::String);  // the reference follows the variable's new type
  // A reference to a reference points at the first variable.
  Usual ref2 = Usual::Ref(ref);
  ref2.Store(Usual(3.0));
  EXPECT_EQ(var.GetFloat(), 3.0);
  // Copies of a reference do not count the referenced value.
  Usual copy = ref;
  EXPECT_TRUE(copy.IsByRef());
  EXPECT_EQ(copy.GetTag(), Tag::Float);
}

struct CmpCase {
  Usual a, b;
  bool equalExactOff;  // =
  bool equalExactOn;
  bool exactEqual;  // ==
  int orderOff;     // sign of Compare with exactness off
};

TEST(Compare, PrefixRuleDependsOnExactness) {
  SettingsGuard guard;
  const CmpCase cases[] = {
      {"abc", "ab", true, false, false, 0},    {"ab", "abc", false, false, false, -1},
      {"abc", "", true, false, false, 0},      {"", "abc", false, false, false, -1},
      {"abc", "abc", true, true, true, 0},     {"abd", "abc", false, false, false, 1},
      {"ABC", "abc", false, false, false, -1}, {Usual::Bytes("a\0c", 3), Usual::Bytes("a\0", 2), true, false, false, 0},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.a.GetString()) + " vs " + std::string(c.b.GetString());
    host::SetExact(false);
    EXPECT_EQ(host::Equal(c.a, c.b), c.equalExactOff) << label;
    EXPECT_EQ(host::ExactEqual(c.a, c.b), c.exactEqual) << label;
    EXPECT_EQ(c.a == c.b, c.exactEqual) << label;
    int sign = host::Compare(c.a, c.b);
    EXPECT_EQ((sign > 0) - (sign < 0), c.orderOff) << label;
    host::SetExact(true);
    EXPECT_EQ(host::Equal(c.a, c.b), c.equalExactOn) << label;
    EXPECT_EQ(host::ExactEqual(c.a, c.b), c.exactEqual) << label;
  }
}

TEST(Compare, CollationSetting) {
  SettingsGuard guard;
  host::SetExact(true);
  EXPECT_TRUE(host::Less(Usual("B"), Usual("a")));  // byte order by default
  host::SetCollation(host::Collation::CaseInsensitive);
  EXPECT_TRUE(host::Less(Usual("a"), Usual("B")));
  EXPECT_TRUE(host::Equal(Usual("abc"), Usual("ABC")));
  EXPECT_FALSE(Usual("abc") == Usual("ABC"));  // == stays byte for byte
  uint8_t reversed[256];
  for (int i = 0; i < 256; ++i) reversed[i] = uint8_t(255 - i);
  host::SetCollationTable(reversed);
  EXPECT_EQ(host::GetCollation(), host::Collation::Table);
  EXPECT_TRUE(host::Less(Usual("b"), Usual("a")));
}

TEST(Compare, MixedTypes) {
  SettingsGuard guard;
  host::Array arr = host::Array::New();
  const CmpCase cases[] = {
      {Usual(2), Usual(2.0), true, true, true, 0},
      {Usual::Byte(3), Usual::DWord(3), true, true, true, 0},
      {Usual::Real4(1.5f), Usual(1.5), true, true, true, 0},
      {Usual(1), Usual(2.5), false, false, false, -1},
      {Usual::Date(5), Usual(5), true, true, true, 0},
      {Usual(host::Sym("abc")), Usual("ABC"), true, true, true, 0},
      {Usual(host::Sym("abc")), Usual(host::Sym("ABC")), true, true, true, 0},
      {Usual(host::Sym("abc")), Usual(host::Sym("ab")), false, false, false, 1},
      {Usual(), Usual(), true, true, true, 0},
      {Usual(), Usual(0), false, false, false, -1},
      {Usual(""), Usual(), false, false, false, 1},
      {Usual(1), Usual("1"), false, false, false, -1},
      {Usual(false), Usual(true), false, false, false, -1},
      {Usual(arr), Usual(arr), true, true, true, 0},
      {Usual(arr), Usual(host::Array::New()), false, false, false, 0 /*by address: either*/},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    host::SetExact(false);
    EXPECT_EQ(host::Equal(c.a, c.b), c.equalExactOff) << "case " << i;
    EXPECT_EQ(host::ExactEqual(c.a, c.b), c.exactEqual) << "case " << i;
    if (c.orderOff != 0) {
      EXPECT_EQ(host::Compare(c.a, c.b) < 0, c.orderOff < 0) << "case " << i;
      EXPECT_EQ(host::Compare(c.b, c.a) < 0, c.orderOff > 0) << "case " << i;  // antisymmetric
    }
    host::SetExact(true);
    EXPECT_EQ(host::Equal(c.a, c.b), c.equalExactOn) << "case " << i;
  }
}

}  // namespace
