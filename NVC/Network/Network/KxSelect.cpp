/*
 * Keeps one descriptor set per kind of event and merges them on each Select into a single pollfd
 * array in ascending order. The ready queries and the list calls read only that array, so they
 * answer from the last Select, whatever was added or removed since. Poll is static and holds no
 * state, which lets a timed socket read use the same wait for a single descriptor.
 */
#include "KxSelect.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "KxMaxFdSetSize.h"

KxSelect::~KxSelect() = default;

void KxSelect::AddReader(Sock_t sock) {
  if (sock == -1) return;
  KxMaxFdSetSize::Check(sock);
  m_readers.insert(sock);
}

void KxSelect::AddWriter(Sock_t sock) {
  if (sock == -1) return;
  KxMaxFdSetSize::Check(sock);
  m_writers.insert(sock);
}

void KxSelect::AddException(Sock_t sock) {
  if (sock == -1) return;
  KxMaxFdSetSize::Check(sock);
  m_exceptions.insert(sock);
}

void KxSelect::RemoveReader(Sock_t sock) { m_readers.erase(sock); }
void KxSelect::RemoveWriter(Sock_t sock) { m_writers.erase(sock); }
void KxSelect::RemoveException(Sock_t sock) { m_exceptions.erase(sock); }

int KxSelect::Poll(pollfd* fds, size_t count, const KxTimePeriod& timeout, bool waitOnZero) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.IsZero() && waitOnZero;
  // The deadline is fixed once, so signals cannot stretch the wait: a 10 s wait interrupted after
  // 4 s resumes with about 6 s.
  const auto deadline = Clock::now() + timeout.ToDuration();
  for (;;) {
    timespec left{0, 0};
    if (!forever) {
      const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      // With 1.5 s left this gives 1 s and 500000000 ns. Once the deadline has passed, `left`
      // stays zero and ppoll still tests the descriptors once.
      if (rest.count() > 0) {
        left.tv_sec = static_cast<time_t>(rest.count() / 1000000000);
        left.tv_nsec = static_cast<long>(rest.count() % 1000000000);
      }
    }
    const int r = ::ppoll(fds, count, forever ? nullptr : &left, nullptr);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int KxSelect::Select(KxTimePeriod timeout, bool waitOnZero) {
  m_polled.clear();
  // The set union gives each descriptor one entry, in the ascending order that the binary search
  // in Find depends on.
  SockSet_t all(m_readers);
  all.insert(m_writers.begin(), m_writers.end());
  all.insert(m_exceptions.begin(), m_exceptions.end());
  m_polled.reserve(all.size());
  for (Sock_t fd : all) {
    short events = 0;
    if (m_readers.count(fd)) events |= POLLIN;
    if (m_writers.count(fd)) events |= POLLOUT;
    if (m_exceptions.count(fd)) events |= POLLPRI;
    m_polled.push_back(pollfd{fd, events, 0});
  }
  const int r = Poll(m_polled.data(), m_polled.size(), timeout, waitOnZero);
  if (r <= 0) {
    // After a time-out or an error no descriptor may look ready to the queries.
    for (pollfd& p : m_polled) p.revents = 0;
    return r;
  }
  int ready = 0;
  // Counts pairs, not descriptors, so the result can exceed r: a socket watched for reading and
  // writing that hangs up adds 2.
  for (pollfd& p : m_polled) {
    if (p.revents & POLLNVAL) {
      // select() refuses a closed descriptor the same way.
      for (pollfd& q : m_polled) q.revents = 0;
      errno = EBADF;
      return -1;
    }
    if ((p.events & POLLIN) && IsReadable(p.revents)) ++ready;
    if ((p.events & POLLOUT) && IsWritable(p.revents)) ++ready;
    if ((p.events & POLLPRI) && IsExceptional(p.revents)) ++ready;
  }
  return ready;
}

const pollfd* KxSelect::Find(Sock_t sock) const {
  if (sock < 0) return nullptr;
  KxMaxFdSetSize::Check(sock);
  // Finds the first entry not below `sock`. For 5 in {3, 5, 9}: mid 1 sets hi to 1, mid 0 sets lo
  // to 1, and entry 1 matches.
  size_t lo = 0, hi = m_polled.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (m_polled[mid].fd < sock) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < m_polled.size() && m_polled[lo].fd == sock ? &m_polled[lo] : nullptr;
}

bool KxSelect::Readable(Sock_t sock) const {
  const pollfd* p = Find(sock);
  // poll() reports hang-ups and errors unasked, so the events test keeps a descriptor watched only
  // for writing from counting as readable.
  return p && (p->events & POLLIN) && IsReadable(p->revents);
}

bool KxSelect::Writable(Sock_t sock) const {
  const pollfd* p = Find(sock);
  return p && (p->events & POLLOUT) && IsWritable(p->revents);
}

bool KxSelect::Exceptional(Sock_t sock) const {
  const pollfd* p = Find(sock);
  return p && (p->events & POLLPRI) && IsExceptional(p->revents);
}

void KxSelect::Collect(short event, bool (*ready)(short), SockVec_t& out) const {
  out.clear();
  for (const pollfd& p : m_polled) {
    if ((p.events & event) && ready(p.revents)) out.push_back(p.fd);
  }
}

void KxSelect::Readers(SockVec_t& sockets) const { Collect(POLLIN, IsReadable, sockets); }
void KxSelect::Writers(SockVec_t& sockets) const { Collect(POLLOUT, IsWritable, sockets); }
void KxSelect::Exceptions(SockVec_t& sockets) const { Collect(POLLPRI, IsExceptional, sockets); }
