// Comparison of values.
//
// ExactEqual (the runtime's ==) compares strings byte for byte over their whole length. Equal (=) and the
// relational functions compare a string over the right operand's length while the exactness
// setting is off (its default): "abc" = "ab" and "abc" = "" are true, "ab" = "abc" is false;
// with exactness on the whole strings count. Strings order by the collation setting (byte order
// by default).
//
// Mixed types: every numeric tag (LONG, FLOAT, BYTE, SHORT, WORD, DWORD, REAL4, REAL8) compares
// with every other by value; DATE compares with DATE and numbers by day number; STRING, PSZ and
// SYMBOL compare as text (a symbol's upper-case text), except that two symbols are equal only
// when they are the same symbol; LOGIC: false < true; nil equals only nil; ARRAY, OBJECT,
// CODEBLOCK and PTR are equal only to the same reference and order by address. Any other pair is
// unequal and orders by a fixed rank of kinds: nil < numbers and dates < text < LOGIC < ARRAY <
// OBJECT < CODEBLOCK < PTR. So the relation never raises and is a total order once exactness is
// on (or among values that are not strings).
#pragma once

#include <cstdint>

#include "host/export.h"
#include "host/usual.h"

namespace host {

enum class Collation : uint8_t {
  Ordinal,          // byte order (default)
  CaseInsensitive,  // ASCII letters fold to upper case, then byte order
  Table,            // a 256-entry weight table (SetCollationTable)
};

HOST_API bool SetExact(bool on) noexcept;  // returns the previous setting
HOST_API bool Exact() noexcept;
HOST_API Collation SetCollation(Collation c) noexcept;  // returns the previous setting
HOST_API Collation GetCollation() noexcept;
// Weights for Collation::Table (copied); also selects Table.
HOST_API void SetCollationTable(const uint8_t weights[256]) noexcept;

// Three-way comparison under the settings: <0, 0, >0.
HOST_API int Compare(const Usual& a, const Usual& b) noexcept;
HOST_API bool Equal(const Usual& a, const Usual& b) noexcept;     // =
HOST_API bool NotEqual(const Usual& a, const Usual& b) noexcept;  // != (not =)
HOST_API bool Less(const Usual& a, const Usual& b) noexcept;
HOST_API bool LessEq(const Usual& a, const Usual& b) noexcept;
HOST_API bool Greater(const Usual& a, const Usual& b) noexcept;
HOST_API bool GreaterEq(const Usual& a, const Usual& b) noexcept;
// ExactEqual (==) is declared in usual.h; Usual's operator== is ExactEqual.
inline bool operator<(const Usual& a, const Usual& b) noexcept { return Less(a, b); }

}  // namespace host
