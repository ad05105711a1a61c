// Windows Sockets 1.1 (with the WSAStartup versions up to 2.2 accepted): types, constants, every
// WSA error number, and the functions the mail component needs, with Windows semantics: SOCKET
// handles, SOCKET_ERROR / INVALID_SOCKET results, the error in WSAGetLastError (10060 for a time-out,
// 10061 for a refused connection, ...), socket options in Windows' numbering, SO_RCVTIMEO and
// SO_SNDTIMEO as a DWORD of milliseconds, select over a Windows fd_set (a count and an array of
// handles; the first argument is ignored), and the calls failing with WSANOTINITIALISED before
// WSAStartup.
//
// Names shared with the C library. Several Windows names (socket, connect, send, select,
// gethostname, struct timeval, fd_set, u_long, ...) are also C library names with another
// meaning or layout. This header keeps the Windows spelling for the code above the platform and
// gives the platform's implementations their own link names:
//  - every function is declared with an assembler label "kp_ws_<name>", so `connect(s, ...)` in
//    code that includes this header binds to the Windows implementation in libkplatform.so, while
//    the C library's `connect` stays what every other library in the process (the SQLite
//    registry, the Python test peers, the C runtime itself) links against: nothing is interposed;
//  - the three types whose layout differs from the C library's (struct timeval with 32-bit
//    fields, fd_set, u_long of 32 bits) and the two functions the C library headers declare
//    themselves (select in <sys/select.h>, gethostname in <unistd.h>) are renamed with macros to
//    kp_ws_* spellings. So that those C library headers can never be read after this one (which
//    would rename their declarations too), this header includes them first; they are guarded and
//    are not read again. The FD_* macros are replaced by the Windows ones.
//  - C library headers that lay out structures with struct timeval (<sys/time.h>,
//    <sys/resource.h>) are read first as well, so that no C library structure changes layout
//    in a file that includes this header.
// Code above the platform never includes the C library's socket headers (it includes no POSIX
// header at all). A platform source file that works with the POSIX socket API and sees this header
// through windows.h gets nothing from it when the C library's socket headers were included first
// (or when it defines KP_NO_WINSOCK); including them after this header is a compile error
// (struct sockaddr is defined twice), never a silent mix. The platform's own Windows Sockets keep
// the two worlds in separate translation units.
#pragma once

#include "windef.h"
#include "winerror.h"

#if !defined(KP_NO_WINSOCK) && !defined(_SYS_SOCKET_H) && !defined(_NETINET_IN_H) && !defined(_NETDB_H) && \
    !defined(_ARPA_INET_H)
#define KP_WINSOCK_DECLARED 1

// Read the C library's declarations of the shared names now, before the renames below.
#include <stdlib.h>
#if defined(__has_include)
#if __has_include(<sys/select.h>)
#include <sys/select.h>
#endif
#if __has_include(<sys/time.h>)
#include <sys/time.h>
#endif
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif
#if __has_include(<unistd.h>)
#include <unistd.h>
#endif
#endif

#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#undef h_addr
#undef s_addr
#undef select
#undef gethostname
#undef timeval
#undef fd_set
#undef u_long

#define timeval kp_ws_timeval
#define fd_set kp_ws_fd_set
#define u_long kp_ws_u_long
#define select kp_ws_select
#define gethostname kp_ws_gethostname

#define KP_WS_API(ret, name) KP_API ret name
#define KP_WS_LABEL(name) __asm__("kp_ws_" #name)

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef uint32_t kp_ws_u_long;

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

// ---------------------------------------------------------------------------------------------
// Start-up data

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

// ---------------------------------------------------------------------------------------------
// Addresses

struct in_addr {
  union {
    struct {
      u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      u_short s_w1, s_w2;
    } S_un_w;
    kp_ws_u_long S_addr;
  } S_un;
};
#define s_addr S_un.S_addr
#define s_host S_un.S_un_b.s_b2
#define s_net S_un.S_un_b.s_b1
#define s_imp S_un.S_un_w.s_w2
#define s_impno S_un.S_un_b.s_b4
#define s_lh S_un.S_un_b.s_b3
typedef struct in_addr IN_ADDR, *PIN_ADDR, *LPIN_ADDR;

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

