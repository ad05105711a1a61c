// Symbols: one process-wide intern table of case-insensitive names. A symbol's text is the
// upper-case form of the name and its number is small, positive, stable for the process and
// below kSymbolLimit. Interning and lookups are safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "host/export.h"
#include "host/usual.h"

namespace host {

// Numbers stay below this value, so other components can use the range above it for their own ids.
inline constexpr uint32_t kSymbolLimit = 0x0B000000;

// Interns name (ASCII letters folded to upper case; other bytes kept). The empty name gives the
// null symbol. When the table is full an EG_LIMIT error is raised and the null symbol returned.
HOST_API Symbol String2Symbol(std::string_view name);
// The symbol's upper-case text ("" for the null symbol or an unknown number). Stable storage.
HOST_API std::string_view Symbol2String(Symbol s) noexcept;
// The symbol with that number, or the null symbol when no such symbol exists.
HOST_API Symbol SymbolFromNumber(uint32_t number) noexcept;
// Looks a name up without interning it (null symbol when absent).
HOST_API Symbol FindSymbol(std::string_view name) noexcept;
// How many symbols exist.
HOST_API uint32_t SymbolCount() noexcept;

// Short form for C++ code: host::Sym("Send").
inline Symbol Sym(std::string_view name) { return String2Symbol(name); }

}  // namespace host
