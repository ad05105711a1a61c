// Encoded words (RFC 2047, B encoding), encoded display names in recipient lists, and
// extended parameter values (RFC 2231) for the header lines of the message.
#include "header_words.h"

#include "base64.h"
#include "quoted_printable.h"
#include "text_util.h"

namespace qel {

namespace {

// Only a charset that Upper turns into "UTF-8" enables the character-boundary check in
// EncodedWords.
bool IsUtf8(std::string_view charset) { return Upper(charset) == "UTF-8"; }

// Letters, digits and these twelve marks pass through Rfc2231Value as they are. Every other byte,
// such as a space, '%', '*' or any byte above 127, is percent-encoded.
bool IsAttributeChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CharsetLabel(std::string_view charset, std::string_view text) {
  std::string label;
  // The charset is lowercased in ASCII only, so "ISO-8859-1" matches too and the label returned is
  // always lowercase.
  for (char c : charset) label += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (label == "iso-8859-1") {
    for (char c : text) {
      const unsigned char b = static_cast<unsigned char>(c);
      // A single byte in this range is enough to relabel the whole text.
      if (b >= 0x80 && b <= 0x9F) return "windows-1252";
    }
  }
  return label;
}

std::string EncodedWords(std::string_view text, std::string_view charset) {
  const std::string head = "=?" + std::string(charset) + "?B?";
  // The overhead is the head plus the closing "?=". For "utf-8" the head "=?utf-8?B?" is 10
  // characters, so overhead is 12 and room is 63 / 4 * 3 = 45 bytes. That gives 60 base64
  // characters and words of 72 characters.
  const std::size_t overhead = head.size() + 2;
  // Bytes per word: the base64 room, in whole groups of three.
  const std::size_t room = overhead < kMaxEncodedWord ? (kMaxEncodedWord - overhead) / 4 * 3 : 3;
  const bool utf8 = IsUtf8(charset);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = text.size() - at < room ? text.size() - at : room;
    if (utf8 && at + n < text.size()) {
      // Back off to the start of the character the cut would split.
      std::size_t cut = at + n;
      while (cut > at && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > at) n = cut - at;
    }
    // Each word after the first goes on a continuation line: CR LF followed by a space.
    if (!out.empty()) out += "\r\n ";
    out += head;
    out += Base64Encode(text.substr(at, n));
    out += "?=";
    at += n;
  }
  return out;
}

std::string EncodeDisplayNames(std::string_view list, std::string_view charset) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = list.find(';', start);
    const std::string_view entry =
        list.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    const std::size_t lt = entry.find('<');
    // Only entries that have a '<' and bytes above 127 before it are rewritten, and the address
    // from '<' on is copied unchanged.
    if (HasHighBytes(entry.substr(0, lt == std::string_view::npos ? 0 : lt)) && lt != std::string_view::npos) {
      const std::string_view before = entry.substr(0, lt);
      const std::size_t first = before.find_first_not_of(" \t");
      std::string name = Trim(before);
      // The encoded word replaces the whole quoted string, so the surrounding quotes are dropped.
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      // Leading blanks are kept, so "a@x; Jörg <j@x>" keeps the space after the ';'.
      out += before.substr(0, first == std::string_view::npos ? 0 : first);
      // Each name gets its own label, because only some names may hold bytes 0x80 to 0x9F.
      out += EncodedWords(name, CharsetLabel(charset, name));
      out += ' ';
      out += entry.substr(lt);
    } else {
      out += entry;
    }
    if (semi == std::string_view::npos) break;
    out += ';';
    start = semi + 1;
  }
  return out;
}

// Example: value "a b.pdf" with charset "utf-8" gives "utf-8''a%20b.pdf". Hex digits are
// uppercase.
std::string Rfc2231Value(std::string_view value, std::string_view charset) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(charset);
  out += "''";
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsAttributeChar(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qel
