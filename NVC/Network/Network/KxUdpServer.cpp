#include "KxUdpServer.h"

#include <sys/socket.h>

#include <memory>
#include <ostream>

#include "KxNetworkException.h"
#include "KxSelect.h"
#include "KxServerPrint.h"
#include "KxUdpCriticalSection.h"
#include "Mutex.h"

namespace {

const KxTimePeriod kUdpPollPeriod(0, 0, 0, 1);
constexpr int kMaxDatagramsPerWait = 64;

KxInetAddress UdpAnyAddress(unsigned short port) { return KxInetAddress(0u, port); }

}  // namespace

KxUdpServer::KxUdpServer(unsigned short port, int timeout) : KxUdpServer(UdpAnyAddress(port), timeout) {}

KxUdpServer::KxUdpServer(const KxInetAddress& address, int timeout)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_socket(address, KxInetAddress()),
      m_pool(KxThreadPool::DEFAULT_MAX_POOL_SIZE, KxThreadPool::DEFAULT_START_POOL_SIZE, true, 0,
             KxTimePeriod(0, 0, 0, 60), nullptr),
      m_timeout(timeout) {
  SetDestroySelfWhenFinished(false);
}

KxUdpServer::KxUdpServer(unsigned short port, int connectionTimeout, int maxPoolSize, int startPoolSize,
                         bool deleteRunnables, const KxTimePeriod& timeout, KxPooledThreadFactory* factory)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_socket(UdpAnyAddress(port), KxInetAddress()),
      m_pool(maxPoolSize, startPoolSize, deleteRunnables, 0, timeout, factory),
      m_timeout(connectionTimeout),
      m_deleteRunnables(deleteRunnables) {
  SetDestroySelfWhenFinished(false);
}

KxUdpServer::~KxUdpServer() {
  m_shutdown = true;
  ShutdownSocket();
  WaitForThread(this);
  m_pool.Stop();
  CloseSocket();  // the thread never ran
}

void KxUdpServer::ShutdownSocket() {
  kstr::Lock<KxUdpCriticalSection> lock(KxUdpCriticalSection::Itself());
  // Both directions: only a read shutdown wakes a waiting receive.
  if (m_socket.IsOpen()) m_socket.Shutdown(SHUT_RDWR);
}

void KxUdpServer::CloseSocket() {
  kstr::Lock<KxUdpCriticalSection> lock(KxUdpCriticalSection::Itself());
  m_socket.Close();
}

void KxUdpServer::CloseConnection(KxUdpConnection* connection) {
  kstr::Lock<KxCriticalSection> lock(m_sync);
  m_map.erase(connection);
}

void KxUdpServer::Dispatch(KxUdpConnection* connection) {
  {
    kstr::Lock<KxCriticalSection> lock(m_sync);
    m_map.emplace(connection, connection);
  }
  connection->SetServer(this);
  if (m_pool.DoWork(connection)) return;
  CloseConnection(connection);
  connection->SetServer(nullptr);
  // A pool that deletes its runnables would have deleted this one after Run.
  if (m_deleteRunnables) std::unique_ptr<KxUdpConnection> drop(connection);
}

void KxUdpServer::Run() {
  KxSelect select;
  select.AddReader(m_socket.GetHandle());
  try {
    while (!m_shutdown) {
      m_state = "waiting for message";
      const int ready = select.Select(kUdpPollPeriod, true);
      if (ready == -1) throw KxNetworkException("Udp Socket closed");
      if (ready == 0) continue;
      if (m_shutdown) break;
      m_state = "reading message";
      ReadQueuedDatagrams();
    }
  } catch (const KxNetworkException&) {
  }
  CloseSocket();
  m_state = "shutdown";
  m_event.Post();
}

void KxUdpServer::ReadQueuedDatagrams() {
  // One wake-up serves every datagram that queued meanwhile (a bounded turn);
  // each goes to the pool as soon as it is read.
  for (int i = 0; i < kMaxDatagramsPerWait && !m_shutdown; ++i) {
    std::unique_ptr<KxUdpConnection> connection(CreateConnection());
    if (!connection) {
      // Take the datagram off the socket anyway, or the wait spins on it.
      char drop;
      KxInetAddress from;
      if (KxUdpCriticalSection::Itself().RecvQueued(m_socket, from, &drop, 1) < 0) return;
      continue;
    }
    try {
      if (!connection->ReadQueued(m_socket)) return;
    } catch (const KxNetworkException&) {
      continue;
    }
    // A socket shut down by Stop reads as an empty datagram: run none.
    if (m_shutdown) return;
    if (!ValidSender(connection->GetSender())) continue;
    Dispatch(connection.release());
  }
}

bool KxUdpServer::ValidSender(const KxInetAddress&) { return true; }

void KxUdpServer::Stop() {
  m_shutdown = true;
  ShutdownSocket();
  m_event.Wait(KxTimePeriod::FromMilliseconds(m_timeout));
  m_pool.Stop();
}

void KxUdpServer::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxServerPrint::WriteHead(stream, "DALTUdpServer", level);
  kstr::Lock<KxCriticalSection> lock(m_sync);
  if (level == eDetails) KxServerPrint::WriteConnections(stream, m_map);
  if (KxServerPrint::ShowsGeneral(level)) {
    KxInetAddress address;
    {
      kstr::Lock<KxUdpCriticalSection> udp(KxUdpCriticalSection::Itself());
      address = m_socket.GetLocalAddress();
    }
    KxServerPrint::WriteAddressBlock(stream, address, m_state, m_pool);
    stream << "\r\n";
  }
  stream << "\r\n";
}

void KxUdpServer::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTUdpServer");
}
