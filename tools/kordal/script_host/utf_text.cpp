// UTF-8 <-> UTF-16 conversion for the script host (see utf_text.h for the contract).
#include "utf_text.h"

#include <cstdint>

namespace kordal_script {

namespace {

// U+FFFD. Utf8ToUtf16 writes it for each malformed byte, and CodePointAt returns it for an
// unpaired surrogate.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed sequence at text[pos]; returns its length, or 0 when malformed.
size_t DecodeOne(const unsigned char* text, size_t size, size_t pos, char32_t* out) {
  const unsigned char lead = text[pos];
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t minimum;
  // Leads C0 and C1 fall to the else branch because they could only begin an overlong two-byte
  // form. Leads above F4 fall there too because they would start values past 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the buffer counts as malformed. Checking this before the
  // loop keeps every read below `size`.
  if (size - pos < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = text[pos + i];
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // `minimum` rejects overlong forms. For example, E0 80 80 decodes to 0 but needs at least 0x800,
  // so it returns 0. Surrogates and values above 0x10FFFF are not characters.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *out = value;
  return length;
}

}  // namespace

// Stops at the first malformed sequence and reports its byte offset, leaving *units unset.
// Otherwise *units is what Utf8ToUtf16 will write, so callers size their buffer from it.
bool Utf8ToUtf16Length(const char* text, size_t size, size_t* units, size_t* badOffset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t count = 0;
  for (size_t pos = 0; pos < size;) {
    char32_t c;
    const size_t length = DecodeOne(bytes, size, pos, &c);
    if (length == 0) {
      *badOffset = pos;
      return false;
    }
    count += c >= 0x10000 ? 2 : 1;  // never more units than bytes: no overflow
    pos += length;
  }
  *units = count;
  return true;
}

// Writes no terminator. DecodeOne leaves `c` untouched on failure, so each malformed byte advances
// one position and yields one U+FFFD.
void Utf8ToUtf16(const char* text, size_t size, char16_t* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t pos = 0; pos < size;) {
    char32_t c = kReplacement;
    const size_t length = DecodeOne(bytes, size, pos, &c);
    pos += length ? length : 1;
    if (c >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D, and the
      // low unit is 0xDC00 + 0x200 = 0xDE00.
      c -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(c);
    }
  }
}

namespace {

// The code point at text[i] and how many units it took.
char32_t CodePointAt(const char16_t* text, size_t units, size_t i, size_t* taken) {
  const char16_t unit = text[i];
  *taken = 1;
  // A high surrogate counts only when followed by a low one. Unpaired halves take one unit and
  // become U+FFFD, so the UTF-8 output is always well formed.
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      *taken = 2;
      return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
    }
    return kReplacement;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return kReplacement;
  return unit;
}

size_t EncodedLength(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

// Uses the same CodePointAt decoding as Utf16ToUtf8, so this count equals the bytes it writes,
// without a NUL.
size_t Utf16ToUtf8Length(const char16_t* text, size_t units) {
  size_t bytes = 0;
  for (size_t i = 0; i < units;) {
    size_t taken;
    bytes += EncodedLength(CodePointAt(text, units, i, &taken));
    i += taken;
  }
  return bytes;
}

size_t Utf16ToUtf8(const char16_t* text, size_t units, char* out) {
  char* start = out;
  for (size_t i = 0; i < units;) {
    size_t taken;
    const char32_t c = CodePointAt(text, units, i, &taken);
    i += taken;
    switch (EncodedLength(c)) {
      case 1:
        *out++ = static_cast<char>(c);
        break;
      case 2:
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
        break;
      case 3:
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
        break;
      // Only pairs reach four bytes, and their values are at most 0x10FFFF, so c >> 18 fits the
      // lead's three bits.
      default:
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
        break;
    }
  }
  return static_cast<size_t>(out - start);
}

}  // namespace kordal_script
