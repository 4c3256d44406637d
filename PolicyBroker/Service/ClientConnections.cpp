/*
 * Keeps a locked table of open connections and decides, for a newcomer, whether it is admitted,
 * refused, or admitted in the place of another. Open checks the address's limit first, then the
 * total, and asks Victim for a connection to give up when the total is full. The caller holds the
 * result as a Ticket, whose calls go back to the table by id; releasing it takes the entry out
 * again. An eviction removes the entry at once while its ticket lives on, so each path from a
 * ticket must cope with an id that is already gone. Warnings are built under the lock and written
 * after it is released.
 */
#include "ClientConnections.h"

#include <sys/socket.h>

#include <algorithm>

#include "Global.h"
#include "LoggerFactory.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_connectionsLogger = Logger::LoggerFactory<Global>::GetLogger();

}  // namespace

ClientConnections::Ticket& ClientConnections::Ticket::operator=(Ticket&& other) noexcept {
  // Moving a ticket onto itself must change nothing: Release would otherwise uncount the
  // connection it still holds.
  if (this != &other) {
    Release();
    m_Owner = other.m_Owner;
    m_Id = other.m_Id;
    m_Received = std::move(other.m_Received);
    // An empty owner makes the source's destructor do nothing, so the id is closed once, by the
    // ticket that now has it.
    other.m_Owner = nullptr;
  }
  return *this;
}

void ClientConnections::Ticket::Release() {
  // If the connection was evicted earlier, Close finds no entry and returns, so its address is not
  // counted down twice.
  if (m_Owner != nullptr) m_Owner->Close(m_Id);
  m_Owner = nullptr;
  m_Received.reset();
}

// Writes the warning but neither shuts down nor uncounts the connection. Call it before the ticket
// is released, since the address comes from the table entry.
void ClientConnections::Ticket::ClosedTooSlow(std::uint32_t bytesPerSecond, std::uint32_t graceSeconds) {
  if (m_Owner != nullptr) m_Owner->ClosedTooSlow(m_Id, bytesPerSecond, graceSeconds);
}

void ClientConnections::Ticket::HandshakeDone() {
  if (m_Owner != nullptr) m_Owner->HandshakeDone(m_Id);
}

// A ticket that still has an owner has not been released, so a missing id means that Open gave the
// connection up. Ids are handed out in rising order and not reused, so a later connection cannot
// be mistaken for this one.
bool ClientConnections::Ticket::Evicted() const { return m_Owner != nullptr && !m_Owner->IsOpen(m_Id); }

ClientConnections::Ticket ClientConnections::Open(const std::string& address, int fd) {
  std::string warning;
  Ticket ticket;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Creates a zero entry for an address not seen yet; the end of the block drops it again if the
    // newcomer is refused.
    PerAddress& mine = m_ByAddress[address];
    // A host at its own limit is refused here even when the table has room, and never gets as far
    // as displacing another's connection.
    if (m_MaxPerAddress != 0 && mine.open >= m_MaxPerAddress && m_Exempt.count(address) == 0) {
      if (!mine.refusing) {
        mine.refusing = true;
        warning = "Connection limit of " + std::to_string(m_MaxPerAddress) + " per address reached by " + address +
                  ": refusing its new connections";
      }
    } else {
      bool room = m_MaxTotal == 0 || m_Open.size() < m_MaxTotal;
      if (!room) {
        const auto victim = Victim(address, now);
        // The entry is still in the table and the lock is held, so its ticket cannot finish
        // releasing and the descriptor has not been reused for something else. It is shut down,
        // not closed: the descriptor stays with its holder, who sees the connection end.
        if (victim != m_Open.end()) {
          ::shutdown(victim->second.fd, SHUT_RDWR);
          // Closings and refusals share this flag: after a warning about one, the other stays
          // silent too until Close sees the count below the limit.
          if (!m_TotalLogged) {
            warning = "Connection limit of " + std::to_string(m_MaxTotal) + " reached: closing connections " +
                      (victim->second.handshaking ? "still in their handshake"
                                                  : "that sent least for their age, of the addresses holding most") +
                      " (the first from " + victim->second.address + ") for new ones (the first from " + address + ")";
          }
          // Forget, not Close, because the lock is already held and is not recursive. It has to
          // follow the warning, which reads the victim's address. The newcomer refills the place
          // at once, so the episode of warnings goes on.
          Forget(victim);
          room = true;
        }
      }
      if (room) {
        const std::uint64_t id = m_NextId++;
        // The entry and the ticket share the counter: the ticket adds to it without the lock,
        // Victim reads it, and it outlives the entry when the connection is evicted.
        auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
        m_Open.emplace(id, Entry{address, fd, true, now, received});
        ++m_ByAddress[address].open;
        // The ticket assigned to is empty, so its Release does not call Close, which would wait
        // for the lock held here.
        ticket = Ticket(this, id, std::move(received));
      } else if (!m_TotalLogged) {
        warning = "Connection limit of " + std::to_string(m_MaxTotal) +
                  " reached: refusing new connections (the first from " + address + ")";
      }
      if (!warning.empty()) m_TotalLogged = true;
    }
    const auto entry = m_ByAddress.find(address);
    // Without this, refused strangers would each leave an empty record behind and the map would
    // grow with them.
    if (entry != m_ByAddress.end() && entry->second.open == 0 && !entry->second.refusing) m_ByAddress.erase(entry);
  }
  if (!warning.empty()) DIAG_LOG(s_connectionsLogger, diag::LV_WARN, warning);
  return ticket;
}

