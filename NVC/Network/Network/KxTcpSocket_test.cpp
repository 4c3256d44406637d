/*
 * Checks KxTcpSocket over loopback: failed and timed connects, binding, accepting, timed reads and
 * writes, the forced reset and socket options. Plain descriptors play the other side, so a fault
 * in the class cannot hide by being present at both ends. The helpers build the failing cases: a
 * port nobody listens on for a refused connect, and a full accept queue for one that hangs. Tests
 * close the sockets they open themselves, because the KxTcpSocket destructor leaves the descriptor
 * alone.
 */
#include "KxTcpSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KxNetworkException.h"
#include "KxTcpTimeoutSocket.h"
#include "LoopbackEcho.h"

namespace {

using kxnettest::Fd;

// Used as the connect time-out; the full-queue case expects at least 190 ms to pass, 10 ms less
// than this.
const KxTimePeriod kShort = KxTimePeriod::FromMilliseconds(200);

KxInetAddress LoopbackAddress(uint16_t port) { return KxInetAddress("127.0.0.1", port); }

// A listener on 127.0.0.1 (never accepting unless told).
Fd Listener(int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the system pick a free port, which callers read back with LocalPort.
  const sockaddr_in at = kxnettest::Loopback(0);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::listen(fd.Get(), backlog), 0);
  return fd;
}

// A port where nothing listens.
uint16_t ClosedPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in at = kxnettest::Loopback(0);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  return kxnettest::LocalPort(fd.Get());  // closed on return, never listened
}

// Fills the accept queue of `listener` so that the next SYN is dropped.
std::vector<Fd> FillBacklog(int listener) {
  std::vector<Fd> held;
  const sockaddr_in to = kxnettest::Loopback(kxnettest::LocalPort(listener));
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so that a connect to a full queue returns and the poll below can time it.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd.Get(), POLLOUT, 0};
    // A finished connect is writable within the 100 ms; a SYN that gets no answer leaves poll at
    // 0, which marks the queue as full. At most 16 connects are tried.
    const bool done = ::poll(&p, 1, 100) == 1;
    held.push_back(std::move(fd));
    if (!done) break;  // this one hangs: the queue is full
  }
  return held;
}

std::string Text(const KxNetworkException& e) { return e.what(); }

TEST(KxTcpSocketTest, FailedConnectsThrowAndCloseTheSocket) {
  Fd full = Listener(0);
  const std::vector<Fd> held = FillBacklog(full.Get());
  const uint16_t closed = ClosedPort();
  const struct {
    const char* name;
    uint16_t port;
    bool timed;
    const char* prefix;
  } cases[] = {
      {"plain to a closed port", closed, false, "Connect failed: "},
      {"timed to a closed port", closed, true, "Connect failed: "},
      {"timed to a full backlog", kxnettest::LocalPort(full.Get()), true, "Connect timed out: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KxTcpSocket socket;
    const auto start = std::chrono::steady_clock::now();
    try {
      if (c.timed) {
        socket.Connect(LoopbackAddress(c.port), kShort);
      } else {
        socket.Connect(LoopbackAddress(c.port));
      }
      ADD_FAILURE() << "connected";
    } catch (const KxNetworkException& e) {
      // Position 0 from rfind(prefix, 0) means the text starts with the prefix; the errno after it
      // is left unchecked.
      EXPECT_EQ(Text(e).rfind(c.prefix, 0), 0u) << Text(e);
    }
    EXPECT_FALSE(socket.IsOpen());
    if (std::string(c.prefix) == "Connect timed out: ") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    }
  }
}

