#ifndef KSTR_POLICYBROKER_SERVICE_CLIENTCONNECTIONS_H
#define KSTR_POLICYBROKER_SERVICE_CLIENTCONNECTIONS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The broker's open client connections, counted in all and by client
// address against general.max_connections and
// general.max_connections_per_address (which does not limit the exempt
// addresses).
//
// At the total limit a new client takes the place of a connection of the
// address, not an exempt one, that holds the most, provided that it holds
// at least two more than the newcomer's own (so no host's connections are
// taken for another that holds as many); a newcomer from an exempt address
// takes it whatever the counts. The place taken is that address's oldest
// connection still in its TLS handshake, else the one whose client has
// sent the fewest bytes for its age. The connection given up is shut down,
// which ends it. Otherwise the newcomer is refused, as it is at its
// address's limit: a connection from an exempt address, in its handshake or
// after, is never given up.
//
// Each episode of refusals (or of closings) writes one warning naming the
// address and the limit; an episode ends once the count is below its limit
// again. Connections closed for the slowness of their requests are logged
// once per episode too, which ends after a minute without one.
//
// Thread-safe: one lock around the table, never held across a wait; the
// bytes a connection receives are counted without it.
class ClientConnections {
 public:
  // A counted connection: closed (uncounted) on destruction. Movable; an
  // empty ticket (a refusal) counts nothing.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : m_Owner(other.m_Owner), m_Id(other.m_Id), m_Received(std::move(other.m_Received)) {
      other.m_Owner = nullptr;
    }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { Release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    explicit operator bool() const { return m_Owner != nullptr; }
    // The handshake is over: the connection is no longer the first to go.
    void HandshakeDone();
    // Whether the connection was closed to make room for another.
    bool Evicted() const;
    // Bytes of requests received from the client.
    void Received(std::uint64_t bytes) {
      if (m_Received) m_Received->fetch_add(bytes, std::memory_order_relaxed);
    }
    // The connection is being closed for a request slower than
    // `bytesPerSecond` after `graceSeconds` (logged once per episode).
    void ClosedTooSlow(std::uint32_t bytesPerSecond, std::uint32_t graceSeconds);

   private:
    friend class ClientConnections;
    Ticket(ClientConnections* owner, std::uint64_t id, std::shared_ptr<std::atomic<std::uint64_t>> received)
        : m_Owner(owner), m_Id(id), m_Received(std::move(received)) {}
    void Release();
    ClientConnections* m_Owner = nullptr;
    std::uint64_t m_Id = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> m_Received;
  };

  // 0 for either limit: none.
  ClientConnections(std::uint32_t maxTotal, std::uint32_t maxPerAddress,
                    const std::vector<std::string>& exempt = std::vector<std::string>())
      : m_MaxTotal(maxTotal), m_MaxPerAddress(maxPerAddress), m_Exempt(exempt.begin(), exempt.end()) {}
  ClientConnections(const ClientConnections&) = delete;
  ClientConnections& operator=(const ClientConnections&) = delete;

  // Counts the new connection on descriptor `fd` from `address`, or refuses
  // it (an empty ticket). `fd` stays open at least until the ticket goes.
  Ticket Open(const std::string& address, int fd);
  std::uint32_t Count() const;
  // Those still in their handshake.
  std::uint32_t InHandshake() const;

 private:
  struct Entry {
    std::string address;
    int fd;
    bool handshaking;
    std::chrono::steady_clock::time_point arrival;
    std::shared_ptr<std::atomic<std::uint64_t>> received;
  };
  struct PerAddress {
    std::uint32_t open = 0;
    bool refusing = false;
  };
  using EntryMap = std::map<std::uint64_t, Entry>;
  void Close(std::uint64_t id);
  void HandshakeDone(std::uint64_t id);
  bool IsOpen(std::uint64_t id) const;
  void ClosedTooSlow(std::uint64_t id, std::uint32_t bytesPerSecond, std::uint32_t graceSeconds);
  // Takes the entry out of the counts (the lock held).
  void Forget(EntryMap::iterator it);
  // The connection a newcomer from `address` may take the place of (see
  // above); m_Open.end() for none. The lock held.
  EntryMap::iterator Victim(const std::string& address, std::chrono::steady_clock::time_point now);

  const std::uint32_t m_MaxTotal;
  const std::uint32_t m_MaxPerAddress;
  const std::set<std::string> m_Exempt;
  mutable std::mutex m_Lock;
  std::uint64_t m_NextId = 1;                               // guarded by m_Lock
  EntryMap m_Open;                                          // guarded by m_Lock; in order of arrival
  std::unordered_map<std::string, PerAddress> m_ByAddress;  // guarded by m_Lock
  bool m_TotalLogged = false;                               // guarded by m_Lock
  // The last closing for slowness; none yet when unset.
  std::chrono::steady_clock::time_point m_LastSlowClose;    // guarded by m_Lock
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
