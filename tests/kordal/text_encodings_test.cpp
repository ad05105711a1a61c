// Text between host strings (ANSI code page) and UTF-16: BSTRs with embedded NULs and empty
// ones, the Ansi and Unicode buffers and their finalisers, and UnicodeToAnsi.
#include <gtest/gtest.h>

#include <string>

#include <host/host.h>
#include <windows.h>

#include "kordal/base/bstr_text.h"
#include "kordal/base/text_buffers.h"

namespace {

using host::Usual;

TEST(Bstr, RoundTrips) {
  struct Case {
    std::string text;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {std::string("\0\0", 2), std::u16string(u"\0\0", 2)},
      {"caf\xE9 \x80", u"caf\u00E9 \u20AC"},  // Windows-1252: e acute, euro sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BSTR b = nullptr;
    host::CallFunction("KordalString2BSTR", Usual(c.text), Usual::Ptr(&b));
    ASSERT_NE(b, nullptr);  // "" gives an empty BSTR, not a null one
    EXPECT_EQ(SysStringLen(b), c.wide.size());
    EXPECT_EQ(std::u16string(b, SysStringLen(b)), c.wide);
    Usual back;
    host::CallFunction("KordalBSTR2String", Usual::Ptr(b), Usual::Ref(back));
    EXPECT_EQ(back.GetString(), c.text);
    SysFreeString(b);
  }
  EXPECT_EQ(kordal::KordalBSTR2String(nullptr), "");
}

TEST(TextBuffers, UnicodeStopsAtTheFirstNul) {
  struct Case {
    Usual text;
    std::u16string wide;
    int64_t len;
  } cases[] = {
      {Usual("abc"), u"abc", 4}, {Usual(std::string("ab\0cd", 5)), u"ab", 3}, {Usual(""), u"", 1}, {Usual(12), u"", 1}};
  for (const Case& c : cases) {
    Usual u = host::CreateInstance("Unicode", c.text);
    EXPECT_EQ(host::Send(u, "SLen").ToInt64(), c.len);
    auto* p = static_cast<const char16_t*>(host::Send(u, "Str").GetPtr());
    EXPECT_EQ(std::u16string(p), c.wide);
  }
}

TEST(TextBuffers, AnsiWithAndWithoutLength) {
  const char16_t ten[] = u"0123456789XYZ";
  Usual a = host::CreateInstance("Ansi", Usual::Ptr(const_cast<char16_t*>(ten)), true, 10);
  EXPECT_EQ(host::Send(a, "SLen").ToInt64(), 10);
  const char* s = host::Send(a, "Str").GetPsz();
  EXPECT_EQ(std::string(s, 11), std::string("0123456789\0", 11));

  // Without a length the text runs to its NUL, terminator counted.
  Usual b = host::CreateInstance("Ansi", Usual::Ptr(const_cast<char16_t*>(u"hi")));
  EXPECT_EQ(host::Send(b, "SLen").ToInt64(), 3);
  EXPECT_STREQ(host::Send(b, "Str").GetPsz(), "hi");
  // Non-logical flags and non-numeric lengths take the defaults.
  Usual c = host::CreateInstance("Ansi", Usual::Ptr(const_cast<char16_t*>(u"hey")), "yes", "10");
  EXPECT_STREQ(host::Send(c, "Str").GetPsz(), "hey");
  Usual d = host::CreateInstance("Ansi", Usual("not a pointer"), true, 3);
  EXPECT_EQ(host::Send(d, "SLen").ToInt64(), 0);
}

// Counts how often the finaliser frees a buffer: a finalised object must not be finalised again.
TEST(TextBuffers, FinalisedOnceAlsoAfterAnExplicitAxit) {
  for (const char* cls : {"Ansi", "Unicode"}) {
    SCOPED_TRACE(cls);
    Usual o = std::string(cls) == "Ansi" ? host::CreateInstance(cls, Usual::Ptr(const_cast<char16_t*>(u"x")))
                                         : host::CreateInstance(cls, "x");
    ASSERT_TRUE(o.IsObject());
    EXPECT_TRUE(host::IsAxitRegistered(o.GetObject()));
    host::Send(o, "Axit");
    EXPECT_FALSE(host::IsAxitRegistered(o.GetObject()));
    EXPECT_EQ(host::Send(o, "SLen").ToInt64(), 0);
    EXPECT_FALSE(host::RunAxit(o.GetObject()));
    o = Usual();
    host::CollectForced();
  }
}

TEST(TextBuffers, UnicodeToAnsiNames) {
  struct Case {
    std::u16string name;
    std::string text;
    int64_t bytes;
  } cases[] = {{u"Subject", "Subject", 8},
               {u"", "", 1},
               {std::u16string(65, u'n'), std::string(65, 'n'), 66},
               {std::u16string(100, u'm'), std::string(100, 'm'), 101}};  // longer than a name: kept whole
  for (const Case& c : cases) {
    Usual text;
    Usual bytes;
    host::CallFunction("UnicodeToAnsi", Usual::Ptr(const_cast<char16_t*>(c.name.c_str())), Usual::Ref(text), -1,
                       Usual::Ref(bytes));
    EXPECT_EQ(text.GetString(), c.text);
    EXPECT_EQ(bytes.ToInt64(), c.bytes);
  }
}

}  // namespace
