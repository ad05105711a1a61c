// Windows Sockets over BSD sockets: SOCKET handles are the descriptors themselves, results and
// errors follow Windows (SOCKET_ERROR / INVALID_SOCKET, WSA error numbers in the thread's last
// error), options and ioctls are taken in Windows' numbering and units, and closesocket ends the
// blocking calls other threads are making on the socket (they fail with WSAEINTR, as cancelled
// calls do in Windows Sockets 1.1). The C library calls sit in
// socket_posix.cpp; this file sees only the Windows declarations, so the two sets of names that
// share spellings never meet.
#include "winsock.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "socket_posix.h"
#include "winbase.h"

namespace {

// This is the count of WSAStartup calls not yet matched by WSACleanup. Every socket call requires
// it to be above zero.
std::atomic<int> g_startups{0};

// What the C library does not remember for us, per socket: the directions shut down (a send or
// receive after shutdown reports WSAESHUTDOWN as on Windows, where the C library reports EPIPE or
// end of data), and how many blocking calls are in progress on it (closesocket ends them, as on
// Windows; closing a descriptor alone does not wake a thread blocked on it).
struct SocketState {
  int shut = 0;         // kShutReceive | kShutSend
  int busy = 0;         // blocking calls in progress
  // Once closed is set, it never goes back; the descriptor stays open until busy reaches 0.
  bool closed = false;  // closed by closesocket while calls were in progress
};
std::mutex g_state_mutex;
// Entries are shared_ptrs so that a BusyScope keeps its state after closesocket erases the map
// entry.
std::unordered_map<int, std::shared_ptr<SocketState>> g_state;

constexpr int kShutReceive = 1;
constexpr int kShutSend = 2;

// Used on descriptors that socket and accept have just returned. The number may have been reused,
// so any state left by an earlier socket with that number is dropped.
void ForgetState(int fd) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_state.erase(fd);
}

// Under g_state_mutex.
SocketState& StateOf(int fd) {
  std::shared_ptr<SocketState>& slot = g_state[fd];
  // An entry is created on first use, with nothing shut and no calls running.
  if (!slot) slot = std::make_shared<SocketState>();
  return *slot;
}

// Sockets closed by closesocket while calls on them were still running: the descriptor is
// released by the last of those calls, so that its number cannot be reused under their feet.
std::unordered_set<int> g_closing;  // under g_state_mutex

// Marks a blocking call on fd for the time it runs; tells afterwards whether closesocket ended it.
class BusyScope {
 public:
  explicit BusyScope(int fd) : fd_(fd) {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    StateOf(fd);
    // The scope holds its own reference, so the counts survive closesocket erasing the map entry
    // while the call blocks.
    state_ = g_state[fd];
    ++state_->busy;
  }
  ~BusyScope() {
    bool release = false;
    {
      std::lock_guard<std::mutex> lock(g_state_mutex);
      // The last call to end on a socket closed meanwhile takes it out of g_closing and releases
      // the descriptor. The Close runs after the mutex is released.
      if (--state_->busy == 0 && state_->closed) {
        g_closing.erase(fd_);
        release = true;
      }
    }
    if (release) kp::ws::Close(fd_);
  }
  // Callers check this inside the scope, before the destructor can close the descriptor.
  bool ClosedMeanwhile() const {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return state_->closed;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  int fd_;
  std::shared_ptr<SocketState> state_;
};

// EPIPE is folded into WSAECONNRESET and EBADF into WSAENOTSOCK. Any errno not listed becomes
// WSAEINVAL.
int WsaFromErrno(int err) {
  switch (err) {
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    case EUSERS:
      return WSAEUSERS;
    case EDQUOT:
      return WSAEDQUOT;
    case ESTALE:
      return WSAESTALE;
    case EREMOTE:
      return WSAEREMOTE;
    default:
      return WSAEINVAL;
  }
}

int Fail(int wsa_error) {
  WSASetLastError(wsa_error);
  return SOCKET_ERROR;
}

// The descriptor of a SOCKET, or -1 with the last error set.
int Descriptor(SOCKET s) {
  if (g_startups.load() <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return -1;
  }
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX) || !kp::ws::IsSocket(static_cast<int>(s))) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    if (g_closing.count(static_cast<int>(s))) {
      WSASetLastError(WSAENOTSOCK);
      return -1;
    }
  }
  return static_cast<int>(s);
}

