#include "KxTcpEventServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>
#include <thread>

#include "Clock.h"
#include "KxEventLoop.h"
#include "KxNetworkException.h"
#include "KxOpenFileLimit.h"
#include "KxServerPrint.h"
#include "KxSocketBatch.h"

namespace {

const int kLoopBacklog = 200;
constexpr int kLoopMaxEvents = 64;
// Accepts per wake-up, so a burst of clients does not starve served ones.
constexpr int kLoopMaxAccepts = 32;
// Bytes asked of the socket per read.
constexpr size_t kLoopReadChunk = 16 * 1024;
// Bytes asked per client in a batched read; a client that fills them is
// read further with plain calls.
constexpr size_t kLoopBatchChunk = 4 * 1024;
static_assert(kLoopBatchChunk == KxEventLoop::kRoundRecvBytes, "a watcher's read takes a client's part");
// Watchers' sends a round takes before they are made one by one.
constexpr size_t kLoopMaxRoundSends = 64;
// Tags a watcher's call in a batch (a client's is its index).
constexpr std::uint64_t kWatcherCall = std::uint64_t{1} << 63;
// Replies waiting to be written past which no further request is read.
constexpr size_t kLoopMaxPendingReply = 256 * 1024;
constexpr std::int64_t kLoopMaxTickMs = 1000;
constexpr std::int64_t kLoopMinTickMs = 5;

std::int64_t LoopNowMs() { return kstr::Clock::NowMicros() / 1000; }

// A call's -errno that moved nothing and leaves the connection as it was.
bool NothingMoved(int result) { return result == -EINTR || result == -EAGAIN || result == -EWOULDBLOCK; }

void SetLoopSocketOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// Ends a socket without sending what it still holds (a reset).
void ResetSocket(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

std::atomic<int> g_injectedAcceptError{0};

// accept's errors that mean no descriptor (or no memory for one) was free.
bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// One event-loop thread's state: its epoll set, its wake-up descriptor and
// the connections it owns. Touched by its own thread only, but for Wake.
// Descriptors watched for others (KxEventLoop) are tagged with their
// watcher's address plus one: connections and markers are never odd.
class KxTcpEventServer::Loop : public KxEventLoop {
 public:
  Loop(KxTcpEventServer& server, int index) : m_server(server), m_index(index) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) {
      Release();
      throw KxNetworkException("event loop set-up failed", errno);
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &m_wake;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e);
  }
  ~Loop() {
    CloseHandedOver();
    Release();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool Watch(int fd, std::uint32_t events, Watcher* watcher) override {
    epoll_event e{};
    e.events = events;
    e.data.u64 = reinterpret_cast<std::uintptr_t>(watcher) | 1u;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &e) == 0) return true;
    return errno == ENOENT && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) == 0;
  }
  void Unwatch(int fd) override { ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); }
  bool RecvInRound(int fd, Watcher* watcher) override {
    if (!m_batch.Ok() || m_roundRecvs.size() >= kLoopMaxEvents) return false;
    m_roundRecvs.push_back(RoundCall{fd, watcher, nullptr, 0, 0});
    return true;
  }
  bool SendInRound(int fd, const void* data, size_t length, Watcher* watcher) override {
    if (!m_batch.Ok() || m_roundSends.size() >= kLoopMaxRoundSends) return false;
    m_roundSends.push_back(RoundCall{fd, watcher, data, length, 0});
    return true;
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
  }

  void Run(int listener);
  std::uint64_t Rounds() const { return m_rounds.load(std::memory_order_relaxed); }
  // Closes the clients handed over and not yet taken (after the loops end).
  void CloseHandedOver();
  // From any thread: the answer `connection` awaits.
  void Deliver(KxTcpEventConnection* connection, std::string reply, bool close) {
    {
      std::lock_guard<std::mutex> lock(m_deliverLock);
      m_delivered.push_back(Delivered{connection, std::move(reply), close});
    }
    Wake();
  }
  // On this loop's thread: the answer `connection` awaits, taken after the
  // round in hand.
  void DeliverHere(KxTcpEventConnection* connection, const std::string& reply, bool close) {
    // Queued behind the replies before it at once (the connection awaits
    // it, so nothing else is queued meanwhile); written after the round.
    connection->m_out.append(reply);
    m_deliveredHere.push_back(Delivered{connection, std::string(), close});
  }

 private:
  // A client accepted by another loop for this one.
  struct HandedOver {
    int fd;
    sockaddr_in from;
    socklen_t len;
    KxConnectionPlace place;
  };
  // A watcher's call queued for the round, and its outcome.
  struct RoundCall {
    int fd;
    Watcher* watcher;
    const void* data;  // a send's
    size_t length;
    int result;
  };
  // An answer made on another thread.
  struct Delivered {
    KxTcpEventConnection* connection;
    std::string reply;
    bool close;
  };
  // The clients an event wait reported, served in rounds: every read in one
  // system call, then every message, then every reply in one system call.
  void ServeBatched();
  // Reads what the socket holds with plain calls; false when it ended.
  bool ReadDirect(KxTcpEventConnection& c);
  // A read's outcome (bytes, 0 for the partner's end, or -errno); false when
  // the connection ended.
  bool TakeRead(KxTcpEventConnection& c, const char* data, int result);
  // Read only while replies are not piling up: a partner that does not read
  // its replies is not read from either; nor while an answer is awaited.
  static bool WantsInput(const KxTcpEventConnection& c) {
    return c.m_out.size() - c.m_outStart < kLoopMaxPendingReply && !c.m_peerDone && !c.m_awaiting;
  }
  void Release() {
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_wake >= 0) ::close(m_wake);
    m_epoll = m_wake = -1;
  }
  void Accept(int listener);
  // Out of descriptors: stops waiting on the listener for kAcceptPauseMs.
  void PauseAccepting(int listener);
  // Waits on the listener (again, once a pause is over).
  void ResumeAccepting(int listener);
  // The event wait's bound: the tick, or less to end a pause in time.
  int WaitMs() const;
  // The loop with the fewest clients, this one among equals.
  Loop& LeastLoaded();
  // Takes the clients other loops handed over.
  void TakeHandedOver();
  // Queues the answers delivered and writes them out; frees the connections
  // that ended while awaiting theirs.
  void TakeDelivered();
  void TakeDeliveredHere();
  // Sends what the connections in m_writable have to send, one call for
  // all, then goes on with each as after a plain write.
  // Watchers' queued sends are made with them and reported after them.
  void SendWritable();
  // Until nothing the round brought on is left: answers delivered here
  // written, watchers' calls made.
  void FinishRound();
  void Apply(std::vector<Delivered>& taken);
  // Serves a new client on this loop (or refuses it).
  void Adopt(int fd, const sockaddr_in& from, socklen_t len, KxConnectionPlace place);
  void Readable(KxTcpEventConnection& c);
  // Serves the whole messages at hand (while replies are not piling up).
  void ServeInput(KxTcpEventConnection& c);
  // Writes what it can; false when the connection ended.
  bool WriteOut(KxTcpEventConnection& c);
  // Serves messages held back, closes a finished connection, or sets the
  // interest that fits its state; false when it ended.
  bool Settle(KxTcpEventConnection& c);
  void SetInterest(KxTcpEventConnection& c, std::uint32_t want);
  void Close(KxTcpEventConnection& c, bool force);
  void Sweep(std::int64_t now);

  KxTcpEventServer& m_server;
  const int m_index;
  int m_epoll = -1;
  int m_wake = -1;
  int m_listenMarker = 0;  // its address tags the listener's events
  std::vector<std::unique_ptr<KxTcpEventConnection>> m_connections;
  // Clients owned and handed over, for other loops' choice of the least
  // loaded: a burst of clients would otherwise all go to the loop woken.
  std::atomic<int> m_load{0};
  std::atomic<std::uint64_t> m_rounds{0};  // written by the loop only
  std::mutex m_handOverLock;
  std::vector<HandedOver> m_handedOver;  // guarded by m_handOverLock
  std::mutex m_deliverLock;
  std::vector<Delivered> m_delivered;  // guarded by m_deliverLock
  std::vector<Delivered> m_deliveredHere, m_applying;  // the loop's own
  // Ended while awaiting an answer: kept until it comes.
  std::vector<std::unique_ptr<KxTcpEventConnection>> m_endedAwaiting;
  std::int64_t m_tickMs = kLoopMaxTickMs;
  // When accepting resumes after a pause for want of descriptors; 0: not
  // paused.
  std::int64_t m_acceptResumeMs = 0;
  // The loop's time: read after each event wait and each message served.
  std::int64_t m_now = 0;
  char m_scratch[kLoopReadChunk];
  // Batched rounds, when the kernel offers them (else plain calls).
  KxSocketBatch m_batch;
  // 2 * kLoopMaxEvents reads of kLoopBatchChunk: the clients', then the
  // watchers'.
  std::unique_ptr<char[]> m_batchBuffers;
  std::vector<KxTcpEventConnection*> m_readable, m_writable;
  std::vector<int> m_readResults;
  // Watchers' calls queued for the round, and those being made.
  std::vector<RoundCall> m_roundRecvs, m_roundSends, m_recvCalls, m_sendCalls;
};

