// The qelSMTP object's behaviour: validated properties with substitutes and log lines,
// attachments, the upload directory, the day's log and sendmail with its status numbers.
#include "component/mail_object.h"

#include <cstdio>
#include <exception>
#include <new>

#include <winbase.h>

#include "component/conversions.h"
#include "component/working_directory.h"
#include "host/date.h"
#include "host/error.h"
#include "host/text.h"
#include "transfer/text_util.h"

namespace qel {

namespace {

// Per-property validation rules plus the text logged when a value is refused.
struct PropInfo {
  bool listValue;   // a recipient list: any string, the empty one included
  bool singleLine;  // goes into a header line or an SMTP command: no CR or LF
  const char* refusal;
};

// Indexes the table by the enum's underlying value, so the rows must follow the declaration order
// of Prop. A new Prop needs a row at the same position, or the index runs past the table.
const PropInfo& Info(qelSMTP::Prop p) {
  static const PropInfo table[] = {
      {true, true, " Error assigning toAddress - empty string substituted"},
      {true, true, " Error assigning CCAddress - empty string substituted"},
      {true, true, " Error assigning BCCAddress - empty string substituted"},
      {false, true, " Error assigning FromAddress - Blank substituted"},
      {false, true, " Error assigning FromName - Blank substituted"},
      {false, true, " Error assigning subject - Blank substituted"},
      {false, false, " Error assigning Body - Blank substituted"},
      {false, false, " Error assigning Body - Blank substituted"},
      {false, false, " Error assigning MailHost - Blank substituted"},
  };
  return table[static_cast<int>(p)];
}

constexpr const char* kNonePassed = "None Passed";

// Produces the text used for sendmail's argument in log lines: nil gives "None Passed", text is
// used as it stands, and any other value takes the host's string form.
std::string MessageText(const host::Usual& msg) {
  if (msg.IsNil()) return kNonePassed;
  if (msg.IsString()) return std::string(msg.GetString());
  return host::AsString(msg);
}

// A name for a directory one level below the working directory: no separators, no "..".
bool IsPlainDirectoryName(const std::string& name) {
  // The test looks for ".." anywhere, so "a..b" is refused as well; "mail" passes.
  return name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

// Builds the name from the year padded to four digits and the month and day padded to two, so
// month 3 and day 7 become "03" and "07". The result is an absolute path under the working
// directory.
std::string DailyLogName(int32_t day) {
  int y = 0, m = 0, d = 0;
  host::SplitDate(day, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "qelSMTP%04d%02d%02d.log", y, m, d);
  return WorkingDirectory() + buf;
}

// Each object gets its CEmail at construction, and Get, Set and the setters dereference oEmail
// without checking it.
qelSMTP::qelSMTP() : oEmail(host::New<CEmail>()) {}

// Reads from the same place Set writes: mailHost lives on this object and every other property on
// the message.
std::string qelSMTP::Get(Prop p) const {
  switch (p) {
    case Prop::toAddress:
      return oEmail->cDestList;
    case Prop::ccaddress:
      return oEmail->cCCList;
    case Prop::bccaddress:
      return oEmail->cBCCList;
    case Prop::FromAddress:
      return oEmail->FromAddress;
    case Prop::FromName:
      return oEmail->FromName;
    case Prop::subject:
      return oEmail->Subject;
    case Prop::TextBody:
      return oEmail->cText;
    case Prop::HTMLBody:
      return oEmail->cHTML;
    case Prop::mailHost:
      return cMailHost;
  }
  // Reached only for a Prop value outside the declared ones, which yields an empty string.
  return {};
}

// Tests run in order: the value must be text, a non-list property must not be blank, and a
// single-line property must hold no CR or LF. For example, subject "Hi\r\nBcc: x" fails the last
// test, so " " is stored and the refusal is logged. toAddress "" is accepted.
std::string qelSMTP::Set(Prop p, const host::Usual& v) {
  const PropInfo& info = Info(p);
  bool accepted = v.IsString();
  std::string text = accepted ? std::string(v.GetString()) : std::string();
  // List properties accept "" and blanks. Every other property refuses text that IsBlank rejects.
  if (accepted && !info.listValue && IsBlank(text)) accepted = false;
  if (accepted && info.singleLine && HasLineBreak(text)) accepted = false;
  if (!accepted) text = kSubstitute;
  switch (p) {
    case Prop::toAddress:
      oEmail->cDestList = text;
      break;
    case Prop::ccaddress:
      oEmail->cCCList = text;
      break;
    case Prop::bccaddress:
      oEmail->cBCCList = text;
      break;
    case Prop::FromAddress:
      oEmail->FromAddress = text;
      // ReplyTo always follows FromAddress, including when the substitute is stored.
      oEmail->ReplyTo = text;
      break;
    case Prop::FromName:
      oEmail->FromName = text;
      break;
    case Prop::subject:
      oEmail->Subject = text;
      break;
    case Prop::TextBody:
      oEmail->cText = text;
      break;
    case Prop::HTMLBody:
      oEmail->cHTML = text;
      break;
    case Prop::mailHost:
      cMailHost = text;
      break;
  }
  // The refusal is logged after the store, so the stored text and the returned text are the same
  // whether or not logging is on.
  if (!accepted) LogRefusal(info.refusal);
  return text;
}

// Writes nothing while logging is off.
void qelSMTP::LogRefusal(const char* message) {
  if (!lLog) return;
  // Logging was switched on before any log was opened: the day's log takes the line.
  if (!oLog) openLogFile();
  Log(cLogPrefix + message);
}

namespace {

// Lowers ASCII letters only. Other bytes, including those of multi-byte UTF-8, are left as they
// are.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Credentials go into one AUTH line: no line breaks, and no NUL, which separates them there.
bool IsCredential(const host::Usual& v) {
  // The explicit length 3 puts the NUL into the set; read as a C string, "\r\n\0" would stop
  // before it.
  return v.IsString() && v.GetString().find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

int32_t qelSMTP::SetMailPort(const host::Usual& v) {
  // A number counts as whole only if it equals its int64 form, so 587 passes and 587.5 does not.
  const bool whole = v.IsNumeric() && v.ToDouble() == static_cast<double>(v.ToInt64());
  // 0 is accepted and means the default port. Anything negative, above 65535 or not a whole number
  // stores 0 and logs a refusal.
  if (whole && v.ToInt64() >= 0 && v.ToInt64() <= 65535) {
    nMailPort = static_cast<int32_t>(v.ToInt64());
  } else {
    nMailPort = 0;
    LogRefusal(" Error assigning mailPort - 0 substituted");
  }
  return nMailPort;
}

std::string qelSMTP::SetSecurity(const host::Usual& v) {
  // Surrounding blanks are trimmed and case ignored, so " STARTTLS " is stored as "starttls". Any
  // other value falls back to none.
  const std::string value = v.IsString() ? Lower(Trim(v.GetString())) : std::string();
  if (value == kSecurityNone || value == kSecurityStartTls || value == kSecurityTls) {
    cSecurity = value;
  } else {
    cSecurity = kSecurityNone;
    LogRefusal(" Error assigning Security - none substituted");
  }
  return cSecurity;
}

std::string qelSMTP::SetUserName(const host::Usual& v) {
  if (IsCredential(v)) {
    cUserName = std::string(v.GetString());
  } else {
    cUserName.clear();
    LogRefusal(" Error assigning UserName - empty string substituted");
  }
  return cUserName;
}

std::string qelSMTP::SetPassword(const host::Usual& v) {
  if (IsCredential(v)) {
    cPassword = std::string(v.GetString());
  } else {
    cPassword.clear();
    LogRefusal(" Error assigning Password - empty string substituted");
  }
  // Returns an empty string even on success, so the secret never travels back to the caller.
  return {};
}

std::string qelSMTP::SetCharset(const host::Usual& v) {
  const std::string value = v.IsString() ? Lower(Trim(v.GetString())) : std::string();
  // Matching ignores case and surrounding blanks, so "UTF-8 " is stored as "utf-8".
  if (value == kDefaultCharset || value == kCharsetUtf8) {
    oEmail->Charset = value;
  } else {
    oEmail->Charset = kDefaultCharset;
    LogRefusal(" Error assigning Charset - iso-8859-1 substituted");
  }
  return oEmail->Charset;
}

// A non-logical value sets verification back to true.
bool qelSMTP::SetVerifyCertificate(const host::Usual& v) {
  const bool was = lVerifyCertificate;
  if (v.IsLogic()) {
    lVerifyCertificate = v.GetLogic();
  } else {
    lVerifyCertificate = true;
    LogRefusal(" Error assigning VerifyCertificate - true substituted");
  }
  // Only a switch from on to off is recorded; setting off when it is already off writes nothing.
  // With logging off, the day's log is opened for this one line and then released.
  if (was && !lVerifyCertificate) {
    // Always on record, as the empty-message line is.
    if (!lLog) openLogFile();
    Log(cLogPrefix + " Certificate verification switched off");
    if (!lLog) oLog.reset();
  }
  return lVerifyCertificate;
}

// A port of 0 leaves the session's own port. The Security text maps to the enum, and anything that
// is neither tls nor starttls maps to none.
void qelSMTP::ApplySessionSettings(CSmtp& session) const {
  if (nMailPort > 0) session.RemotePort = static_cast<uint16_t>(nMailPort);
  session.SecurityMode = cSecurity == kSecurityTls        ? Security::kTls
                         : cSecurity == kSecurityStartTls ? Security::kStartTls
                                                          : Security::kNone;
  session.UserName = cUserName;
  session.SetPassword(cPassword);
  session.VerifyCertificate = lVerifyCertificate;
}

// Any value other than a true logical switches logging off.
bool qelSMTP::SetLogSMTP(const host::Usual& v) {
  lLog = v.IsLogic() && v.GetLogic();
  return lLog;
}

// A non-text or empty value is ignored without a log line. "a.txt;b.pdf" is split into two names,
// and text with no ';' is one name.
void qelSMTP::SetAttachments(const host::Usual& v) {
  if (!v.IsString() || v.GetString().empty()) return;
  const std::string_view text = v.GetString();
  const std::vector<std::string> names = text.find(';') != std::string_view::npos
                                             ? SplitAtDelimiter(text, ";")
                                             : std::vector<std::string>{std::string(text)};
  // The empty handler swallows any raised error, including a C++ exception re-raised as EG_MEM.
  // Attachments encoded before the failure stay on the message, and the rest of the list is
  // skipped.
  host::ProtectErrors(
      [&] {
        for (const std::string& name : names) {
          try {
            oEmail->EncodeAttachment(name);
          } catch (const std::exception& e) {
            host::Raise(host::Usual(host::NewError(host::EG_MEM, e.what()).get()));
            return;
          }
        }
      },
      [](const host::Usual&) {});
}

// Unlike SetAttachments, this raises the runtime's argument error for non-text and encodes outside
// ProtectErrors, so a failure reaches the caller.
void qelSMTP::AddAttachment(const host::Usual& path) {
  if (!path.IsString()) {
    host::RaiseError(host::EG_ARG, "Argument error", 1, &path, host::Tag::String);
    return;
  }
  oEmail->EncodeAttachment(std::string(path.GetString()));
}

// Without a name, the directory is named hhmmss from the time of day; 3725 seconds gives "010205".
// A given name is trimmed first.
std::string qelSMTP::HttpUpLoadDir(const host::Usual& name) {
  std::string dir;
  if (name.IsString()) {
    dir = host::AllTrim(name.GetString());
  } else {
    const host::ClockReading now = host::Now();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", now.secondsOfDay / 3600, now.secondsOfDay / 60 % 60,
                  now.secondsOfDay % 60);
    dir = buf;
  }
  // A name that fails the test gives "" and creates nothing.
  if (!IsPlainDirectoryName(dir)) return {};
  const std::string path = WorkingDirectory() + dir;
  CreateDirectoryA(path.c_str(), nullptr);  // an existing directory is fine
  return path + kPathSeparator;
}

// Only nil or text is accepted; nil sets the prefix "Unknown". Every call switches logging on and
// opens the day's log anew.
void qelSMTP::debugme(const host::Usual& prefix) {
  if (!prefix.IsNil() && !prefix.IsString()) {
    host::RaiseError(host::EG_ARG, "Argument error", 1, &prefix, host::Tag::String);
    return;
  }
  cLogPrefix = prefix.IsNil() ? std::string("Unknown") : std::string(prefix.GetString());
  lLog = true;
  openLogFile();
}

void qelSMTP::Log(const std::string& text) {
  if (oLog) oLog->DebugMsg(text);
}

// Replaces any earlier LogFile reference with a new one on the day's file, appending to it. It
// writes an opening line and records the day for checklog.
void qelSMTP::openLogFile() {
  const int32_t today = host::Today();
  oLog = host::New<LogFile>(std::optional<std::string>(DailyLogName(today)), false, true);
  Log("Log File Opened: " + host::DateText(today));
  dLogDate = today;
}

// Reopens the log when the day has changed. While dLogDate is still 0, the first call opens the
// day's log whatever lLog says.
void qelSMTP::checklog() {
  const int32_t today = host::Today();
  if (today != dLogDate) {
    oLog.reset();
    openLogFile();
    dLogDate = today;
  }
}

// These lines are written even with logging off: a log is opened for them and released afterwards.
void qelSMTP::LogErrorLines(const host::Usual& msg, const std::string& description) {
  if (!lLog) openLogFile();
  Log(cLogPrefix + " Generated an untrapper Quen Error - Msg: " + MessageText(msg));
  Log(cLogPrefix + " Error CODE: " + description);
  if (!lLog) oLog.reset();
}

// The order matters: the log is checked for the day, the message is encoded, then a new session is
// created and set up. The empty check runs before any network call.
int32_t qelSMTP::SendMailBody(host::Usual& msg) {
  checklog();
  oEmail->EncodeEmail();
  oSmtp = host::New<CSmtp>(oEmail, cMailHost);
  if (!oSmtp) return kFailed;
  ApplySessionSettings(*oSmtp);
  // A message counts as empty only when both the text body and the subject are blank; the HTML
  // body and attachments are not considered. It answers -99 without sending.
  if (IsBlank(oEmail->cText) && IsBlank(oEmail->Subject)) {
    if (!lLog) openLogFile();
    Log(cLogPrefix + " Generated an Empty Message: " + MessageText(msg));
    if (!lLog) oLog.reset();
    return kEmptyMessage;
  }
  if (lLog) {
    Log(cLogPrefix + " TO Address   :" + oEmail->cDestList);
    Log(cLogPrefix + " From Address :" + oEmail->FromAddress);
    Log(cLogPrefix + " Subject      :" + oEmail->Subject);
  }
  const bool ok = oSmtp->SendMail();
  if (lLog) Log(cLogPrefix + (ok ? " Message submitted" : " Error submitting Message"));
  // What went wrong in TLS, STARTTLS or AUTH, in words (never the password).
  if (lLog && !ok && !oSmtp->ErrorText.empty())
    Log(cLogPrefix + " SMTP error   :" + std::to_string(oSmtp->Error) + " " + oSmtp->ErrorText);
  return ok ? kSubmitted : kFailed;
}

// msg is copied so that the error handler can still put it in the log lines.
int32_t qelSMTP::sendmail(const host::Usual& msgArg) {
  host::Usual msg = msgArg;
  return host::ProtectErrors(
      [&]() -> int32_t {
        try {
          return SendMailBody(msg);
        } catch (const std::exception& e) {
          // A C++ failure (memory, say) takes the same road as a raised error.
          host::Raise(host::Usual(host::NewError(host::EG_EXCEPTION, e.what()).get()));
          return kFailed;
        }
      },
      [&](const host::Usual& caught) -> int32_t {
        // A numeric caught value answers 0 with no log line. Anything else is logged with the
        // Error's description, or with its string form when it is not an Error.
        if (caught.IsNumeric()) return kFailed;
        const host::Error* e = host::ObjectAs<host::Error>(caught);
        LogErrorLines(msg, e ? e->Description : host::AsString(caught));
        return kFailed;
      });
}

}  // namespace qel
