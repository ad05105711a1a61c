// Base64 (RFC 2045 alphabet) for attachment bodies, in the line form the message uses:
// 72 characters per line, every line (the last, shorter one too) ended by CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// Characters per encoded line; 54 input bytes fill one line exactly.
inline constexpr std::size_t kBase64LineLength = 72;

// Size of the encoded text for n input bytes, line ends included.
std::size_t Base64EncodedSize(std::size_t n);

// Appends the encoded form of data[0..n) to out (which is grown once to the final size).
void Base64EncodeLines(const unsigned char* data, std::size_t n, std::string& out);

// The encoded form of data as one run of characters, without line ends (AUTH, encoded words).
std::string Base64Encode(std::string_view data);

}  // namespace qel