struct sockaddr_in {
  short sin_family;
  u_short sin_port;
  struct in_addr sin_addr;
  char sin_zero[8];
};
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};
#define h_addr h_addr_list[0]
typedef struct hostent HOSTENT, *PHOSTENT, *LPHOSTENT;

struct linger {
  u_short l_onoff;
  u_short l_linger;
};
typedef struct linger LINGER, *PLINGER, *LPLINGER;

struct kp_ws_timeval {
  LONG tv_sec;
  LONG tv_usec;
};
typedef struct kp_ws_timeval TIMEVAL, *PTIMEVAL, *LPTIMEVAL;

#define INADDR_ANY ((kp_ws_u_long)0x00000000)
#define INADDR_LOOPBACK 0x7f000001
#define INADDR_BROADCAST ((kp_ws_u_long)0xffffffff)
#define INADDR_NONE 0xffffffff
#define ADDR_ANY INADDR_ANY

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define PF_UNSPEC AF_UNSPEC
#define PF_INET AF_INET

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

// ---------------------------------------------------------------------------------------------
// Options, flags, ioctls (Windows' numbering)

#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_USELOOPBACK 0x0040
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER ((int)(~SO_LINGER))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_MAXIOVLEN 16

#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

#define FIONREAD ((LONG)0x4004667FL)
#define FIONBIO ((LONG)0x8004667EL)
#define SIOCATMARK ((LONG)0x40047307L)

// ---------------------------------------------------------------------------------------------
// fd_set, Windows style: a count and an array of handles

#define FD_SETSIZE 64
typedef struct kp_ws_fd_set {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
} kp_ws_fd_set, FD_SET, *PFD_SET, *LPFD_SET;

KP_WS_API(int, __WSAFDIsSet)(SOCKET fd, kp_ws_fd_set* set);

#define FD_CLR(fd, set)                                                                          \
  do {                                                                                           \
    u_int kp_i_;                                                                                 \
    for (kp_i_ = 0; kp_i_ < ((kp_ws_fd_set*)(set))->fd_count; kp_i_++) {                         \
      if (((kp_ws_fd_set*)(set))->fd_array[kp_i_] == (SOCKET)(fd)) {                             \
        while (kp_i_ < ((kp_ws_fd_set*)(set))->fd_count - 1) {                                   \
          ((kp_ws_fd_set*)(set))->fd_array[kp_i_] = ((kp_ws_fd_set*)(set))->fd_array[kp_i_ + 1]; \
          kp_i_++;                                                                               \
        }                                                                                        \
        ((kp_ws_fd_set*)(set))->fd_count--;                                                      \
        break;                                                                                   \
      }                                                                                          \
    }                                                                                            \
  } while (0)

#define FD_SET(fd, set)                                                                               \
  do {                                                                                                \
    u_int kp_i_;                                                                                      \
    for (kp_i_ = 0; kp_i_ < ((kp_ws_fd_set*)(set))->fd_count; kp_i_++)                                \
      if (((kp_ws_fd_set*)(set))->fd_array[kp_i_] == (SOCKET)(fd)) break;                             \
    if (kp_i_ == ((kp_ws_fd_set*)(set))->fd_count && ((kp_ws_fd_set*)(set))->fd_count < FD_SETSIZE) { \
      ((kp_ws_fd_set*)(set))->fd_array[kp_i_] = (SOCKET)(fd);                                         \
      ((kp_ws_fd_set*)(set))->fd_count++;                                                             \
    }                                                                                                 \
  } while (0)

#define FD_ZERO(set) (((kp_ws_fd_set*)(set))->fd_count = 0)
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (kp_ws_fd_set*)(set))

// ---------------------------------------------------------------------------------------------
// Error numbers

#define WSABASEERR 10000
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEPFNOSUPPORT 10046L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAENETRESET 10052L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETOOMANYREFS 10059L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAELOOP 10062L
#define WSAENAMETOOLONG 10063L
#define WSAEHOSTDOWN 10064L
#define WSAEHOSTUNREACH 10065L
#define WSAENOTEMPTY 10066L
#define WSAEPROCLIM 10067L
#define WSAEUSERS 10068L
#define WSAEDQUOT 10069L
#define WSAESTALE 10070L
#define WSAEREMOTE 10071L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAEDISCON 10101L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L
#define WSANO_ADDRESS WSANO_DATA
#define WSAEINVALIDPROCTABLE 10104L
#define WSAEINVALIDPROVIDER 10105L
#define WSAEPROVIDERFAILEDINIT 10106L

