#ifndef KXSOCKET_H
#define KXSOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

#include "KxDevice.h"
#include "KxErrorCode.h"
#include "KxInetAddress.h"
#include "KxTimePeriod.h"

typedef int SOCKET;

// An IPv4 socket device over one descriptor (-1 while not open).
//
// Ownership: the destructor never closes the descriptor; the holder calls
// Close (or a derived CloseForce) first. Reads and writes report by their
// result (count, 0, -1) and never throw; opening, binding and option
// failures throw KxNetworkException with the errno in its text.
//
// Threading: one thread uses a socket at a time; GetHandle and IsOpen may be
// read from another thread.
class KxSocket : public KxDevice {
 public:
  // The boolean SOL_SOCKET options, with their Linux numbers.
  enum KxBoolSocketOptions {
    DEBUG_SOCK_OPT = 1,
    REUSEADDR_SOCK_OPT = 2,
    DONTROUTE_SOCK_OPT = 5,
    BROADCAST_SOCK_OPT = 6,
    KEEPALIVE_SOCK_OPT = 9,
    OOBINLINE_SOCK_OPT = 10,
  };

  KxSocket() = default;
  ~KxSocket() override;

  SOCKET GetHandle() const { return m_sock.load(std::memory_order_acquire); }
  bool IsOpen() const { return GetHandle() != -1; }
  // Stores the descriptor; nothing is closed.
  virtual void SetHandle(SOCKET han) { m_sock.store(han, std::memory_order_release); }

  // When open: CloseSocket, then the handle becomes -1.
  void Close() override;
  // Closes the descriptor (KxIO::Close) and returns its result; the handle
  // is left as it is.
  virtual KxErrorCode CloseSocket();
  virtual KxErrorCode Shutdown(int how);
  // 0 when not open; else Shutdown(SHUT_WR).
  virtual KxErrorCode ShutdownSocket();

  // getsockname / getpeername; 0.0.0.0 port 0 when the call fails.
  virtual KxInetAddress GetLocalAddress() const;
  virtual KxInetAddress GetRemoteAddress() const;

  using KxDevice::Read;
  // Waits up to `timeout` (a zero period only tests) for data, then calls
  // Read(buff, bytes). -1 when not open; 0 when nothing came in time (not
  // told apart from an orderly close) or the wait failed.
  virtual ssize_t Read(char* buff, size_t bytes, const KxTimePeriod& timeout);

  // Closes and reopens the socket.
  virtual void Reset() = 0;

  // Opens the socket first (Reset) when it is not open.
  virtual void SetNonBlockingMode(bool nonBlocking);
  virtual bool GetNonBlockingMode() const { return m_isNonBlocking; }

  // setsockopt of the int 0 or 1: 0, or -1 on failure.
  int SetBoolSocketOption(KxBoolSocketOptions optName, bool optVal);
  // True exactly when the option reads 1.
  bool GetBoolSocketOption(KxBoolSocketOptions optName) const;

 protected:
  // Creates an AF_INET socket and sets SO_REUSEADDR to `reuseAddr`.
  void Open(int type, int protocol, bool reuseAddr);
  // Binds the any address 0.0.0.0 with the port of `localAddress` (the
  // address part is not used). IPv6 throws.
  void Bind(const KxInetAddress& localAddress);

 private:
  // getsockname or getpeername as an address; 0.0.0.0 port 0 on failure.
  KxInetAddress NameOf(int (*call)(int, sockaddr*, socklen_t*)) const;

  std::atomic<SOCKET> m_sock{-1};
  bool m_isNonBlocking = false;
};

#endif
