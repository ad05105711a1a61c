// Lists of texts as host arrays, for the mail classes' list properties and functions.
#pragma once

#include <string>
#include <vector>

#include "host/array.h"
#include "host/builder.h"
#include "host/text.h"

namespace qel {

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
