#ifndef KXUDPSOCKET_H
#define KXUDPSOCKET_H

#include "KxSocket.h"

// An IPv4 datagram socket, open and bound to 0.0.0.0 and the port of the
// local address from construction on. It remembers a remote address: Read
// records the sender of the datagram, Write sends to it, so a Read followed
// by a Write answers the last sender.
//
// Construction and Reset throw KxNetworkException (a failed construction
// closes what it opened); ReadFrom, WriteTo, Read
// and Write report by their result (WriteTo to an IPv6 address throws). One
// thread at a time, except that the UDP server's receivers read the handle
// and send (WriteTo) on it at once, which the kernel allows. The destructor
// leaves the descriptor to Close.
class KxUdpSocket : public KxSocket {
 public:
  KxUdpSocket(const KxInetAddress& localAddr, const KxInetAddress& remoteAddr);
  ~KxUdpSocket() override;

  // One datagram, cut to `bytes`. A result of 1 or more sets `remoteAddr` to
  // the sender; otherwise it is returned unchanged and `remoteAddr` is left.
  virtual ssize_t ReadFrom(char* buff, size_t bytes, KxInetAddress& remoteAddr);
  // As ReadFrom, without waiting: -1 (errno EAGAIN) when nothing is queued.
  ssize_t ReadQueued(char* buff, size_t bytes, KxInetAddress& remoteAddr);
  // One datagram to `remoteAddr`: the count sent or -1.
  virtual ssize_t WriteTo(const KxInetAddress& remoteAddr, const char* buff, size_t bytes);

  using KxSocket::Read;
  ssize_t Read(char* buff, size_t bytes) override;
  ssize_t Write(const char* buff, size_t bytes) override;
  bool Flush() override { return true; }
  // The remembered peer (no system call).
  KxInetAddress GetRemoteAddress() const override { return m_remoteAddr; }
  // Close, then open and bind as the constructor does.
  void Reset() override;

 protected:
  // For KxUdpBroadcastSocket: `broadcast` also sets SO_BROADCAST.
  KxUdpSocket(const KxInetAddress& localAddr, const KxInetAddress& remoteAddr, bool broadcast);

 private:
  void OpenAndBind();
  ssize_t Receive(char* buff, size_t bytes, int flags, KxInetAddress& remoteAddr);

  KxInetAddress m_localAddr;
  KxInetAddress m_remoteAddr;
  bool m_broadcast = false;
};

#endif
