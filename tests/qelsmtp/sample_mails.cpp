// Sample mails for the mail tests and the benchmark; see sample_mails.h.
#include "sample_mails.h"

#include <fstream>

namespace qeltest {

namespace {
// Size of each piece WritePatternFile writes, 1 << 20 = 1,048,576 bytes, so a 64 MB file goes out
// in 64 pieces.
constexpr std::size_t kPatternPiece = 1 << 20;

// Byte i depends only on i and seed, so any piece can be made from its offset alone; with seed 7,
// byte 0 is 119 and byte 8 is (1048 + 119 + 1) & 0xFF = 144.
char PatternByte(std::size_t i, unsigned seed) { return static_cast<char>((i * 131 + seed * 17 + (i >> 3)) & 0xFF); }
}  // namespace

std::string PatternBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = PatternByte(i, seed);
  return s;
}

void WritePatternFile(const std::string& path, std::size_t n, unsigned seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece;
  for (std::size_t done = 0; done < n;) {
    // The last piece may be shorter: n = 70000 gives a single piece of 70000 bytes.
    const std::size_t len = n - done < kPatternPiece ? n - done : kPatternPiece;
    piece.resize(len);
    // Offsets count from the start of the file, so the file matches PatternBytes(n, seed) byte for
    // byte.
    for (std::size_t i = 0; i < len; ++i) piece[i] = PatternByte(done + i, seed);
    out.write(piece.data(), static_cast<std::streamsize>(len));
    done += len;
  }
}

host::Ref<qel::CEmail> SampleMail::Build(std::vector<std::string>* failures) const {
  auto m = host::New<qel::CEmail>();
  m->FromName = fromName;
  m->FromAddress = fromAddress;
  m->ReplyTo = replyTo;
  m->Subject = subject;
  m->cDestList = to;
  m->cCCList = cc;
  m->cBCCList = bcc;
  m->cText = text;
  m->cHTML = html;
  for (const std::string& path : attachments) {
    const std::string failure = m->EncodeAttachment(path);
    // An empty result means the attachment was encoded; Compose passes no list, so its failures
    // are dropped.
    if (!failure.empty() && failures) failures->push_back(failure);
  }
  return m;
}

host::Ref<qel::CEmail> SampleMail::Compose() const {
  auto m = Build();
  m->EncodeEmail();
  return m;
}

SampleMail ScriptedSample() {
  SampleMail s;
  s.fromAddress = "ann@example.test  ";
  s.subject = "Scripted";
  s.bcc = "Hidden <hidden@example.test>";
  s.text = "first line\r\n.hidden dot line\nbare lf\r\n.\r\nMAIL FROM:<smuggled@example.test>";
  return s;
}

SampleMail BenchSample(const std::string& attachment) {
  SampleMail s;
  s.fromName = "Bench";
  s.fromAddress = "bench@example.test";
  s.replyTo = "bench@example.test";
  s.to = "sink@example.test";
  s.subject = "64 MB attachment";
  s.text = "The attachment follows.";
  s.attachments = {attachment};
  return s;
}

}  // namespace qeltest
