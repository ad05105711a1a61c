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
};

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
  bool Connect(const std::string& server, int port);
  bool Connect() { return Connect(RemoteHost, RemotePort); }
  bool SendHeaderInfo();
  bool StartData();
  bool Disconnect();
  bool StopSending(bool ok);
  bool CheckReply();
  bool RecvRemote();

  host::Ref<CEmail> Email;
  // Whether the server took the message at the end of data; set by Disconnect.
  bool DataAccepted() const { return dataAccepted_; }

  // Called after every SendMail so the host runtime can collect the session's garbage.
  static std::function<void()>& CollectHook();

 private:
  bool SendMessageText(std::string_view before, std::string_view after);
  bool dataAccepted_ = false;
};

// Splits "host:port"; the port stays as given when the text has none or it is not a number
// from 1 to 65535.
void SplitHostPort(const std::string& text, std::string& host, int& port);

// The message text without its Bcc header line (and that line's continuations): the two
// pieces around the cut, the second empty when there is no Bcc line.
void CutBccHeader(const std::string& raw, std::string_view& before, std::string_view& after);

}  // namespace qel
