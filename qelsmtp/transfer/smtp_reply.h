// Gathers SMTP replies out of a byte stream: a reply is every "ddd-" line up to the first
// line that is not one, however the bytes were cut into receives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// Longest reply line kept while waiting for its line end (RFC 5321 allows 512 octets);
// a peer that sends more without a line end is cut off instead of filling memory.
inline constexpr std::size_t kMaxReplyLineLength = 4096;
// Longest whole multi-line reply kept.
inline constexpr std::size_t kMaxReplyLength = 65536;

class ReplyAssembler {
 public:
  enum Outcome { kIncomplete, kComplete, kTooLong };

  void Feed(std::string_view bytes) { pending_.append(bytes); }
  // Takes the first whole reply out of the bytes received so far.
  Outcome Take(std::string& reply);
  void Clear() { pending_.clear(); }
  std::size_t Pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace qel
