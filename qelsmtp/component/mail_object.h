// qelSMTP: the mail object automation clients drive. It keeps the message in a CEmail, hands
// it to a CSmtp for every sendmail and writes its progress to the day's LogFile. It never
// raises to its client for a bad value or a failed submission: refused values are replaced
// by a blank and logged, and sendmail answers 1, 0 or -99.
#pragma once

#include <cstdint>
#include <string>

#include "host/object.h"
#include "host/usual.h"
#include "component/log_file.h"
#include "transfer/message.h"
#include "transfer/smtp_session.h"

namespace qel {

// sendmail's answers.
inline constexpr int32_t kSubmitted = 1;
inline constexpr int32_t kFailed = 0;
inline constexpr int32_t kEmptyMessage = -99;
// What a refused property value is replaced with.
inline constexpr const char* kSubstitute = " ";
// The values of Security.
inline constexpr const char* kSecurityNone = "none";
inline constexpr const char* kSecurityStartTls = "starttls";
inline constexpr const char* kSecurityTls = "tls";
// The charsets a message may be written in; the first is the default.
inline constexpr const char* kCharsetUtf8 = "utf-8";

class qelSMTP : public host::Object {
 public:
  // The validated text properties, in the order of the exported interface.
  enum class Prop { toAddress, ccaddress, bccaddress, FromAddress, FromName, subject, TextBody, HTMLBody, mailHost };

  qelSMTP();

  std::string Get(Prop p) const;
  // Stores v when it passes the property's test, else the substitute (and logs the refusal
  // when logging is on); returns what is stored now.
  std::string Set(Prop p, const host::Usual& v);
  bool GetLogSMTP() const { return lLog; }
  bool SetLogSMTP(const host::Usual& v);
  void SetAttachments(const host::Usual& v);
  // Raise the runtime's error for a path that is not text.
  void AddAttachment(const host::Usual& path);
  void AddWebAttachment(const host::Usual& path) { AddAttachment(path); }
  std::string HttpUpLoadDir(const host::Usual& name);
  void debugme(const host::Usual& prefix);
  void openLogFile();
  void checklog();
  int32_t sendmail(const host::Usual& msg);

  // The connection and content settings (all default to the plain HELO dialog on port 25).
  // Each setter stores an accepted value or the setting's default, logs a refusal like the
  // text properties, and returns what is stored now (the password setter returns "").
  int32_t SetMailPort(const host::Usual& v);
  std::string SetSecurity(const host::Usual& v);
  std::string SetUserName(const host::Usual& v);
  std::string SetPassword(const host::Usual& v);
  std::string SetCharset(const host::Usual& v);
  bool SetVerifyCertificate(const host::Usual& v);
  std::string GetCharset() const { return oEmail->Charset; }

  // The log line as this object writes it (prefix in front); dropped when there is no log.
  void Log(const std::string& text);

  host::Ref<CSmtp> oSmtp;
  host::Ref<CEmail> oEmail;
  std::string cMailHost;
  host::Ref<LogFile> oLog;
  std::string cLogPrefix;
  bool lLog = false;
  int32_t dLogDate = 0;   // day number; 0 none
  int32_t nMailPort = 0;  // 0: 25, or the port written in mailHost
  std::string cSecurity = kSecurityNone;
  std::string cUserName;
  bool lVerifyCertificate = true;

 private:
  void LogRefusal(const char* message);
  void ApplySessionSettings(CSmtp& session) const;
  int32_t SendMailBody(host::Usual& msg);
  std::string cPassword;  // never read back, never logged
  void LogErrorLines(const host::Usual& msg, const std::string& description);
};

// The day's log file name: working directory + "qelSMTP" + yyyymmdd + ".log".
std::string DailyLogName(int32_t day);

}  // namespace qel
