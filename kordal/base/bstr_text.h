// Conversions between host strings (ANSI code page) and BSTRs, and the short-name conversion
// `UnicodeToAnsi`. Failures to allocate are raised as the library error 0x80000002; conversion
// failures of the system show as a length of 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <oleauto.h>

namespace kordal {

// A new BSTR holding text (embedded NULs kept); "" gives an empty BSTR, not a null one. Null only
// when allocation failed (after the error was raised and its handler returned).
BSTR KordalString2BSTR(std::string_view text);
// The text of a BSTR (all SysStringLen units; a null BSTR gives "").
std::string KordalBSTR2String(BSTR bstr);
// The ANSI form of a UTF-16 name; count -1 for NUL-terminated text. *bytes receives the byte
// count the conversion produced (terminator included for count -1).
std::string UnicodeToAnsi(LPCWSTR text, int count, int32_t* bytes);

}  // namespace kordal
