// Choice of the MIME boundaries of one message (RFC 2046 section 5.1.1: a boundary must not
// occur in the parts it separates). The usual texts are kept whenever they do not occur in
// the parts, so ordinary messages keep their exact bytes; otherwise "_N" is appended, with the
// smallest N that makes a text found in none of them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Longest digit run after "preferred_" that is read as a taken suffix; far more occurrences
// than a message could hold would be needed to reach numbers that long.
inline constexpr std::size_t kBoundarySuffixDigitsMax = 9;

// preferred itself when it occurs in none of the texts, else preferred + "_" + N. One pass over
// each text, whatever the texts hold.
std::string ChooseBoundary(std::string_view preferred, std::initializer_list<std::string_view> texts);

// Collects the suffixes that the occurrences of preferred in the scanned texts rule out.
class BoundaryCollisions {
 public:
  explicit BoundaryCollisions(std::string_view preferred) : preferred_(preferred) {}
  void Scan(std::string_view text);
  std::string Choice() const;

 private:
  std::string_view preferred_;
  bool collided_ = false;
  std::vector<unsigned long long> taken_;  // suffixes ruled out, in the order found
};

}  // namespace qel