bool Started() {
  if (g_startups.load() > 0) return true;
  WSASetLastError(WSANOTINITIALISED);
  return false;
}

// A time-out on a blocking socket reaches us as EAGAIN; Windows reports it as WSAETIMEDOUT.
int TransferError(int fd, int err) {
  // On a blocking socket, EAGAIN comes from a send or receive time-out; on a non-blocking one it
  // means no data or room yet.
  if (err == EAGAIN || err == EWOULDBLOCK) return kp::ws::IsNonBlocking(fd) ? WSAEWOULDBLOCK : WSAETIMEDOUT;
  return WsaFromErrno(err);
}

// A socket with no state entry has nothing shut down; this lookup never creates an entry.
int ShutDirections(int fd) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  auto it = g_state.find(fd);
  return it == g_state.end() ? 0 : it->second->shut;
}

bool CheckAddress(const struct sockaddr* name, int namelen) {
  // Only null and the minimum IPv4 length are checked; the family is left to the system call.
  if (!name || namelen < static_cast<int>(sizeof(struct sockaddr_in))) return false;
  return true;
}

bool OptionOf(int level, int optname, kp::ws::Option* option) {
  using kp::ws::Option;
  if (level == IPPROTO_TCP) {
    if (optname != TCP_NODELAY) return false;
    *option = Option::kTcpNoDelay;
    return true;
  }
  if (level != SOL_SOCKET) return false;
  switch (optname) {
    case SO_DEBUG:
      *option = Option::kDebug;
      return true;
    case SO_ACCEPTCONN:
      *option = Option::kAcceptConn;
      return true;
    case SO_REUSEADDR:
      *option = Option::kReuseAddr;
      return true;
    case SO_KEEPALIVE:
      *option = Option::kKeepAlive;
      return true;
    case SO_DONTROUTE:
      *option = Option::kDontRoute;
      return true;
    case SO_BROADCAST:
      *option = Option::kBroadcast;
      return true;
    case SO_OOBINLINE:
      *option = Option::kOobInline;
      return true;
    case SO_LINGER:
    // SO_DONTLINGER shares kLinger, and setsockopt and getsockopt invert its on/off meaning.
    case SO_DONTLINGER:
      *option = Option::kLinger;
      return true;
    case SO_SNDBUF:
      *option = Option::kSndBuf;
      return true;
    case SO_RCVBUF:
      *option = Option::kRcvBuf;
      return true;
    case SO_SNDLOWAT:
      *option = Option::kSndLoWat;
      return true;
    case SO_RCVLOWAT:
      *option = Option::kRcvLoWat;
      return true;
    case SO_SNDTIMEO:
      *option = Option::kSndTimeo;
      return true;
    case SO_RCVTIMEO:
      *option = Option::kRcvTimeo;
      return true;
    case SO_ERROR:
      *option = Option::kError;
      return true;
    case SO_TYPE:
      *option = Option::kType;
      return true;
    default:
      return false;
  }
}

// This is the storage behind one thread's hostent. address_list points into addresses and entry
// points into both, so they must be rebuilt together. aliases is an empty, null-terminated list.
struct HostEntry {
  std::string name;
  std::vector<kp_ws_u_long> addresses;
  std::vector<char*> address_list;
  char* aliases[1] = {nullptr};
  struct hostent entry {};
};

}  // namespace

