// Text: the runtime's string functions (1-based positions, 0 = not found) over 8-bit byte
// strings, the text form of any value (AsString) and the names of the type tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/export.h"
#include "host/usual.h"

namespace host {

// The text form of a value: numbers without padding (integral FLOATs without decimals, the
// decimal separator setting otherwise), LOGIC ".T." / ".F.", nil "NIL", DATE in the short date
// form, SYMBOL its text, PSZ its text, PTR "0x" and 16 hex digits, ARRAY "{[n]}", CODEBLOCK
// "{|| }", OBJECT the result of its own AsString method or access when it has one, else
// "{CLASSNAME}".
HOST_API std::string AsString(const Usual& v);
// The same without calling an object's own AsString.
HOST_API std::string AsStringPlain(const Usual& v);
// "NIL", "LONG", "DATE", "FLOAT", "ARRAY", "OBJECT", "STRING", "LOGIC", "CODEBLOCK", "SYMBOL",
// "BYTE", "SHORT", "WORD", "DWORD", "REAL4", "REAL8", "PSZ", "PTR"; "UNKNOWN" otherwise.
HOST_API std::string_view TypeName(int32_t tag) noexcept;  // the by-reference bit is ignored
inline std::string_view TypeName(Tag t) noexcept { return TypeName(int32_t(t)); }

// The decimal separator used by AsString (default '.').
HOST_API char SetDecimalSep(char sep) noexcept;  // returns the previous one
HOST_API char DecimalSep() noexcept;

// Length of a STRING (bytes), PSZ, SYMBOL text, or ARRAY; 0 for others.
HOST_API size_t Len(const Usual& v) noexcept;
// ASCII case folding: only A-Z and a-z change, whatever the locale; 8-bit bytes stay as they are.
constexpr char AsciiUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
HOST_API std::string Upper(std::string_view s);
HOST_API std::string Lower(std::string_view s);
// start is 1-based; a negative start counts from the end (-1 the last byte); len < 0 to the end.
HOST_API std::string SubStr(std::string_view s, int64_t start, int64_t len = -1);
HOST_API std::string Left(std::string_view s, size_t n);
HOST_API std::string Right(std::string_view s, size_t n);
// Position of needle in haystack (1-based), 0 when absent or needle empty (At / RAt).
HOST_API size_t At(std::string_view needle, std::string_view haystack) noexcept;
HOST_API size_t RAt(std::string_view needle, std::string_view haystack) noexcept;
HOST_API std::string Chr(uint32_t code);             // one byte: code & 0xFF
HOST_API uint32_t Asc(std::string_view s) noexcept;  // first byte, 0 for ""
HOST_API std::string Trim(std::string_view s);       // trailing blanks
HOST_API std::string AllTrim(std::string_view s);    // leading and trailing blanks
// Leading number of a text ("12.5abc" gives FLOAT 12.5, "42" LONG 42, "" LONG 0).
HOST_API Usual Val(std::string_view s);

}  // namespace host