ClientConnections::EntryMap::iterator ClientConnections::Victim(const std::string& address,
                                                                std::chrono::steady_clock::time_point now) {
  const std::string* most = nullptr;
  std::uint32_t mostOpen = 0;
  for (const auto& entry : m_ByAddress) {
    // The local components' addresses keep their connections: theirs carry
    // the service's change subscription and the API server's commits.
    if (m_Exempt.count(entry.first) != 0) continue;
    // Strictly more, so among addresses that hold equally many the first one met stays; the map's
    // order is unspecified, so which one that is must not be relied on.
    if (entry.second.open > mostOpen) {
      most = &entry.first;
      mostOpen = entry.second.open;
    }
  }
  if (most == nullptr) return m_Open.end();
  // Only from a host that holds two more than the newcomer's: none gives
  // up a connection for another that holds as many. A local component's
  // newcomer goes in whatever the counts: the API server opens one per
  // transaction, and strangers holding a few each must not lock it out.
  if (m_Exempt.count(address) == 0) {
    const auto found = m_ByAddress.find(address);
    const std::uint32_t mine = found == m_ByAddress.end() ? 0 : found->second.open;
    // With one connection of its own, a newcomer needs an address holding three: 2 < 1 + 2 refuses
    // it, while 3 passes and leaves both with two.
    if (mostOpen < mine + 2) return m_Open.end();
  }
  auto best = m_Open.end();
  double bestRate = 0;
  for (auto it = m_Open.begin(); it != m_Open.end(); ++it) {
    const Entry& e = it->second;
    if (e.address != *most) continue;
    // In order of arrival: the first still in its handshake is the oldest.
    if (e.handshaking) return it;
    const double age = std::chrono::duration<double>(now - e.arrival).count();
    // Bytes per second since arrival: 5000 bytes in 10 s give 500, and a silent connection gives 0
    // at any age. The floor of a millisecond avoids dividing by zero for one that has just
    // arrived. Relaxed order is enough, as the count guards no other data.
    const double rate = static_cast<double>(e.received->load(std::memory_order_relaxed)) / std::max(age, 0.001);
    // Equal rates keep the earlier arrival, so of several silent connections the oldest goes.
    if (best == m_Open.end() || rate < bestRate) {
      best = it;
      bestRate = rate;
    }
  }
  return best;
}

std::uint32_t ClientConnections::Count() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return static_cast<std::uint32_t>(m_Open.size());
}

std::uint32_t ClientConnections::InHandshake() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  std::uint32_t n = 0;
  for (const auto& entry : m_Open) n += entry.second.handshaking ? 1 : 0;
  return n;
}

// Shared by Close and by eviction in Open. It leaves m_TotalLogged alone, since an eviction does
// not bring the total below its limit for longer than the newcomer takes to be added.
void ClientConnections::Forget(EntryMap::iterator it) {
  const auto mine = m_ByAddress.find(it->second.address);
  if (mine != m_ByAddress.end()) {
    if (mine->second.open > 0) --mine->second.open;
    // Falling below the limit ends this address's episode, so the next refusal is logged again.
    // With no limit set the test is never true, but then the flag is never set either.
    if (mine->second.open < m_MaxPerAddress) mine->second.refusing = false;
    if (mine->second.open == 0) m_ByAddress.erase(mine);
  }
  // Last, because the address looked up above belongs to this entry.
  m_Open.erase(it);
}

void ClientConnections::Close(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_Lock);
  const auto it = m_Open.find(id);
  if (it == m_Open.end()) return;
  Forget(it);
  if (m_MaxTotal == 0 || m_Open.size() < m_MaxTotal) m_TotalLogged = false;
}

void ClientConnections::HandshakeDone(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(m_Lock);
  const auto it = m_Open.find(id);
  if (it != m_Open.end()) it->second.handshaking = false;
}

void ClientConnections::ClosedTooSlow(std::uint64_t id, std::uint32_t bytesPerSecond, std::uint32_t graceSeconds) {
  const auto now = std::chrono::steady_clock::now();
  std::string address;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    const auto it = m_Open.find(id);
    const bool quiet = m_LastSlowClose == std::chrono::steady_clock::time_point() ||
                       now - m_LastSlowClose >= std::chrono::minutes(1);
    // Moved forward even when nothing is logged, so the minute runs from the latest slow closing,
    // not from the latest warning. Closings at 0, 40 and 80 s give one warning; the next at 141 s
    // gives another.
    m_LastSlowClose = now;
    if (!quiet || it == m_Open.end()) return;
    address = it->second.address;
  }
  DIAG_LOG(s_connectionsLogger, diag::LV_WARN,
           "Closing connections whose requests arrive slower than " << bytesPerSecond << " bytes a second after "
                                                                    << graceSeconds << " s (the first from "
                                                                    << address << ")");
}

bool ClientConnections::IsOpen(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Open.count(id) != 0;
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

