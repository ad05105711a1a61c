// Composition of the message text: header lines, the four body layouts and attachment
// encoding. Everything is built in memory as 8-bit text with CR LF line ends.
#include "message.h"

#include <memory>
#include <new>

#include <winbase.h>

#include "base64.h"
#include "content_type.h"
#include "header_words.h"
#include "mail_date.h"
#include "message_id.h"
#include "mime_boundary.h"
#include "multipart_writer.h"
#include "quoted_printable.h"
#include "text_util.h"

namespace qel {

namespace {

// The file is read in pieces of whole base64 lines so that only the encoded text, never a
// second copy of the file, has to fit in memory.
constexpr DWORD kAttachmentReadChunk = 54 * 16384;

// ";" separates recipients in the lists; in the header each entry goes on its own line.
constexpr std::string_view kListContinuation = ",\r\n          ";

void AppendListLine(std::string& out, std::string_view name, const std::string& rawText,
                    const std::vector<std::string>& list, std::string_view charset) {
  if (!IsBlank(rawText)) {
    const std::string text = HasHighBytes(rawText) ? EncodeDisplayNames(rawText, charset) : rawText;
    out += name;
    for (char c : text) {
      if (c == ';')
        out += kListContinuation;
      else
        out += c;
    }
    out += kCRLF;
  } else if (!list.empty()) {
    out += name;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      out += list[i];
    }
    out += kCRLF;
  }
}

}  // namespace

// The header lines of a text part ("Content-Type", "Content-Transfer-Encoding") and its body
// in that encoding; the empty line between them is written too.
void CEmail::AppendTextPartHead(std::string& out, const std::string& text, bool html) const {
  const PartEncoding encoding = ChooseEncoding(text, !sevenBitOnly_);
  out += html ? "Content-Type: text/html; charset=" : "Content-Type: text/plain; charset=";
  out += CharsetLabel(Charset, text);
  out += ";\r\nContent-Transfer-Encoding: ";
  out += EncodingName(encoding);
  out += "\r\n\r\n";
  if (encoding == PartEncoding::kQuotedPrintable)
    out += QuotedPrintable(text);
  else
    out += text;
}

void CEmail::AppendTextPart(std::string& out, const std::string& text, bool html) const {
  AppendTextPartHead(out, text, html);
  out += "\r\n\r\n";
}

