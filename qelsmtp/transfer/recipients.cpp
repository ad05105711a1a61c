// Recipient collection for RCPT TO. An entry is a bare address or a display name with the
// address in angle brackets; the scan keeps the component's rule that a one-character piece
// at the very end of a list is not taken.
#include "recipients.h"

#include <algorithm>

#include "text_util.h"

namespace qel {

void CollectRecipients(const std::string& list, std::vector<std::string>& out) {
  if (IsBlank(list)) return;
  const std::size_t last = list.size() - 1;
  std::size_t pos = 0;
  while (pos < last) {
    const std::size_t semi = list.find(';', pos);
    const std::size_t end = semi == std::string::npos ? list.size() : semi;
    const std::string piece = list.substr(pos, end - pos);
    pos = semi == std::string::npos ? list.size() : semi + 1;
    if (piece.empty()) continue;  // two ";" in a row
    std::string address = piece;
    const std::size_t lt = piece.find('<');
    if (lt != std::string::npos) {
      const std::size_t gt = piece.find('>', lt + 1);
      if (gt != std::string::npos) {
        std::string inner = piece.substr(lt + 1, gt - lt - 1);
        if (!IsBlank(inner)) address = std::move(inner);
      }
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
}

}  // namespace qel
