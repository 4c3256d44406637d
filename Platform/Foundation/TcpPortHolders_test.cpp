#include "TcpPortHolders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

std::string Text(std::uint16_t port) { return TcpPortHolders::Describe(TcpPortHolders::Find(port)); }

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
    EXPECT_EQ(c.outgoing, TcpPortHolders::OutgoingConnection(TcpPortHolders::Find(c.port)));
  }
  // The TIME_WAIT leftover keeps out a listener's bind, whatever it asks.
  Socket server2;
  const int on = 1;
  ::setsockopt(server2.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  EXPECT_FALSE(server2.Bind(port));
}

}  // namespace tcpportholders_test
