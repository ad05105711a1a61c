// Conv2Array and Conv2Str, the two functions the mail library exports beside its class.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Cuts text at every occurrence of delimiter; the pieces are not trimmed and the last one is
// kept even when empty. An empty delimiter leaves the text whole.
std::vector<std::string> SplitAtDelimiter(std::string_view text, std::string_view delimiter);

// The elements each followed by ",", with the final "," removed.
std::string JoinWithCommas(const std::vector<std::string>& items);

}  // namespace qel
