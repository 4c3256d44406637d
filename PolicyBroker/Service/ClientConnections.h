#ifndef KSTR_POLICYBROKER_SERVICE_CLIENTCONNECTIONS_H
#define KSTR_POLICYBROKER_SERVICE_CLIENTCONNECTIONS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The broker's open client connections, counted in all and by client
// address against general.max_connections and
// general.max_connections_per_address. At the total limit a new client
// takes the place of the oldest connection still in its TLS handshake
// (its socket is shut down, which ends it); with none such it is refused,
// as it is at its address's limit. Each episode of refusals (or of
// closings) writes one warning naming the address and the limit; an
// episode ends once the count is below its limit again.
//
// Thread-safe: one lock around the table, never held across a wait.
class ClientConnections {
 public:
  // A counted connection: closed (uncounted) on destruction. Movable; an
  // empty ticket (a refusal) counts nothing.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : m_Owner(other.m_Owner), m_Id(other.m_Id) { other.m_Owner = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { Release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    explicit operator bool() const { return m_Owner != nullptr; }
    // The handshake is over: the connection is no longer the first to go.
    void HandshakeDone();
    // Whether the connection was closed to make room for another.
    bool Evicted() const;

   private:
    friend class ClientConnections;
    Ticket(ClientConnections* owner, std::uint64_t id) : m_Owner(owner), m_Id(id) {}
    void Release();
    ClientConnections* m_Owner = nullptr;
    std::uint64_t m_Id = 0;
  };

  // 0 for either limit: none.
  ClientConnections(std::uint32_t maxTotal, std::uint32_t maxPerAddress)
      : m_MaxTotal(maxTotal), m_MaxPerAddress(maxPerAddress) {}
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
  };
  struct PerAddress {
    std::uint32_t open = 0;
    bool refusing = false;
  };
  void Close(std::uint64_t id);
  void HandshakeDone(std::uint64_t id);
  bool IsOpen(std::uint64_t id) const;
  // Takes the entry out of the counts (the lock held).
  void Forget(std::map<std::uint64_t, Entry>::iterator it);

  const std::uint32_t m_MaxTotal;
  const std::uint32_t m_MaxPerAddress;
  mutable std::mutex m_Lock;
  std::uint64_t m_NextId = 1;                             // guarded by m_Lock
  std::map<std::uint64_t, Entry> m_Open;                  // guarded by m_Lock; in order of arrival
  std::unordered_map<std::string, PerAddress> m_ByAddress;  // guarded by m_Lock
  bool m_TotalLogged = false;                             // guarded by m_Lock
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
