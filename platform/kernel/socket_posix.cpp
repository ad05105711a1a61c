// BSD socket calls behind the Windows Sockets layer (see socket_posix.h). Sends never raise
// SIGPIPE: a peer that went away is an error result, as on Windows, not the end of the process.
#include "socket_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kp::ws {
namespace {

// Folds a system call's result and errno into one value: a success result passes through
// unchanged, and a failure becomes the negated errno. For example, a close that fails with EBADF
// returns -EBADF. errno is read here, so the system call has to be the direct argument, with
// nothing in between that could change errno.
template <class T>
T Result(T rc) {
  return rc < 0 ? static_cast<T>(-errno) : rc;
}

}  // namespace

// SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
int Socket(int af, int type, int protocol) { return Result(socket(af, type | SOCK_CLOEXEC, protocol)); }

int Close(int fd) { return Result(close(fd)); }

int Bind(int fd, const void* addr, int len) {
  return Result(bind(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(len)));
}

int Listen(int fd, int backlog) { return Result(listen(fd, backlog)); }

int Accept(int fd, void* addr, int* len) {
  // The length goes in and out through *len. It is passed to accept4 only when addr is given, and
  // it is copied back only on success with both pointers present.
  socklen_t l = len ? static_cast<socklen_t>(*len) : 0;
  int rc;
  do {
    // A call cut short by a signal (EINTR) is retried, so a signal never shows up as a failed
    // accept.
    rc = accept4(fd, static_cast<sockaddr*>(addr), addr ? &l : nullptr, SOCK_CLOEXEC);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0 && len && addr) *len = static_cast<int>(l);
  return Result(rc);
}

int Connect(int fd, const void* addr, int len) {
  int rc = connect(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(len));
  // A connect interrupted by a signal keeps going in the kernel, so it is not retried. Instead the
  // code waits until the socket turns writable and reads SO_ERROR for the outcome. The result is 0
  // on success or the negated error, for example -ECONNREFUSED.
  if (rc < 0 && errno == EINTR) {
    // The connection goes on in the background; wait for its outcome as a blocking call would.
    struct pollfd p {
      fd, POLLOUT, 0
    };
    // The timeout is -1, so the wait has no limit, and interruptions just poll again.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err) return -err;
    return 0;
  }
  return Result(rc);
}

long Send(int fd, const void* buf, size_t len, int flags) {
  ssize_t rc;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into -EPIPE instead of a SIGPIPE. EINTR is
    // retried.
    rc = send(fd, buf, len, flags | MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  return Result(static_cast<long>(rc));
}

long Recv(int fd, void* buf, size_t len, int flags) {
  ssize_t rc;
  do {
    // Returns 0 when the peer has shut down its side in order, a byte count otherwise, or the
    // negated errno.
    rc = recv(fd, buf, len, flags);
  } while (rc < 0 && errno == EINTR);
  return Result(static_cast<long>(rc));
}

long SendTo(int fd, const void* buf, size_t len, int flags, const void* to, int tolen) {
  ssize_t rc;
  do {
    rc = sendto(fd, buf, len, flags | MSG_NOSIGNAL, static_cast<const sockaddr*>(to), static_cast<socklen_t>(tolen));
  } while (rc < 0 && errno == EINTR);
  return Result(static_cast<long>(rc));
}

long RecvFrom(int fd, void* buf, size_t len, int flags, void* from, int* fromlen) {
  // Handles the in-out length the same way as Accept: it is used only when from is given and
  // written back only on success.
  socklen_t l = fromlen ? static_cast<socklen_t>(*fromlen) : 0;
  ssize_t rc;
  do {
    rc = recvfrom(fd, buf, len, flags, static_cast<sockaddr*>(from), from ? &l : nullptr);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0 && from && fromlen) *fromlen = static_cast<int>(l);
  return Result(static_cast<long>(rc));
}

int Shutdown(int fd, int how) { return Result(shutdown(fd, how)); }

int GetSockName(int fd, void* addr, int* len) {
  // len must not be null. It carries the buffer size in and the address size out.
  socklen_t l = static_cast<socklen_t>(*len);
  int rc = getsockname(fd, static_cast<sockaddr*>(addr), &l);
  if (rc == 0) *len = static_cast<int>(l);
  return Result(rc);
}

int GetPeerName(int fd, void* addr, int* len) {
  socklen_t l = static_cast<socklen_t>(*len);
  int rc = getpeername(fd, static_cast<sockaddr*>(addr), &l);
  if (rc == 0) *len = static_cast<int>(l);
  return Result(rc);
}

bool IsSocket(int fd) {
  struct stat st;
  // A negative descriptor gives false without any system call.
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK);
}

int SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -errno;
  // A read-modify-write of the status flags, so flags other than O_NONBLOCK are kept.
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return Result(fcntl(fd, F_SETFL, flags));
}

int BytesAvailable(int fd, uint32_t* count) {
  int n = 0;
  // FIONREAD gives the number of bytes waiting to be read. *count is written only on success.
  if (ioctl(fd, FIONREAD, &n) != 0) return -errno;
  *count = static_cast<uint32_t>(n);
  return 0;
}

int AtMark(int fd, bool* at_mark) {
  int v = 0;
  // SIOCATMARK reports whether the read position sits at the out-of-band mark.
  if (ioctl(fd, SIOCATMARK, &v) != 0) return -errno;
  *at_mark = v != 0;
  return 0;
}

namespace {

// Maps an Option to the level and name that setsockopt and getsockopt use. Every option is at
// SOL_SOCKET except TCP_NODELAY, which is at IPPROTO_TCP. Options with no plain int form return
// false here and so give -ENOPROTOOPT. The timeout and linger options are handled by the callers
// before this point.
bool Level(Option option, int* level, int* name) {
  *level = SOL_SOCKET;
  switch (option) {
    case Option::kDebug:
      *name = SO_DEBUG;
      return true;
    case Option::kAcceptConn:
      *name = SO_ACCEPTCONN;
      return true;
    case Option::kReuseAddr:
      *name = SO_REUSEADDR;
      return true;
    case Option::kKeepAlive:
      *name = SO_KEEPALIVE;
      return true;
    case Option::kDontRoute:
      *name = SO_DONTROUTE;
      return true;
    case Option::kBroadcast:
      *name = SO_BROADCAST;
      return true;
    case Option::kOobInline:
      *name = SO_OOBINLINE;
      return true;
    case Option::kSndBuf:
      *name = SO_SNDBUF;
      return true;
    case Option::kRcvBuf:
      *name = SO_RCVBUF;
      return true;
    case Option::kSndLoWat:
      *name = SO_SNDLOWAT;
      return true;
    case Option::kRcvLoWat:
      *name = SO_RCVLOWAT;
      return true;
    case Option::kError:
      *name = SO_ERROR;
      return true;
    case Option::kType:
      *name = SO_TYPE;
      return true;
    case Option::kTcpNoDelay:
      *level = IPPROTO_TCP;
      *name = TCP_NODELAY;
      return true;
    default:
      return false;
  }
}

}  // namespace

int SetOption(int fd, Option option, int value, int value2) {
  if (option == Option::kSndTimeo || option == Option::kRcvTimeo) {
    struct timeval tv;
    // Timeouts arrive in milliseconds. For example, 2500 becomes tv_sec 2 and tv_usec 500000.
    unsigned ms = static_cast<unsigned>(value);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return Result(setsockopt(fd, SOL_SOCKET, option == Option::kSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv));
  }
  if (option == Option::kLinger) {
    struct linger l;
    // value switches lingering on or off, and value2 is the linger time in seconds.
    l.l_onoff = value;
    l.l_linger = value2;
    return Result(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l));
  }
  int level, name;
  if (!Level(option, &level, &name)) return -ENOPROTOOPT;
  return Result(setsockopt(fd, level, name, &value, sizeof value));
}

