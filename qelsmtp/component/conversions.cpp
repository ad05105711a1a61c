// Conv2Array and Conv2Str: text to list and back, as the mail object uses them for its
// attachment lists and as clients use them for their own.
#include "conversions.h"

namespace qel {

std::vector<std::string> SplitAtDelimiter(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> out;
  if (delimiter.empty()) {
    out.emplace_back(text);
    return out;
  }
  for (std::size_t at = text.find(delimiter); at != std::string_view::npos; at = text.find(delimiter)) {
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + delimiter.size());
  }
  out.emplace_back(text);
  return out;
}

std::string JoinWithCommas(const std::vector<std::string>& items) {
  std::string r;
  for (const std::string& s : items) {
    r += s;
    r += ',';
  }
  if (!r.empty()) r.pop_back();
  return r;
}

}  // namespace qel
