// Code pages: conversions of the code pages the system meets, Windows' length and buffer rules,
// default characters and invalid input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "windows.h"

namespace {

std::u16string ToWide(UINT cp, const std::string& bytes, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n == 0) return u"<failed " + std::u16string(1, static_cast<char16_t>('0' + GetLastError() % 10)) + u">";
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
  return out;
}

std::string ToBytes(UINT cp, const std::u16string& wide, BOOL* used_default = nullptr, const char* def = nullptr) {
  int n = WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, def, used_default);
  if (n == 0) return "<failed>";
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, def, used_default),
            n);
  return out;
}

TEST(CodePages, DecodeTheCodePagesTheSystemMeets) {
  struct Case {
    UINT cp;
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {1252, "\x80\x9f\xe9 ok", u"\u20ac\u0178\u00e9 ok"},
      {1252, "\x81\x8d", u"\u0081\u008d"},  // undefined in 1252: the C1 controls, as Windows does
      {28591, "\x80\xff", u"\u0080\u00ff"},
      {CP_UTF8, "\xe2\x82\xac", u"\u20ac"},
      {CP_UTF8, "\xf0\x9f\x98\x80", u"\U0001F600"},
      {CP_UTF8,
       "a\xff"
       "b",
       u"a\ufffdb"},
      {CP_UTF8, "\xe2\x82", u"\ufffd"},
      {CP_UTF8, "\xc0\xaf", u"\ufffd\ufffd"},  // overlong: not a character
      {1250, "\x8a\xb9", u"\u0160\u0105"},
      {437, "\x82\xdb", u"\u00e9\u2588"},
      {20127, "Plain", u"Plain"},
      {932, "\x82\xa0", u"\u3042"},
      {28592, "\xa1", u"\u0104"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToWide(c.cp, c.bytes), c.wide) << "code page " << c.cp;
}

TEST(CodePages, EncodeWithDefaultCharacters) {
  struct Case {
    UINT cp;
    std::u16string wide;
    std::string bytes;
    BOOL used_default;
  } cases[] = {
      {1252, u"\u20ac\u00e9", "\x80\xe9", FALSE}, {1252, u"a\u4e2db", "a?b", TRUE},
      {28591, u"\u00ff\u0100", "\xff?", TRUE},    {1250, u"\u0160", "\x8a", FALSE},
      {932, u"\u3042", "\x82\xa0", FALSE},        {20127, u"\u00e9", "?", TRUE},
  };
  for (const Case& c : cases) {
    BOOL used = -1;
    EXPECT_EQ(ToBytes(c.cp, c.wide, &used), c.bytes) << "code page " << c.cp;
    EXPECT_EQ(used, c.used_default) << "code page " << c.cp;
  }
  BOOL used = FALSE;
  EXPECT_EQ(ToBytes(1252, u"x\u4e2d", &used, "*"), "x*");
  EXPECT_TRUE(used);
  EXPECT_EQ(ToBytes(CP_UTF8, u"\U0001F600\u00e9"), "\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(ToBytes(CP_UTF8, std::u16string(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");  // lone surrogate
}

TEST(CodePages, LengthRules) {
  // -1: up to and including the NUL, which is counted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  WCHAR w[8];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 8), 4);
  EXPECT_EQ(w[3], 0);
  // An explicit length: no terminator added, embedded NULs kept.
  w[3] = u'#';
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, w, 8), 3);
  EXPECT_EQ(std::u16string(w, 4), std::u16string(u"a\0b#", 4));
  char b[8];
  const WCHAR nul_inside[] = {u'x', 0, u'y'};
  EXPECT_EQ(WideCharToMultiByte(1252, 0, nul_inside, 3, b, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(b, 3), std::string("x\0y", 3));
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(CodePages, FailuresCarryTheDocumentedCodes) {
  static WCHAR w[2];
  static char b[2];
  static BOOL used;
  struct Case {
    const char* what;
    int (*call)();
    DWORD error;
  } cases[] = {
      {"short wide buffer", [] { return MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 2); }, ERROR_INSUFFICIENT_BUFFER},
      {"short byte buffer", [] { return WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", 1, b, 2, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"zero source length", [] { return MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 2); }, ERROR_INVALID_PARAMETER},
      {"null source", [] { return MultiByteToWideChar(CP_ACP, 0, nullptr, 3, w, 2); }, ERROR_INVALID_PARAMETER},
      {"negative length", [] { return WideCharToMultiByte(CP_ACP, 0, u"a", -2, b, 2, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"null output with a size", [] { return MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 2); },
       ERROR_INVALID_PARAMETER},
      {"unknown code page", [] { return MultiByteToWideChar(12345, 0, "a", 1, w, 2); }, ERROR_INVALID_PARAMETER},
      {"flags UTF-8 does not take", [] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 2); },
       ERROR_INVALID_FLAGS},
      {"strict invalid UTF-8", [] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, w, 2); },
       ERROR_NO_UNICODE_TRANSLATION},
      {"strict lone surrogate",
       [] { return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"\xD800", 1, b, 2, nullptr, nullptr); },
       ERROR_NO_UNICODE_TRANSLATION},
      {"default char with UTF-8", [] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, b, 2, nullptr, &used); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(CodePages, Windows1252RoundTripsEveryByte) {
  std::string all;
  for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
  std::u16string wide = ToWide(1252, all);
  ASSERT_EQ(wide.size(), all.size());
  BOOL used = TRUE;
  EXPECT_EQ(ToBytes(1252, wide, &used), all);
  EXPECT_FALSE(used);
}

TEST(CodePages, AnsiCodePageIsWindows1252ByDefault) {
  const char* env = std::getenv("KORDAL_ACP");
  if (env && *env) GTEST_SKIP() << "KORDAL_ACP is set";
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(ToWide(CP_ACP, "\x80"), u"\u20ac");
  EXPECT_TRUE(IsValidCodePage(1252));
  EXPECT_TRUE(IsValidCodePage(CP_UTF8));
  EXPECT_FALSE(IsValidCodePage(12345));
  CPINFO info;
  ASSERT_TRUE(GetCPInfo(CP_UTF8, &info));
  EXPECT_EQ(info.MaxCharSize, 4u);
  ASSERT_TRUE(GetCPInfo(932, &info));
  EXPECT_EQ(info.MaxCharSize, 2u);
}

// Run with KORDAL_ACP=1250 by its own test entry.
TEST(AnsiCodePageFromEnvironment, NamesTheAnsiCodePage) {
  const char* env = std::getenv("KORDAL_ACP");
  if (!env || std::string(env) != "1250") GTEST_SKIP() << "needs KORDAL_ACP=1250";
  EXPECT_EQ(GetACP(), 1250u);
  EXPECT_EQ(ToWide(CP_ACP, "\x8a"), u"\u0160");
  EXPECT_EQ(ToBytes(CP_ACP, u"\u0105"), "\xb9");
}

}  // namespace
