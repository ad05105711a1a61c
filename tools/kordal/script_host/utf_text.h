// UTF-8 <-> UTF-16 for the script host: scripts hold UTF-8 byte strings, COM holds UTF-16
// BSTRs. Pure functions over caller-owned buffers; nothing here allocates, raises or throws.
// Contract: Utf8ToUtf16Length accepts only well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no truncated sequence) and reports the byte offset of
// the first bad byte otherwise. Unpaired surrogates in UTF-16 become U+FFFD on the way out.
#pragma once

#include <cstddef>

namespace kordal_script {

// Number of UTF-16 units `text` needs, or false with the offset of the first bad byte.
bool Utf8ToUtf16Length(const char* text, size_t size, size_t* units, size_t* badOffset);
// Writes the UTF-16 form of well-formed `text` (checked by Utf8ToUtf16Length) to `out`.
void Utf8ToUtf16(const char* text, size_t size, char16_t* out);

// Number of UTF-8 bytes the UTF-16 text needs (at most 3 per unit, so no overflow for
// any length a BSTR can have).
size_t Utf16ToUtf8Length(const char16_t* text, size_t units);
// Writes the UTF-8 form; `out` has room for Utf16ToUtf8Length bytes. Returns bytes written.
size_t Utf16ToUtf8(const char16_t* text, size_t units, char* out);

}  // namespace kordal_script
