// Taking the envelope recipients out of the To, Cc and Bcc lists of a message.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Appends the addresses of one ";"-separated list to out, in order, skipping those already
// there (exact comparison) and empty pieces.
void CollectRecipients(const std::string& list, std::vector<std::string>& out);

}  // namespace qel