void KxTcpEventServer::Loop::Run(int listener) {
  ResumeAccepting(listener);
  epoll_event events[kLoopMaxEvents];
  // The ring is the loop thread's own, so it is made here.
  if (m_server.m_batchedIo && m_batch.Open(2 * kLoopMaxEvents)) {
    m_batchBuffers = std::make_unique<char[]>(2 * kLoopMaxEvents * kLoopBatchChunk);
    m_readable.reserve(kLoopMaxEvents);
    m_writable.reserve(kLoopMaxEvents);
    m_readResults.reserve(kLoopMaxEvents);
    m_roundRecvs.reserve(kLoopMaxEvents);
    m_recvCalls.reserve(kLoopMaxEvents);
    m_roundSends.reserve(kLoopMaxRoundSends);
    m_sendCalls.reserve(kLoopMaxRoundSends);
  }
  m_now = LoopNowMs();
  std::int64_t nextSweep = m_now + m_tickMs;
  SetCurrent(this);
  while (!m_server.m_shutdown) {
    ++m_server.m_idle;
    const int n = ::epoll_wait(m_epoll, events, kLoopMaxEvents, WaitMs());
    --m_server.m_idle;
    m_rounds.store(m_rounds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (n < 0 && errno != EINTR) break;
    m_now = LoopNowMs();
    if (m_acceptResumeMs != 0 && m_now >= m_acceptResumeMs) ResumeAccepting(listener);
    m_readable.clear();
    m_writable.clear();
    int clients = 0;
    bool woken = false;
    for (int i = 0; i < n && !m_server.m_shutdown; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &m_wake) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof count);
        TakeHandedOver();
        woken = true;
        continue;
      }
      if (tag == &m_listenMarker) {
        Accept(listener);
        continue;
      }
      if (events[i].data.u64 & 1u) {
        reinterpret_cast<Watcher*>(events[i].data.u64 & ~std::uint64_t{1})->OnEvents(events[i].events);
        continue;
      }
      auto& c = *static_cast<KxTcpEventConnection*>(tag);
      ++clients;
      if (c.m_awaiting && (events[i].events & (EPOLLHUP | EPOLLERR))) {
        Close(c, true);  // nothing is asked of it meanwhile: it would spin
        continue;
      }
      if (c.m_awaiting && !(events[i].events & EPOLLOUT)) {
        // Input while an answer is awaited stays unread: no longer waited
        // for until the answer comes. Left on before, it costs no system
        // call for a partner that waits for its reply.
        SetInterest(c, c.m_outStart < c.m_out.size() ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
        continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (m_batch.Ok()) {
          m_readable.push_back(&c);
        } else {
          Readable(c);  // may close c
        }
      } else if (events[i].events & EPOLLOUT) {
        if (m_batch.Ok()) {
          m_writable.push_back(&c);
        } else if (WriteOut(c)) {
          Settle(c);
        }
      }
    }
    if (!m_readable.empty() || !m_writable.empty() || !m_roundRecvs.empty()) ServeBatched();
    // After the round: an answer may close a connection the round holds.
    if (woken) TakeDelivered();
    FinishRound();
    // Loops sharing a CPU take turns here, with no reply in hand. Left to
    // the scheduler's time slice, a loop was stopped mid-round and its
    // clients waited out every other loop's slice (p99 16 ms against a p50
    // of 0.12 ms: 64 partners, five loops on one CPU).
    if (clients > 1) ::sched_yield();
    m_now = LoopNowMs();
    if (m_now >= nextSweep) {
      Sweep(m_now);
      m_server.m_sweeps.fetch_add(1, std::memory_order_relaxed);
      nextSweep = m_now + m_tickMs;
      FinishRound();
    }
  }
  if (m_acceptResumeMs == 0) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, listener, nullptr);
  TakeDelivered();
  FinishRound();
  SetCurrent(nullptr);
  // Stop: what can go out without waiting does; every client is closed.
  while (!m_connections.empty()) {
    KxTcpEventConnection& c = *m_connections.back();
    if (c.m_outStart < c.m_out.size()) {
      ::send(c.m_fd, c.m_out.data() + c.m_outStart, c.m_out.size() - c.m_outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Close(c, c.ClosesForcibly());
  }
  // Those still awaiting an answer end here too, on the loop's thread.
  m_endedAwaiting.clear();
}

void KxTcpEventServer::Loop::Accept(int listener) {
  for (int i = 0; i < kLoopMaxAccepts; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int injected = g_injectedAcceptError.load(std::memory_order_relaxed);
    if (injected != 0) errno = injected;
    const int fd = injected != 0 ? -1
                                 : ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len,
                                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // EAGAIN: another loop took it, or none left.
      if (OutOfDescriptors(errno)) {
        m_server.DropPending(listener, errno);
        PauseAccepting(listener);
      }
      return;
    }
    KxConnectionPlace place;
    if (!m_server.Admit(fd, KxInetAddress(&from, static_cast<int>(len)), place)) continue;
    Loop& to = LeastLoaded();
    ++to.m_load;
    if (&to == this) {
      Adopt(fd, from, len, std::move(place));
      continue;
    }
    HandedOver handed{fd, from, len, std::move(place)};
    try {
      std::lock_guard<std::mutex> lock(to.m_handOverLock);
      to.m_handedOver.push_back(std::move(handed));
    } catch (...) {
      --to.m_load;
      ++m_load;
      Adopt(fd, from, len, std::move(handed.place));
      continue;
    }
    to.Wake();
  }
}

