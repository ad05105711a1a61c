// Transfer encodings of the text parts: the choice between 7bit, 8bit and quoted-printable,
// and the quoted-printable encoder.
#include "quoted_printable.h"

namespace qel {

namespace {
// Upper-case digits are needed in the "=XX" form of quoted-printable.
constexpr char kHex[] = "0123456789ABCDEF";
}

bool HasHighBytes(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

std::size_t LongestLine(std::string_view text) {
  std::size_t longest = 0, current = 0;
  for (char c : text) {
    // Each CR and each LF resets the count, so "ab\r\ncd" gives 2.
    if (c == '\r' || c == '\n') {
      current = 0;
      continue;
    }
    if (++current > longest) longest = current;
  }
  return longest;
}

PartEncoding ChooseEncoding(std::string_view text, bool eightBitAllowed) {
  // A line over 998 octets rules out 7bit and 8bit, so even pure ASCII text then goes as
  // quoted-printable.
  const bool longLines = LongestLine(text) > kMaxSmtpLineOctets;
  const bool high = HasHighBytes(text);
  if (!longLines && !high) return PartEncoding::k7bit;
  if (!longLines && eightBitAllowed) return PartEncoding::k8bit;
  return PartEncoding::kQuotedPrintable;
}

const char* EncodingName(PartEncoding e) {
  switch (e) {
    case PartEncoding::k7bit:
      return "7bit";
    case PartEncoding::k8bit:
      return "8bit";
    case PartEncoding::kQuotedPrintable:
      return "quoted-printable";
  }
  // Reached only for a value outside the enum.
  return "7bit";
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  std::size_t column = 0;
  auto put = [&](std::string_view token) {
    // Room is left for the "=" of a soft line break.
    if (column + token.size() > kMaxQuotedPrintableLine - 1) {
      out += "=\r\n";
      column = 0;
    }
    out += token;
    column += token.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A lone CR is not a break and falls through to be written as "=0D".
    const bool lineBreak = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if (lineBreak) {
      if (c == '\r') ++i;
      out += "\r\n";
      column = 0;
      continue;
    }
    // A blank at the end of a line or of the text is encoded ("=20", "=09") rather than written as
    // it is.
    const bool beforeBreak = i + 1 == text.size() || text[i + 1] == '\n' ||
                             (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    // "=" itself is never literal and always becomes "=3D".
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !beforeBreak);
    if (literal) {
      const char one[1] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      const char three[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(three, 3));
    }
  }
  return out;
}

}  // namespace qel