TEST(KxTcpSocketTest, TimedConnectKeepsTheBlockingMode) {
  Fd listener = Listener(4);
  const uint16_t port = kxnettest::LocalPort(listener.Get());
  KxTcpSocket blocking;
  blocking.Connect(LoopbackAddress(port), kShort);
  EXPECT_FALSE(blocking.GetNonBlockingMode());
  // Asks the system itself, so a mode remembered wrongly by the object would show.
  EXPECT_EQ(::fcntl(blocking.GetHandle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(blocking.GetRemoteAddress().ToString(), "127.0.0.1:" + std::to_string(port));
  blocking.Close();

  KxTcpSocket nonBlocking;
  nonBlocking.SetNonBlockingMode(true);
  nonBlocking.Connect(LoopbackAddress(port), kShort);
  EXPECT_TRUE(nonBlocking.GetNonBlockingMode());
  EXPECT_NE(::fcntl(nonBlocking.GetHandle(), F_GETFL) & O_NONBLOCK, 0);
  nonBlocking.Close();
}

TEST(KxTcpSocketTest, ConnectToIpv6Throws) {
  KxTcpSocket socket;
  try {
    // The address conversion fails before any connect, and the timed form must close the socket it
    // had opened by then.
    socket.Connect(KxInetAddress("::1", 80), kShort);
    ADD_FAILURE();
  } catch (const KxNetworkException& e) {
    EXPECT_EQ(Text(e).rfind("Can not convert IPv6 address", 0), 0u) << Text(e);
  }
  EXPECT_FALSE(socket.IsOpen());
}

TEST(KxTcpSocketTest, BindUsesTheAnyAddressAndOnlyThePort) {
  KxTcpSocket socket(KxInetAddress("192.0.2.10", 0), false);
  socket.Bind();
  const KxInetAddress local = socket.GetLocalAddress();
  EXPECT_TRUE(local.IsAnyAddress());
  EXPECT_NE(local.GetPort(), 0);

  // The same port again, through the address-taking form.
  KxTcpSocket again;
  KxInetAddress wanted("192.0.2.10", local.GetPort());
  // Frees the port first: neither socket asks for address reuse, so the second bind would fail
  // while the first is open.
  socket.Close();
  again.Bind(wanted);
  EXPECT_EQ(again.GetLocalAddress().ToString(), "0.0.0.0:" + std::to_string(local.GetPort()));
  again.Close();
}

TEST(KxTcpSocketTest, ListenAcceptReadWrite) {
  KxTcpSocket server(KxInetAddress("127.0.0.1", 0), true);
  server.Bind();
  server.Listen(5);
  const uint16_t port = server.GetLocalAddress().GetPort();

  KxTcpSocket accepted;
  // Must run before the client connects: it shows that a time-out gives false and leaves the
  // target socket unopened.
  EXPECT_FALSE(server.Accept(accepted, KxTimePeriod::FromMilliseconds(50)));  // nobody came
  EXPECT_FALSE(accepted.IsOpen());

  Fd client = kxnettest::TcpClient(port);
  ASSERT_TRUE(server.Accept(accepted, KxTimePeriod(0, 0, 0, 1)));
  ASSERT_TRUE(accepted.IsOpen());
  EXPECT_EQ(accepted.GetRemoteAddress().GetPort(), kxnettest::LocalPort(client.Get()));

  char buf[16];
  // Here 0 means the time ran out; an orderly close gives 0 as well, so callers of the timed read
  // cannot tell the two apart by the result alone.
  EXPECT_EQ(accepted.Read(buf, sizeof buf, KxTimePeriod::FromMilliseconds(20)), 0);  // nothing yet
  ASSERT_TRUE(kxnettest::SendAll(client.Get(), "ping"));
  ASSERT_EQ(accepted.Read(buf, sizeof buf, KxTimePeriod(0, 0, 0, 1)), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(accepted.Write("pong", 4, KxTimePeriod(0, 0, 0, 1)), 4);
  EXPECT_EQ(kxnettest::RecvExact(client.Get(), 4), "pong");
  EXPECT_EQ(accepted.ShutdownSocket(), 0u);  // no more sending
  EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), 0);

  accepted.Close();
  EXPECT_EQ(accepted.Read(buf, sizeof buf, KxTimePeriod::FromMilliseconds(20)), -1);
  EXPECT_EQ(accepted.Write("x", 1, KxTimePeriod::FromMilliseconds(20)), -1);
  // Unlike read and write, shutting down a closed socket counts as success.
  EXPECT_EQ(accepted.ShutdownSocket(), 0u);
  EXPECT_TRUE(accepted.GetLocalAddress().IsAnyAddress());
  server.Close();
}

TEST(KxTcpSocketTest, CloseForceResetsTheConnection) {
  KxTcpSocket server(KxInetAddress("127.0.0.1", 0), true);
  server.Bind();
  server.Listen(5);
  Fd client = kxnettest::TcpClient(server.GetLocalAddress().GetPort());
  KxTcpSocket accepted;
  server.Accept(accepted);
  accepted.CloseForce();
  EXPECT_FALSE(accepted.IsOpen());
  errno = 0;
  EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), -1);
  EXPECT_EQ(errno, ECONNRESET);
  server.Close();
}

TEST(KxTcpSocketTest, OptionsAndReopening) {
  KxTcpSocket socket(KxInetAddress(), false);
  socket.Open();
  EXPECT_FALSE(socket.GetBoolSocketOption(KxSocket::REUSEADDR_SOCK_OPT));
  EXPECT_EQ(socket.SetBoolSocketOption(KxSocket::KEEPALIVE_SOCK_OPT, true), 0);
  EXPECT_TRUE(socket.GetBoolSocketOption(KxSocket::KEEPALIVE_SOCK_OPT));

  socket.SetNagleEnabled(false);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ::getsockopt(socket.GetHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
  EXPECT_EQ(noDelay, 1);

  socket.Reset();  // always reopens with address reuse
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_TRUE(socket.GetBoolSocketOption(KxSocket::REUSEADDR_SOCK_OPT));
  socket.Close();
  EXPECT_FALSE(socket.GetBoolSocketOption(KxSocket::REUSEADDR_SOCK_OPT));  // failed call reads false

  socket.SetNonBlockingMode(true);  // opens a closed socket first
  EXPECT_TRUE(socket.IsOpen());
  // True although the constructor got false: KxTcpSocket::Open would have passed that false on, so
  // this reopening takes another path.
  EXPECT_TRUE(socket.GetBoolSocketOption(KxSocket::REUSEADDR_SOCK_OPT));
  EXPECT_TRUE(socket.GetNonBlockingMode());
  socket.Close();

  try {
    socket.Listen(1);  // not open
    ADD_FAILURE();
  } catch (const KxNetworkException& e) {
    // The errno is appended as a decimal number, for example "Listen failed: 9" on Linux.
    EXPECT_EQ(Text(e), "Listen failed: " + std::to_string(EBADF));
    EXPECT_EQ(e.GetOsErrno(), EBADF);
  }
}

}  // namespace