void KxTcpEventServer::Loop::PauseAccepting(int listener) {
  if (m_acceptResumeMs != 0) return;
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, listener, nullptr);
  m_acceptResumeMs = LoopNowMs() + kAcceptPauseMs;
  m_server.m_acceptPauses.fetch_add(1, std::memory_order_relaxed);
}

void KxTcpEventServer::Loop::ResumeAccepting(int listener) {
  epoll_event e{};
  // Exclusive: a new client wakes one loop, not all of them.
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  e.data.ptr = &m_listenMarker;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, listener, &e);
  m_acceptResumeMs = 0;
}

int KxTcpEventServer::Loop::WaitMs() const {
  if (m_acceptResumeMs == 0) return static_cast<int>(m_tickMs);
  return static_cast<int>(std::clamp<std::int64_t>(m_acceptResumeMs - LoopNowMs(), 0, m_tickMs));
}

KxTcpEventServer::Loop& KxTcpEventServer::Loop::LeastLoaded() {
  // The loops are all made before any runs, and none goes while one runs.
  Loop* least = this;
  int leastLoad = m_load.load(std::memory_order_relaxed);
  for (const auto& loop : m_server.m_loops) {
    const int load = loop->m_load.load(std::memory_order_relaxed);
    if (load < leastLoad) {
      least = loop.get();
      leastLoad = load;
    }
  }
  return *least;
}

