// CMailAbstract and CSmtp: one plain SMTP submission (HELO, MAIL FROM, RCPT TO, DATA, the
// message, end of data, QUIT) over a CSocket, with the session's error codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/object.h"
#include "line_socket.h"
#include "message.h"
#include "smtp_reply.h"

namespace qel {

// Error codes of the session, one per refused step.
enum SmtpError : DWORD {
  kErrMailFrom = 211,
  kErrRcptTo = 212,
  kErrHelo = 213,
  kErrData = 214,
  kErrEndOfData = 215,
  kErrQuit = 216,
  kErrStartTls = 217,         // STARTTLS asked for, not offered or refused
  kErrTls = 218,              // the TLS handshake failed (certificate, name, protocol)
  kErrAuth = 219,             // AUTH refused, or no mechanism both sides know
  kErrAuthUnencrypted = 220,  // credentials would cross an unencrypted, non-loopback link
};

// How the connection is protected: plain, STARTTLS after EHLO, or TLS from the first byte.
enum class Security { kNone, kStartTls, kTls };

inline constexpr int kDefaultSmtpPort = 25;

class CMailAbstract : public host::Object {
 public:
  CMailAbstract() = default;
  CMailAbstract(const std::string* server, int port) { InitSession(server, port); }
  void InitSession(const std::string* server, int port);
  ~CMailAbstract() override;

  bool Open();
  bool Close();
  bool SendRemote(const std::string& line);
  bool SendLineUnchecked(const std::string& line);
  bool SendRaw(const char* data, std::size_t length);
  void Axit() { Close(); }

  void SetRemoteHost(const std::string& server);

  std::string RemoteHost;
  uint16_t RemotePort = kDefaultSmtpPort;
  std::string DomainName;
  std::string ReplyString;
  int32_t ReplyCode = 0;
  DWORD Error = 0;
  bool IsOpen() const { return open_; }
  CSocket* oSocket() const { return socket_.get(); }

  host::Ref<CSocket> socket_;  // the host field oSocket

 protected:
  bool open_ = false;
  ReplyAssembler replies_;
};

class CSmtp : public CMailAbstract {
 public:
  // server may be "host" or "host:port"; a port in the text wins over the port argument.
  CSmtp() = default;
  CSmtp(host::Ref<CEmail> email, const std::string& server, int port = kDefaultSmtpPort) {
    Setup(std::move(email), server, port);
  }
  void Setup(host::Ref<CEmail> email, const std::string& server, int port);

  bool SendMail();
  // Connects and greets: HELO, or EHLO when TLS, AUTH or an 8-bit body needs it (falling back
  // to HELO when the server refuses EHLO and nothing else needs it), then STARTTLS and AUTH.
  bool Connect(const std::string& server, int port);
  bool Connect() { return Connect(RemoteHost, RemotePort); }
  bool SendHeaderInfo();
  bool StartData();
  bool Disconnect();
  bool StopSending(bool ok);
  bool CheckReply();
  bool RecvRemote();

  host::Ref<CEmail> Email;
  // The host name as given (before resolution): sent as SNI and checked against the certificate.
  std::string ServerName;
  qel::Security SecurityMode = qel::Security::kNone;
  std::string UserName;
  bool VerifyCertificate = true;
  // Why a step of TLS, STARTTLS or AUTH failed, in words; empty otherwise. Never holds the password.
  std::string ErrorText;
  void SetPassword(const std::string& password) { password_ = password; }
  // The EHLO keywords the server listed (upper case), empty after HELO.
  const std::vector<std::string>& Extensions() const { return extensions_; }
  bool Offers(std::string_view keyword) const;
  // Whether the message went with BODY=8BITMIME.
  bool EightBitBody() const { return eightBitBody_; }
  // Whether the server took the message at the end of data; set by Disconnect.
  bool DataAccepted() const { return dataAccepted_; }

  // Called after every SendMail so the host runtime can collect the session's garbage.
  static std::function<void()>& CollectHook();

 private:
  bool SendMessageText(std::string_view before, std::string_view after);
  bool NeedsEhlo() const;
  bool Hello();  // HELO, judged
  bool Ehlo();   // EHLO, judged; fills extensions_
  bool StartTlsStep();
  bool Authenticate();
  bool SendSecret(const std::string& line, int expectedCode);
  bool Fail(DWORD code, std::string text);
  bool dataAccepted_ = false;
  bool eightBitBody_ = false;
  std::string password_;
  std::vector<std::string> extensions_;
};

// Splits "host:port"; the port stays as given when the text has none or it is not a number
// from 1 to 65535.
void SplitHostPort(const std::string& text, std::string& host, int& port);

// The message text without its Bcc header line (and that line's continuations): the two
// pieces around the cut, the second empty when there is no Bcc line.
void CutBccHeader(const std::string& raw, std::string_view& before, std::string_view& after);

}  // namespace qel
