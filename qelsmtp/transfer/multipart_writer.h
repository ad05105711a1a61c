// The one writer of multipart bodies (RFC 2046 section 5.1): the Content-Type line with its
// boundary parameter line and the empty line after them, delimiter lines before each part,
// and the closing delimiter, in the exact line forms the message has always used.
#pragma once

#include <string>
#include <string_view>

namespace qel {

class MultipartWriter {
 public:
  // Writes "Content-Type: multipart/<subtype>;", the boundary parameter line and an empty line.
  MultipartWriter(std::string& out, std::string_view subtype, const std::string& boundary);
  // The delimiter line that opens the next part.
  void NextPart();
  // The closing delimiter, without a line end after it.
  void Close();

 private:
  std::string& out_;
  const std::string& boundary_;
};

}  // namespace qel