void KxTcpEventServer::Loop::TakeHandedOver() {
  std::vector<HandedOver> taken;
  {
    std::lock_guard<std::mutex> lock(m_handOverLock);
    taken.swap(m_handedOver);
  }
  for (HandedOver& h : taken) Adopt(h.fd, h.from, h.len, std::move(h.place));
}

void KxTcpEventServer::Loop::TakeDelivered() {
  std::vector<Delivered> taken;
  {
    std::lock_guard<std::mutex> lock(m_deliverLock);
    taken.swap(m_delivered);
  }
  Apply(taken);
}

void KxTcpEventServer::Loop::TakeDeliveredHere() {
  // An answer applied may serve held-back messages, which may deliver more:
  // those wait for the next round.
  m_applying.swap(m_deliveredHere);
  Apply(m_applying);
  m_applying.clear();
}

void KxTcpEventServer::Loop::FinishRound() {
  while (!m_deliveredHere.empty() || !m_roundSends.empty() || !m_roundRecvs.empty()) {
    if (!m_deliveredHere.empty()) {
      TakeDeliveredHere();  // writes the watchers' sends with its own
      continue;
    }
    m_readable.clear();
    m_writable.clear();
    ServeBatched();
  }
}

void KxTcpEventServer::Loop::Apply(std::vector<Delivered>& taken) {
  // Several answers of a round go out in one call, as a round's replies,
  // and with the watchers' sends.
  const bool batched = m_batch.Ok() && (taken.size() > 1 || !m_roundSends.empty());
  if (batched) m_writable.clear();
  for (Delivered& d : taken) {
    const auto ended = std::find_if(m_endedAwaiting.begin(), m_endedAwaiting.end(),
                                    [&](const auto& e) { return e.get() == d.connection; });
    if (ended != m_endedAwaiting.end()) {
      m_endedAwaiting.erase(ended);
      continue;
    }
    KxTcpEventConnection& c = *d.connection;
    c.m_awaiting = false;
    c.m_out.append(d.reply);
    if (d.close) c.m_closeAfterReply = true;
    c.m_lastProgressMs = m_now;
    if (batched) {
      m_writable.push_back(&c);
    } else if (WriteOut(c)) {
      Settle(c);
    }
  }
  if (batched) SendWritable();
}

void KxTcpEventServer::Loop::CloseHandedOver() {
  std::lock_guard<std::mutex> lock(m_handOverLock);
  for (const HandedOver& h : m_handedOver) ::close(h.fd);
  m_load -= static_cast<int>(m_handedOver.size());
  m_handedOver.clear();
}

void KxTcpEventServer::Loop::Adopt(int fd, const sockaddr_in& from, socklen_t len, KxConnectionPlace place) {
  const KxInetAddress peer(&from, static_cast<int>(len));
  std::unique_ptr<KxTcpEventConnection> c;
  try {
    if (!m_server.ValidConnection(peer)) {
      ResetSocket(fd);
      --m_load;
      ++m_server.m_invalidCounter;
      return;
    }
    ++m_server.m_counter;
    c = m_server.CreateConnection(m_index, peer);
  } catch (...) {
    c.reset();
  }
  if (!c) {
    ::close(fd);
    --m_load;
    return;
  }
  SetLoopSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Replies are written whole: Nagle would only hold them back.
  SetLoopSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  c->m_fd = fd;
  c->m_peer = peer;
  c->m_place = std::move(place);
  c->m_loop = this;
  c->m_idleMs = c->IdleTimeoutMs();
  c->m_lastProgressMs = LoopNowMs();
  if (c->m_idleMs > 0) m_tickMs = std::clamp(c->m_idleMs / 10, kLoopMinTickMs, std::min(m_tickMs, kLoopMaxTickMs));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = c.get();
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
    ::close(fd);
    --m_load;
    return;
  }
  c->m_events = EPOLLIN;
  c->m_slot = m_connections.size();
  m_server.Register(c.get());
  m_connections.push_back(std::move(c));
}

