#ifndef KXSELECT_H
#define KXSELECT_H

#include <poll.h>

#include <cstddef>
#include <set>
#include <vector>

#include "KxTimePeriod.h"

// Waits until descriptors become readable, writable or exceptional, with the
// answers of select() but built on poll(), so no descriptor below the
// open-file limit can overflow a bit set. One thread fills and waits on a
// KxSelect.
//
// Readable: data, end of stream, a pending error or a hang-up. Writable:
// room to send, a pending error or a hang-up. Exceptional: urgent data.
class KxSelect {
 public:
  typedef int Sock_t;
  typedef std::set<Sock_t> SockSet_t;
  typedef std::vector<Sock_t> SockVec_t;

  KxSelect() = default;
  virtual ~KxSelect();
  KxSelect(const KxSelect&) = delete;
  KxSelect& operator=(const KxSelect&) = delete;

  // -1 is ignored; a descriptor at or above the open-file limit aborts the
  // process (KxMaxFdSetSize::Check); adding twice changes nothing.
  void AddReader(Sock_t sock);
  void AddWriter(Sock_t sock);
  void AddException(Sock_t sock);
  void RemoveReader(Sock_t sock);
  void RemoveWriter(Sock_t sock);
  void RemoveException(Sock_t sock);

  // Waits up to `timeout` (a zero period: without limit when `waitOnZero`,
  // else only tests). Returns the number of (descriptor, set) pairs ready as
  // select() counts them, 0 when the time passed, -1 on error (EBADF for a
  // descriptor that is not open). Signals do not end the wait early.
  int Select(KxTimePeriod timeout, bool waitOnZero);

  // What the last Select reported; false for a negative descriptor.
  bool Readable(Sock_t sock) const;
  bool Writable(Sock_t sock) const;
  bool Exceptional(Sock_t sock) const;
  // The ready descriptors of each set, ascending.
  void Readers(SockVec_t& sockets) const;
  void Writers(SockVec_t& sockets) const;
  void Exceptions(SockVec_t& sockets) const;

  // poll() resumed after signals with the time left; the timeout rule is
  // Select's. Returns what poll returns.
  static int Poll(pollfd* fds, size_t count, const KxTimePeriod& timeout, bool waitOnZero);

  // Whether revents of poll() mean ready for reading / writing / urgent.
  static bool IsReadable(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }
  static bool IsWritable(short revents) { return (revents & (POLLOUT | POLLHUP | POLLERR)) != 0; }
  static bool IsExceptional(short revents) { return (revents & POLLPRI) != 0; }

 private:
  // The last answer for `sock`, null when it was not watched.
  const pollfd* Find(Sock_t sock) const;
  void Collect(short event, bool (*ready)(short), SockVec_t& out) const;

  SockSet_t m_readers;
  SockSet_t m_writers;
  SockSet_t m_exceptions;
  std::vector<pollfd> m_polled;  // ascending by descriptor; the last Select's answers
};

#endif
