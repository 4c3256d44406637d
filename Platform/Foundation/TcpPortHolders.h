#ifndef KXTCPPORTHOLDERS_H
#define KXTCPPORTHOLDERS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What holds a local TCP port on this host, as the kernel lists its sockets
// (its socket diagnostics; /proc/net/tcp and /proc/net/tcp6 where those
// cannot be asked, which list no socket that is only bound): listeners,
// sockets only bound to it, and connections whose local end is the port
// (closed ones in TIME_WAIT too), each with the process owning it where
// /proc shows one. For the message of a bind that found the port in use.
// Linux only; elsewhere nothing is found. Thread-safe (no state).
class TcpPortHolders {
 public:
  struct Holder {
    std::string local;   // "127.0.0.1:55880", "[::]:55880"
    std::string remote;  // the peer of a connection; empty for a listener or a bound socket
    std::string state;   // "LISTEN", "ESTABLISHED", "TIME_WAIT", ...; "CLOSE" for a socket only bound
    pid_t pid = 0;       // 0: no process seen (a TIME_WAIT one has none)
    // That process's name as it set it (any program may), fit to print:
    // bytes outside printable ASCII, and the backslash, as \xHH.
    std::string program;
  };

  // Every socket of this host on `port` whose local address keeps out a
  // bind to `address` (numeric IPv4 or IPv6, brackets allowed): the same
  // address, or either side the wildcard, IPv4 and IPv6 as the kernel
  // weighs them (an IPv6 socket on [::] that is not IPv6-only takes every
  // IPv4 address too; one on [::ffff:a.b.c.d] that IPv4 address). `v6Only`:
  // the bind is an IPv6-only socket's. An address that is no numeric one
  // matches every socket on the port. Listeners first, then in the kernel's
  // order.
  static std::vector<Holder> Find(const std::string& address, std::uint16_t port, bool v6Only = false);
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