bool KxTcpEventServer::Loop::TakeRead(KxTcpEventConnection& c, const char* data, int result) {
  if (result > 0) {
    // A message begins: its time-out counts from now.
    if (c.m_inStart == c.m_in.size()) c.m_lastProgressMs = m_now;
    c.m_in.insert(c.m_in.end(), data, data + result);
    return true;
  }
  if (result == 0) {
    c.m_peerDone = true;
    return true;
  }
  if (NothingMoved(result)) return true;
  Close(c, true);  // reset or worse: nothing can be answered
  return false;
}

bool KxTcpEventServer::Loop::ReadDirect(KxTcpEventConnection& c) {
  for (;;) {
    const ssize_t n = ::recv(c.m_fd, m_scratch, sizeof m_scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (!TakeRead(c, m_scratch, n < 0 ? -errno : static_cast<int>(n))) return false;
    if (n < static_cast<ssize_t>(sizeof m_scratch)) return true;
  }
}

void KxTcpEventServer::Loop::Readable(KxTcpEventConnection& c) {
  if (WantsInput(c) && !ReadDirect(c)) return;
  ServeInput(c);
  if (WriteOut(c)) Settle(c);
}

void KxTcpEventServer::Loop::ServeBatched() {
  // Reads: one per reported client, into its own part of the buffers.
  constexpr int kNotRead = std::numeric_limits<int>::min();
  m_readResults.assign(m_readable.size(), kNotRead);
  for (size_t i = 0; i < m_readable.size(); ++i) {
    KxTcpEventConnection& c = *m_readable[i];
    if (WantsInput(c)) m_batch.Recv(c.m_fd, m_batchBuffers.get() + i * kLoopBatchChunk, kLoopBatchChunk, i);
  }
  // The watchers' reads, into the buffers' second half.
  char* const watcherBuffers = m_batchBuffers.get() + kLoopMaxEvents * kLoopBatchChunk;
  m_recvCalls.swap(m_roundRecvs);
  for (size_t j = 0; j < m_recvCalls.size(); ++j) {
    RoundCall& call = m_recvCalls[j];
    call.result = kNotRead;
    m_batch.Recv(call.fd, watcherBuffers + j * kLoopBatchChunk, kLoopBatchChunk, kWatcherCall | j);
  }
  for (const KxSocketBatch::Result& r : m_batch.Run()) {
    if (r.tag & kWatcherCall) {
      m_recvCalls[r.tag & ~kWatcherCall].result = r.result;
    } else {
      m_readResults[r.tag] = r.result;
    }
  }
  // Watchers first: what they hear may finish decisions waiting on them.
  for (size_t j = 0; j < m_recvCalls.size(); ++j) {
    RoundCall& call = m_recvCalls[j];
    char* buffer = watcherBuffers + j * kLoopBatchChunk;
    if (call.result == kNotRead) {  // not queued: the ring is full or failed
      const ssize_t n = ::recv(call.fd, buffer, kLoopBatchChunk, MSG_DONTWAIT);
      call.result = n < 0 ? -errno : static_cast<int>(n);
    }
    call.watcher->OnReceived(buffer, call.result);
  }
  m_recvCalls.clear();
  for (size_t i = 0; i < m_readable.size(); ++i) {
    KxTcpEventConnection& c = *m_readable[i];
    const int result = m_readResults[i];
    bool open = true;
    if (result != kNotRead) {
      open = TakeRead(c, m_batchBuffers.get() + i * kLoopBatchChunk, result);
      // A client that filled its part may hold more.
      if (open && result == static_cast<int>(kLoopBatchChunk)) open = ReadDirect(c);
    } else if (WantsInput(c)) {
      open = ReadDirect(c);  // not queued: the ring failed
    }
    if (!open) continue;  // closed
    ServeInput(c);
    m_writable.push_back(&c);
  }
  SendWritable();
}

void KxTcpEventServer::Loop::SendWritable() {
  // Replies: one send per client that has any, all in one call.
  for (size_t i = 0; i < m_writable.size(); ++i) {
    KxTcpEventConnection& c = *m_writable[i];
    if (c.m_outStart < c.m_out.size()) {
      m_batch.Send(c.m_fd, c.m_out.data() + c.m_outStart, c.m_out.size() - c.m_outStart, i);
    }
  }
  constexpr int kNotSent = std::numeric_limits<int>::min();
  m_sendCalls.swap(m_roundSends);
  for (size_t j = 0; j < m_sendCalls.size(); ++j) {
    RoundCall& call = m_sendCalls[j];
    call.result = kNotSent;
    m_batch.Send(call.fd, call.data, call.length, kWatcherCall | j);
  }
  const std::vector<KxSocketBatch::Result>& sent = m_batch.Run();
  for (const KxSocketBatch::Result& r : sent) {
    if (r.tag & kWatcherCall) {
      m_sendCalls[r.tag & ~kWatcherCall].result = r.result;
      continue;
    }
    KxTcpEventConnection& c = *m_writable[r.tag];
    if (r.result > 0) {
      c.m_outStart += static_cast<size_t>(r.result);
      c.m_lastProgressMs = m_now;
    } else if (!NothingMoved(r.result)) {
      Close(c, true);
      m_writable[r.tag] = nullptr;
    }
  }
  for (KxTcpEventConnection* c : m_writable) {
    // What is left (a full socket, a reply not queued) goes out with plain
    // calls; WriteOut stops at a full socket.
    if (c && WriteOut(*c)) Settle(*c);
  }
  for (RoundCall& call : m_sendCalls) {
    if (call.result == kNotSent) {  // not queued: the ring is full or failed
      const ssize_t n = ::send(call.fd, call.data, call.length, MSG_NOSIGNAL | MSG_DONTWAIT);
      call.result = n < 0 ? -errno : static_cast<int>(n);
    }
    call.watcher->OnSent(call.result);
  }
  m_sendCalls.clear();
}

void KxTcpEventServer::Loop::ServeInput(KxTcpEventConnection& c) {
  bool served = false;
  while (!c.m_closeAfterReply && !c.m_awaiting && !m_server.m_shutdown && c.m_inStart < c.m_in.size() &&
         c.m_out.size() - c.m_outStart < kLoopMaxPendingReply) {
    const size_t used = c.Serve(c.m_in.data() + c.m_inStart, c.m_in.size() - c.m_inStart, c.m_out,
                                c.m_closeAfterReply);
    if (used == 0) break;
    c.m_inStart += std::min(used, c.m_in.size() - c.m_inStart);
    served = true;
  }
  if (served) {
    m_now = LoopNowMs();
    c.m_lastProgressMs = m_now;
  }
  // Keep the buffer's capacity; move a partial message to its front.
  if (c.m_inStart == c.m_in.size()) {
    c.m_in.clear();
    c.m_inStart = 0;
  } else if (c.m_inStart > 0) {
    c.m_in.erase(c.m_in.begin(), c.m_in.begin() + static_cast<std::ptrdiff_t>(c.m_inStart));
    c.m_inStart = 0;
  }
}

bool KxTcpEventServer::Loop::WriteOut(KxTcpEventConnection& c) {
  while (c.m_outStart < c.m_out.size()) {
    const ssize_t n =
        ::send(c.m_fd, c.m_out.data() + c.m_outStart, c.m_out.size() - c.m_outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.m_outStart += static_cast<size_t>(n);
      c.m_lastProgressMs = m_now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    Close(c, true);
    return false;
  }
  c.m_out.clear();
  c.m_outStart = 0;
  return true;
}

bool KxTcpEventServer::Loop::Settle(KxTcpEventConnection& c) {
  if (c.m_awaiting) {
    // Only the replies before the awaited one are written meanwhile; input
    // is waited for as before until some comes (see Run).
    SetInterest(c, c.m_outStart < c.m_out.size() ? static_cast<std::uint32_t>(EPOLLOUT)
                                                 : c.m_events & static_cast<std::uint32_t>(EPOLLIN));
    return true;
  }
  // Whole messages held back while replies were pending are served once
  // the replies have gone out.
  while (c.m_outStart == c.m_out.size() && !c.m_closeAfterReply && c.m_inStart < c.m_in.size() &&
         !m_server.m_shutdown) {
    const size_t before = c.m_in.size();
    ServeInput(c);
    if (c.m_in.size() == before) break;  // only a partial message left
    if (!WriteOut(c)) return false;
  }
  const bool pending = c.m_outStart < c.m_out.size();
  if (!pending && (c.m_closeAfterReply || c.m_peerDone)) {
    // A partner that ended its side mid-message never finishes it.
    Close(c, c.ClosesForcibly());
    return false;
  }
  std::uint32_t want = 0;
  if (pending) want |= EPOLLOUT;
  if (!c.m_peerDone && !c.m_closeAfterReply && c.m_out.size() - c.m_outStart < kLoopMaxPendingReply) want |= EPOLLIN;
  SetInterest(c, want);
  return true;
}

void KxTcpEventServer::Loop::SetInterest(KxTcpEventConnection& c, std::uint32_t want) {
  if (want == c.m_events) return;
  epoll_event e{};
  e.events = want;
  e.data.ptr = &c;
  ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.m_fd, &e);
  c.m_events = want;
}

void KxTcpEventServer::Loop::Close(KxTcpEventConnection& c, bool force) {
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.m_fd, nullptr);
  // Before the close: a partner that sees it may connect again at once.
  c.m_place.Release();
  if (force) {
    ResetSocket(c.m_fd);
  } else {
    ::close(c.m_fd);
  }
  c.m_fd = -1;
  m_server.Unregister(&c);
  --m_load;
  const size_t slot = c.m_slot;
  if (slot != m_connections.size() - 1) {
    std::swap(m_connections[slot], m_connections.back());
    m_connections[slot]->m_slot = slot;
  }
  // One awaiting its answer stays until the answer comes.
  if (c.m_awaiting) m_endedAwaiting.push_back(std::move(m_connections.back()));
  m_connections.pop_back();  // deletes c unless kept
}

