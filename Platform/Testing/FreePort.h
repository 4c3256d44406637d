#ifndef KXTEST_FREEPORT_H
#define KXTEST_FREEPORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kxtest {

// A port that was free for both TCP and UDP on every local address when
// asked (another process may still take it); 0 when none was found.
inline std::uint16_t FreeTcpUdpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    const bool bound = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool free = bound && ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(udp);
    ::close(tcp);
    if (free) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace kxtest

#endif
