// Line-end normalisation and dot-stuffing of the data phase, streamed so that a large
// message never needs a second whole copy in memory.
#include "data_transparency.h"

#include <cstring>

namespace qel {

void DataTransparency::Encode(std::string_view in, std::string& out) {
  const char* p = in.data();
  const char* end = p + in.size();
  while (p < end) {
    if (pendingCR_) {
      pendingCR_ = false;
      out += "\r\n";
      atLineStart_ = true;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    if (*p == '\r') {
      pendingCR_ = true;
      ++p;
      continue;
    }
    if (*p == '\n') {
      out += "\r\n";
      atLineStart_ = true;
      ++p;
      continue;
    }
    if (atLineStart_ && *p == '.') out += '.';
    atLineStart_ = false;
    // Copy the run up to the next line end in one piece.
    const char* run = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
  }
}

void DataTransparency::Finish(std::string& out) {
  if (pendingCR_) {
    out += "\r\n";
    pendingCR_ = false;
    atLineStart_ = true;
  }
}

}  // namespace qel
