// TLS over a connected line socket (OpenSSL): the handshake with certificate and host-name
// verification against the system's store, then record reads and writes that report time-outs
// and failures as Windows Sockets error numbers, as plain sends and receives do. The channel
// reaches the socket only through the Windows Sockets calls, never through a descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qel {

class TlsChannel {
 public:
  TlsChannel();
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Runs the client handshake over the socket. serverName (a host name or a dotted address) is
  // sent as SNI and checked against the certificate when verify is set. Each wait for the peer
  // may time out tries times (the socket's own time-out each); false with ErrorText() set when
  // the handshake fails.
  // socket is a Windows Sockets SOCKET (kept out of this header, as the sockets header is).
  bool Handshake(uintptr_t socket, const std::string& serverName, bool verify, unsigned tries);
  // Like send and recv: the number of bytes, 0 from Read when the peer closed, SOCKET_ERROR
  // with *error set (WSAETIMEDOUT for a time-out that may be retried with the same arguments).
  int Write(const char* data, int length, int* error);
  int Read(char* buffer, int length, int* error);
  // Sends the closing alert (best effort, no wait for the peer's).
  void Shutdown();

  const std::string& ErrorText() const { return errorText_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string errorText_;
};

}  // namespace qel
