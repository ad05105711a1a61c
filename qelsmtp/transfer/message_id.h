// The Message-ID of a composed message (RFC 5322 section 3.6.4): "<" unique "@" domain ">".
#pragma once

#include <string>
#include <string_view>

namespace qel {

// A new identifier: time, process, a counter and random bits on the left; on the right the
// domain of the sender's address when it is a plain domain name, else "localhost".
std::string NewMessageId(std::string_view fromAddress);

}  // namespace qel