// Errors are returned directly, not through the last error. The low byte is the major version.
// Example: asking for 3.0 is granted 2.2, and asking for 1.1 is granted 1.1.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
  if (major < 1) return WSAVERNOTSUPPORTED;
  if (!lpWSAData) return WSAEFAULT;
  WORD version = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : wVersionRequested;
  memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wVersion = version;
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  // Version 2 callers are told to ignore these; version 1 callers read them.
  lpWSAData->iMaxSockets = major < 2 ? 32767 : 0;
  lpWSAData->iMaxUdpDg = major < 2 ? 65467 : 0;
  snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "Kordal Windows Sockets");
  snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup(void) {
  int current = g_startups.load();
  // A failed compare_exchange reloads current, so the count is lowered only while it is positive
  // and never goes below zero.
  while (current > 0 && !g_startups.compare_exchange_weak(current, current - 1)) {
  }
  // A WSACleanup without a matching WSAStartup fails.
  if (current <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

// Windows keeps the sockets error in the thread's last-error slot.
int WSAGetLastError(void) { return static_cast<int>(GetLastError()); }

void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

int __WSAFDIsSet(SOCKET fd, kp_ws_fd_set* set) {
  if (!set) return 0;
  // The loop is bounded by FD_SETSIZE as well, so a corrupt fd_count cannot read past the array.
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i)
    if (set->fd_array[i] == fd) return 1;
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return INVALID_SOCKET;
  if (af != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  // Types are accepted only in the range SOCK_STREAM..SOCK_SEQPACKET; the protocol is left to the
  // system.
  if (type < SOCK_STREAM || type > SOCK_SEQPACKET) {
    WSASetLastError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = kp::ws::Socket(af, type, protocol);
  if (fd < 0) {
    WSASetLastError(WsaFromErrno(-fd));
    return INVALID_SOCKET;
  }
  ForgetState(fd);
  return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    auto it = g_state.find(fd);
    if (it != g_state.end() && it->second->busy > 0) {
      // Other threads are blocked on it: end their calls; the last one releases the descriptor.
      it->second->closed = true;
      g_closing.insert(fd);
      g_state.erase(it);
      kp::ws::Shutdown(fd, SD_BOTH);
      return 0;
    }
    if (it != g_state.end()) g_state.erase(it);
  }
  int rc = kp::ws::Close(fd);
  return rc < 0 ? Fail(WsaFromErrno(-rc)) : 0;
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!CheckAddress(name, namelen)) return Fail(WSAEFAULT);
  int rc = kp::ws::Bind(fd, name, namelen);
  return rc < 0 ? Fail(WsaFromErrno(-rc)) : 0;
}

int listen(SOCKET s, int backlog) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  int rc = kp::ws::Listen(fd, backlog);
  return rc < 0 ? Fail(WsaFromErrno(-rc)) : 0;
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
  int fd = Descriptor(s);
  if (fd < 0) return INVALID_SOCKET;
  // addr and addrlen are checked together; when addr is null, addrlen is ignored.
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(struct sockaddr_in)))) {
    WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  int rc;
  {
    BusyScope busy(fd);
    rc = kp::ws::Accept(fd, addr, addr ? addrlen : nullptr);
    if (busy.ClosedMeanwhile()) {
      // A connection accepted just as the socket was closed is closed again rather than returned.
      if (rc >= 0) kp::ws::Close(rc);
      WSASetLastError(WSAEINTR);
      return INVALID_SOCKET;
    }
  }
  if (rc < 0) {
    WSASetLastError(TransferError(fd, -rc));
    return INVALID_SOCKET;
  }
  ForgetState(rc);
  return static_cast<SOCKET>(rc);
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!CheckAddress(name, namelen)) return Fail(WSAEFAULT);
  int rc;
  {
    BusyScope busy(fd);
    rc = kp::ws::Connect(fd, name, namelen);
    if (busy.ClosedMeanwhile()) return Fail(WSAEINTR);
  }
  if (rc == 0) return 0;
  int err = -rc;
  // For a non-blocking socket this means the connection is still under way; for a blocking one it
  // means the wait ran out of time.
  if (err == EINPROGRESS || err == EAGAIN) {
    // Non-blocking: Windows says "would block"; blocking with a send time-out: it timed out.
    return Fail(kp::ws::IsNonBlocking(fd) ? WSAEWOULDBLOCK : WSAETIMEDOUT);
  }
  return Fail(WsaFromErrno(err));
}

