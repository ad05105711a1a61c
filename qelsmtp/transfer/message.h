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

class CMessage : public host::Object {
 public:
  CMessage() { ResetBoundaries(); }

  std::string FromName, FromAddress, ReplyTo, Subject, ReturnReceipt, Cargo;
  std::string Boundary, SubBoundary, TimeStamp;
  SYSTEMTIME StampTime{};  // date and time of the latest SetMailTime

  void ResetBoundaries();
  void SetMailTime();
};

class CEmail : public CMessage {
 public:
  std::string cRaw, cText, cHTML, cDestList, cCCList, cBCCList;
  std::vector<std::string> DestList, CCList, BCCList;
  std::vector<std::string> aAttachments, aAttachHeaders;

  // Composes header and body into cRaw.
  CEmail& EncodeEmail();
  std::string EncodeHeader();
  // Chooses the boundaries (see ChooseBoundaries), then writes the body.
  std::string EncodeBody();
  // "" on success, else one of the four failure texts; a failure leaves the message unchanged.
  std::string EncodeAttachment(const std::string& path);

  // The list forms take a text cut at each "," into trimmed entries.
  static std::vector<std::string> ListFromText(const std::string& text);

 private:
  // Keeps Boundary and SubBoundary where they occur in none of the parts they separate, else
  // gives them the first free suffix.
  void ChooseBoundaries();
  void AppendBody(std::string& out) const;
  void AppendAlternative(std::string& out) const;
  std::size_t BodySizeHint() const;
};

// The file name as it goes into the part header: after the last path separator, with
// CR, LF and double quotes removed so it cannot end or reopen the header line.
std::string AttachmentFileName(const std::string& path);

}  // namespace qel
