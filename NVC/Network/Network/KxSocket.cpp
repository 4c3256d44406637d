/*
 * Implements the descriptor handling that derived sockets build on: opening, binding, options, a
 * timed read and closing. Open stores a new descriptor through SetHandle, the other calls work on
 * whatever GetHandle returns, and Close sets it back to -1. System failures while opening, binding
 * or changing the blocking mode are thrown with their errno, while the option calls and reads
 * report through their result.
 */
#include "KxSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "KxIO.h"
#include "KxNetworkException.h"
#include "KxSelect.h"

KxSocket::~KxSocket() = default;

void KxSocket::Close() {
  if (!IsOpen()) return;
  // CloseSocket reads the handle, so it must run before the handle becomes -1. After that a second
  // Close does nothing.
  CloseSocket();
  SetHandle(-1);
}

KxErrorCode KxSocket::CloseSocket() { return static_cast<KxErrorCode>(KxIO::Close(GetHandle())); }

KxErrorCode KxSocket::Shutdown(int how) { return static_cast<KxErrorCode>(KxIO::Shutdown(GetHandle(), how)); }

KxErrorCode KxSocket::ShutdownSocket() {
  if (!IsOpen()) return 0;
  return Shutdown(SHUT_WR);
}

KxInetAddress KxSocket::GetLocalAddress() const { return NameOf(::getsockname); }

KxInetAddress KxSocket::GetRemoteAddress() const { return NameOf(::getpeername); }

KxInetAddress KxSocket::NameOf(int (*call)(int, sockaddr*, socklen_t*)) const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  // An address of another family is refused, since its bytes would be misread as a sockaddr_in.
  if (call(GetHandle(), reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET) {
    return KxInetAddress();
  }
  return KxInetAddress(&sin, static_cast<int>(len));
}

ssize_t KxSocket::Read(char* buff, size_t bytes, const KxTimePeriod& timeout) {
  const SOCKET fd = GetHandle();
  if (fd == -1) return -1;
  pollfd p{fd, POLLIN, 0};
  // Errors and hang-ups count as readable too, so the read below is made and can report them
  // itself. It is virtual, so a derived class's own Read runs here.
  if (KxSelect::Poll(&p, 1, timeout, false) == 1 && KxSelect::IsReadable(p.revents)) {
    return Read(buff, bytes);
  }
  return 0;
}

void KxSocket::SetNonBlockingMode(bool nonBlocking) {
  if (!IsOpen()) Reset();
  const int flags = ::fcntl(GetHandle(), F_GETFL);
  if (flags == -1) KxThrowNetworkError("fcntl F_GETFL failed: ", errno);
  // The second system call is skipped when the mode already fits, and the other status flags are
  // kept.
  if (((flags & O_NONBLOCK) != 0) != nonBlocking) {
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(GetHandle(), F_SETFL, wanted) == -1) KxThrowNetworkError("fcntl/ioctlsocket failed: ", errno);
  }
  // Recorded only once the descriptor has the mode; a throw above leaves the old value.
  m_isNonBlocking = nonBlocking;
}

int KxSocket::SetBoolSocketOption(KxBoolSocketOptions optName, bool optVal) {
  const int value = optVal ? 1 : 0;
  return ::setsockopt(GetHandle(), SOL_SOCKET, optName, &value, sizeof value);
}

bool KxSocket::GetBoolSocketOption(KxBoolSocketOptions optName) const {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(GetHandle(), SOL_SOCKET, optName, &value, &len) != 0) return false;
  return value == 1;
}

void KxSocket::Open(int type, int protocol, bool reuseAddr) {
  // A descriptor fresh from socket() without SOCK_NONBLOCK is blocking, so the remembered mode has
  // to start over on a reopen.
  m_isNonBlocking = false;
  const int fd = ::socket(AF_INET, type, protocol);
  if (fd == -1) KxThrowNetworkError("::socket() failed ", errno);
  SetHandle(fd);
  if (SetBoolSocketOption(REUSEADDR_SOCK_OPT, reuseAddr) != 0) {
    // Saved first, because Close makes system calls that may overwrite errno.
    const int err = errno;
    Close();
    KxThrowNetworkError("::setsockopt() failed ", err);
  }
}

void KxSocket::Bind(const KxInetAddress& localAddress) {
  sockaddr_in sin{};
  localAddress.GetAddr(sin);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (KxIO::Bind(GetHandle(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == -1) {
    // The number alone names neither the port nor the cause.
    const int err = errno;
    // On Linux a taken port 8080 gives "Bind failed: 98 (port 8080: address already in use)". The
    // port is held in network byte order, hence ntohs.
    throw KxNetworkException("Bind failed: " + std::to_string(err) + " (port " +
                                 std::to_string(ntohs(sin.sin_port)) + ": " +
                                 (err == EADDRINUSE ? std::string("address already in use") : std::strerror(err)) + ")",
                             err);
  }
}