int send(SOCKET s, const char* buf, int len, int flags) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  // A null buffer is allowed only with a length of 0.
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  // The shutdown is checked before blocking, so the call fails with WSAESHUTDOWN instead of
  // reaching the system.
  if (ShutDirections(fd) & kShutSend) return Fail(WSAESHUTDOWN);
  long rc;
  {
    BusyScope busy(fd);
    rc = kp::ws::Send(fd, buf, static_cast<size_t>(len), flags);
    if (busy.ClosedMeanwhile()) return Fail(WSAEINTR);
  }
  if (rc < 0) return Fail(TransferError(fd, static_cast<int>(-rc)));
  return static_cast<int>(rc);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  if (ShutDirections(fd) & kShutReceive) return Fail(WSAESHUTDOWN);
  long rc;
  {
    BusyScope busy(fd);
    rc = kp::ws::Recv(fd, buf, static_cast<size_t>(len), flags);
    if (busy.ClosedMeanwhile()) return Fail(WSAEINTR);
  }
  if (rc < 0) return Fail(TransferError(fd, static_cast<int>(-rc)));
  return static_cast<int>(rc);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0) || (to && tolen < static_cast<int>(sizeof(struct sockaddr_in))))
    return Fail(WSAEFAULT);
  if (ShutDirections(fd) & kShutSend) return Fail(WSAESHUTDOWN);
  long rc;
  {
    BusyScope busy(fd);
    // With no destination, the length is passed as 0 whatever tolen says.
    rc = kp::ws::SendTo(fd, buf, static_cast<size_t>(len), flags, to, to ? tolen : 0);
    if (busy.ClosedMeanwhile()) return Fail(WSAEINTR);
  }
  if (rc < 0) return Fail(TransferError(fd, static_cast<int>(-rc)));
  return static_cast<int>(rc);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0) || (from && (!fromlen || *fromlen < static_cast<int>(sizeof(struct sockaddr_in)))))
    return Fail(WSAEFAULT);
  if (ShutDirections(fd) & kShutReceive) return Fail(WSAESHUTDOWN);
  long rc;
  {
    BusyScope busy(fd);
    // With no from buffer, fromlen is ignored.
    rc = kp::ws::RecvFrom(fd, buf, static_cast<size_t>(len), flags, from, from ? fromlen : nullptr);
    if (busy.ClosedMeanwhile()) return Fail(WSAEINTR);
  }
  if (rc < 0) return Fail(TransferError(fd, static_cast<int>(-rc)));
  return static_cast<int>(rc);
}

int shutdown(SOCKET s, int how) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  // how must be SD_RECEIVE, SD_SEND or SD_BOTH.
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  int rc = kp::ws::Shutdown(fd, how);
  if (rc < 0) return Fail(WsaFromErrno(-rc));
  std::lock_guard<std::mutex> lock(g_state_mutex);
  // The direction is recorded only after the system shutdown succeeds; SD_BOTH sets both bits (3).
  StateOf(fd).shut |= how == SD_RECEIVE ? kShutReceive : how == SD_SEND ? kShutSend : kShutReceive | kShutSend;
  return 0;
}

