#include "ClientConnections.h"

#include <sys/socket.h>

#include "Global.h"
#include "LoggerFactory.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_connectionsLogger = Logger::LoggerFactory<Global>::GetLogger();

}  // namespace

ClientConnections::Ticket& ClientConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    m_Owner = other.m_Owner;
    m_Id = other.m_Id;
    other.m_Owner = nullptr;
  }
  return *this;
}

void ClientConnections::Ticket::Release() {
  if (m_Owner != nullptr) m_Owner->Close(m_Id);
  m_Owner = nullptr;
}

void ClientConnections::Ticket::HandshakeDone() {
  if (m_Owner != nullptr) m_Owner->HandshakeDone(m_Id);
}

bool ClientConnections::Ticket::Evicted() const { return m_Owner != nullptr && !m_Owner->IsOpen(m_Id); }

ClientConnections::Ticket ClientConnections::Open(const std::string& address, int fd) {
  std::string warning;
  Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    PerAddress& mine = m_ByAddress[address];
    if (m_MaxPerAddress != 0 && mine.open >= m_MaxPerAddress) {
      if (!mine.refusing) {
        mine.refusing = true;
        warning = "Connection limit of " + std::to_string(m_MaxPerAddress) + " per address reached by " + address +
                  ": refusing its new connections";
      }
    } else {
      bool room = m_MaxTotal == 0 || m_Open.size() < m_MaxTotal;
      if (!room) {
        // The oldest connection still in its handshake makes room.
        for (auto it = m_Open.begin(); it != m_Open.end(); ++it) {
          if (!it->second.handshaking) continue;
          ::shutdown(it->second.fd, SHUT_RDWR);
          if (!m_TotalLogged) {
            warning = "Connection limit of " + std::to_string(m_MaxTotal) +
                      " reached: closing connections still in their handshake (the first from " +
                      it->second.address + ") for new ones (the first from " + address + ")";
          }
          Forget(it);
          room = true;
          break;
        }
      }
      if (room) {
        const std::uint64_t id = m_NextId++;
        m_Open.emplace(id, Entry{address, fd, true});
        ++m_ByAddress[address].open;
        ticket = Ticket(this, id);
      } else if (!m_TotalLogged) {
        warning = "Connection limit of " + std::to_string(m_MaxTotal) +
                  " reached: refusing new connections (the first from " + address + ")";
      }
      if (!warning.empty()) m_TotalLogged = true;
    }
    if (m_ByAddress[address].open == 0 && !m_ByAddress[address].refusing) m_ByAddress.erase(address);
  }
  if (!warning.empty()) DIAG_LOG(s_connectionsLogger, diag::LV_WARN, warning);
  return ticket;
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

void ClientConnections::Forget(std::map<std::uint64_t, Entry>::iterator it) {
  const auto mine = m_ByAddress.find(it->second.address);
  if (mine != m_ByAddress.end()) {
    if (mine->second.open > 0) --mine->second.open;
    if (mine->second.open < m_MaxPerAddress) mine->second.refusing = false;
    if (mine->second.open == 0) m_ByAddress.erase(mine);
  }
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

bool ClientConnections::IsOpen(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Open.count(id) != 0;
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
