// CSocket: the TCP connection under the SMTP session. Stream socket on Windows Sockets 1.1,
// connect with a bounded wait, command lines and bulk data with retries on time-outs, and
// receives of whatever the server sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windef.h>

#include "host/object.h"
#include "tls_channel.h"

namespace qel {

class CSocket : public host::Object {
 public:
  enum : int { kClosed = 0, kOpen = 1, kConnecting = 2, kConnected = 5, kFailed = 6 };

  static constexpr DWORD kDefaultTimeOut = 500;        // ms: connect wait, send and receive time-out
  static constexpr DWORD kDefaultTimeOutRetries = 10;  // attempts on a time-out
  static constexpr int kDefaultBufferSize = 2500;      // when the socket will not tell its sizes
  // A connect that ends without an error number of its own reports the wait's time-out.
  static constexpr DWORD kConnectWaitTimeOut = 258;
  // The handle of no socket (INVALID_SOCKET) and the default socket type (SOCK_STREAM).
  static constexpr uintptr_t kNoSocket = ~uintptr_t(0);
  static constexpr int kStreamType = 1;

  // The factory's object is not started until Init.
  CSocket() = default;
  explicit CSocket(int type);
  void Init(int type);
  ~CSocket() override;
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  bool Start();
  bool Connect(const std::string& host, int port);
  bool Close();
  bool Disconnect();
  int SendLine(const std::string& text);
  bool SendRaw(const char* data, std::size_t length);
  // The bytes of one successful receive; empty when every attempt timed out (Error 10060),
  // another error occurred (Error keeps it) or the peer closed (Error 0).
  std::string GetLine() { return GetLineTries(retries_); }
  std::string GetLineTries(DWORD tries);
  void SetOptions();
  void Axit();

  // Turns the connected socket into a TLS channel; every later send and receive is encrypted.
  // False with TlsErrorText() set when the handshake fails (the socket is then unusable).
  bool StartTls(const std::string& serverName, bool verify);
  bool IsEncrypted() const { return tls_ != nullptr; }
  const std::string& TlsErrorText() const { return tlsErrorText_; }
  // Whether the peer is on this machine (127.0.0.0/8).
  bool PeerIsLoopback() const;

  DWORD Error() const { return error_; }
  void SetError(DWORD e) { error_ = e; }
  const std::string& ErrorMsg() const { return errorMsg_; }
  DWORD TimeOut() const { return timeOut_; }
  void SetTimeOut(DWORD ms) { timeOut_ = ms; }
  DWORD TimeOutRetries() const { return retries_; }
  void SetTimeOutRetries(DWORD n) { retries_ = n; }
  int Status() const { return status_; }
  int RcvBufSize() const { return rcvBufSize_; }
  int SndBufSize() const { return sndBufSize_; }

 private:
  void SetErrorVars();
  bool SendAll(const char* data, int length);
  int SendOnce(const char* data, int length, int* error);
  int ReceiveOnce(char* buffer, int length, int* error);

  // The Windows Sockets types stay in line_socket.cpp, the one file that includes the sockets
  // header: the handle is a SOCKET (kNoSocket when there is none), the peer an IPv4 address in
  // network byte order (0 until Connect resolves one).
  uintptr_t handle_ = kNoSocket;
  int type_ = kStreamType;
  int status_ = kClosed;
  bool started_ = false;
  uint32_t peerAddress_ = 0;
  DWORD timeOut_ = kDefaultTimeOut;
  DWORD retries_ = kDefaultTimeOutRetries;
  DWORD error_ = 0;
  std::string errorMsg_;
  int rcvBufSize_ = 0, sndBufSize_ = 0;
  std::vector<char> rcvBuf_, sndBuf_;
  std::unique_ptr<TlsChannel> tls_;
  std::string tlsErrorText_;
};

// Starts Windows Sockets 1.1 for the library; reports start-up problems with the
// component's texts on the diagnostic channel. Returns whether sockets are usable.
bool StartWindowsSockets();
void StopWindowsSockets();

}  // namespace qel