int GetOption(int fd, Option option, int* value, int* value2) {
  *value = 0;
  if (value2) *value2 = 0;
  if (option == Option::kSndTimeo || option == Option::kRcvTimeo) {
    struct timeval tv {};
    socklen_t l = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option == Option::kSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, &l) != 0)
      return -errno;
    *value = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
  }
  if (option == Option::kLinger) {
    struct linger lg {};
    socklen_t l = sizeof lg;
    if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &l) != 0) return -errno;
    *value = lg.l_onoff;
    if (value2) *value2 = lg.l_linger;
    return 0;
  }
  int level, name;
  if (!Level(option, &level, &name)) return -ENOPROTOOPT;
  socklen_t l = sizeof *value;
  if (getsockopt(fd, level, name, value, &l) != 0) return -errno;
  if (option == Option::kType) {
    // The kernel reports the type without creation flags already; nothing to strip.
  }
  return 0;
}

int Poll(PollItem* items, size_t count, int timeout_ms) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = items[i].fd;
    // Each wanted set maps to one poll event: read to POLLIN, write to POLLOUT, exception to
    // POLLPRI.
    fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0) |
                                       (items[i].want_except ? POLLPRI : 0));
    fds[i].revents = 0;
  }
  int rc;
  do {
    rc = poll(fds.data(), fds.size(), timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -errno;
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    short r = fds[i].revents;
    // POLLNVAL marks a descriptor that is not open. It sets invalid but adds nothing to the ready
    // count.
    items[i].invalid = (r & POLLNVAL) != 0;
    // A failed or reset connection is reported where Windows reports it: readable (recv gives
    // the error) and, for a connect that failed, in the exception set rather than as writable.
    items[i].read = items[i].want_read && (r & (POLLIN | POLLHUP | POLLERR));
    items[i].write = items[i].want_write && (r & POLLOUT) && !(r & POLLERR);
    items[i].except = items[i].want_except && (r & (POLLPRI | POLLERR));
    // Counts every set flag, so a socket that is both readable and writable adds 2.
    ready += items[i].read + items[i].write + items[i].except;
  }
  return ready;
}

Lookup ResolveIPv4(const char* name, std::vector<uint32_t>* addresses, std::string* canonical) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  // Limiting the socket type stops getaddrinfo from returning one entry per socket type for the
  // same address.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &list);
  // getaddrinfo failures map onto Lookup outcomes. EAI_NODATA is matched only where the platform
  // defines it.
  switch (rc) {
    case 0:
      break;
    case EAI_NONAME:
      return Lookup::kNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return Lookup::kNoData;
#endif
    case EAI_ADDRFAMILY:
      return Lookup::kNoData;
    case EAI_AGAIN:
      return Lookup::kTryAgain;
    default:
      return Lookup::kNoRecovery;
  }
  *canonical = list && list->ai_canonname ? list->ai_canonname : name;
  for (struct addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    // A linear scan removes duplicates. The vector is not cleared, so addresses it already held
    // count as seen and are not added again. Addresses are stored in network byte order.
    for (uint32_t x : *addresses) seen = seen || x == a;
    if (!seen) addresses->push_back(a);
  }
  freeaddrinfo(list);
  // kNoData is returned only when the vector ends up empty.
  return addresses->empty() ? Lookup::kNoData : Lookup::kOk;
}

int HostName(char* buf, size_t len) { return Result(gethostname(buf, len)); }

bool InetAton(const char* text, uint32_t* address) {
  struct in_addr a;
  // inet_aton also accepts shorthand forms, for example "10.1" for 10.0.0.1. The address is stored
  // in network byte order and only on success.
  if (inet_aton(text, &a) == 0) return false;
  *address = a.s_addr;
  return true;
}

}  // namespace kp::ws
