#ifndef KXTCPEVENTSERVER_H
#define KXTCPEVENTSERVER_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxEvent.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPeerConnectionLimit.h"
#include "KxPrintSelf.h"
#include "KxRefusalLog.h"
#include "KxTcpEventConnection.h"
#include "KxTcpSocket.h"
#include "KxThread.h"

// A TCP server served by a fixed set of event-loop threads (epoll). Every
// loop waits on the one listening socket (only one loop is woken per new
// client) and on its clients. The loop woken accepts a client and gives it
// to the loop with the fewest clients (itself among equals), so a burst of
// partners connecting at once is spread over the loops; a client stays with
// its loop for its whole life. There is no thread per connection: an idle
// or stalled partner costs a descriptor and its buffers, never a thread.
//
// Per client the loop reads what has arrived, hands the unconsumed input to
// the connection (Serve) while it holds whole messages, and writes the
// replies out without blocking, in the order of the requests. While replies
// wait to be written the loop reads no further requests from that client. A
// message is served on the loop thread that received it: a slow request
// delays the other clients of that loop only. A connection may instead
// have a message answered on another thread (AwaitReply, Deliver), or later
// on its own loop (DeliverOnLoop) once an outside peer the loop watches for
// it (KxEventLoop) has answered: its loop then serves the others meanwhile.
//
// Where the kernel offers io_uring (KxSocketBatch), a loop serves the
// clients of one event wait in rounds: it reads them all with one system
// call, serves their messages, then writes every reply with one more; a
// client whose input or replies do not fit a round is finished with plain
// calls. Elsewhere each client is read and answered with plain calls.
// After serving more than one client a loop yields its CPU, so that loops
// sharing one take turns between rounds rather than mid-round.
//
// Time-out: a connection with IdleTimeoutMs > 0 that makes no progress for
// that long (no message completed since it began or since the last message,
// a message begun and not finished, or replies not taken) gets OnTimeout and
// is force-closed. The loops check every tenth of the shortest time-out
// (5 ms to 1 s).
//
// Limits (SetLimits): a client past the total or its address's cap, or
// whose descriptor falls into the reserve left to the rest of the process,
// is accepted and reset at once, so the listener never stays ready for it.
// When accept itself fails for want of descriptors (EMFILE, ENFILE), the
// pending clients are taken through a spare descriptor kept for that and
// reset, and the loop stops accepting for kAcceptPauseMs: a level-triggered
// listener would otherwise wake it again at once. Each refusal is counted;
// a line per episode (an address's, the total's, the descriptors') names
// the address and the limit.
//
// Use: construct (binds nothing); optionally Bind; Start() (the server's
// thread is the first loop and starts the others; it binds with backlog 200
// when not bound); Stop(); destroy. A derived server must call Stop() in its
// own destructor (the loops call its virtual functions).
//
// Stop: wakes every loop; each finishes the message it is serving, writes
// what replies it can without waiting and closes each of its clients
// (messages received but not yet served are dropped with the connection, a
// partial message never reaches Serve). Stop waits for the loops, then up to
// the time-out for the completion event. Stop, PrintSelf, HandleInspection
// and GetLocalAddress may come from any thread.
class KxTcpEventServer : public KxThread, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxTcpEventConnection*, KxTcpEventConnection*> conmap_t;

  // `loops` (at least 1) event-loop threads; connectionTimeout (ms) bounds
  // the event wait of Stop.
  KxTcpEventServer(const KxInetAddress& address, int connectionTimeout, int loops);
  KxTcpEventServer(unsigned short port, int connectionTimeout, int loops);
  ~KxTcpEventServer() override;

  void Run() override;
  void Stop() override;

  // Reports PrintSelf(eDetails) under "DALTTcpServer".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

  // Opens, binds and listens unless already bound. Throws KxNetworkException.
  void Bind(int backlog);
  // False refuses the client before a connection exists: it is reset and
  // counted as invalid. True here. Called on a loop thread.
  virtual bool ValidConnection(const KxInetAddress& peer);
  // A connection for an admitted client, on loop `loop` (0 to loops - 1),
  // whose thread calls this. Null closes the client.
  virtual std::unique_ptr<KxTcpEventConnection> CreateConnection(int loop, const KxInetAddress& peer) = 0;

  // What SetLimits sets; 0 is no limit. The names are the settings the log
  // lines name.
  struct Limits {
    int total = 0;
    const char* totalName = "connection limit";
    unsigned perAddress = 0;
    const char* perAddressName = "per-address connection limit";
    // Descriptors below the open-file limit left to the rest of the process.
    int descriptorReserve = 0;
  };
  // Before Start. Refusals are logged on `loggerName`.
  void SetLimits(const Limits& limits, const std::string& loggerName);
  // How long a loop stops accepting when accept finds no descriptor free.
  static constexpr std::int64_t kAcceptPauseMs = 100;
  // Clients reset at accept by a limit or for want of descriptors; times a
  // loop stopped accepting for want of descriptors; event-loop sweeps (one
  // per loop tick, for tests that count turns of idle loops).
  std::uint64_t RefusedAtAccept() const { return m_refusedAtAccept.load(std::memory_order_relaxed); }
  std::uint64_t AcceptPauses() const { return m_acceptPauses.load(std::memory_order_relaxed); }
  std::uint64_t Sweeps() const { return m_sweeps.load(std::memory_order_relaxed); }
  // Event waits the loops have come back from (tests: a loop woken again
  // and again shows here).
  std::uint64_t Rounds() const;
  // Tests: every loop's accept fails with `error` (0: no longer), as it does
  // when no descriptor is free; the pending clients are still taken and reset.
  static void InjectAcceptErrorForTests(int error);

  // The listening socket's address; 0.0.0.0 port 0 while it is not open.
  KxInetAddress GetLocalAddress() const;
  bool IsStopping() const { return m_shutdown; }
  // False: plain calls even where rounds are possible. Before Start.
  void SetBatchedIo(bool on) { m_batchedIo = on; }
  int LoopCount() const { return m_loopCount; }

  // The answer to a message a connection awaits (AwaitReply), from any
  // thread: `reply` goes out after the replies before it; `close` ends the
  // connection once it is written. The server must not yet be destroyed; a
  // reply delivered once its loop has ended is dropped with the connection.
  static void Deliver(const KxTcpEventConnection::Ticket& ticket, std::string reply, bool close);
  // The same on the ticket's own loop thread (from what a KxEventLoop
  // watcher does there), without waking it: applied after the loop's round.
  static void DeliverOnLoop(const KxTcpEventConnection::Ticket& ticket, const std::string& reply, bool close);

 protected:
  std::atomic<bool> m_shutdown{false};
  KxEvent m_event;
  std::atomic<const char*> m_state{"init"};
  int m_timeout;
  std::atomic<std::uint64_t> m_counter{0};
  std::atomic<std::uint64_t> m_invalidCounter{0};

 private:
  class Loop;

  // Applies the limits to a client just accepted on `fd`: its place, or
  // false when the client was reset.
  bool Admit(int fd, const KxInetAddress& peer, KxConnectionPlace& place);
  // Resets a client accepted on `fd`, counted.
  void Refuse(int fd);
  // accept failed with `error` for want of descriptors: resets the pending
  // clients through the spare descriptor.
  void DropPending(int listener, int error);
  // With m_spareLock held.
  void OpenSpare();
  void CloseSpare();
  void Register(KxTcpEventConnection* connection);
  void Unregister(KxTcpEventConnection* connection);
  void CloseListener();

  KxTcpSocket m_listener;
  std::atomic<bool> m_bound{false};
  bool m_batchedIo = true;
  mutable std::mutex m_listenLock;
  const int m_loopCount;
  mutable std::mutex m_loopsLock;  // m_loops, for Stop's wake-up and Rounds
  std::vector<std::unique_ptr<Loop>> m_loops;
  std::atomic<int> m_live{0};
  std::atomic<int> m_idle{0};
  std::mutex m_sync;  // m_map
  conmap_t m_map;

  Limits m_limits;
  std::unique_ptr<kstr::diag::KxLogger> m_acceptLogger;
  KxPeerConnectionLimit m_perAddress;
  std::atomic<int> m_open{0};  // clients holding a place
  std::atomic<bool> m_totalEpisode{false};
  std::atomic<bool> m_descriptorEpisode{false};
  std::atomic<std::uint64_t> m_refusedAtAccept{0};
  std::atomic<std::uint64_t> m_acceptPauses{0};
  std::atomic<std::uint64_t> m_sweeps{0};
  std::mutex m_spareLock;  // m_spare
  int m_spare = -1;
};

#endif
