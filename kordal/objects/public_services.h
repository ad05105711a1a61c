// The public service table of an `IDispatch_`: the names its served object's class makes public,
// sorted by byte value (exact: a name sorts after its proper prefixes), with DISPIDs
// 0x70000001 + position - 1, and the look-ups between names and DISPIDs.
//
// Contract: a table is immutable once built. Look-ups by name are binary searches over the
// upper-case texts (logarithmic; the same answers as the walk from position 1, since the names
// are distinct). Names are upper-cased the way the host runtime upper-cases symbol texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <host/array.h>
#include <host/symbol.h>
#include <objbase.h>

namespace kordal {

inline constexpr DISPID kPublicServiceBase = 0x70000000;
inline constexpr DISPID kVirtualServiceBase = 0x75000000;
inline constexpr DISPID kDispidUnknown = -1;

class PublicServiceTable {
 public:
  // Builds the table from names (any order, upper case expected, duplicates dropped).
  explicit PublicServiceTable(std::vector<std::string> names);

  uint32_t Count() const noexcept { return static_cast<uint32_t>(symbols_.size()); }
  // The block of symbols in sorted order (`PublicServices`).
  const host::Symbol* Symbols() const noexcept { return symbols_.data(); }
  // 0x70000000 + position for an upper-case name, 0x70000000 when it is not in the table.
  DISPID DispidOfUpperName(std::string_view upperName) const noexcept;
  // The name at DISPID - 0x70000000 (1..Count), else "".
  std::string_view NameOfDispid(DISPID id) const noexcept;
  host::Symbol SymbolOfDispid(DISPID id) const noexcept;

 private:
  std::vector<std::string> names_;
  std::vector<host::Symbol> symbols_;
};

// `GetObjectPublicServiceList`: the class's public member names (upper case, unordered): property
// entries (fields exported as fields, or with an access or assign that is neither hidden nor
// protected) and methods neither hidden nor protected. An unknown class gives an empty array.
host::Array GetObjectPublicServiceList(host::Symbol cls);
std::vector<std::string> PublicServiceNames(host::Symbol cls);

// The upper-case form of a name as the host runtime forms symbol texts.
std::string UpperName(std::string_view name);

}  // namespace kordal
