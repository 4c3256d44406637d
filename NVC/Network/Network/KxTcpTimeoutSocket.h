#ifndef KXTCPTIMEOUTSOCKET_H
#define KXTCPTIMEOUTSOCKET_H

#include <condition_variable>
#include <mutex>

#include "KxTcpSocket.h"

// A TCP socket with fixed connect, read and write time-outs (a zero period
// waits without limit) whose waiting Read another thread can end with Close.
//
// Close may be called from another thread while Read waits: it wakes the
// reader through a pipe and closes the descriptor only after the reader has
// returned, so a woken Read never touches a descriptor that may already
// belong to another connection. After Close every Read returns -1 at once:
// each time-out socket serves one connection. Everything else is one thread
// at a time. The destructor releases the pipe, not the socket.
class KxTcpTimeoutSocket : public KxTcpSocket {
 public:
  KxTcpTimeoutSocket(const KxTimePeriod& connectTimeout, const KxTimePeriod& readTimeout,
                     const KxTimePeriod& writeTimeout);
  KxTcpTimeoutSocket(const KxInetAddress& inetAddr, const KxTimePeriod& connectTimeout,
                     const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout, bool reuseAddr);
  ~KxTcpTimeoutSocket() override;

  void SetConnectTimeout(const KxTimePeriod& timeout) { m_connectTimeout = timeout; }
  // The reading thread's: the next Reads wait up to `timeout` (a caller with
  // a deadline for a whole exchange gives each Read what is left of it).
  void SetReadTimeout(const KxTimePeriod& timeout) { m_readTimeout = timeout; }

  using KxTcpSocket::Connect;
  // Connect with the connect time-out.
  void Connect(const KxInetAddress& remoteAddr) override;
  using KxTcpSocket::Read;
  // Waits up to the read time-out: the received count, 0 when the time
  // passed (or at an orderly close), negative on error or after Close.
  ssize_t Read(char* buff, size_t bytes) override;
  // Whether the last Read returned 0 because its time-out passed (not at an
  // orderly close). The reading thread's.
  bool ReadTimedOut() const { return m_readTimedOut; }
  using KxTcpSocket::Write;
  // Write with the write time-out.
  ssize_t Write(const char* buff, size_t bytes) override;
  // Wakes a waiting Read, waits for it to return, then closes.
  void Close() override;

  // Writes the wake-up byte into the pipe.
  void SignalPipe();

 protected:
  void SetupPipe();
  void TeardownPipe();

 private:
  int m_pipefds[2] = {-1, -1};
  KxTimePeriod m_connectTimeout;
  KxTimePeriod m_readTimeout;
  KxTimePeriod m_writeTimeout;

  std::mutex m_readLock;  // m_readers, m_closing
  std::condition_variable m_readDone;
  int m_readers = 0;       // Reads between their start and their return
  bool m_closing = false;  // Close has begun: no new Read starts waiting
  bool m_readTimedOut = false;
};

#endif