namespace {

struct FileCloser {
  HANDLE h;
  ~FileCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

// Base64 lines hold only the alphabet, "=" and line ends; a boundary with "_" in it can never
// occur in an attachment body, so only the text parts and the part headers need a look.
static_assert(std::string_view(kBoundary).find('_') != std::string_view::npos &&
              std::string_view(kSubBoundary).find('_') != std::string_view::npos);

void CMessage::ResetBoundaries() {
  Boundary = kBoundary;
  SubBoundary = kSubBoundary;
}

void CMessage::SetMailTime() { TimeStamp = CurrentMailDate(&StampTime); }

std::vector<std::string> CEmail::ListFromText(const std::string& text) {
  std::vector<std::string> r;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    r.push_back(
        Trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return r;
}

std::string CEmail::EncodeHeader() {
  SetMailTime();
  std::string h;
  h.reserve(512 + FromName.size() + FromAddress.size() + Subject.size() + cDestList.size() * 2 + cCCList.size() * 2 +
            cBCCList.size() * 2 + Cargo.size());
  MessageId = NewMessageId(FromAddress);
  h += "Date: ";
  h += TimeStamp;
  h += kCRLF;
  h += "Message-ID: ";
  h += MessageId;
  h += kCRLF;
  if (HasHighBytes(FromName)) {
    // An encoded word may not stand inside quotes (RFC 2047 section 5).
    h += "From: ";
    h += EncodedWords(FromName, CharsetLabel(Charset, FromName));
    h += " <";
  } else {
    h += "From: \"";
    h += FromName;
    h += "\" <";
  }
  h += FromAddress;
  h += ">\r\n";
  AppendListLine(h, "To: ", cDestList, DestList, Charset);
  h += "Subject: ";
  h += HasHighBytes(Subject) ? EncodedWords(Subject, CharsetLabel(Charset, Subject)) : Subject;
  h += kCRLF;
  AppendListLine(h, "Cc: ", cCCList, CCList, Charset);
  AppendListLine(h, "Bcc: ", cBCCList, BCCList, Charset);
  h += "Reply-To: ";
  h += Trim(ReplyTo);
  h += kCRLF;
  if (!ReturnReceipt.empty()) {
    h += "Return-Receipt-To: ";
    h += ReturnReceipt;
    h += kCRLF;
  }
  if (!Cargo.empty()) {
    h += Cargo;
    h += kCRLF;
  }
  return h;
}

std::size_t CEmail::BodySizeHint() const {
  std::size_t n = 1024 + cText.size() + cHTML.size();
  for (std::size_t i = 0; i < aAttachments.size(); ++i) n += aAttachments[i].size() + aAttachHeaders[i].size() + 64;
  return n;
}

// The text part and the HTML part as alternatives of one another.
void CEmail::AppendAlternative(std::string& out) const {
  MultipartWriter alternative(out, "alternative", SubBoundary);
  alternative.NextPart();
  AppendTextPart(out, cText, false);
  alternative.NextPart();
  AppendTextPart(out, cHTML, true);
  alternative.Close();
}

void CEmail::AppendBody(std::string& out) const {
  const bool attachments = !aAttachments.empty();
  const bool html = !cHTML.empty();
  out += "Mime-Version: 1.0\r\n";
  if (!attachments && !html) {
    AppendTextPartHead(out, cText, false);
    return;
  }
  if (!attachments) {
    AppendAlternative(out);
    return;
  }
  MultipartWriter mixed(out, "mixed", Boundary);
  out += "This is a multi-part message in MIME format.\r\n\r\n";
  mixed.NextPart();
  if (html) {
    AppendAlternative(out);
    out += kCRLF;
  } else {
    AppendTextPart(out, cText, false);
  }
  for (std::size_t i = 0; i < aAttachments.size(); ++i) {
    mixed.NextPart();
    out += aAttachHeaders[i];
    out += "\r\n\r\n";
    out += aAttachments[i];
    out += kCRLF;
  }
  mixed.Close();
}

void CEmail::ChooseBoundaries() {
  if (cHTML.empty() && aAttachments.empty()) return;
  if (!cHTML.empty()) SubBoundary = ChooseBoundary(SubBoundary, {cText, cHTML});
  if (aAttachments.empty()) return;
  BoundaryCollisions outer(Boundary);
  outer.Scan(cText);
  outer.Scan(cHTML);
  if (!cHTML.empty()) outer.Scan(SubBoundary);  // its delimiter lines lie inside the outer part
  for (const std::string& h : aAttachHeaders) outer.Scan(h);
  Boundary = outer.Choice();
}

std::string CEmail::EncodeBody() {
  ChooseBoundaries();
  std::string b;
  b.reserve(BodySizeHint());
  AppendBody(b);
  return b;
}

bool CEmail::NeedsEightBit() const {
  return ChooseEncoding(cText, true) == PartEncoding::k8bit || ChooseEncoding(cHTML, true) == PartEncoding::k8bit;
}

void CEmail::RefreshAttachmentHeaders() {
  for (std::size_t i = 0; i < aAttachHeaders.size() && i < attachNames_.size(); ++i)
    if (HasHighBytes(attachNames_[i])) aAttachHeaders[i] = AttachmentHeader(attachNames_[i], attachTypes_[i]);
}

CEmail& CEmail::EncodeEmail() {
  ResetBoundaries();
  sevenBitOnly_ = false;
  RefreshAttachmentHeaders();
  // The previous text goes first: with a large attachment two copies would not fit.
  std::string().swap(cRaw);
  const std::string header = EncodeHeader();
  cRaw.reserve(header.size() + BodySizeHint());
  cRaw += header;
  headerLength_ = header.size();
  ChooseBoundaries();
  AppendBody(cRaw);
  return *this;
}

void CEmail::RecomposeSevenBit() {
  if (headerLength_ > cRaw.size()) return;
  sevenBitOnly_ = true;
  cRaw.resize(headerLength_);
  ChooseBoundaries();
  AppendBody(cRaw);
}

std::string CEmail::AttachmentHeader(const std::string& name, const std::string& type) const {
  if (!HasHighBytes(name)) {
    std::string header = "Content-Type: " + type + "; \r\n";
    header += "        name=\"" + name + "\"\r\n";
    header += "Content-Transfer-Encoding: base64\r\n";
    header += "Content-Disposition: attachment; \r\n";
    header += "        filename=\"" + name + "\"";
    return header;
  }
  // RFC 2231 parameters carry the name's charset and bytes.
  const std::string value = Rfc2231Value(name, CharsetLabel(Charset, name));
  std::string header = "Content-Type: " + type + "; \r\n";
  header += "        name*=" + value + "\r\n";
  header += "Content-Transfer-Encoding: base64\r\n";
  header += "Content-Disposition: attachment; \r\n";
  header += "        filename*=" + value;
  return header;
}

std::string AttachmentFileName(const std::string& path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  std::string clean;
  clean.reserve(name.size());
  for (char c : name)
    if (c != '\r' && c != '\n' && c != '"') clean += c;
  return clean;
}

std::string CEmail::EncodeAttachment(const std::string& path) {
  FileCloser file{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return "Could not open " + path;
  LONG high = 0;
  const DWORD low = SetFilePointer(file.h, 0, &high, FILE_END);
  const unsigned long long length = (static_cast<unsigned long long>(static_cast<DWORD>(high)) << 32) | low;
  if ((low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) || length == 0) return "Nil length file: " + path;
  SetFilePointer(file.h, 0, nullptr, FILE_BEGIN);

  std::string body;
  std::unique_ptr<unsigned char[]> chunk;
  try {
    body.reserve(Base64EncodedSize(length));
    chunk.reset(new unsigned char[kAttachmentReadChunk]);
  } catch (const std::bad_alloc&) {
    return "Could not allocate enough memory";
  } catch (const std::length_error&) {
    return "Could not allocate enough memory";
  }
  unsigned long long total = 0;
  while (total < length) {
    const unsigned long long want64 = length - total < kAttachmentReadChunk ? length - total : kAttachmentReadChunk;
    const DWORD want = static_cast<DWORD>(want64);
    DWORD got = 0;
    if (!ReadFile(file.h, chunk.get(), want, &got, nullptr) || got == 0) break;
    total += got;
    // Only whole groups of three bytes may be encoded before the end, or padding would
    // land in the middle of the text: keep reading until the piece is full.
    DWORD have = got;
    while (have < want) {
      DWORD more = 0;
      if (!ReadFile(file.h, chunk.get() + have, want - have, &more, nullptr) || more == 0) break;
      have += more;
      total += more;
    }
    Base64EncodeLines(chunk.get(), have, body);
    if (have < want) break;
  }
  CloseHandle(file.h);
  file.h = INVALID_HANDLE_VALUE;
  if (total < length) return "Failed to read entire file: " + path;

  const std::string name = AttachmentFileName(path);
  const std::string type = ContentTypeForPath(path);
  aAttachHeaders.push_back(AttachmentHeader(name, type));
  aAttachments.push_back(std::move(body));
  attachNames_.push_back(name);
  attachTypes_.push_back(type);
  return {};
}

}  // namespace qel
