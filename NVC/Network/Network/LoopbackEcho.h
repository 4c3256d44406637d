#ifndef LOOPBACKECHO_H
#define LOOPBACKECHO_H

// Trivial echo servers and raw loopback clients for the server tests and
// benchmarks. Header-only: nothing here belongs in the library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "KxTcpServer.h"
#include "KxUdpServer.h"
#include "Mutex.h"

namespace kxnettest {

// Sole holder of a raw descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  void Reset() {
    if (m_fd != -1) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  return sin;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
  return ntohs(sin.sin_port);
}

// A blocking TCP client connected to 127.0.0.1:port (-1 inside on failure).
inline Fd TcpClient(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return Fd();
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A UDP socket bound to 127.0.0.1 on a free port.
inline Fd UdpClient() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in at = Loopback(0);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return Fd();
  return fd;
}

// Waits up to `ms` for `fd` to be readable.
inline bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Up to `bytes` bytes, each chunk within `ms`; shorter when the peer closed,
// failed or went quiet.
inline std::string RecvExact(int fd, size_t bytes, int ms = 5000) {
  std::string out(bytes, '\0');
  size_t done = 0;
  while (done < bytes && WaitReadable(fd, ms)) {
    const ssize_t n = ::recv(fd, &out[done], bytes - done, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// What recv gives right after the peer closed: 0 (orderly) or -1 (reset).
inline ssize_t RecvAfterClose(int fd, int ms = 5000) {
  if (!WaitReadable(fd, ms)) return 1;  // still open
  char c;
  return ::recv(fd, &c, 1, 0);
}

inline bool SendDatagram(int fd, uint16_t port, const std::string& data) {
  const sockaddr_in to = Loopback(port);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

// One datagram within `ms`; nullopt-like empty flag through `ok`.
inline std::string RecvDatagram(int fd, bool& ok, int ms = 5000) {
  ok = false;
  if (!WaitReadable(fd, ms)) return std::string();
  std::string out(65536, '\0');
  const ssize_t n = ::recv(fd, &out[0], out.size(), 0);
  if (n < 0) return std::string();
  ok = true;
  out.resize(static_cast<size_t>(n));
  return out;
}

// Echoes every byte until the peer closes; Stop shuts the socket down.
class EchoTcpConnection : public KxTcpConnection {
 public:
  explicit EchoTcpConnection(KxTcpSocket* socket) : m_socket(socket) {}
  ~EchoTcpConnection() override {
    Unregister();
    m_socket->Close();
  }
  void Run() override {
    char buf[4096];
    for (;;) {
      const ssize_t n = m_socket->Read(buf, sizeof buf);
      if (n <= 0) return;
      if (m_socket->Write(buf, static_cast<size_t>(n)) != n) return;
    }
  }
  void Stop() override { m_socket->Shutdown(SHUT_RDWR); }

 private:
  std::unique_ptr<KxTcpSocket> m_socket;
};

// A TCP echo server on a free port of 0.0.0.0, bound at construction.
class EchoTcpServer : public KxTcpServer {
 public:
  EchoTcpServer(int maxPool, int startPool, int stopTimeoutMs = 1000)
      : KxTcpServer(static_cast<unsigned short>(0), stopTimeoutMs, maxPool, startPool, true, KxTimePeriod(0, 0, 0, 60),
                    nullptr, nullptr) {
    Bind(200);
  }
  ~EchoTcpServer() override { Stop(); }

  uint16_t Port() const { return GetLocalAddress().GetPort(); }
  uint64_t Accepted() const { return m_counter; }
  uint64_t Invalid() const { return m_invalidCounter; }
  size_t Registered() {
    kstr::Lock<KxCriticalSection> lock(m_sync);
    return m_map.size();
  }
  const char* State() const { return m_state; }

  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override {
    return std::make_unique<EchoTcpConnection>(socket).release();
  }
};

// Replies to every datagram with the datagram.
class EchoUdpConnection : public KxUdpConnection {
 public:
  void Run() override { Send(m_buffer, m_bufferLength); }
  void Stop() override {}
};

// A UDP echo server on a free port of 0.0.0.0 with `receivers` threads.
class EchoUdpServer : public KxUdpServer {
 public:
  explicit EchoUdpServer(int receivers, int stopTimeoutMs = 1000)
      : KxUdpServer(static_cast<unsigned short>(0), stopTimeoutMs, receivers) {}
  ~EchoUdpServer() override { Stop(); }

  uint16_t Port() const { return m_socket.GetLocalAddress().GetPort(); }
  const char* State() const { return m_state; }

  KxUdpConnection* CreateConnection() override { return std::make_unique<EchoUdpConnection>().release(); }
};

}  // namespace kxnettest

#endif
