/*
 * Runs a small TCP server on one background thread that polls a wake pipe, the listening socket
 * and the open connections. The constructor sets up the sockets and the pipe before starting the
 * thread; the destructor writes to the pipe to end the loop. Sessions run on that one thread, so a
 * session that blocks holds up the others and the shutdown.
 */
#include "KxLoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

KxLoopbackListener::KxLoopbackListener(std::uint16_t port, Factory factory, const std::string& address)
    : m_factory(std::move(factory)) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  int on = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(m_listen);
    throw std::runtime_error("cannot listen: bad address " + address);
  }
  addr.sin_port = htons(port);
  socklen_t len = sizeof(addr);
  // getsockname replaces a requested port 0 with the one bound. The pipe comes last, so a failure
  // leaves only m_listen to close.
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(m_listen, 64) != 0 ||
      ::pipe2(m_wake, O_CLOEXEC) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(m_listen);
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(err));
  }
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] { Run(); });
}

KxLoopbackListener::~KxLoopbackListener() {
  char b = 0;
  (void)!::write(m_wake[1], &b, 1);
  // Join before closing, as Run still uses these descriptors until it returns.
  m_thread.join();
  ::close(m_wake[0]);
  ::close(m_wake[1]);
  ::close(m_listen);
}

void KxLoopbackListener::SendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void KxLoopbackListener::Run() {
  struct Connection {
    int fd;
    std::unique_ptr<Session> session;
  };
  std::vector<Connection> conns;
  for (;;) {
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
    for (const Connection& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // Serve the existing connections before the vector can grow.
    for (std::size_t i = conns.size(); i-- > 0;) {
      // Connection i sits at fds[i + 2], after the pipe and the listener. Going backwards, an
      // erase shifts only entries already handled.
      if (!fds[i + 2].revents || conns[i].session->OnReadable(conns[i].fd)) continue;
      ::close(conns[i].fd);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back(Connection{fd, m_factory()});
    }
  }
  for (const Connection& c : conns) ::close(c.fd);
}
