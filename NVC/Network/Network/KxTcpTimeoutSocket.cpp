/*
 * Adds fixed time-outs to connect, read and write, and lets Close end a Read waiting on another
 * thread. Read polls the socket together with a private pipe; Close makes the pipe readable, waits
 * until no reader is left and only then closes the descriptor. The lock, the reader count and the
 * closing flag keep the two in step. Nothing clears the flag or empties the pipe, so after Close
 * an object reads no more.
 */
#include "KxTcpTimeoutSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "KxSelect.h"

KxTcpTimeoutSocket::KxTcpTimeoutSocket(const KxTimePeriod& connectTimeout, const KxTimePeriod& readTimeout,
                                       const KxTimePeriod& writeTimeout)
    : m_connectTimeout(connectTimeout), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout) {
  SetupPipe();
}

KxTcpTimeoutSocket::KxTcpTimeoutSocket(const KxInetAddress& inetAddr, const KxTimePeriod& connectTimeout,
                                       const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout,
                                       bool reuseAddr)
    : KxTcpSocket(inetAddr, reuseAddr),
      m_connectTimeout(connectTimeout),
      m_readTimeout(readTimeout),
      m_writeTimeout(writeTimeout) {
  SetupPipe();
}

KxTcpTimeoutSocket::~KxTcpTimeoutSocket() { TeardownPipe(); }

void KxTcpTimeoutSocket::SetupPipe() {
  // Non-blocking keeps SignalPipe from hanging Close on a full pipe. If no pipe can be made, both
  // ends become -1 and SignalPipe does nothing.
  if (::pipe2(m_pipefds, O_CLOEXEC | O_NONBLOCK) != 0) {
    m_pipefds[0] = -1;
    m_pipefds[1] = -1;
  }
}

void KxTcpTimeoutSocket::TeardownPipe() {
  for (int& fd : m_pipefds) {
    if (fd != -1) ::close(fd);
    fd = -1;
  }
}

void KxTcpTimeoutSocket::SignalPipe() {
  if (m_pipefds[1] == -1) return;
  const char one = 1;
  // A full pipe already wakes every reader.
  [[maybe_unused]] const ssize_t n = ::write(m_pipefds[1], &one, 1);
}

void KxTcpTimeoutSocket::Connect(const KxInetAddress& remoteAddr) {
  KxTcpSocket::Connect(remoteAddr, m_connectTimeout);
}

ssize_t KxTcpTimeoutSocket::Write(const char* buff, size_t bytes) {
  return KxTcpSocket::Write(buff, bytes, m_writeTimeout);
}

ssize_t KxTcpTimeoutSocket::Read(char* buff, size_t bytes) {
  m_readTimedOut = false;
  {
    std::lock_guard<std::mutex> lock(m_readLock);
    // Checked and counted under one lock, so Close either sees this reader and waits, or this
    // reader sees the flag and leaves.
    if (m_closing || !IsOpen()) {
      errno = EBADF;
      return -1;
    }
    ++m_readers;
  }
  // The descriptor stays open until this Read has returned (see Close).
  const SOCKET fd = GetHandle();
  pollfd fds[2] = {{fd, POLLIN, 0}, {m_pipefds[0], POLLIN, 0}};
  const int r = KxSelect::Poll(fds, 2, m_readTimeout, true);
  ssize_t result = r;
  m_readTimedOut = r == 0;
  if (r > 0) {
    if (fds[1].revents != 0 || fd == -1) {
      // Woken by Close: receiving now could block on a still-open socket.
      errno = EBADF;
      result = -1;
    } else {
      // Reaches the plain receive by class name; an unqualified Read would call itself.
      result = KxTcpSocket::Read(buff, bytes);
    }
  }
  const int err = errno;
  {
    std::lock_guard<std::mutex> lock(m_readLock);
    if (--m_readers == 0) m_readDone.notify_all();
  }
  errno = err;
  return result;
}

void KxTcpTimeoutSocket::Close() {
  // Signalled before waiting; otherwise Close could be held up for as long as the readers' own
  // time-out.
  SignalPipe();
  {
    std::unique_lock<std::mutex> lock(m_readLock);
    m_closing = true;
    m_readDone.wait(lock, [this] { return m_readers == 0; });
  }
  // With no reader left, the system can reuse the descriptor number without a Read still working
  // on it.
  KxSocket::Close();
}