// The Berkeley spellings Windows code uses for the same numbers.
#undef h_errno
#define h_errno WSAGetLastError()
#define HOST_NOT_FOUND WSAHOST_NOT_FOUND
#define TRY_AGAIN WSATRY_AGAIN
#define NO_RECOVERY WSANO_RECOVERY
#define NO_DATA WSANO_DATA
#define NO_ADDRESS WSANO_ADDRESS

// ---------------------------------------------------------------------------------------------
// Functions

KP_WS_API(int, WSAStartup)(WORD wVersionRequested, LPWSADATA lpWSAData);
KP_WS_API(int, WSACleanup)(void);
KP_WS_API(int, WSAGetLastError)(void);
KP_WS_API(void, WSASetLastError)(int iError);

KP_WS_API(SOCKET, socket)(int af, int type, int protocol) KP_WS_LABEL(socket);
// Ends the blocking calls other threads are making on s; they fail with WSAEINTR.
KP_WS_API(int, closesocket)(SOCKET s) KP_WS_LABEL(closesocket);
KP_WS_API(int, bind)(SOCKET s, const struct sockaddr* name, int namelen) KP_WS_LABEL(bind);
KP_WS_API(int, listen)(SOCKET s, int backlog) KP_WS_LABEL(listen);
KP_WS_API(SOCKET, accept)(SOCKET s, struct sockaddr* addr, int* addrlen) KP_WS_LABEL(accept);
KP_WS_API(int, connect)(SOCKET s, const struct sockaddr* name, int namelen) KP_WS_LABEL(connect);
KP_WS_API(int, send)(SOCKET s, const char* buf, int len, int flags) KP_WS_LABEL(send);
KP_WS_API(int, recv)(SOCKET s, char* buf, int len, int flags) KP_WS_LABEL(recv);
KP_WS_API(int, sendto)
(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) KP_WS_LABEL(sendto);
KP_WS_API(int, recvfrom)
(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) KP_WS_LABEL(recvfrom);
KP_WS_API(int, shutdown)(SOCKET s, int how) KP_WS_LABEL(shutdown);
KP_WS_API(int, kp_ws_select)
(int nfds, kp_ws_fd_set* readfds, kp_ws_fd_set* writefds, kp_ws_fd_set* exceptfds, const struct kp_ws_timeval* timeout);
KP_WS_API(int, ioctlsocket)(SOCKET s, LONG cmd, kp_ws_u_long* argp) KP_WS_LABEL(ioctlsocket);
KP_WS_API(int, setsockopt)(SOCKET s, int level, int optname, const char* optval, int optlen) KP_WS_LABEL(setsockopt);
KP_WS_API(int, getsockopt)(SOCKET s, int level, int optname, char* optval, int* optlen) KP_WS_LABEL(getsockopt);
KP_WS_API(int, getsockname)(SOCKET s, struct sockaddr* name, int* namelen) KP_WS_LABEL(getsockname);
KP_WS_API(int, getpeername)(SOCKET s, struct sockaddr* name, int* namelen) KP_WS_LABEL(getpeername);

// Name lookup. The hostent lives in storage of the calling thread until its next call.
KP_WS_API(struct hostent*, gethostbyname)(const char* name) KP_WS_LABEL(gethostbyname);
KP_WS_API(int, kp_ws_gethostname)(char* name, int namelen);
KP_WS_API(kp_ws_u_long, inet_addr)(const char* cp) KP_WS_LABEL(inet_addr);
// The text lives in storage of the calling thread until its next call.
KP_WS_API(char*, inet_ntoa)(struct in_addr in) KP_WS_LABEL(inet_ntoa);

KP_WS_API(u_short, htons)(u_short hostshort) KP_WS_LABEL(htons);
KP_WS_API(u_short, ntohs)(u_short netshort) KP_WS_LABEL(ntohs);
KP_WS_API(kp_ws_u_long, htonl)(kp_ws_u_long hostlong) KP_WS_LABEL(htonl);
KP_WS_API(kp_ws_u_long, ntohl)(kp_ws_u_long netlong) KP_WS_LABEL(ntohl);

#endif  // KP_NO_WINSOCK and the C library's socket headers
