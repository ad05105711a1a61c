// Base64 in 72-character CR LF lines for attachment bodies. Written as a straight loop over
// whole lines so that a large attachment is encoded in one pass into a buffer sized once.
#include "base64.h"

namespace qel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 72 / 4 * 3 = 54, so each full line carries 18 groups of three input bytes, and only the final
// line can end in a partial group.
constexpr std::size_t kBytesPerLine = kBase64LineLength / 4 * 3;
}  // namespace

std::size_t Base64EncodedSize(std::size_t n) {
  // Worked example: n = 100 gives 34 groups and 136 characters on two lines (72 + 64), so the size
  // is 136 + 2 * 2 = 140. With n = 0 the size is 0, and Base64EncodeLines appends nothing.
  const std::size_t chars = (n + 2) / 3 * 4;
  const std::size_t lines = (chars + kBase64LineLength - 1) / kBase64LineLength;
  return chars + 2 * lines;
}

void Base64EncodeLines(const unsigned char* data, std::size_t n, std::string& out) {
  const std::size_t start = out.size();
  // Text already in out is kept after start. The string is grown once, so p can be written by
  // position, and the loop fills exactly Base64EncodedSize(n) characters, the last CR LF included.
  out.resize(start + Base64EncodedSize(n));
  char* p = out.data() + start;
  std::size_t i = 0;
  while (i < n) {
    // A full line takes 54 bytes and the last line takes what is left; for example, 100 bytes give
    // lines of 54 and 46.
    const std::size_t lineEnd = (n - i > kBytesPerLine) ? i + kBytesPerLine : n;
    for (; i + 3 <= lineEnd; i += 3) {
      // The three bytes form one 24-bit value, and each character takes 6 of its bits, from the
      // highest down.
      const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
      p[0] = kAlphabet[(v >> 18) & 63];
      p[1] = kAlphabet[(v >> 12) & 63];
      p[2] = kAlphabet[(v >> 6) & 63];
      p[3] = kAlphabet[v & 63];
      p += 4;
    }
    if (i < lineEnd) {  // one or two bytes left: only possible on the last line
      const bool two = lineEnd - i == 2;
      // With one byte left, two characters carry its 8 bits and two '=' pad the group to four
      // characters. With two bytes left, three characters carry them and one '=' pads.
      const unsigned v = (unsigned(data[i]) << 16) | (two ? unsigned(data[i + 1]) << 8 : 0u);
      p[0] = kAlphabet[(v >> 18) & 63];
      p[1] = kAlphabet[(v >> 12) & 63];
      p[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
      p[3] = '=';
      p += 4;
      i = lineEnd;
    }
    *p++ = '\r';
    *p++ = '\n';
  }
}

// This uses the same groups and padding as Base64EncodeLines but writes no CR LF, and the reserve
// matches the final length exactly. Each char goes through unsigned char so that bytes above 127
// do not fill the high bits.
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (unsigned(static_cast<unsigned char>(data[i])) << 16) |
                       (unsigned(static_cast<unsigned char>(data[i + 1])) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    const bool two = data.size() - i == 2;
    const unsigned v = (unsigned(static_cast<unsigned char>(data[i])) << 16) |
                       (two ? unsigned(static_cast<unsigned char>(data[i + 1])) << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qel
