// Text forms of values, the string functions, day numbers, the short date form and the clock seam.
#include <gtest/gtest.h>

#include "host/host.h"

using host::Usual;

namespace {

TEST(Text, AsStringOfEveryTag) {
  host::SetShortDateFormat("dd.mm.yyyy");
  struct Case {
    Usual v;
    const char* text;
  } cases[] = {
      {Usual(), "NIL"},
      {Usual(-42), "-42"},
      {Usual(2.5), "2.5"},
      {Usual(3.0), "3"},
      {Usual(uint32_t(3000000000u)), "3000000000"},
      {Usual(0.1), "0.1"},
      {Usual(true), ".T."},
      {Usual(false), ".F."},
      {Usual("txt"), "txt"},
      {Usual(host::Sym("mixedCase")), "MIXEDCASE"},
      {Usual::Date(2415019), "30.12.1899"},
      {Usual::Date(0), "  .  .    "},
      {Usual::Byte(255), "255"},
      {Usual::Short(-3), "-3"},
      {Usual::Word(65535), "65535"},
      {Usual::DWord(4294967295u), "4294967295"},
      {Usual::Real4(0.5f), "0.5"},
      {Usual::Real8(-1.25), "-1.25"},
      {Usual::Psz("psz"), "psz"},
      {Usual::Ptr(reinterpret_cast<void*>(0xABCD)), "0x000000000000ABCD"},
      {Usual(host::Array::New(3)), "{[3]}"},
      {Usual(host::New<host::Error>()), "{ERROR}"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::AsString(c.v), c.text) << host::TypeName(c.v.GetTag());
  char old = host::SetDecimalSep(',');
  EXPECT_EQ(host::AsString(Usual(2.5)), "2,5");
  EXPECT_EQ(host::Val("2,5").GetFloat(), 2.5);
  host::SetDecimalSep(old);
}

TEST(Text, ObjectWithItsOwnAsString) {
  struct Named : host::Object {};
  static host::Register reg(
      [] { host::ClassDef<Named>("NamedThing").Access("AsString", [](Named&) { return std::string("I am named"); }); });
  Usual o = host::CreateInstance("NamedThing");
  EXPECT_EQ(host::AsString(o), "I am named");
  EXPECT_EQ(host::AsStringPlain(o), "{NAMEDTHING}");
}

TEST(Text, TypeNames) {
  const char* names[] = {"NIL",    "LONG",  "DATE",      "FLOAT",  "UNKNOWN", "ARRAY", "OBJECT",
                         "STRING", "LOGIC", "CODEBLOCK", "SYMBOL", "BYTE",    "SHORT", "WORD",
                         "DWORD",  "REAL4", "REAL8",     "PSZ",    "PTR"};
  for (int t = 0; t <= 18; ++t) EXPECT_EQ(host::TypeName(t), names[t]) << t;
  EXPECT_EQ(host::TypeName(0x80 | 7), "STRING");
}

TEST(Text, StringFunctions) {
  EXPECT_EQ(host::Len(Usual::Bytes("a\0b", 3)), 3u);
  EXPECT_EQ(host::Len(Usual(host::Array::New(4))), 4u);
  EXPECT_EQ(host::Upper("abcXyz1"), "ABCXYZ1");
  struct Sub {
    int64_t start, len;
    const char* want;
  } subs[] = {{1, 3, "Hel"}, {7, -1, "World"}, {-5, 3, "Wor"}, {20, 2, ""}, {0, 2, "He"}, {5, 100, "o World"}};
  for (const auto& s : subs) EXPECT_EQ(host::SubStr("Hello World", s.start, s.len), s.want) << s.start;
  EXPECT_EQ(host::At("lo", "Hello lo"), 4u);
  EXPECT_EQ(host::RAt("lo", "Hello lo"), 7u);
  EXPECT_EQ(host::At("zz", "Hello"), 0u);
  EXPECT_EQ(host::At("", "Hello"), 0u);
  EXPECT_EQ(host::Chr(65 + 256), "A");
  EXPECT_EQ(host::Asc("A"), 65u);
  EXPECT_EQ(host::AllTrim("  a b  "), "a b");
  EXPECT_EQ(host::Val("42").GetTag(), host::Tag::Long);
  EXPECT_EQ(host::Val(" -12.5x").GetFloat(), -12.5);
  EXPECT_EQ(host::Val("abc").GetLong(), 0);
}

TEST(Dates, DayNumbersRoundTrip) {
  EXPECT_EQ(host::MakeDate(1899, 12, 30), 2415019);
  EXPECT_EQ(host::MakeDate(1900, 1, 1), 2415021);
  EXPECT_EQ(host::MakeDate(2000, 2, 29) + 1, host::MakeDate(2000, 3, 1));
  EXPECT_EQ(host::MakeDate(1900, 2, 29), 0);
  EXPECT_EQ(host::MakeDate(2026, 13, 1), 0);
  for (int32_t d = 2415019; d < 2415019 + 60000; d += 37) {
    int y, m, dd;
    ASSERT_TRUE(host::SplitDate(d, y, m, dd));
    ASSERT_EQ(host::MakeDate(y, m, dd), d);
  }
}

TEST(Dates, ShortDateForms) {
  int32_t d = host::MakeDate(2026, 3, 7);
  struct Case {
    const char* picture;
    const char* text;
  } cases[] = {{"dd.mm.yyyy", "07.03.2026"}, {"mm/dd/yyyy", "03/07/2026"}, {"yyyy-mm-dd", "2026-03-07"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(host::SetShortDateFormat(c.picture));
    EXPECT_EQ(host::DateText(d), c.text);
  }
  host::ShortDateFormat before = host::GetShortDateFormat();
  EXPECT_FALSE(host::SetShortDateFormat("dd.mm"));
  EXPECT_FALSE(host::SetShortDateFormat("dd.mm-yyyy"));
  EXPECT_EQ(host::GetShortDateFormat().order, before.order);
}

TEST(Dates, ClockSeam) {
  host::SetClock(host::MakeDate(2026, 1, 2), 13 * 3600 + 5 * 60 + 9);
  EXPECT_EQ(host::Today(), host::MakeDate(2026, 1, 2));
  EXPECT_EQ(host::TimeText(), "13:05:09");
  int calls = 0;
  host::SetClockSource([&] { return host::ClockReading{host::MakeDate(2030, 5, 6), ++calls, 0}; });
  EXPECT_EQ(host::Now().secondsOfDay, 1);
  EXPECT_EQ(host::Now().secondsOfDay, 2);
  host::ResetClock();
  int32_t today = host::Today();
  EXPECT_GT(today, host::MakeDate(2020, 1, 1));
  EXPECT_LT(today, host::MakeDate(2200, 1, 1));
}

}  // namespace
