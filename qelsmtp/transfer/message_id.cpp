// Message-ID generation. The left part never repeats within a process (counter) and is
// unlikely to repeat across processes and machines (time, process id, 64 random bits).
#include "message_id.h"

#include <atomic>
#include <cstdio>
#include <random>

#include <winbase.h>

#include "text_util.h"

namespace qel {

namespace {

std::atomic<unsigned long long> gCounter{0};

// A domain that can stand in a msg-id as it is: letters, digits, "-" and inner dots.
bool IsPlainDomain(std::string_view d) {
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.') return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return d.find("..") == std::string_view::npos;
}

}  // namespace

std::string NewMessageId(std::string_view fromAddress) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  unsigned long long random = 0;
  try {
    std::random_device device;
    random = (static_cast<unsigned long long>(device()) << 32) ^ device();
  } catch (...) {
    random = ticks * 0x9E3779B97F4A7C15ull;  // no random device: the time, scrambled
  }
  const std::string address = Trim(fromAddress);
  const std::size_t at = address.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  if (!domain.empty() && domain.back() == '>') domain.pop_back();
  if (!IsPlainDomain(domain)) domain = "localhost";
  char left[96];
  std::snprintf(left, sizeof left, "%llx.%lx.%llx.%016llx", ticks, static_cast<unsigned long>(GetCurrentProcessId()),
                gCounter.fetch_add(1) + 1, random);
  return "<" + std::string(left) + "@" + domain + ">";
}

}  // namespace qel
