// ASCII case folding for the platform's case-insensitive names (ProgIDs, moniker names, type
// library keys, keywords of the conversions). Only A-Z and a-z fold; every other character,
// 8-bit or UTF-16, stays as it is, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace kp {

template <class C>
constexpr C AsciiUpper(C c) {
  return c >= C('a') && c <= C('z') ? C(c - 'a' + 'A') : c;
}
template <class C>
constexpr C AsciiLower(C c) {
  return c >= C('A') && c <= C('Z') ? C(c - 'A' + 'a') : c;
}

template <class C>
bool AsciiEqualIgnoringCase(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}
inline bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  return AsciiEqualIgnoringCase<char>(a, b);
}
inline bool AsciiEqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return AsciiEqualIgnoringCase<char16_t>(a, b);
}

template <class C>
std::basic_string<C> AsciiUpperCopy(std::basic_string_view<C> text) {
  std::basic_string<C> out(text);
  for (C& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace kp
