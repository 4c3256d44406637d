#ifndef KXHANDSHAKESTAGE_H
#define KXHANDSHAKESTAGE_H

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KxTcpConnection.h"
#include "KxTcpSocket.h"

// Completes the handshakes of accepted connections (TLS) on one thread of
// its own, without blocking, so that a client that stalls its handshake
// holds a descriptor, not a pool worker: a pool of N workers is otherwise
// taken by N stalled clients. A connection whose handshake completes goes
// to `ready` (which takes it over); one that fails, or has not completed
// within the deadline, is deleted (its destructor closes the client and
// gives back what it holds, such as its address's place).
//
// Threading: Park from any thread (the server's accept thread); `ready` runs
// on Park's caller when the handshake needed no wait, else on the stage's
// thread. Stop (and the destructor) ends the thread and deletes the
// connections still parked; `ready` is not called after it returned, and a
// later Park deletes its connection. Stop from one thread at a time.
class KxHandshakeStage {
 public:
  using Ready = std::function<void(KxTcpConnection*)>;
  using Clock = std::chrono::steady_clock;

  // `deadline` from Park to a completed handshake. Throws
  // KxNetworkException when the event set cannot be made.
  KxHandshakeStage(Ready ready, std::chrono::milliseconds deadline);
  ~KxHandshakeStage();
  KxHandshakeStage(const KxHandshakeStage&) = delete;
  KxHandshakeStage& operator=(const KxHandshakeStage&) = delete;

  // Takes `connection` over; `socket` is its client (owned by the
  // connection). The socket is non-blocking while parked and blocking again
  // when it goes to `ready`.
  void Park(std::unique_ptr<KxTcpConnection> connection, KxTcpSocket& socket);
  void Stop();
  // Connections waiting now; those deleted at the deadline so far.
  std::size_t Parked() const;
  std::uint64_t Expired() const { return m_expired.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::unique_ptr<KxTcpConnection> connection;
    KxTcpSocket* socket;
    Clock::time_point deadline;
    KxTcpSocket::HandshakeWait wait;
  };
  // One step: true when the entry is finished with (gone to `ready` or
  // deleted), false when it waits for entry.wait.
  bool Step(Entry& entry);
  void Run();
  void Wake();
  // Waits on the entry's socket in the direction it needs; false when the
  // socket cannot be waited on.
  bool Watch(const Entry& entry);
  // The event wait's bound: the nearest deadline, at most a second.
  int WaitMs() const;
  void Finished(std::size_t count);

  const Ready m_ready;
  const std::chrono::milliseconds m_deadline;
  int m_epoll = -1;
  int m_wake = -1;
  mutable std::mutex m_lock;  // m_inbox, m_stop, m_count
  std::vector<Entry> m_inbox;
  bool m_stop = false;
  std::size_t m_count = 0;
  std::atomic<std::uint64_t> m_expired{0};
  std::map<int, Entry> m_parked;  // the stage's thread only, by descriptor
  std::thread m_thread;
};

#endif
