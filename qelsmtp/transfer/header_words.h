// Header text outside ASCII: RFC 2047 encoded words for the subject and display names,
// RFC 2231 parameter values for attachment file names, and the charset label of a text.
// ASCII text is never touched by any of them, so ordinary headers keep their exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// RFC 2047 section 2: an encoded word is at most 75 characters long.
inline constexpr std::size_t kMaxEncodedWord = 75;

// The charset named for a text: charset itself, except that text called "iso-8859-1" which
// holds bytes 0x80 to 0x9F (C1 controls there, printable characters of Windows-1252, the
// process's ANSI code page) is named "windows-1252", so readers show the characters it holds.
std::string CharsetLabel(std::string_view charset, std::string_view text);

// The text as B-encoded words in the charset, folded with CR LF and a blank between words;
// a UTF-8 character is never cut between two words.
std::string EncodedWords(std::string_view text, std::string_view charset);

// A ";"-separated recipient list with the display names that hold bytes above 127 written as
// encoded words ("Jörg <j@x>" becomes "=?...?= <j@x>"); other entries stay as they are.
std::string EncodeDisplayNames(std::string_view list, std::string_view charset);

// charset''value with every byte outside RFC 2231's attribute characters percent-encoded.
std::string Rfc2231Value(std::string_view value, std::string_view charset);

}  // namespace qel
