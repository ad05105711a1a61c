// Helpers for declaring the mail classes to the host runtime: text properties as pairs of
// an access and an assign, and lists of texts as host arrays.
#pragma once

#include <string>
#include <vector>

#include "host/array.h"
#include "host/builder.h"
#include "host/text.h"

namespace qel {

template <class T, class C>
void TextProperty(host::ClassDef<T>& def, std::string_view name, std::string C::*pm) {
  def.Access(name, [pm](T& o) -> std::string { return o.*pm; });
  def.Assign(name, [pm](T& o, const std::string& v) -> std::string { return o.*pm = v; });
}

inline host::Array ToHostArray(const std::vector<std::string>& items) {
  host::Array a = host::Array::New(0);
  for (const std::string& s : items) a.Append(host::Usual(s));
  return a;
}

inline std::vector<std::string> FromHostArray(const host::Array& a) {
  std::vector<std::string> out;
  if (a.IsNull()) return out;
  for (const host::Usual& u : a) out.push_back(u.IsString() ? std::string(u.GetString()) : host::AsString(u));
  return out;
}

}  // namespace qel
