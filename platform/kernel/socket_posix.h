// The POSIX side of Windows Sockets: thin calls on BSD sockets with plain types only, so that
// winsock.cpp (which sees the Windows declarations) and socket_posix.cpp (which sees the C
// library's) never meet in one translation unit. Results: a value >= 0, or -errno.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kp::ws {

int Socket(int af, int type, int protocol);
int Close(int fd);
int Bind(int fd, const void* addr, int len);
int Listen(int fd, int backlog);
int Accept(int fd, void* addr, int* len);  // len in/out, may be null with addr
int Connect(int fd, const void* addr, int len);
long Send(int fd, const void* buf, size_t len, int flags);
long Recv(int fd, void* buf, size_t len, int flags);
long SendTo(int fd, const void* buf, size_t len, int flags, const void* to, int tolen);
long RecvFrom(int fd, void* buf, size_t len, int flags, void* from, int* fromlen);
int Shutdown(int fd, int how);
int GetSockName(int fd, void* addr, int* len);
int GetPeerName(int fd, void* addr, int* len);

bool IsSocket(int fd);
bool IsNonBlocking(int fd);
int SetNonBlocking(int fd, bool on);
int BytesAvailable(int fd, uint32_t* count);
int AtMark(int fd, bool* at_mark);

enum class Option {
  kDebug,
  kAcceptConn,
  kReuseAddr,
  kKeepAlive,
  kDontRoute,
  kBroadcast,
  kOobInline,
  kLinger,  // value: on/off, value2: seconds
  kSndBuf,
  kRcvBuf,
  kSndLoWat,
  kRcvLoWat,
  kSndTimeo,
  kRcvTimeo,  // milliseconds
  kError,     // value: errno
  kType,
  kTcpNoDelay
};
int SetOption(int fd, Option option, int value, int value2);
int GetOption(int fd, Option option, int* value, int* value2);

struct PollItem {
  int fd;
  bool want_read, want_write, want_except;
  bool read, write, except;
  bool invalid;
};
int Poll(PollItem* items, size_t count, int timeout_ms);  // ready count or -errno

enum class Lookup { kOk, kNotFound, kTryAgain, kNoRecovery, kNoData };
// IPv4 addresses (network byte order) of a host name or dotted address.
Lookup ResolveIPv4(const char* name, std::vector<uint32_t>* addresses, std::string* canonical);
int HostName(char* buf, size_t len);
bool InetAton(const char* text, uint32_t* address);  // network byte order

}  // namespace kp::ws
