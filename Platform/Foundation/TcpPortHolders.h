#ifndef KXTCPPORTHOLDERS_H
#define KXTCPPORTHOLDERS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What holds a local TCP port on this host, as the kernel lists its sockets
// in /proc/net/tcp and /proc/net/tcp6: listeners, sockets bound to it, and
// connections whose local end is the port (closed ones in TIME_WAIT too),
// each with the process owning it where /proc shows one. For the message of
// a bind that found the port in use. Reads /proc only; elsewhere nothing is
// found. Thread-safe (no state).
class TcpPortHolders {
 public:
  struct Holder {
    std::string local;   // "127.0.0.1:55880", "[::]:55880"
    std::string remote;  // the peer of a connection; empty for a listener or a bound socket
    std::string state;   // "LISTEN", "ESTABLISHED", "TIME_WAIT", ...; "CLOSE" for a socket only bound
    pid_t pid = 0;       // 0: no process seen (a TIME_WAIT one has none)
    std::string program; // that process's name
  };

  // Every socket of this host whose local port is `port`, listeners first,
  // then in the kernel's order.
  static std::vector<Holder> Find(std::uint16_t port);
  // One text naming them, e.g. "a listener on 0.0.0.0:55880 (pid 12,
  // nginx)" or "a connection 127.0.0.1:55880 -> 10.0.0.9:443 in TIME_WAIT
  // (no process: the kernel keeps it for about a minute)", several joined
  // by "; ", at most `most` of them and then how many more; "nothing that
  // this process can see" when there is none.
  static std::string Describe(const std::vector<Holder>& holders, std::size_t most = 4);
  // True when a connection holds the port and nothing listens on it: the
  // port was given to an outgoing connection, as a port of the ephemeral
  // range can be unless it is reserved. (A listener's accepted connections
  // share its port.)
  static bool OutgoingConnection(const std::vector<Holder>& holders);
};

#endif
