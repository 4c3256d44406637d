/*
 * Wraps the socket calls; Resume repeats those that can simply be called again after EINTR. An
 * interrupted Connect cannot be repeated that way, so it polls for the outcome and then asks
 * IsConnected. Bind, Listen, Close and Shutdown go straight through.
 */
#include "KxIO.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <class F>
auto Resume(F call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    // errno has a meaning only after a failed call, so r is tested first.
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

int KxIO::Accept(int fd, sockaddr* addr, socklen_t* addrLen) {
  return Resume([&] { return ::accept(fd, addr, addrLen); });
}

int KxIO::Bind(int fd, const sockaddr* addr, socklen_t addrLen) { return ::bind(fd, addr, addrLen); }

int KxIO::Listen(int fd, int backlog) { return ::listen(fd, backlog); }

int KxIO::Connect(int fd, const sockaddr* addr, socklen_t addrLen) {
  if (::connect(fd, addr, addrLen) == 0) return 0;
  // A second connect would not wait for the attempt already under way. Other errors are final
  // here, including EINPROGRESS from a non-blocking descriptor.
  if (errno != EINTR) return -1;
  // The connection goes on in the background: wait for its outcome.
  pollfd p{fd, POLLOUT, 0};
  if (Resume([&] { return ::poll(&p, 1, -1); }) < 0) return -1;
  // poll also reports a failed attempt as ready, so readiness alone does not prove a connection.
  return IsConnected(fd) ? 0 : -1;
}

int KxIO::Close(int fd) { return ::close(fd); }

int KxIO::Shutdown(int fd, int how) { return ::shutdown(fd, how); }

ssize_t KxIO::Send(int fd, const void* buffer, size_t bytes, int flags) {
  return Resume([&] { return ::send(fd, buffer, bytes, flags | MSG_NOSIGNAL); });
}

ssize_t KxIO::Recv(int fd, void* buffer, size_t bytes, int flags) {
  return Resume([&] { return ::recv(fd, buffer, bytes, flags); });
}

ssize_t KxIO::SendTo(int fd, const void* buffer, size_t bytes, int flags, const sockaddr* to, socklen_t toLen) {
  return Resume([&] { return ::sendto(fd, buffer, bytes, flags | MSG_NOSIGNAL, to, toLen); });
}

ssize_t KxIO::RecvFrom(int fd, void* buffer, size_t bytes, int flags, sockaddr* from, socklen_t* fromLen) {
  return Resume([&] { return ::recvfrom(fd, buffer, bytes, flags, from, fromLen); });
}

int KxIO::Select(int nfds, fd_set* readers, fd_set* writers, fd_set* exceptions) {
  // On failure select leaves the sets as they were, so a retry sees them whole.
  return Resume([&] { return ::select(nfds, readers, writers, exceptions, nullptr); });
}

int KxIO::Select(int nfds, fd_set* readers, fd_set* writers, fd_set* exceptions, const timeval& timeout) {
  // Linux lowers `left` by the time waited, so a resumed call waits only for
  // the rest.
  timeval left = timeout;
  return Resume([&] { return ::select(nfds, readers, writers, exceptions, &left); });
}

bool KxIO::IsConnected(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  // Reading SO_ERROR clears it, so the reason is moved to errno here; a second call would not find
  // it again.
  if (error != 0) {
    errno = error;
    return false;
  }
  // A socket that was never connected has no pending error; getpeername tells it apart by failing
  // with ENOTCONN.
  sockaddr_storage peer;
  socklen_t peerLen = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
}
