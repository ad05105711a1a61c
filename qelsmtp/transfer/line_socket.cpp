// The line socket under the SMTP session. Connecting uses a non-blocking connect and a
// bounded wait on the socket, so no second thread exists that could touch the object after
// the caller gave up; send and receive time-outs come from the socket options.
#include "line_socket.h"

#include <winsock.h>

#include <cstring>

namespace qel {

// The header cannot include the sockets header, so these assertions tie its own constants to the
// real ones.
static_assert(CSocket::kNoSocket == INVALID_SOCKET && CSocket::kStreamType == SOCK_STREAM,
              "line_socket.h names these without the sockets header");

namespace {

// WSAEWOULDBLOCK counts as a time-out too. SendAll and GetLineTries retry both and report them as
// WSAETIMEDOUT.
bool IsTimeOut(int e) { return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK; }

// Dotted IPv4 text, or INADDR_NONE. "255.255.255.255" is not a usable peer either.
unsigned long DottedAddress(const std::string& host) {
  if (host.empty()) return INADDR_NONE;
  // Text that is not a dotted address yields INADDR_NONE, and Connect then falls back to a name
  // lookup.
  return inet_addr(host.c_str());
}

}  // namespace

CSocket::CSocket(int type) { Init(type); }

void CSocket::Init(int type) {
  // Init on a started socket does nothing. A type outside 1..5 becomes SOCK_STREAM.
  if (started_) return;
  type_ = (type >= 1 && type <= 5) ? type : SOCK_STREAM;
  Start();
}

CSocket::~CSocket() { Axit(); }

bool CSocket::Start() {
  handle_ = socket(AF_INET, type_, 0);
  if (handle_ == INVALID_SOCKET) {
    errorMsg_ = "Unable to open a new socket.";
    error_ = static_cast<DWORD>(WSAGetLastError());
    // started_ stays false here, so Axit has nothing to release and a later Init may try again.
    status_ = kClosed;
    return false;
  }
  started_ = true;
  status_ = kOpen;
  return true;
}

void CSocket::SetErrorVars() { error_ = static_cast<DWORD>(WSAGetLastError()); }

bool CSocket::Connect(const std::string& host, int port) {
  // Connect proceeds only from kOpen; a closed, connected or failed socket gets false without any
  // socket call.
  if (status_ != kOpen) return false;
  status_ = kConnecting;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  unsigned long addr = DottedAddress(host);
  if (addr == INADDR_NONE) {
    hostent* he = host.empty() ? nullptr : gethostbyname(host.c_str());
    if (he && he->h_addr_list && he->h_addr_list[0]) {
      in_addr first;
      std::memcpy(&first, he->h_addr_list[0], sizeof first);
      // The first address from the lookup is used, turned back into a network-order number through
      // its dotted text.
      addr = inet_addr(inet_ntoa(first));
    }
    if (addr == INADDR_NONE) {
      SetErrorVars();
      // The lookup may leave no error number, so WSAHOST_NOT_FOUND is reported instead. The status
      // kFailed then makes later Connect calls return false.
      if (error_ == 0) error_ = WSAHOST_NOT_FOUND;
      status_ = kFailed;
      return false;
    }
  }
  address.sin_addr.s_addr = addr;
  peerAddress_ = static_cast<uint32_t>(addr);

  u_long nonBlocking = 1;
  // Non-blocking mode lasts only for the connect so that the wait below is bounded by timeOut_.
  // Blocking mode is restored before every return that follows.
  ioctlsocket(handle_, FIONBIO, &nonBlocking);
  bool connected = false;
  DWORD failure = 0;
  if (connect(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else {
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(handle_, &writable);
      FD_SET(handle_, &failed);
      // Example: timeOut_ 500 gives 0 seconds and 500000 microseconds. Windows Sockets ignores
      // select's first argument.
      timeval wait{static_cast<LONG>(timeOut_ / 1000), static_cast<LONG>((timeOut_ % 1000) * 1000)};
      const int n = select(0, nullptr, &writable, &failed, &wait);
      if (n > 0) {
        int soError = 0;
        int len = sizeof soError;
        if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
          soError = WSAGetLastError();
        // Only a writable socket with SO_ERROR 0 counts as connected. A failure that carries no
        // error number is reported as WSAECONNREFUSED.
        if (soError == 0 && FD_ISSET(handle_, &writable))
          connected = true;
        else
          failure = static_cast<DWORD>(soError ? soError : WSAECONNREFUSED);
      } else if (n == 0) {
        // A return of n == 0 means the wait ran out before the connect finished.
        failure = WSAETIMEDOUT;
      } else {
        failure = static_cast<DWORD>(WSAGetLastError());
      }
    } else {
      failure = static_cast<DWORD>(e);
    }
  }
  u_long blocking = 0;
  ioctlsocket(handle_, FIONBIO, &blocking);
  if (!connected) {
    // When no error number was recorded, kConnectWaitTimeOut is reported. The status returns to
    // kOpen, so the same handle may try Connect again.
    error_ = failure ? failure : kConnectWaitTimeOut;
    status_ = kOpen;
    return false;
  }
  status_ = kConnected;
  // Buffer sizes and time-outs are set only once the connection stands.
  SetOptions();
  return true;
}

void CSocket::SetOptions() {
  int size = 0;
  int len = sizeof size;
  rcvBufSize_ = (getsockopt(handle_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len) == 0 && size > 0)
                    ? size
                    : kDefaultBufferSize;
  len = sizeof size;
  size = 0;
  sndBufSize_ = (getsockopt(handle_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &len) == 0 && size > 0)
                    ? size
                    : kDefaultBufferSize;
  // The receive buffer's size bounds how much one GetLine call can return.
  rcvBuf_.assign(static_cast<std::size_t>(rcvBufSize_), 0);
  sndBuf_.assign(static_cast<std::size_t>(sndBufSize_), 0);
  DWORD ms = timeOut_;
  // timeOut_ in milliseconds becomes the send and receive time-out. A call that waits longer fails
  // with a time-out error, which SendAll and GetLineTries count against retries_.
  setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// One send call may take only part of the data; the rest follows in further calls, each
// with its own time-out retries.
int CSocket::SendOnce(const char* data, int length, int* error) {
  // After StartTls every byte passes through the channel instead of the plain socket.
  if (tls_) return tls_->Write(data, length, error);
  const int n = send(handle_, data, length, 0);
  if (n == SOCKET_ERROR) *error = WSAGetLastError();
  return n;
}

int CSocket::ReceiveOnce(char* buffer, int length, int* error) {
  if (tls_) return tls_->Read(buffer, length, error);
  const int n = recv(handle_, buffer, length, 0);
  if (n == SOCKET_ERROR) *error = WSAGetLastError();
  return n;
}

bool CSocket::StartTls(const std::string& serverName, bool verify) {
  tlsErrorText_.clear();
  if (status_ != kConnected) {
    error_ = WSAENOTCONN;
    tlsErrorText_ = "The connection is not open";
    return false;
  }
  auto channel = std::make_unique<TlsChannel>();
  // The handshake runs on the raw handle, with the same retry count as plain sends and receives.
  if (!channel->Handshake(handle_, serverName, verify, retries_)) {
    tlsErrorText_ = channel->ErrorText();
    error_ = WSAECONNABORTED;
    return false;
  }
  // tls_ is set only after a successful handshake, so IsEncrypted stays false when it fails.
  tls_ = std::move(channel);
  return true;
}

bool CSocket::PeerIsLoopback() const { return status_ == kConnected && (ntohl(peerAddress_) >> 24) == 127; }

bool CSocket::SendAll(const char* data, int length) {
  int sent = 0;
  DWORD tries = 0;
  while (sent < length) {
    int e = 0;
    const int n = SendOnce(data + sent, length - sent, &e);
    if (n == SOCKET_ERROR) {
      error_ = static_cast<DWORD>(e);
      // Consecutive time-outs are counted, and with retries_ 10 the tenth one ends the send. Any
      // progress resets the count, as tries = 0 below shows.
      if (IsTimeOut(e) && ++tries < retries_) continue;
      if (IsTimeOut(e)) error_ = WSAETIMEDOUT;
      return false;
    }
    sent += n;
    tries = 0;
  }
  return true;
}

int CSocket::SendLine(const std::string& text) {
  error_ = 0;
  if (handle_ == INVALID_SOCKET) {
    error_ = WSAENOTSOCK;
    return -1;
  }
  // The result is the full length of the text, or -1 when any part could not be sent.
  return SendAll(text.data(), static_cast<int>(text.size())) ? static_cast<int>(text.size()) : -1;
}

bool CSocket::SendRaw(const char* data, std::size_t length) {
  error_ = 0;
  if (handle_ == INVALID_SOCKET) {
    error_ = WSAENOTSOCK;
    return false;
  }
  // Data is sent in pieces of the send-buffer size, each with its own retries. Example: 10000
  // bytes with an 8192-byte buffer go as 8192 and 1808.
  const std::size_t piece = sndBufSize_ > 0 ? static_cast<std::size_t>(sndBufSize_) : kDefaultBufferSize;
  for (std::size_t off = 0; off < length; off += piece) {
    const std::size_t n = length - off < piece ? length - off : piece;
    if (!SendAll(data + off, static_cast<int>(n))) return false;
  }
  return true;
}

std::string CSocket::GetLineTries(DWORD tries) {
  if (handle_ == INVALID_SOCKET) {
    error_ = WSAENOTSOCK;
    return {};
  }
  // Before any connect, SetOptions has not run, so a buffer of the default size is made here.
  if (rcvBuf_.empty()) rcvBuf_.assign(kDefaultBufferSize, 0);
  // A request for zero tries is treated as one try.
  if (tries == 0) tries = 1;
  for (DWORD attempt = 0; attempt < tries; ++attempt) {
    int e = 0;
    const int n = ReceiveOnce(rcvBuf_.data(), static_cast<int>(rcvBuf_.size()), &e);
    if (n > 0) {
      error_ = 0;
      // This returns whatever one receive delivered, which may be part of a reply line or several
      // lines.
      return std::string(rcvBuf_.data(), static_cast<std::size_t>(n));
    }
    if (n == 0) {
      error_ = 0;
      // An empty result with error 0 means the peer closed, unlike a time-out, which leaves
      // WSAETIMEDOUT.
      return {};
    }
    error_ = static_cast<DWORD>(e);
    if (!IsTimeOut(e)) return {};
    error_ = WSAETIMEDOUT;
  }
  return {};
}

bool CSocket::Disconnect() {
  bool ok = true;
  if (tls_) {
    tls_->Shutdown();
    tls_.reset();
  }
  // shutdown is called only when a connect was attempted or made, that is, in kConnecting,
  // kConnected or kFailed.
  if (status_ != kClosed && status_ != kOpen) {
    if (shutdown(handle_, SD_BOTH) != 0) {
      const int e = WSAGetLastError();
      // A peer that already went away leaves nothing to shut down.
      if (e != WSAENOTCONN) {
        error_ = static_cast<DWORD>(e);
        ok = false;
      }
    }
  }
  // The handle stays open in kOpen, so Connect may be called again or Close may release it.
  if (status_ != kClosed) status_ = kOpen;
  return ok;
}

bool CSocket::Close() {
  if (status_ == kClosed) return true;
  Disconnect();
  // When closesocket fails, the handle and status stay as they are, and Axit then calls
  // closesocket once more.
  if (closesocket(handle_) != 0) {
    SetErrorVars();
    return false;
  }
  handle_ = INVALID_SOCKET;
  status_ = kClosed;
  return true;
}

void CSocket::Axit() {
  if (started_) {
    if (handle_ != INVALID_SOCKET) {
      Close();
      if (handle_ != INVALID_SOCKET) closesocket(handle_);
    }
    tls_.reset();
    // Swapping with an empty vector releases the memory itself, not just the contents.
    std::vector<char>().swap(rcvBuf_);
    std::vector<char>().swap(sndBuf_);
    peerAddress_ = 0;
    handle_ = INVALID_SOCKET;
    status_ = kClosed;
    // With started_ false, a later Init starts a fresh socket.
    started_ = false;
  }
}

}  // namespace qel
