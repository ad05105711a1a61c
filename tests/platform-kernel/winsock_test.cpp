// Windows Sockets on real loopback sockets: start-up rules, connecting, sending and receiving,
// time-outs and refusals with their WSA error numbers, select over Windows fd_sets, options in
// Windows units, address helpers and name lookup. Written as code above the platform would be:
// Windows declarations only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "windows.h"
#include "winsock.h"

namespace {

TEST(WinsockStartup, VersionsAndCleanupBalance) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  EXPECT_GE(data.iMaxSockets, 10);
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // Without a start-up, sockets are unavailable.
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : open_)
      if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
  }
  SOCKET Track(SOCKET s) {
    open_.push_back(s);
    return s;
  }
  static sockaddr_in Loopback(u_short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    return a;
  }
  // A listening socket on a free loopback port.
  SOCKET Listener(u_short* port) {
    SOCKET l = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_NE(l, INVALID_SOCKET);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 4), 0);
    int len = sizeof a;
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    *port = ntohs(a.sin_port);
    return l;
  }
  // A connected pair: client and accepted server side.
  void Pair(SOCKET* client, SOCKET* server) {
    u_short port = 0;
    SOCKET l = Listener(&port);
    *client = Track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(port);
    ASSERT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
    sockaddr_in peer{};
    int len = sizeof peer;
    *server = Track(accept(l, reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_NE(*server, INVALID_SOCKET);
    EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("127.0.0.1"));
  }
  std::vector<SOCKET> open_;
};

TEST_F(Winsock, SendAndReceiveOverLoopback) {
  SOCKET c, s;
  Pair(&c, &s);
  const char line[] = "HELO example.org\r\n";
  EXPECT_EQ(send(c, line, static_cast<int>(strlen(line)), 0), static_cast<int>(strlen(line)));
  char buf[64];
  int n = recv(s, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), line);
  EXPECT_EQ(closesocket(s), 0);
  open_.pop_back();
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);  // orderly close by the peer
}

TEST_F(Winsock, RefusedConnectionIs10061) {
  u_short port = 0;
  SOCKET l = Listener(&port);
  closesocket(l);  // nobody listens on that port any more
  open_.clear();
  SOCKET c = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10061);
}

TEST_F(Winsock, ReceiveTimeOutInMillisecondsIs10060) {
  SOCKET c, s;
  Pair(&c, &s);
  DWORD ms = 100;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  DWORD back = 0;
  int len = sizeof back;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back, 100u);
  EXPECT_EQ(len, static_cast<int>(sizeof(DWORD)));
  char buf[16];
  DWORD start = GetTickCount();
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10060);
  EXPECT_GE(GetTickCount() - start, 90u);
  // The socket stays usable after a time-out.
  EXPECT_EQ(send(s, "x", 1, 0), 1);
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 1);
}

TEST_F(Winsock, NonBlockingSocketsAndSelect) {
  SOCKET c, s;
  Pair(&c, &s);
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  char buf[16];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(c, &readable);
  FD_SET(c, &readable);  // a second FD_SET of the same socket changes nothing
  EXPECT_EQ(readable.fd_count, 1u);
  timeval wait{0, 20000};
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, &wait), 0);
  EXPECT_EQ(readable.fd_count, 0u);

  ASSERT_EQ(send(s, "abc", 3, 0), 3);
  FD_ZERO(&readable);
  FD_SET(c, &readable);
  FD_SET(s, &readable);
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(c, &writable);
  timeval longer{5, 0};
  EXPECT_EQ(select(0, &readable, &writable, nullptr, &longer), 2);
  EXPECT_TRUE(FD_ISSET(c, &readable));
  EXPECT_FALSE(FD_ISSET(s, &readable));
  EXPECT_TRUE(FD_ISSET(c, &writable));
  u_long pending = 0;
  EXPECT_EQ(ioctlsocket(c, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 3u);
  FD_CLR(c, &writable);
  EXPECT_EQ(writable.fd_count, 0u);
  EXPECT_EQ(select(0, nullptr, &writable, nullptr, &wait), SOCKET_ERROR);  // nothing to watch
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(Winsock, ShutdownAndVanishedPeers) {
  SOCKET c, s;
  Pair(&c, &s);
  ASSERT_EQ(shutdown(c, SD_SEND), 0);
  EXPECT_EQ(send(c, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  char buf[8];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
  // The server aborts the connection: sending to it fails with an error instead of ending the
  // process with a signal.
  linger abort_close{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close), sizeof abort_close), 0);
  closesocket(s);
  open_.pop_back();
  SOCKET c2, s2;
  Pair(&c2, &s2);
  ASSERT_EQ(setsockopt(s2, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close), sizeof abort_close), 0);
  closesocket(s2);
  open_.pop_back();
  int rc = 0;
  for (int i = 0; i < 50 && rc != SOCKET_ERROR; ++i) rc = send(c2, "data", 4, 0);
  EXPECT_EQ(rc, SOCKET_ERROR);
  int err = WSAGetLastError();
  EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << err;
}

// Closing a socket ends the blocking calls other threads are making on it, as on Windows.
struct BlockedCall {
  SOCKET s;
  sockaddr_in target;
  bool connect;
  int result = 0;
  int error = 0;
};

DWORD WINAPI RunBlockedCall(LPVOID p) {
  auto* call = static_cast<BlockedCall*>(p);
  if (call->connect) {
    call->result = connect(call->s, reinterpret_cast<sockaddr*>(&call->target), sizeof call->target);
  } else {
    char buf[16];
    call->result = recv(call->s, buf, sizeof buf, 0);
  }
  call->error = WSAGetLastError();
  return 0;
}

