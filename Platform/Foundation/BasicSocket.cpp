/*
 * Wraps the socket calls on one owned descriptor and turns most failures into SysException.
 */
#include "BasicSocket.h"

#include <unistd.h>

#include <cerrno>

#include "BasicException.h"

namespace kstr {

// Setting close-on-exec in the socket call itself leaves no gap in which another thread's fork and
// exec could inherit the descriptor.
BasicSocket::BasicSocket(int family, int type, int protocol) : m_fd(::socket(family, type | SOCK_CLOEXEC, protocol)) {
  if (m_fd < 0) throw SysException("socket", errno);
}

BasicSocket::~BasicSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

int BasicSocket::SetOption(int level, int name, int value) {
  return ::setsockopt(m_fd, level, name, &value, sizeof value);
}

void BasicSocket::Listen(int backlog) {
  if (::listen(m_fd, backlog) != 0) throw SysException("listen", errno);
}

void BasicSocket::Shutdown(ShutdownType how) {
  if (::shutdown(m_fd, how) != 0) throw SysException("shutdown", errno);
}

int BasicSocket::Accept(sockaddr* peer, socklen_t* length, int flags) { return ::accept4(m_fd, peer, length, flags); }

}  // namespace kstr
