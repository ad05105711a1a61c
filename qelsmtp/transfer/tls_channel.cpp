// TLS channel on OpenSSL. The records travel through a BIO of our own whose read and write
// call recv and send on the Windows socket, so the socket keeps its time-outs and the error
// numbers stay those of Windows Sockets. Only TLS 1.2 and later are offered.
#include "tls_channel.h"

#include <winsock.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qel {

namespace {

// Lets the BIO callbacks reach the socket and hand back the last Winsock error; Read and Write
// reset lastError before each SSL call, so an error seen afterwards belongs to that call.
struct Link {
  SOCKET socket = INVALID_SOCKET;
  int lastError = 0;
};

// A socket time-out and a would-block both set the retry flag, so OpenSSL reports want-read or
// want-write instead of a hard failure, and callers can tell a time-out from a lost link.
bool IsTimeOut(int e) { return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK; }

int LinkWrite(BIO* bio, const char* data, int length) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int n = send(link->socket, data, length, 0);
  if (n == SOCKET_ERROR) {
    link->lastError = WSAGetLastError();
    if (IsTimeOut(link->lastError)) BIO_set_retry_write(bio);
    return -1;
  }
  return n;
}

int LinkRead(BIO* bio, char* buffer, int length) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int n = recv(link->socket, buffer, length, 0);
  if (n == SOCKET_ERROR) {
    link->lastError = WSAGetLastError();
    if (IsTimeOut(link->lastError)) BIO_set_retry_read(bio);
    return -1;
  }
  // A closed peer leaves lastError 0, which Read takes as an orderly close.
  if (n == 0) link->lastError = 0;
  return n;
}

// Only flush reports success; every other control gets 0.
long LinkControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int LinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use; null when BIO_meth_new fails, which Handshake checks before making the
// BIO.
BIO_METHOD* LinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qelsmtp line socket");
    if (m) {
      BIO_meth_set_write(m, LinkWrite);
      BIO_meth_set_read(m, LinkRead);
      BIO_meth_set_ctrl(m, LinkControl);
      BIO_meth_set_create(m, LinkCreate);
    }
    return m;
  }();
  return method;
}

// Only the oldest queued error goes into the text; the queue is then cleared so it cannot leak
// into a later message.
std::string OpenSslError(const char* what) {
  std::string text = what;
  if (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

// SSL_set_bio hands the BIO to ssl, so no separate BIO free is needed once set-up passed.
struct TlsChannel::State {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  Link link;
  ~State() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (context) SSL_CTX_free(context);
  }
};

TlsChannel::TlsChannel() : state_(std::make_unique<State>()) {}
TlsChannel::~TlsChannel() = default;

// Each set-up failure sets errorText_ and returns false, leaving State to free what was made.
// tries bounds the SSL_connect calls repeated after want-read or want-write.
bool TlsChannel::Handshake(uintptr_t socket, const std::string& serverName, bool verify, unsigned tries) {
  ERR_clear_error();
  State& s = *state_;
  s.link.socket = socket;
  s.context = SSL_CTX_new(TLS_client_method());
  if (!s.context || !SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION)) {
    errorText_ = OpenSslError("TLS set-up failed");
    return false;
  }
  if (verify) {
    // The system's store; SSL_CERT_FILE and SSL_CERT_DIR may name another one.
    if (!SSL_CTX_set_default_verify_paths(s.context)) {
      errorText_ = OpenSslError("The system's certificate store could not be read");
      return false;
    }
    SSL_CTX_set_verify(s.context, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(s.context, SSL_VERIFY_NONE, nullptr);
  }
  s.ssl = SSL_new(s.context);
  BIO* bio = LinkMethod() ? BIO_new(LinkMethod()) : nullptr;
  if (!s.ssl || !bio) {
    if (bio) BIO_free(bio);
    errorText_ = OpenSslError("TLS set-up failed");
    return false;
  }
  BIO_set_data(bio, &s.link);
  SSL_set_bio(s.ssl, bio, bio);
  // Lets a write retried after want-write come from a buffer at another address.
  SSL_set_mode(s.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // inet_addr tells an IPv4 literal from a name: a name goes out as SNI and is checked as a host
  // name, an address is not sent as SNI and is checked against the certificate's IP entries.
  const bool isAddress = inet_addr(serverName.c_str()) != INADDR_NONE;
  if (!isAddress && !serverName.empty()) SSL_set_tlsext_host_name(s.ssl, serverName.c_str());
  if (verify) {
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), serverName.c_str()) == 1
                                 : SSL_set1_host(s.ssl, serverName.c_str()) == 1;
    // With verification on, an empty name fails here rather than accepting a certificate for any
    // name.
    if (!named || serverName.empty()) {
      errorText_ = "The server's name cannot be checked against its certificate: \"" + serverName + "\"";
      return false;
    }
  }
  for (unsigned waits = 0;;) {
    const int rc = SSL_connect(s.ssl);
    if (rc == 1) return true;
    const int e = SSL_get_error(s.ssl, rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && ++waits < tries) continue;
    // A rejected certificate is reported before other causes, as it explains the failure most
    // exactly.
    const long verified = SSL_get_verify_result(s.ssl);
    if (verify && verified != X509_V_OK) {
      errorText_ = std::string("The server's certificate was not accepted: ") + X509_verify_cert_error_string(verified);
      ERR_clear_error();
    } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errorText_ = "The TLS handshake timed out";
    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      errorText_ = "The server closed the connection during the TLS handshake";
    } else {
      errorText_ = OpenSslError("The TLS handshake failed");
    }
    return false;
  }
}

int TlsChannel::Write(const char* data, int length, int* error) {
  State& s = *state_;
  if (!s.ssl) {
    *error = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  s.link.lastError = 0;
  const int n = SSL_write(s.ssl, data, length);
  if (n > 0) return n;
  // Want-read or want-write means the socket timed out; otherwise the socket's own error is kept
  // unless it is empty or a time-out, in which case WSAECONNRESET is given.
  const int e = SSL_get_error(s.ssl, n);
  *error = (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
               ? WSAETIMEDOUT
               : (s.link.lastError && !IsTimeOut(s.link.lastError) ? s.link.lastError : WSAECONNRESET);
  ERR_clear_error();
  return SOCKET_ERROR;
}

int TlsChannel::Read(char* buffer, int length, int* error) {
  State& s = *state_;
  if (!s.ssl) {
    *error = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  s.link.lastError = 0;
  const int n = SSL_read(s.ssl, buffer, length);
  if (n > 0) return n;
  const int e = SSL_get_error(s.ssl, n);
  ERR_clear_error();
  // A closing alert reads as 0, like recv on a closed socket.
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    *error = WSAETIMEDOUT;
    return SOCKET_ERROR;
  }
  // A peer that closes without the closing alert has still closed.
  if (e == SSL_ERROR_SYSCALL && s.link.lastError == 0) return 0;
  *error = s.link.lastError && !IsTimeOut(s.link.lastError) ? s.link.lastError : WSAECONNRESET;
  return SOCKET_ERROR;
}

void TlsChannel::Shutdown() {
  if (state_->ssl) {
    // One call sends the closing alert without waiting for the peer's; its result and errors are
    // dropped.
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
  }
}

}  // namespace qel
