// The sample mails shared by the mail tests and the mail benchmark: one description of a
// message (sender, recipients, bodies, attachment paths) that builds and composes a CEmail,
// the named samples the suites send, and deterministic file contents for attachments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/object.h"
#include "transfer/message.h"

namespace qeltest {

// n bytes in which every byte value occurs; the same n and seed always give the same bytes.
std::string PatternBytes(std::size_t n, unsigned seed = 7);
// Writes PatternBytes(n, seed) to path, a piece at a time, so large files need no whole copy.
void WritePatternFile(const std::string& path, std::size_t n, unsigned seed = 7);

struct SampleMail {
  std::string fromName = "Ann";
  std::string fromAddress = "ann@example.test";
  std::string replyTo = "ann@example.test";
  std::string subject = "Sample";
  std::string to = "bob@example.test";
  std::string cc, bcc, text, html;
  std::vector<std::string> attachments;  // paths, attached in this order

  // A CEmail holding these values with the attachments encoded, not yet composed; the texts of
  // attachments that failed go to failures when given.
  host::Ref<qel::CEmail> Build(std::vector<std::string>* failures = nullptr) const;
  // Build, then EncodeEmail.
  host::Ref<qel::CEmail> Compose() const;
};

// For scripted peers: a sender with trailing blanks, a Bcc, and a body with a dot line, a lone
// dot line, a bare LF and a line that looks like a command.
SampleMail ScriptedSample();
// For the submission benchmark: a short text and one (large) attachment.
SampleMail BenchSample(const std::string& attachment);

}  // namespace qeltest
