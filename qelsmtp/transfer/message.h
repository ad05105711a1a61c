// CMessage and CEmail: one outgoing message and the exact text the SMTP session sends after
// DATA (RFC 822 header lines, then a MIME body with text, HTML and base64 attachments).
#pragma once

#include <string>
#include <vector>

#include <windef.h>

#include "host/object.h"

namespace qel {

inline constexpr const char* kBoundary = "===Quen_BOUNDARY===";
inline constexpr const char* kSubBoundary = "=Quen_SUB_BOUNDARY=";
inline constexpr const char* kDefaultCharset = "iso-8859-1";

class CMessage : public host::Object {
 public:
  CMessage() { ResetBoundaries(); }

  std::string FromName, FromAddress, ReplyTo, Subject, ReturnReceipt, Cargo;
  std::string Boundary, SubBoundary, TimeStamp;
  // The Message-ID of the latest composition, angle brackets included.
  std::string MessageId;
  SYSTEMTIME StampTime{};  // date and time of the latest SetMailTime

  void ResetBoundaries();
  void SetMailTime();
};

class CEmail : public CMessage {
 public:
  std::string cRaw, cText, cHTML, cDestList, cCCList, cBCCList;
  std::vector<std::string> DestList, CCList, BCCList;
  std::vector<std::string> aAttachments, aAttachHeaders;
  // The charset of the texts: "iso-8859-1" (the default) or "utf-8". It names the text parts
  // and encodes the header words and file names that hold bytes above 127.
  std::string Charset = kDefaultCharset;

  // Composes header and body into cRaw.
  CEmail& EncodeEmail();
  std::string EncodeHeader();
  // Chooses the boundaries (see ChooseBoundaries), then writes the body.
  std::string EncodeBody();
  // "" on success, else one of the four failure texts; a failure leaves the message unchanged.
  std::string EncodeAttachment(const std::string& path);

  // Whether a text part holds bytes above 127 (with no over-long line): it goes as 8bit where
  // the server takes 8-bit data, else as quoted-printable (RecomposeSevenBit).
  bool NeedsEightBit() const;
  // Composes the body again, with quoted-printable in place of 8bit; the header stays.
  void RecomposeSevenBit();

  // The list forms take a text cut at each "," into trimmed entries.
  static std::vector<std::string> ListFromText(const std::string& text);

 private:
  // Keeps Boundary and SubBoundary where they occur in none of the parts they separate, else
  // gives them the first free suffix.
  void ChooseBoundaries();
  void AppendBody(std::string& out) const;
  void AppendAlternative(std::string& out) const;
  void AppendTextPart(std::string& out, const std::string& text, bool html) const;
  void AppendTextPartHead(std::string& out, const std::string& text, bool html) const;
  std::string AttachmentHeader(const std::string& name, const std::string& type) const;
  void RefreshAttachmentHeaders();
  bool sevenBitOnly_ = false;
  std::size_t headerLength_ = 0;
  std::vector<std::string> attachNames_, attachTypes_;
  std::size_t BodySizeHint() const;
};

// The file name as it goes into the part header: after the last path separator, with
// CR, LF and double quotes removed so it cannot end or reopen the header line.
std::string AttachmentFileName(const std::string& path);

}  // namespace qel
