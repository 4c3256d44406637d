#include "KxIO.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

sockaddr* Addr(sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); }

// A listening TCP socket on 127.0.0.1 with a system-chosen port.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(KxIO::Bind(fd, Addr(a), sizeof a), 0);
    EXPECT_EQ(KxIO::Listen(fd, 4), 0);
    // Port 0 lets the system choose, so the real number has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, Addr(a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) KxIO::Close(fd);
  }
  int fd = -1;
  unsigned short port = 0;
};

// Gives 1 when fd becomes readable within usec microseconds, 0 when the time passes. usec must
// stay below 1000000, as it goes into tv_usec alone.
int Readable(int fd, long usec) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fd, &r);
  timeval tv{0, usec};
  return KxIO::Select(fd + 1, &r, nullptr, nullptr, tv);
}

TEST(KxIO, TcpExchangeOnLoopback) {
  Listener l;
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(KxIO::IsConnected(client));
  EXPECT_EQ(errno, ENOTCONN);
  sockaddr_in to = Loopback(l.port);
  ASSERT_EQ(KxIO::Connect(client, Addr(to), sizeof to), 0);
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  int server = KxIO::Accept(l.fd, Addr(peer), &peerLen);
  ASSERT_GE(server, 0);
  EXPECT_TRUE(KxIO::IsConnected(client));
  EXPECT_TRUE(KxIO::IsConnected(server));

  EXPECT_EQ(Readable(server, 0), 0);  // nothing sent yet: the time-out passes
  ASSERT_EQ(KxIO::Send(client, "ping", 4, 0), 4);
  EXPECT_EQ(Readable(server, 500000), 1);
  fd_set r;
  FD_ZERO(&r);
  FD_SET(server, &r);
  EXPECT_EQ(KxIO::Select(server + 1, &r, nullptr, nullptr), 1);
  char b[8];
  ASSERT_EQ(KxIO::Recv(server, b, sizeof b, 0), 4);
  EXPECT_EQ(std::string(b, 4), "ping");

  // Shutting down the write side alone sends an end of stream; Recv gives 0 for it once the data
  // before it is consumed.
  EXPECT_EQ(KxIO::Shutdown(client, SHUT_WR), 0);
  EXPECT_EQ(KxIO::Recv(server, b, sizeof b, 0), 0);  // orderly close
  EXPECT_EQ(KxIO::Close(client), 0);
  EXPECT_EQ(KxIO::Close(server), 0);
}

TEST(KxIO, SendToAGonePeerFailsWithoutKillingTheProcess) {
  Listener l;
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Loopback(l.port);
  ASSERT_EQ(KxIO::Connect(client, Addr(to), sizeof to), 0);
  int server = KxIO::Accept(l.fd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  KxIO::Close(server);
  ssize_t r = 0;
  // The first send may succeed, since the kernel only queues the byte; the reset from the closed
  // peer makes a later one fail. The pauses give that reset about 100 ms to arrive.
  for (int i = 0; i < 100 && r >= 0; ++i) {
    r = KxIO::Send(client, "x", 1, 0);
    if (r >= 0) ::usleep(1000);
  }
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  KxIO::Close(client);
}

TEST(KxIO, ConnectRefusedReportsErrno) {
  unsigned short port;
  {
    Listener l;  // take a free port, then give it up
    // The destructor closes the socket at the end of this block, so the connect below should find
    // no listener.
    port = l.port;
  }
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Loopback(port);
  EXPECT_EQ(KxIO::Connect(s, Addr(to), sizeof to), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  KxIO::Close(s);
}

TEST(KxIO, UdpDatagramOnLoopback) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(KxIO::Bind(rx, Addr(a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx, Addr(a), &len);
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(KxIO::SendTo(tx, "dgram", 5, 0, Addr(a), sizeof a), 5);
  char b[16];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // tx was never bound; the system gives it an address on the first send, and over loopback that
  // is 127.0.0.1.
  ASSERT_EQ(KxIO::RecvFrom(rx, b, sizeof b, 0, Addr(from), &fromLen), 5);
  EXPECT_EQ(std::string(b, 5), "dgram");
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  KxIO::Close(tx);
  KxIO::Close(rx);
}

}  // namespace
