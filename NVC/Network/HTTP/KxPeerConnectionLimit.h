#ifndef KXPEERCONNECTIONLIMIT_H
#define KXPEERCONNECTIONLIMIT_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "KxInetAddress.h"
#include "KxRefusalLog.h"

// Caps the connections one client address (port ignored; an IPv4 address and
// its IPv6 form are one) may hold at a time, so that one host cannot take
// every worker of a server. A connection holds a Lease for its life.
//
// Threading: Acquire, SetMax and the counters from any thread; a Lease may
// end on any thread. The limit must outlive its leases.
class KxPeerConnectionLimit {
 public:
  // One connection's place; releases it when destroyed. Empty: no place.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }
    explicit operator bool() const { return m_limit != nullptr; }
    void Release();

   private:
    friend class KxPeerConnectionLimit;
    Lease(KxPeerConnectionLimit* limit, const KxInetAddress& peer) : m_limit(limit), m_peer(peer) {}
    KxPeerConnectionLimit* m_limit = nullptr;
    KxInetAddress m_peer;
  };

  // `max` connections per address; 0: no cap.
  explicit KxPeerConnectionLimit(unsigned max = 0) : m_max(max) {}
  KxPeerConnectionLimit(const KxPeerConnectionLimit&) = delete;
  KxPeerConnectionLimit& operator=(const KxPeerConnectionLimit&) = delete;

  void SetMax(unsigned max) { m_max = max; }
  unsigned GetMax() const { return m_max; }
  // A place for a new connection from `peer`, or an empty lease (counted)
  // when it already holds the most. With `firstRefusal`: set when this
  // refusal begins the address's episode (the one to log); a place given
  // ends it.
  Lease Acquire(const KxInetAddress& peer, bool* firstRefusal = nullptr);
  // Connections refused so far; addresses holding a place now.
  std::uint64_t Refused() const { return m_refused; }
  std::size_t Peers() const;

 private:
  void Return(const KxInetAddress& peer);

  std::atomic<unsigned> m_max;
  std::atomic<std::uint64_t> m_refused{0};
  mutable std::mutex m_lock;  // m_held
  std::map<KxInetAddress, unsigned> m_held;  // ports 0; no zero counts
  KxRefusalLog m_episodes;
};

#endif
