#include "TcpPortHolders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "WaitFor.h"

namespace tcpportholders_test {

// A loopback TCP socket, closed with the object; port 0 takes a free one.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Socket() = default;
  explicit Socket(int taken) : fd(taken) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool Bind(std::uint16_t port = 0) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  std::uint16_t Port() const {
    sockaddr_in a = {};
    socklen_t size = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? ntohs(a.sin_port) : 0;
  }
  bool Connect(std::uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    ::close(fd);
    fd = -1;
  }
};

// What keeps a bind of the loopback address these sockets use out. Not the
// wildcard: the host's other work may hold the same port number on another
// address (bound to 127.0.0.2, say), and the wildcard's bind would name it.
std::vector<TcpPortHolders::Holder> Holders(std::uint16_t port) { return TcpPortHolders::Find("127.0.0.1", port); }

std::string Text(std::uint16_t port) { return TcpPortHolders::Describe(Holders(port)); }

std::string Me() { return "(pid " + std::to_string(::getpid()) + ", "; }

// Whatever holds a port is named with its addresses, its state and its
// process; a connection closed first on this side stays in TIME_WAIT with
// no process, and the port then counts as given to an outgoing connection.
TEST(TcpPortHoldersTest, ListenersConnectionsAndTimeWaitLeftoversAreNamed) {
  Socket listener;
  ASSERT_TRUE(listener.Bind());
  ASSERT_EQ(0, ::listen(listener.fd, 4));
  const std::string server = "127.0.0.1:" + std::to_string(listener.Port());

  Socket client;
  ASSERT_TRUE(client.Bind());
  const std::uint16_t port = client.Port();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(client.Connect(listener.Port()));
  Socket accepted(::accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);

  struct {
    const char* what;
    std::function<void()> step;
    std::uint16_t port;
    std::string text;
    bool outgoing;
  } cases[] = {
      {"a listener and its accepted connection", [] {}, listener.Port(), "a listener on " + server + " " + Me(), false},
      {"an open connection", [] {}, port, "a connection " + local + " -> " + server + " in ESTABLISHED " + Me(), true},
      {"a connection closed here first",
       [&] {
         client.Close();
         accepted.Close();
       },
       port,
       "a connection " + local + " -> " + server + " in TIME_WAIT (no process: the kernel keeps it for about a minute)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.step();
    EXPECT_TRUE(kxtest::WaitFor([&] { return Text(c.port).find(c.text) != std::string::npos; })) << Text(c.port);
    EXPECT_EQ(c.outgoing, TcpPortHolders::OutgoingConnection(Holders(c.port)));
  }
  // The TIME_WAIT leftover keeps out a listener's bind, whatever it asks.
  Socket server2;
  const int on = 1;
  ::setsockopt(server2.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  EXPECT_FALSE(server2.Bind(port));
}

// An IPv6 TCP socket bound to `address` (port 0: a free one), IPv6-only or
// not; -1 when this host has no such address.
int BoundV6(const char* address, bool v6Only, std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int only = v6Only ? 1 : 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, address, &a.sin6_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_storage a = {};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A port no socket of either family holds now (0 without IPv6): the kernel
// gives the dual-stack wildcard only such a port. A family's own free port
// may be held in the other family by the host's other work, which would
// then be named, rightly, where a case expects none.
std::uint16_t FreeInBothFamilies() {
  const int fd = BoundV6("::", false);
  const std::uint16_t port = fd >= 0 ? PortOf(fd) : 0;
  if (fd >= 0) ::close(fd);
  return port;
}

// A socket only bound (neither listening nor connected) holds its port as
// much as a listener, and is named with its process; that process's name,
// which any program sets, is named with its control bytes and escape
// sequences written out, never sent raw to a terminal or a log.
TEST(TcpPortHoldersTest, ASocketOnlyBoundIsNamedAndItsProgramsNameIsPrintedSafely) {
  char saved[17] = {};
  ASSERT_EQ(0, ::prctl(PR_GET_NAME, saved));
  ASSERT_EQ(0, ::prctl(PR_SET_NAME, "a\x1b[2J\\b\n\xc3"));
  Socket bound;
  ASSERT_TRUE(bound.Bind());
  const std::string text = Text(bound.Port());
  ::prctl(PR_SET_NAME, saved);
  EXPECT_NE(text.find("a socket bound to 127.0.0.1:" + std::to_string(bound.Port()) + " (CLOSE) (pid " +
                      std::to_string(::getpid()) + ", a\\x1B[2J\\x5Cb\\x0A\\xC3)"),
            std::string::npos)
      << text;
  EXPECT_FALSE(TcpPortHolders::OutgoingConnection(Holders(bound.Port())));
}

// Only a socket whose local address keeps the asked bind out is named: the
// same address, or either side the wildcard, IPv4 and IPv6 as the kernel
// weighs them (checked against the kernel's own bind).
TEST(TcpPortHoldersTest, OnlySocketsWhoseAddressConflictsWithTheBindAreNamed) {
  Socket listener;
  ASSERT_TRUE(listener.Bind(FreeInBothFamilies()));
  ASSERT_EQ(0, ::listen(listener.fd, 4));
  const std::uint16_t v4 = listener.Port();
  Socket dual(BoundV6("::", false));
  Socket v6Only(BoundV6("::", true, FreeInBothFamilies()));
  const bool ipv6 = dual.fd >= 0 && v6Only.fd >= 0 && ::listen(dual.fd, 4) == 0 && ::listen(v6Only.fd, 4) == 0;
  struct {
    const char* what;
    std::uint16_t port;
    const char* address;
    bool askedV6Only;
    bool named;
  } cases[] = {
      {"the same address", v4, "127.0.0.1", false, true},
      {"the asked IPv4 wildcard", v4, "0.0.0.0", false, true},
      {"another address", v4, "127.0.0.2", false, false},
      {"the asked IPv6 wildcard, taking IPv4 too", v4, "[::]", false, true},
      {"the asked IPv6 wildcard, IPv6-only", v4, "::", true, false},
      {"an IPv6 address", v4, "::1", false, false},
      {"its IPv4-mapped form", v4, "::ffff:127.0.0.1", false, true},
      {"IPv6 wildcard taking IPv4 too, asked for an IPv4 address", PortOf(dual.fd), "127.0.0.1", false, true},
      {"IPv6 wildcard taking IPv4 too, asked for an IPv6 address", PortOf(dual.fd), "::1", false, true},
      {"IPv6-only wildcard, asked for the IPv4 wildcard", PortOf(v6Only.fd), "0.0.0.0", false, false},
      {"IPv6-only wildcard, asked for an IPv4-mapped address", PortOf(v6Only.fd), "::ffff:127.0.0.1", false, false},
      {"IPv6-only wildcard, asked for an IPv6 address", PortOf(v6Only.fd), "::1", false, true},
  };
  for (const auto& c : cases) {
    if (c.port != v4 && !ipv6) continue;  // a host without IPv6
    SCOPED_TRACE(c.what);
    const std::vector<TcpPortHolders::Holder> found = TcpPortHolders::Find(c.address, c.port, c.askedV6Only);
    EXPECT_EQ(c.named, !found.empty()) << TcpPortHolders::Describe(found);
    // The kernel agrees: a bind to that address is refused exactly when a holder is named.
    std::string bare = c.address;
    if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    if (bare.find(':') == std::string::npos) {
      Socket probe;
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(c.port);
      ::inet_pton(AF_INET, bare.c_str(), &a.sin_addr);
      EXPECT_EQ(c.named, ::bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) << bare;
    } else {
      const int fd = BoundV6(bare.c_str(), c.askedV6Only, c.port);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(c.named, fd < 0) << bare;
    }
  }
}

}  // namespace tcpportholders_test