void KxTcpEventServer::Loop::Sweep(std::int64_t now) {
  for (size_t i = m_connections.size(); i-- > 0;) {
    KxTcpEventConnection& c = *m_connections[i];
    if (c.m_awaiting || c.m_idleMs <= 0 || now - c.m_lastProgressMs < c.m_idleMs) continue;
    try {
      c.OnTimeout();
    } catch (...) {
    }
    Close(c, true);
  }
}

KxTcpEventServer::KxTcpEventServer(const KxInetAddress& address, int connectionTimeout, int loops)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_timeout(connectionTimeout),
      m_listener(address, true),
      m_loopCount(std::max(1, loops)),
      m_acceptLogger(std::make_unique<kstr::diag::KxLogger>("NVC.Network.Network.KxTcpEventServer")) {
  SetDestroySelfWhenFinished(false);
}

KxTcpEventServer::KxTcpEventServer(unsigned short port, int connectionTimeout, int loops)
    : KxTcpEventServer(KxInetAddress(0u, port), connectionTimeout, loops) {}

KxTcpEventServer::~KxTcpEventServer() {
  m_shutdown = true;
  {
    std::lock_guard<std::mutex> lock(m_loopsLock);
    for (auto& loop : m_loops) loop->Wake();
  }
  WaitForThread(this);
  CloseListener();
}