// Each distinct socket gets one PollItem, however many of the sets name it. `sockets` runs
// parallel to `items`, so an index k refers to the same socket in both.
int select(int, kp_ws_fd_set* readfds, kp_ws_fd_set* writefds, kp_ws_fd_set* exceptfds,
           const struct kp_ws_timeval* timeout) {
  if (!Started()) return SOCKET_ERROR;
  // Windows ignores the first argument and looks only at the sets.
  std::vector<kp::ws::PollItem> items;
  std::vector<SOCKET> sockets;
  auto add = [&](kp_ws_fd_set* set, int which) -> bool {
    if (!set) return true;
    // A set claiming more than FD_SETSIZE entries fails the whole call with WSAENOTSOCK.
    if (set->fd_count > FD_SETSIZE) return false;
    for (u_int i = 0; i < set->fd_count; ++i) {
      SOCKET s = set->fd_array[i];
      size_t k = 0;
      while (k < sockets.size() && sockets[k] != s) ++k;
      if (k == sockets.size()) {
        if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX) || !kp::ws::IsSocket(static_cast<int>(s)))
          return false;
        sockets.push_back(s);
        items.push_back(kp::ws::PollItem{static_cast<int>(s), false, false, false, false, false, false, false});
      }
      if (which == 0) items[k].want_read = true;
      if (which == 1) items[k].want_write = true;
      if (which == 2) items[k].want_except = true;
    }
    return true;
  };
  if (!add(readfds, 0) || !add(writefds, 1) || !add(exceptfds, 2)) return Fail(WSAENOTSOCK);
  // Calling select with no sockets in any set is an error here, not a way to sleep.
  if (items.empty()) return Fail(WSAEINVAL);
  int timeout_ms = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Microseconds are rounded up, so a short positive time-out never becomes a zero poll.
    // Example: 1 s plus 1500 µs gives 1000 + 2 = 1002 ms. A null timeout (-1) waits without limit.
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    // Very long time-outs are clamped to INT_MAX milliseconds.
    timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  int rc = kp::ws::Poll(items.data(), items.size(), timeout_ms);
  if (rc < 0) return Fail(WsaFromErrno(-rc));
  for (const auto& item : items)
    if (item.invalid) return Fail(WSAENOTSOCK);
  // Each set is compacted in place and keeps its order. Only the entries ready for that set's own
  // kind of event remain.
  auto keep = [&](kp_ws_fd_set* set, int which) {
    if (!set) return;
    u_int out = 0;
    for (u_int i = 0; i < set->fd_count; ++i) {
      SOCKET s = set->fd_array[i];
      size_t k = 0;
      while (sockets[k] != s) ++k;
      bool ready = which == 0 ? items[k].read : which == 1 ? items[k].write : items[k].except;
      if (ready) set->fd_array[out++] = s;
    }
    set->fd_count = out;
  };
  keep(readfds, 0);
  keep(writefds, 1);
  keep(exceptfds, 2);
  // rc is Poll's ready count; the sets have already been trimmed to match.
  return rc;
}

