// The public service table: the public names of a class, the sorted immutable table and its
// logarithmic look-ups, and `GetObjectPublicServiceList`.
#include "kordal/objects/public_services.h"

#include <algorithm>
#include <unordered_map>

#include <host/builder.h>
#include <host/class.h>
#include <host/text.h>

namespace kordal {

std::string UpperName(std::string_view name) { return host::Upper(name); }

PublicServiceTable::PublicServiceTable(std::vector<std::string> names) : names_(std::move(names)) {
  // std::string compares bytes as unsigned char: "sort ascending by byte value, exact".
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  symbols_.reserve(names_.size());
  for (const std::string& n : names_) symbols_.push_back(host::String2Symbol(n));
}

DISPID PublicServiceTable::DispidOfUpperName(std::string_view upperName) const noexcept {
  auto it = std::lower_bound(names_.begin(), names_.end(), upperName,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == names_.end() || std::string_view(*it) != upperName) return kPublicServiceBase;
  return kPublicServiceBase + static_cast<DISPID>(it - names_.begin()) + 1;
}

std::string_view PublicServiceTable::NameOfDispid(DISPID id) const noexcept {
  const int64_t k = int64_t(id) - kPublicServiceBase;
  if (k < 1 || k > int64_t(names_.size())) return {};
  return names_[size_t(k - 1)];
}

host::Symbol PublicServiceTable::SymbolOfDispid(DISPID id) const noexcept {
  const int64_t k = int64_t(id) - kPublicServiceBase;
  if (k < 1 || k > int64_t(symbols_.size())) return {};
  return symbols_[size_t(k - 1)];
}

std::vector<std::string> PublicServiceNames(host::Symbol cls) {
  std::vector<std::string> out;
  const host::Class* c = host::FindClass(cls);
  if (c == nullptr) return out;
  // One verdict per name: a property entry is public when any of its field, access or assign is
  // published as such; a method when it is neither hidden nor protected.
  std::unordered_map<uint32_t, bool> seen;
  std::vector<host::Symbol> order;
  for (const host::Member* m : c->AllMembers()) {
    const bool exported = m->visibility == host::Visibility::Exported;
    auto [it, fresh] = seen.emplace(m->name.number, false);
    if (fresh) order.push_back(m->name);
    if (exported) it->second = true;
  }
  for (host::Symbol s : order)
    if (seen[s.number]) out.push_back(UpperName(host::Symbol2String(s)));
  return out;
}

host::Array GetObjectPublicServiceList(host::Symbol cls) {
  host::Array a = host::Array::New(0);
  for (const std::string& n : PublicServiceNames(cls)) a.Append(host::Usual(n));
  return a;
}

}  // namespace kordal