void KxTcpEventServer::CloseListener() {
  std::lock_guard<std::mutex> lock(m_listenLock);
  m_listener.Close();
}

KxInetAddress KxTcpEventServer::GetLocalAddress() const {
  std::lock_guard<std::mutex> lock(m_listenLock);
  return m_listener.GetLocalAddress();
}

void KxTcpEventServer::Bind(int backlog) {
  std::lock_guard<std::mutex> lock(m_listenLock);
  if (m_bound) return;
  if (!m_listener.IsOpen()) m_listener.Open();
  m_listener.Bind();
  m_listener.Listen(backlog);
  const int flags = ::fcntl(m_listener.GetHandle(), F_GETFL);
  ::fcntl(m_listener.GetHandle(), F_SETFL, flags | O_NONBLOCK);
  m_bound = true;
}

bool KxTcpEventServer::ValidConnection(const KxInetAddress&) { return true; }

void KxTcpEventServer::SetLimits(const Limits& limits, const std::string& loggerName) {
  m_limits = limits;
  m_perAddress.SetMax(limits.perAddress);
  m_acceptLogger = std::make_unique<kstr::diag::KxLogger>(loggerName);
}

bool KxTcpEventServer::Admit(int fd, const KxInetAddress& peer, KxConnectionPlace& place) {
  using kstr::diag::LV_WARN;
  const int open = m_open.fetch_add(1, std::memory_order_relaxed);
  if (m_limits.total > 0 && open >= m_limits.total) {
    m_open.fetch_sub(1, std::memory_order_relaxed);
    if (!m_totalEpisode.exchange(true)) {
      DIAG_LOG(*m_acceptLogger, LV_WARN,
               "Connection from " << KxRefusalLog::Address(peer) << " refused: " << m_limits.total
                                  << " connections open (" << m_limits.totalName << ")");
    }
    Refuse(fd);
    return false;
  }
  KxPeerConnectionLimit::Lease lease;
  if (m_limits.perAddress > 0) {
    bool firstRefusal = false;
    lease = m_perAddress.Acquire(peer, &firstRefusal);
    if (!lease) {
      m_open.fetch_sub(1, std::memory_order_relaxed);
      if (firstRefusal) {
        DIAG_LOG(*m_acceptLogger, LV_WARN,
                 "Connection from " << KxRefusalLog::Address(peer) << " refused: it holds " << m_limits.perAddress
                                    << " connections (" << m_limits.perAddressName << ")");
      }
      Refuse(fd);
      return false;
    }
  }
  place = KxConnectionPlace(&m_open, std::move(lease));
  // Descriptors are given lowest first: one this high leaves fewer than the
  // reserve free.
  const std::uint64_t limit = m_limits.descriptorReserve > 0 ? KxOpenFileLimit::Soft() : 0;
  if (limit != 0 && static_cast<std::uint64_t>(fd) + static_cast<std::uint64_t>(m_limits.descriptorReserve) >= limit) {
    place.Release();
    if (!m_descriptorEpisode.exchange(true)) {
      DIAG_LOG(*m_acceptLogger, LV_WARN,
               "Connection from " << KxRefusalLog::Address(peer) << " refused: " << m_limits.descriptorReserve
                                  << " descriptors kept in reserve (open-file limit " << limit << ")");
    }
    Refuse(fd);
    return false;
  }
  // Served again: the server's episodes end (the address's ended with its
  // lease).
  if (m_totalEpisode.load(std::memory_order_relaxed)) m_totalEpisode.store(false);
  if (m_descriptorEpisode.load(std::memory_order_relaxed)) m_descriptorEpisode.store(false);
  return true;
}

