// The message text as it goes on the wire after DATA (RFC 5321 section 4.5.2): every line
// end is CR LF, and a line that begins with "." gets a second one, so no body can end the
// data early or start a second message. The composed text itself is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace qel {

class DataTransparency {
 public:
  // Appends the wire form of the next piece of the text to out; the state carries over
  // between pieces, so the text may be cut anywhere.
  void Encode(std::string_view in, std::string& out);
  // Completes a bare CR left at the very end.
  void Finish(std::string& out);

 private:
  bool atLineStart_ = true;
  bool pendingCR_ = false;
};

}  // namespace qel
