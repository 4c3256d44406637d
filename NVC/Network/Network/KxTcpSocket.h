#ifndef KXTCPSOCKET_H
#define KXTCPSOCKET_H

#include "KxSocket.h"

// A TCP socket: connect (plain and timed), bind, listen, accept (plain and
// timed), timed read and write, the Nagle switch. Opening is lazy: Bind,
// Connect and SetNonBlockingMode open the socket when needed. Failures throw
// KxNetworkException ("Connect failed: 111"...); a failed connect closes the
// socket first. The destructor leaves the descriptor to Close/CloseForce.
class KxTcpSocket : public KxSocket {
 public:
  // Not open; binds 0.0.0.0 port 0; SO_REUSEADDR off.
  KxTcpSocket();
  // Not open; keeps the address to bind (only its port counts) and whether
  // Open turns SO_REUSEADDR on.
  KxTcpSocket(const KxInetAddress& inetAddr, bool reuseAddr);
  ~KxTcpSocket() override;

  // Opens the socket when it is not open; 0 (failures throw).
  virtual KxErrorCode Open();
  // Close, then reopen with SO_REUSEADDR on whatever the constructor said.
  void Reset() override;

  // Open, then bind 0.0.0.0 with the port of the kept / given address (the
  // given one is kept).
  virtual void Bind();
  virtual void Bind(const KxInetAddress& address);
  // Throws "Listen failed: <errno>".
  virtual void Listen(int backlog);
  // Hands the accepted descriptor to `newSocket`; throws "Accept() failed: ".
  virtual void Accept(KxTcpSocket& newSocket);
  // Waits up to `timeout` (zero: without limit) for a client; false when
  // none came. Throws "Select() failed in Accept(): " when the wait fails.
  virtual bool Accept(KxTcpSocket& newSocket, const KxTimePeriod& timeout);
  // Completes an accepted socket (a TLS socket's handshake); nothing here.
  virtual void AcceptSocket() {}
  // What a handshake stepped without waiting (StepHandshake) needs next.
  enum class HandshakeWait { kDone, kRead, kWrite };
  // One step of AcceptSocket's handshake on a non-blocking socket, so that
  // a server can complete it without a thread waiting on the client; after
  // kDone, AcceptSocket has nothing left to do. kDone here. Throws
  // KxNetworkException when the handshake failed.
  virtual HandshakeWait StepHandshake() { return HandshakeWait::kDone; }

  // Opens and connects; IPv6 throws. Throws "Connect failed: ".
  virtual void Connect(const KxInetAddress& remoteAddr);
  // As above but gives up after `timeout` (zero: without limit) with
  // "Connect timed out: ". The blocking mode is kept.
  virtual void Connect(const KxInetAddress& remoteAddr, const KxTimePeriod& timeout);
  // Turns TCP_NODELAY off (enable) or on; throws on failure.
  virtual void SetNagleEnabled(bool enable);

  using KxSocket::Read;
  // recv: count, 0 at an orderly close, -1 on error.
  ssize_t Read(char* buff, size_t bytes) override;
  ssize_t Read(char* buff, size_t bytes, const KxTimePeriod& timeout) override;
  // send: count or -1 (no SIGPIPE).
  ssize_t Write(const char* buff, size_t bytes) override;
  // Waits up to `timeout` (zero: without limit) for room, then sends; 0 when
  // the time passed, negative when the wait failed.
  virtual ssize_t Write(const char* buff, size_t bytes, const KxTimePeriod& timeout);
  bool Flush() override { return true; }

  // When open: SO_LINGER on with 0 s (the close resets the connection), then
  // closes.
  virtual void CloseForce();

 protected:
  const KxInetAddress& GetBindAddress() const { return m_inetAddr; }

 private:
  KxInetAddress m_inetAddr;
  bool m_reuseAddr = false;
};

#endif
