// Reply framing for the SMTP session (RFC 5321 section 4.2.1: "ddd-" continues a reply,
// "ddd " or any other line ends it). Lines end in LF; the CR before it is optional here.
#include "smtp_reply.h"

namespace qel {

namespace {
bool IsContinuation(std::string_view line) {
  return line.size() >= 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
         line[2] <= '9' && line[3] == '-';
}
}  // namespace

ReplyAssembler::Outcome ReplyAssembler::Take(std::string& reply) {
  std::size_t lineStart = 0;
  for (;;) {
    const std::size_t lf = pending_.find('\n', lineStart);
    if (lf == std::string::npos) {
      if (pending_.size() - lineStart > kMaxReplyLineLength || pending_.size() > kMaxReplyLength) return kTooLong;
      return kIncomplete;
    }
    if (lf - lineStart > kMaxReplyLineLength || lf + 1 > kMaxReplyLength) return kTooLong;
    const std::string_view line(pending_.data() + lineStart, lf - lineStart);
    lineStart = lf + 1;
    if (!IsContinuation(line)) {
      reply.assign(pending_, 0, lineStart);
      pending_.erase(0, lineStart);
      return kComplete;
    }
  }
}

}  // namespace qel