void KxTcpEventServer::Refuse(int fd) {
  // Counted before the reset the client sees.
  m_refusedAtAccept.fetch_add(1, std::memory_order_relaxed);
  ResetSocket(fd);
}

void KxTcpEventServer::DropPending(int listener, int error) {
  std::string first;
  {
    std::lock_guard<std::mutex> lock(m_spareLock);
    // The spare's number is the one descriptor this process can still get:
    // each pending client takes it in turn and is reset.
    if (m_spare >= 0) ::close(m_spare);
    m_spare = -1;
    for (int i = 0; i < kLoopMaxAccepts; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0) break;
      if (first.empty()) first = KxRefusalLog::Address(KxInetAddress(&from, static_cast<int>(len)));
      Refuse(fd);
    }
    OpenSpare();
  }
  // Logged after the lock: the log may write to disk.
  if (!m_descriptorEpisode.exchange(true)) {
    DIAG_LOG(*m_acceptLogger, kstr::diag::LV_WARN,
             "Accepting paused: " << std::strerror(error) << " (open-file limit " << KxOpenFileLimit::Soft() << ")"
                                  << (first.empty() ? std::string() : "; connection from " + first + " refused"));
  }
}

void KxTcpEventServer::InjectAcceptErrorForTests(int error) {
  g_injectedAcceptError.store(error, std::memory_order_relaxed);
}

void KxTcpEventServer::OpenSpare() {
  if (m_spare < 0) m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void KxTcpEventServer::CloseSpare() {
  std::lock_guard<std::mutex> lock(m_spareLock);
  if (m_spare >= 0) ::close(m_spare);
  m_spare = -1;
}

void KxTcpEventServer::Register(KxTcpEventConnection* connection) {
  std::lock_guard<std::mutex> lock(m_sync);
  m_map.emplace(connection, connection);
}

void KxTcpEventServer::Unregister(KxTcpEventConnection* connection) {
  std::lock_guard<std::mutex> lock(m_sync);
  m_map.erase(connection);
}

void KxTcpEventServer::Run() {
  try {
    Bind(kLoopBacklog);
  } catch (const KxNetworkException&) {
    CloseListener();
    m_state = "shutdown";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_loopsLock);
    try {
      for (int i = 0; i < m_loopCount; ++i) m_loops.push_back(std::make_unique<Loop>(*this, i));
    } catch (const KxNetworkException&) {
      // Fewer loops than asked: those made serve.
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_spareLock);
    OpenSpare();
  }
  const int listener = m_listener.GetHandle();
  std::vector<std::thread> others;
  try {
    for (size_t i = 1; i < m_loops.size() && !m_shutdown; ++i) {
      others.emplace_back([this, i, listener] {
        ++m_live;
        m_loops[i]->Run(listener);
        --m_live;
      });
    }
  } catch (const std::system_error&) {
  }
  m_state = "waiting for connection";
  if (!m_loops.empty()) {
    ++m_live;
    m_loops[0]->Run(listener);
    --m_live;
  }
  for (std::thread& t : others) t.join();
  for (auto& loop : m_loops) loop->CloseHandedOver();
  CloseSpare();
  m_state = "closing server socket";
  CloseListener();
  m_state = "shutdown";
  m_event.Post();
}

void KxTcpEventServer::Deliver(const KxTcpEventConnection::Ticket& ticket, std::string reply, bool close) {
  static_cast<Loop*>(ticket.loop)->Deliver(ticket.connection, std::move(reply), close);
}

std::uint64_t KxTcpEventServer::Rounds() const {
  std::lock_guard<std::mutex> lock(m_loopsLock);
  std::uint64_t rounds = 0;
  for (const auto& loop : m_loops) rounds += loop->Rounds();
  return rounds;
}

void KxTcpEventServer::DeliverOnLoop(const KxTcpEventConnection::Ticket& ticket, const std::string& reply,
                                     bool close) {
  static_cast<Loop*>(ticket.loop)->DeliverHere(ticket.connection, reply, close);
}

void KxTcpEventServer::Stop() {
  m_shutdown = true;
  {
    std::lock_guard<std::mutex> lock(m_loopsLock);
    for (auto& loop : m_loops) loop->Wake();
  }
  if (IsOwnThread()) return;
  WaitForThread(this);
  if (m_timeout > 0) m_event.wait(m_timeout);
}

void KxTcpEventServer::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxServerPrint::WriteHead(stream, "DALTTcpServer", level);
  std::lock_guard<std::mutex> lock(m_sync);
  if (level == eDetails) KxServerPrint::WriteConnections(stream, m_map);
  if (KxServerPrint::ShowsGeneral(level)) {
    KxServerPrint::WriteAddressBlock(stream, GetLocalAddress(), m_state, m_live.load(), m_idle.load());
    stream << "total accepted connections: " << m_counter << "\r\n"
           << "total invalid connection attempts: " << m_invalidCounter << "\r\n"
           << "\r\n";
  }
  stream << "\r\n";
}

void KxTcpEventServer::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTTcpServer");
}
