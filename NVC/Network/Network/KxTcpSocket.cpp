/*
 * Implements TCP stream operations on top of KxSocket, which holds the descriptor, and the KxIO
 * and KxSelect helpers. Setup steps and connects report failure by throwing with the errno, while
 * reads and writes return -1 or 0 like the calls beneath them. Timed forms wait for readiness
 * first and then do the plain operation; the timed connect instead starts the connection in
 * non-blocking mode and waits for its outcome.
 */
#include "KxTcpSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <string>

#include "KxIO.h"
#include "KxNetworkException.h"
#include "KxSelect.h"

KxTcpSocket::KxTcpSocket() = default;

KxTcpSocket::KxTcpSocket(const KxInetAddress& inetAddr, bool reuseAddr)
    : m_inetAddr(inetAddr), m_reuseAddr(reuseAddr) {}

KxTcpSocket::~KxTcpSocket() = default;

KxErrorCode KxTcpSocket::Open() {
  // Repeated calls are harmless, which lets Bind and Connect call this first; an already open
  // socket keeps the address-reuse setting it was opened with.
  if (!IsOpen()) KxSocket::Open(SOCK_STREAM, 0, m_reuseAddr);
  return 0;
}

void KxTcpSocket::Reset() {
  Close();
  KxSocket::Open(SOCK_STREAM, 0, true);
}

void KxTcpSocket::Bind() {
  Open();
  KxSocket::Bind(m_inetAddr);
}

void KxTcpSocket::Bind(const KxInetAddress& address) {
  Open();
  // Stored once Open has succeeded, so a later Bind without an address uses it again.
  m_inetAddr = address;
  KxSocket::Bind(m_inetAddr);
}

void KxTcpSocket::Listen(int backlog) {
  if (KxIO::Listen(GetHandle(), backlog) == -1) KxThrowNetworkError("Listen failed: ", errno);
}

void KxTcpSocket::Accept(KxTcpSocket& newSocket) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = KxIO::Accept(GetHandle(), reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd == -1) KxThrowNetworkError("Accept() failed: ", errno);
  newSocket.SetHandle(fd);
}

bool KxTcpSocket::Accept(KxTcpSocket& newSocket, const KxTimePeriod& timeout) {
  // An empty wait would sleep out the time-out (or forever) for nothing.
  if (!IsOpen()) KxThrowNetworkError("Select() failed in Accept(): ", EBADF);
  KxSelect select;
  select.AddReader(GetHandle());
  select.AddWriter(GetHandle());
  select.AddException(GetHandle());
  const int r = select.Select(timeout, true);
  if (r == -1) KxThrowNetworkError("Select() failed in Accept(): ", errno);
  if (r == 0) return false;
  // The one-argument Accept is virtual, so a derived socket's own version takes the client here.
  Accept(newSocket);
  return true;
}

// A failed connect releases only the descriptor (KxSocket::Close): a derived
// Close, such as the time-out socket's, would retire the object for good.
void KxTcpSocket::Connect(const KxInetAddress& remoteAddr) {
  Open();
  sockaddr_in sin{};
  remoteAddr.GetAddr(sin);
  if (KxIO::Connect(GetHandle(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    KxSocket::Close();
    KxThrowNetworkError("Connect failed: ", err);
  }
}

void KxTcpSocket::Connect(const KxInetAddress& remoteAddr, const KxTimePeriod& timeout) {
  Open();
  const bool wasNonBlocking = GetNonBlockingMode();
  SetNonBlockingMode(true);
  sockaddr_in sin{};
  try {
    // The socket is already open here, so a conversion failure, as for an IPv6 address, must close
    // it before the exception goes on.
    remoteAddr.GetAddr(sin);
  } catch (...) {
    KxSocket::Close();
    throw;
  }
  if (KxIO::Connect(GetHandle(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN) {
    const int err = errno;
    KxSocket::Close();
    KxThrowNetworkError("Connect failed: ", err);
  }
  KxSelect select;
  select.AddWriter(GetHandle());
  if (select.Select(timeout, true) <= 0) {
    const int err = errno;
    KxSocket::Close();
    KxThrowNetworkError("Connect timed out: ", err);
  }
  // A socket turns writable when a connect fails as well as when it succeeds, so the outcome needs
  // its own check.
  if (!KxIO::IsConnected(GetHandle())) {
    const int err = errno;
    KxSocket::Close();
    KxThrowNetworkError("Connect failed: ", err);
  }
  if (!wasNonBlocking) SetNonBlockingMode(false);
}

void KxTcpSocket::SetNagleEnabled(bool enable) {
  // TCP_NODELAY is the inverse of Nagle: SetNagleEnabled(false) sets it to 1.
  const int noDelay = enable ? 0 : 1;
  if (::setsockopt(GetHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
    KxThrowNetworkError("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: ", errno);
  }
}

ssize_t KxTcpSocket::Read(char* buff, size_t bytes) { return KxIO::Recv(GetHandle(), buff, bytes, 0); }

ssize_t KxTcpSocket::Read(char* buff, size_t bytes, const KxTimePeriod& timeout) {
  return KxSocket::Read(buff, bytes, timeout);
}

ssize_t KxTcpSocket::Write(const char* buff, size_t bytes) { return KxIO::Send(GetHandle(), buff, bytes, 0); }

ssize_t KxTcpSocket::Write(const char* buff, size_t bytes, const KxTimePeriod& timeout) {
  if (!IsOpen()) {
    errno = EBADF;
    return -1;
  }
  KxSelect select;
  select.AddWriter(GetHandle());
  const int r = select.Select(timeout, true);
  if (r <= 0) return r;
  // The class name switches off virtual dispatch: KxTcpTimeoutSocket::Write calls this timed form,
  // and a virtual call back would recurse without end.
  return KxTcpSocket::Write(buff, bytes);
}

void KxTcpSocket::CloseForce() {
  if (!IsOpen()) return;
  linger hard{1, 0};
  ::setsockopt(GetHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  CloseSocket();
  SetHandle(-1);
}