int ioctlsocket(SOCKET s, LONG cmd, kp_ws_u_long* argp) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!argp) return Fail(WSAEFAULT);
  int rc;
  if (cmd == FIONBIO) {
    // FIONBIO takes any nonzero value as "on".
    rc = kp::ws::SetNonBlocking(fd, *argp != 0);
  } else if (cmd == FIONREAD) {
    uint32_t n = 0;
    rc = kp::ws::BytesAvailable(fd, &n);
    if (rc == 0) *argp = n;
  } else if (cmd == SIOCATMARK) {
    bool at = false;
    rc = kp::ws::AtMark(fd, &at);
    // Windows answers TRUE when there is no urgent data left to read.
    if (rc == 0) *argp = at ? FALSE : TRUE;
  } else {
    return Fail(WSAEINVAL);
  }
  return rc < 0 ? Fail(WsaFromErrno(-rc)) : 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  kp::ws::Option option;
  if (!OptionOf(level, optname, &option)) return Fail(WSAENOPROTOOPT);
  // These three options can be read but not set.
  if (option == kp::ws::Option::kAcceptConn || option == kp::ws::Option::kError || option == kp::ws::Option::kType)
    return Fail(WSAENOPROTOOPT);  // read-only
  if (!optval) return Fail(WSAEFAULT);
  int value = 0, value2 = 0;
  if (optname == SO_LINGER && level == SOL_SOCKET) {
    if (optlen < static_cast<int>(sizeof(struct linger))) return Fail(WSAEFAULT);
    struct linger l;
    memcpy(&l, optval, sizeof l);
    value = l.l_onoff ? 1 : 0;
    // The linger time is passed on in seconds, as given.
    value2 = l.l_linger;
  } else if (optname == SO_DONTLINGER && level == SOL_SOCKET) {
    if (optlen < static_cast<int>(sizeof(BOOL))) return Fail(WSAEFAULT);
    BOOL dont;
    memcpy(&dont, optval, sizeof dont);
    int on = 0, seconds = 0;
    // The current linger time is read so that SO_DONTLINGER changes only the on/off state and
    // keeps the seconds.
    kp::ws::GetOption(fd, option, &on, &seconds);
    value = dont ? 0 : 1;
    value2 = seconds;
  } else if (option == kp::ws::Option::kSndTimeo || option == kp::ws::Option::kRcvTimeo) {
    if (optlen < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
    DWORD ms;
    memcpy(&ms, optval, sizeof ms);
    // The value is a DWORD of milliseconds; beyond what the system holds it means "very long".
    value = ms > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  } else {
    if (optlen < 1) return Fail(WSAEFAULT);
    // Values of four bytes or more are read as an int; a one-byte value is read as that byte.
    if (optlen >= static_cast<int>(sizeof(int)))
      memcpy(&value, optval, sizeof value);
    else
      value = static_cast<unsigned char>(optval[0]);  // a one-byte BOOL, which Windows accepts
  }
  int rc = kp::ws::SetOption(fd, option, value, value2);
  return rc < 0 ? Fail(WsaFromErrno(-rc)) : 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  kp::ws::Option option;
  if (!OptionOf(level, optname, &option)) return Fail(WSAENOPROTOOPT);
  if (!optval || !optlen) return Fail(WSAEFAULT);
  int value = 0, value2 = 0;
  int rc = kp::ws::GetOption(fd, option, &value, &value2);
  if (rc < 0) return Fail(WsaFromErrno(-rc));
  if (optname == SO_LINGER && level == SOL_SOCKET) {
    if (*optlen < static_cast<int>(sizeof(struct linger))) return Fail(WSAEFAULT);
    struct linger l;
    l.l_onoff = static_cast<u_short>(value);
    // Both linger fields are narrowed to u_short on the way out.
    l.l_linger = static_cast<u_short>(value2);
    memcpy(optval, &l, sizeof l);
    *optlen = sizeof l;
    return 0;
  }
  if (optname == SO_DONTLINGER && level == SOL_SOCKET) value = value ? 0 : 1;
  // A pending SO_ERROR is reported as the matching WSA number; 0 stays 0.
  if (option == kp::ws::Option::kError && value != 0) value = WsaFromErrno(value);
  // Every other option is returned as a four-byte value, and *optlen is set to that size.
  if (*optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  memcpy(optval, &value, sizeof value);  // DWORD milliseconds for the time-outs, int or BOOL otherwise
  *optlen = sizeof value;
  return 0;
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  // The caller's buffer must hold at least an IPv4 address; *namelen is in/out.
  if (!name || !namelen || *namelen < static_cast<int>(sizeof(struct sockaddr_in))) return Fail(WSAEFAULT);
  int rc = kp::ws::GetSockName(fd, name, namelen);
  return rc < 0 ? Fail(WsaFromErrno(-rc)) : 0;
}

int getpeername(SOCKET s, struct sockaddr* name, int* namelen) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!name || !namelen || *namelen < static_cast<int>(sizeof(struct sockaddr_in))) return Fail(WSAEFAULT);
  int rc = kp::ws::GetPeerName(fd, name, namelen);
  return rc < 0 ? Fail(WsaFromErrno(-rc)) : 0;
}

