#ifndef HTTPTESTSUPPORT_H
#define HTTPTESTSUPPORT_H

// Loopback helpers for the HTTP tests and benchmarks. Header-only: nothing
// here belongs in the library.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "KxHttpServer.h"
#include "LoopbackEcho.h"

namespace kxhttptest {

// Everything the peer sends until it closes (or `ms` of silence).
inline std::string RecvAll(int fd, int ms = 5000) {
  std::string out;
  char buf[4096];
  while (kxnettest::WaitReadable(fd, ms)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `request` to 127.0.0.1:port and returns the whole reply.
inline std::string Exchange(uint16_t port, const std::string& request) {
  kxnettest::Fd fd = kxnettest::TcpClient(port);
  if (fd.Get() < 0 || !kxnettest::SendAll(fd.Get(), request)) return "<connect failed>";
  return RecvAll(fd.Get());
}

// A client of 127.0.0.1:port from the loopback address `from` (another
// host for a per-address cap); -1 inside when it cannot connect.
inline kxnettest::Fd TcpClientFrom(const char* from, uint16_t port) {
  kxnettest::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = kxnettest::Loopback(0);
  ::inet_pton(AF_INET, from, &at.sin_addr);
  const sockaddr_in to = kxnettest::Loopback(port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return kxnettest::Fd();
  return fd;
}

// Sends `request` from `from`, ends the sending side and returns the reply.
// The server sees the end and closes, which ends the read; the limit only
// stops a server that never does, so a loaded machine's slow answer is not
// read as none.
inline std::string ExchangeFrom(const char* from, uint16_t port, const std::string& request) {
  kxnettest::Fd fd = TcpClientFrom(from, port);
  if (fd.Get() < 0 || !kxnettest::SendAll(fd.Get(), request)) return "<connect failed>";
  ::shutdown(fd.Get(), SHUT_WR);
  return RecvAll(fd.Get(), 60000);
}

// An HTTP server on a free port, bound before its thread starts.
class TestHttpServer : public KxHttpServer {
 public:
  TestHttpServer(const std::string& root, unsigned int timeout, KxTcpSocketFactory* factory = nullptr)
      : KxHttpServer(Any(), factory, root, timeout) {
    Bind(200);
  }
  ~TestHttpServer() override { Stop(); }
  uint16_t Port() const { return GetLocalAddress().GetPort(); }

 private:
  static KxInetAddress& Any() {
    static KxInetAddress any;
    return any;
  }
};

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kxhttptest

#endif
