#ifndef KXTEST_PORTRESERVATION_H
#define KXTEST_PORTRESERVATION_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kxtest {

// A free TCP port held until destruction: a socket bound to it on the IPv4
// wildcard with SO_REUSEADDR, never listening. Meanwhile no other socket on
// the machine binds the port without SO_REUSEADDR and no outgoing connection
// is given it, while a server that sets SO_REUSEADDR (the broker, in this
// process or a child) binds and listens beside it. Two reservations alive at
// once never share a port. The port is also free for UDP when reserved, but
// not held for it: a UDP server sets no SO_REUSEADDR (nothing lingers after
// it), so none can bind beside a holder. A port merely probed free (bound,
// read, closed) is free only when asked: on a shared machine anything may
// take it before the server binds. Port() is 0 when none could be reserved.
class PortReservation {
 public:
  PortReservation() {
    for (int attempt = 0; attempt < 50 && m_port == 0; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      socklen_t len = sizeof a;
      const bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                         ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const bool udpFree = bound && udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (udp >= 0) ::close(udp);
      if (udpFree) {
        m_fd = fd;
        m_port = ntohs(a.sin_port);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~PortReservation() {
    if (m_fd >= 0) ::close(m_fd);
  }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  std::uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

}  // namespace kxtest

#endif