struct hostent* gethostbyname(const char* name) {
  if (!Started()) return nullptr;
  try {
    // The result lives per thread, so the returned pointer stays valid until the next
    // gethostbyname on the same thread overwrites it.
    thread_local HostEntry host;
    std::string wanted;
    if (name) {
      wanted = name;
    } else {
      char local[256] = {};
      // With a null name the local host name is looked up. One byte is held back, so the buffer
      // always ends in a zero.
      if (kp::ws::HostName(local, sizeof local - 1) != 0) {
        WSASetLastError(WSANO_RECOVERY);
        return nullptr;
      }
      wanted = local;
    }
    if (wanted.empty()) {
      WSASetLastError(WSAHOST_NOT_FOUND);
      return nullptr;
    }
    std::vector<uint32_t> addresses;
    std::string canonical;
    switch (kp::ws::ResolveIPv4(wanted.c_str(), &addresses, &canonical)) {
      case kp::ws::Lookup::kOk:
        break;
      case kp::ws::Lookup::kNotFound:
        WSASetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
      case kp::ws::Lookup::kTryAgain:
        WSASetLastError(WSATRY_AGAIN);
        return nullptr;
      case kp::ws::Lookup::kNoData:
        WSASetLastError(WSANO_DATA);
        return nullptr;
      default:
        WSASetLastError(WSANO_RECOVERY);
        return nullptr;
    }
    host.name = canonical;
    // The addresses are stored before address_list takes pointers into them, because reassigning
    // the vector afterwards could move the storage.
    host.addresses.assign(addresses.begin(), addresses.end());
    host.address_list.clear();
    for (auto& a : host.addresses) host.address_list.push_back(reinterpret_cast<char*>(&a));
    host.address_list.push_back(nullptr);
    // h_name and h_addr_list point into the thread's HostEntry, not into the local strings and
    // vectors above.
    host.entry.h_name = host.name.data();
    host.entry.h_aliases = host.aliases;
    host.entry.h_addrtype = AF_INET;
    host.entry.h_length = 4;
    host.entry.h_addr_list = host.address_list.data();
    return &host.entry;
  } catch (...) {
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
}

int gethostname(char* name, int namelen) {
  if (!Started()) return SOCKET_ERROR;
  if (!name || namelen <= 0) return Fail(WSAEFAULT);
  char local[256] = {};
  if (kp::ws::HostName(local, sizeof local - 1) != 0) return Fail(WSAENETDOWN);
  size_t n = strlen(local);
  // The buffer must hold the terminator too: a four-letter name needs namelen 5.
  if (n + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  memcpy(name, local, n + 1);
  return 0;
}

kp_ws_u_long inet_addr(const char* cp) {
  // Documented: an empty or malformed text gives INADDR_NONE.
  if (!cp || !*cp) return INADDR_NONE;
  uint32_t address;
  if (!kp::ws::InetAton(cp, &address)) return INADDR_NONE;
  return address;
}

char* inet_ntoa(struct in_addr in) {
  thread_local char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", in.S_un.S_un_b.s_b1, in.S_un.S_un_b.s_b2, in.S_un.S_un_b.s_b3,
           in.S_un.S_un_b.s_b4);
  return text;
}

// Each of these four swaps byte order unconditionally, so host order is taken to be little-endian.
u_short htons(u_short hostshort) { return __builtin_bswap16(hostshort); }
u_short ntohs(u_short netshort) { return __builtin_bswap16(netshort); }
kp_ws_u_long htonl(kp_ws_u_long hostlong) { return __builtin_bswap32(hostlong); }
kp_ws_u_long ntohl(kp_ws_u_long netlong) { return __builtin_bswap32(netlong); }
