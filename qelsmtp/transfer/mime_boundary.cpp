// Boundary choice: every occurrence of the preferred text in a part rules out the suffixes
// that the digits after it begin with ("..._12" rules out 1 and 12), so the first suffix not
// ruled out occurs nowhere, and one scan of each part settles the choice.
#include "mime_boundary.h"

#include <algorithm>

namespace qel {

void BoundaryCollisions::Scan(std::string_view text) {
  if (preferred_.empty()) return;
  for (std::size_t at = text.find(preferred_); at != std::string_view::npos; at = text.find(preferred_, at + 1)) {
    collided_ = true;
    std::size_t p = at + preferred_.size();
    if (p >= text.size() || text[p] != '_') continue;
    ++p;
    // Suffixes are written without leading zeros, so "_0..." rules none out.
    if (p >= text.size() || text[p] < '1' || text[p] > '9') continue;
    unsigned long long n = 0;
    for (std::size_t k = 0; k < kBoundarySuffixDigitsMax && p < text.size() && text[p] >= '0' && text[p] <= '9';
         ++k, ++p) {
      n = n * 10 + static_cast<unsigned>(text[p] - '0');
      taken_.push_back(n);
    }
  }
}

std::string BoundaryCollisions::Choice() const {
  std::string result(preferred_);
  if (!collided_) return result;
  std::vector<unsigned long long> taken = taken_;
  std::sort(taken.begin(), taken.end());
  unsigned long long n = 1;
  for (unsigned long long t : taken) {
    if (t == n) ++n;
    if (t > n) break;
  }
  result += '_';
  result += std::to_string(n);
  return result;
}

std::string ChooseBoundary(std::string_view preferred, std::initializer_list<std::string_view> texts) {
  BoundaryCollisions c(preferred);
  for (std::string_view t : texts) c.Scan(t);
  return c.Choice();
}

}  // namespace qel
