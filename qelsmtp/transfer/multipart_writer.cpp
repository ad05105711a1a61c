// Line forms of a multipart body: five blanks before the boundary parameter, "--" before the
// boundary in delimiter lines, "--" after it in the closing one.
#include "multipart_writer.h"

namespace qel {

MultipartWriter::MultipartWriter(std::string& out, std::string_view subtype, const std::string& boundary)
    : out_(out), boundary_(boundary) {
  out_ += "Content-Type: multipart/";
  out_ += subtype;
  out_ += ";\r\n     boundary=\"";
  out_ += boundary_;
  out_ += "\"\r\n\r\n";
}

void MultipartWriter::NextPart() {
  out_ += "--";
  out_ += boundary_;
  out_ += "\r\n";
}

void MultipartWriter::Close() {
  out_ += "--";
  out_ += boundary_;
  out_ += "--";
}

}  // namespace qel