TEST_F(Winsock, CloseEndsABlockedReceiveInAnotherThread) {
  SOCKET c, s;
  Pair(&c, &s);
  // On the heap: a call that never ends must not write into a finished test's stack.
  auto* call = new BlockedCall{c, {}, false};
  HANDLE worker = CreateThread(nullptr, 0, RunBlockedCall, call, 0, nullptr);
  Sleep(100);  // let it block
  EXPECT_EQ(WaitForSingleObject(worker, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(closesocket(c), 0);
  open_.erase(open_.begin() + 1);
  ASSERT_EQ(WaitForSingleObject(worker, 5000), WAIT_OBJECT_0);
  CloseHandle(worker);
  EXPECT_EQ(call->result, SOCKET_ERROR);
  EXPECT_EQ(call->error, WSAEINTR);
  delete call;
}

TEST_F(Winsock, CloseEndsABlockedConnectInAnotherThread) {
  // A listener whose queue is full leaves further connects waiting for an answer.
  u_short port = 0;
  SOCKET l = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 0), 0);
  int len = sizeof a;
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  sockaddr_in target = Loopback(port);
  SOCKET waiting = INVALID_SOCKET;
  for (int i = 0; i < 8 && waiting == INVALID_SOCKET; ++i) {
    SOCKET c = Track(socket(AF_INET, SOCK_STREAM, 0));
    u_long on = 1;
    ioctlsocket(c, FIONBIO, &on);
    if (connect(c, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) continue;
    fd_set w;
    FD_ZERO(&w);
    FD_SET(c, &w);
    timeval t{0, 200000};
    if (select(0, nullptr, &w, nullptr, &t) == 0) {
      closesocket(c);  // this one hangs: the next, blocking one will hang too
      open_.pop_back();
      waiting = Track(socket(AF_INET, SOCK_STREAM, 0));
    }
  }
  ASSERT_NE(waiting, INVALID_SOCKET) << "the listener's queue never filled";
  auto* call = new BlockedCall{waiting, target, true};
  HANDLE worker = CreateThread(nullptr, 0, RunBlockedCall, call, 0, nullptr);
  Sleep(200);
  EXPECT_EQ(WaitForSingleObject(worker, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(closesocket(waiting), 0);
  open_.pop_back();
  ASSERT_EQ(WaitForSingleObject(worker, 5000), WAIT_OBJECT_0);
  CloseHandle(worker);
  EXPECT_EQ(call->result, SOCKET_ERROR);
  EXPECT_EQ(call->error, WSAEINTR);
  delete call;
}

TEST_F(Winsock, BadArgumentsGetWsaErrors) {
  SOCKET c = Track(socket(AF_INET, SOCK_STREAM, 0));
  char buf[4];
  sockaddr_in a = Loopback(1);
  DWORD ms = 10;
  int unknown = 0;
  // Each call's error, checked right after that call.
  EXPECT_EQ(recv(INVALID_SOCKET, buf, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(static_cast<SOCKET>(0x7FFF0000)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), 2), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(setsockopt(c, SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&unknown), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  EXPECT_EQ(ioctlsocket(c, 0x1234, reinterpret_cast<u_long*>(&unknown)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(recv(c, buf, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  EXPECT_EQ(socket(23 /* AF_INET6 */, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(Winsock, OptionsInWindowsNumbering) {
  SOCKET c, s;
  Pair(&c, &s);
  int size = 0, len = sizeof size;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len), 0);
  EXPECT_GT(size, 0);
  int type = 0;
  len = sizeof type;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  BOOL nodelay = TRUE;
  EXPECT_EQ(setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay), 0);
  DWORD ms = 1500;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  DWORD back = 0;
  len = sizeof back;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back, 1500u);
  linger l{1, 7};
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
  linger lb{};
  len = sizeof lb;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lb), &len), 0);
  EXPECT_EQ(lb.l_onoff, 1);
  EXPECT_EQ(lb.l_linger, 7);
}

TEST(WinsockAddresses, InetAddrAndNtoa) {
  struct Case {
    const char* text;
    u_long value;  // host byte order
  } cases[] = {
      {"127.0.0.1", 0x7F000001u}, {"10.1.2.3", 0x0A010203u},  {"1.2.3", 0x01020003u},        {"0x7f.1", 0x7F000001u},
      {"", INADDR_NONE},          {"256.1.1.1", INADDR_NONE}, {"mail.example", INADDR_NONE}, {"1.2.3.4.5", INADDR_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(ntohl(inet_addr(c.text)), c.value) << c.text;
  EXPECT_EQ(inet_addr(nullptr), static_cast<u_long>(INADDR_NONE));
  in_addr a;
  a.s_addr = inet_addr("192.168.10.254");
  EXPECT_STREQ(inet_ntoa(a), "192.168.10.254");
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(sizeof(sockaddr_in), 16u);
  EXPECT_EQ(sizeof(u_long), 4u);
}

TEST_F(Winsock, NameLookup) {
  hostent* h = gethostbyname("127.0.0.1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  in_addr first;
  memcpy(&first, h->h_addr_list[0], 4);
  EXPECT_STREQ(inet_ntoa(first), "127.0.0.1");
  h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  memcpy(&first, h->h_addr, 4);
  EXPECT_EQ(first.S_un.S_un_b.s_b1, 127);
  EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  int err = WSAGetLastError();
  EXPECT_TRUE(err == WSAHOST_NOT_FOUND || err == WSATRY_AGAIN || err == WSANO_DATA) << err;
  char name[256];
  EXPECT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(strlen(name), 0u);
  EXPECT_EQ(gethostname(name, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

}  // namespace
