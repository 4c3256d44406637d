#ifndef KSTR_SOCKET_H
#define KSTR_SOCKET_H

#include <cerrno>

#include "BasicException.h"
#include "BasicSocket.h"

namespace kstr {

// A socket of the address family of T (SockAddrIn or SockAddrIn6).
template <class T>
class Socket : public BasicSocket {
 public:
  Socket(int type, int protocol) : BasicSocket(T::Family, type, protocol) {}
  explicit Socket(int fd) : BasicSocket(fd) {}

  void Bind(const T& address) {
    if (::bind(GetFD(), address.Get(), address.Size()) != 0) throw SysException("bind", errno);
  }
  // The new descriptor with `peer` filled, or -1 with errno set.
  int Accept(T& peer, int flags = SOCK_CLOEXEC) {
    socklen_t length = peer.Size();
    return BasicSocket::Accept(peer.GetMutable(), &length, flags);
  }
};

}  // namespace kstr

#endif
