#include "PortReservation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <vector>

namespace {

// A TCP socket bound to `address`:`port`, optionally with SO_REUSEADDR;
// -1 when the bind fails.
int BoundSocket(std::uint16_t port, in_addr_t address, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PortReservation, KeepsOthersOffAndLetsAReusingServerListen) {
  std::uint16_t port = 0;
  {
    const kxtest::PortReservation reserved;
    port = reserved.Port();
    ASSERT_NE(port, 0);
    // A socket without SO_REUSEADDR (another process's) cannot have it.
    for (in_addr_t address : {INADDR_ANY, INADDR_LOOPBACK}) {
      const int other = BoundSocket(port, address, false);
      EXPECT_EQ(other, -1) << address;
      if (other >= 0) ::close(other);
    }
    // A server that sets it (as the broker and PostgreSQL do) binds,
    // listens and takes connections; a second listener does not.
    const int server = BoundSocket(port, INADDR_LOOPBACK, true);
    ASSERT_GE(server, 0);
    ASSERT_EQ(::listen(server, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int second = BoundSocket(port, INADDR_ANY, true);
    EXPECT_EQ(second, -1);
    if (second >= 0) ::close(second);
    ::close(client);
    ::close(server);
  }
  // Released with the reservation.
  const int after = BoundSocket(port, INADDR_ANY, false);
  EXPECT_GE(after, 0);
  if (after >= 0) ::close(after);
}

// Servers set up side by side (each with its own reservations) must never
// be handed the same port.
TEST(PortReservation, ReservationsAliveTogetherHoldDistinctPorts) {
  std::vector<std::unique_ptr<kxtest::PortReservation>> held;
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<kxtest::PortReservation>());
    ASSERT_NE(held.back()->Port(), 0);
    EXPECT_TRUE(ports.insert(held.back()->Port()).second) << held.back()->Port();
  }
}

}  // namespace
