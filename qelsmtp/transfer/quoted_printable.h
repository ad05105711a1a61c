// The transfer encoding of a text or HTML part: "7bit" for short ASCII lines (the form the
// message always had), "8bit" for text with bytes above 127 where the server takes 8-bit
// data, and quoted-printable (RFC 2045 section 6.7) otherwise, which also carries lines longer
// than SMTP's 998 octets.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// RFC 5321 section 4.5.3.1.6: a text line holds at most 998 octets before its CR LF.
inline constexpr std::size_t kMaxSmtpLineOctets = 998;
// RFC 2045: encoded lines of quoted-printable text hold at most 76 characters.
inline constexpr std::size_t kMaxQuotedPrintableLine = 76;

enum class PartEncoding { k7bit, k8bit, kQuotedPrintable };

bool HasHighBytes(std::string_view text);
// Longest line of the text, its line ends being CR LF, LF or CR.
std::size_t LongestLine(std::string_view text);
PartEncoding ChooseEncoding(std::string_view text, bool eightBitAllowed);
const char* EncodingName(PartEncoding e);

// Quoted-printable form of text. CR LF and LF are line breaks (written CR LF), a lone CR is
// encoded; blanks before a line break are encoded; no line is longer than 76 characters.
std::string QuotedPrintable(std::string_view text);

}  // namespace qel
