/*
 * Opens, binds and drives a datagram socket through KxSocket and KxIO. Construction and Reset
 * share one open-and-bind path. Both receive forms share one receive path and differ only in the
 * flags, while Read and Write go through ReadFrom and WriteTo with the remembered peer.
 */
#include "KxUdpSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "KxIO.h"
#include "KxNetworkException.h"

KxUdpSocket::KxUdpSocket(const KxInetAddress& localAddr, const KxInetAddress& remoteAddr)
    : KxUdpSocket(localAddr, remoteAddr, false) {}

KxUdpSocket::KxUdpSocket(const KxInetAddress& localAddr, const KxInetAddress& remoteAddr, bool broadcast)
    : m_localAddr(localAddr), m_remoteAddr(remoteAddr), m_broadcast(broadcast) {
  try {
    OpenAndBind();
  } catch (...) {
    Close();  // no object will exist to close it later
    throw;
  }
}

KxUdpSocket::~KxUdpSocket() = default;

void KxUdpSocket::OpenAndBind() {
  KxSocket::Open(SOCK_DGRAM, 0, false);
  // The option belongs to the descriptor, so it is set on every open: the new descriptor made by
  // Reset starts without it.
  if (m_broadcast && SetBoolSocketOption(BROADCAST_SOCK_OPT, true) != 0) {
    // Saved first, because building the message may allocate and overwrite errno.
    const int err = errno;
    throw KxNetworkException("::setsockopt(SO_BROADCAST) failed " + std::to_string(err), err);
  }
  KxSocket::Bind(m_localAddr);
}

void KxUdpSocket::Reset() {
  Close();
  OpenAndBind();
}

ssize_t KxUdpSocket::ReadFrom(char* buff, size_t bytes, KxInetAddress& remoteAddr) {
  return Receive(buff, bytes, 0, remoteAddr);
}

ssize_t KxUdpSocket::ReadQueued(char* buff, size_t bytes, KxInetAddress& remoteAddr) {
  return Receive(buff, bytes, MSG_DONTWAIT, remoteAddr);
}

ssize_t KxUdpSocket::Receive(char* buff, size_t bytes, int flags, KxInetAddress& remoteAddr) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = KxIO::RecvFrom(GetHandle(), buff, bytes, flags, reinterpret_cast<sockaddr*>(&from), &len);
  // An empty datagram also gives 0, so its sender is not recorded.
  if (n < 1) return n;
  remoteAddr = KxInetAddress(&from, static_cast<int>(len));
  return n;
}

ssize_t KxUdpSocket::WriteTo(const KxInetAddress& remoteAddr, const char* buff, size_t bytes) {
  sockaddr_in to{};
  remoteAddr.GetAddr(to);
  return KxIO::SendTo(GetHandle(), buff, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Passing m_remoteAddr as the output is what makes a later Write answer this sender.
ssize_t KxUdpSocket::Read(char* buff, size_t bytes) { return ReadFrom(buff, bytes, m_remoteAddr); }

ssize_t KxUdpSocket::Write(const char* buff, size_t bytes) { return WriteTo(m_remoteAddr, buff, bytes); }
