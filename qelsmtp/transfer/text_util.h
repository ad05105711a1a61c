// Small text helpers shared by the mail classes: the component's notion of a blank text,
// trimming and the line-end checks that keep client values out of protocol lines.
#pragma once

#include <string>
#include <string_view>

#include <host/text.h>

namespace qel {

inline constexpr std::string_view kCRLF = "\r\n";

// Empty, or only spaces, tabs, carriage returns and line feeds.
inline bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

inline bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

inline std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

inline std::string TrimRight(std::string_view s) {
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

using host::Upper;

// The numeric value of a text as the host runtime reads one: optional blanks, an optional
// sign, then the digits up to the first other character; 0 when there are none.
inline long long LeadingNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1000000000000LL; ++i) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

}  // namespace qel
