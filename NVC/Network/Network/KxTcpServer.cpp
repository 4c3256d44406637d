/*
 * Runs an accept loop on the server's own thread and passes each client on to a pool worker. Run
 * binds if nobody has, waits on the listening socket, accepts into a socket from the factory, and
 * has the derived class check and wrap it. The resulting connection reaches AddConnection either
 * directly or after its handshake on the stage. Stop and the destructor steer the loop through
 * m_shutdown and a shutdown of the listener, while Run itself does the teardown. m_sync guards the
 * registry and m_listenLock the opening, shutdown and closing of the listener.
 */
#include "KxTcpServer.h"

#include <sys/socket.h>

#include <iostream>
#include <ostream>

#include "KxNetworkException.h"
#include "Mutex.h"
#include "KxSelect.h"
#include "KxServerPrint.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

std::string GetLoggerName(unsigned int port) { return "NVC.Network.Network.KxTcpServer.Port " + std::to_string(port); }

namespace {

const KxTimePeriod kTcpPollPeriod(0, 0, 0, 1);
const int kBacklog = 200;
const unsigned long kPauseMs = 1000;

KxInetAddress TcpAnyAddress(unsigned short port) { return KxInetAddress(0u, port); }

}  // namespace

KxTcpServer::KxTcpServer(const KxInetAddress& address, int connectionTimeout, int maxPoolSize, int startPoolSize,
                         bool deleteRunnables, const KxTimePeriod& timeout, KxPooledThreadFactory* threadfactory,
                         KxTcpSocketFactory* sockfactory, int poolWaitTime)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_server(address, true),
      m_pool(maxPoolSize, startPoolSize, deleteRunnables, poolWaitTime, timeout, threadfactory),
      m_timeout(connectionTimeout),
      m_deleteRunnables(deleteRunnables) {
  Init(sockfactory);
}

KxTcpServer::KxTcpServer(unsigned short port, int connectionTimeout, int maxPoolSize, int startPoolSize,
                         bool deleteRunnables, const KxTimePeriod& timeout, KxPooledThreadFactory* threadfactory,
                         KxTcpSocketFactory* sockfactory, int poolWaitTime)
    : KxTcpServer(TcpAnyAddress(port), connectionTimeout, maxPoolSize, startPoolSize, deleteRunnables, timeout,
                  threadfactory, sockfactory, poolWaitTime) {}

// m_deleteRunnables is not passed here; its default of true in the class must agree with the true
// given to the pool, since AddConnection relies on both saying the same.
KxTcpServer::KxTcpServer(const KxInetAddress& address, int timeout, KxTcpSocketFactory* factory, int poolwaittime)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_server(address, true),
      m_pool(KxThreadPool::DEFAULT_MAX_POOL_SIZE, KxThreadPool::DEFAULT_START_POOL_SIZE, true, poolwaittime,
             KxTimePeriod(0, 0, 0, 60), nullptr),
      m_timeout(timeout) {
  Init(factory);
}

KxTcpServer::KxTcpServer(unsigned short port, int timeout, KxTcpSocketFactory* factory)
    : KxTcpServer(TcpAnyAddress(port), timeout, factory, 0) {}

// A factory passed in is owned from here on through m_factory, so it must come from new and must
// not be shared between two servers.
void KxTcpServer::Init(KxTcpSocketFactory* factory) {
  if (factory) {
    m_factory.reset(factory);
  } else {
    m_factory = std::make_unique<KxTcpSocketFactory>();
  }
  SetDestroySelfWhenFinished(false);
}

KxTcpServer::~KxTcpServer() {
  EndThread();
  CloseListener();  // bound but never started, or the thread never ran
}

// Does what Stop does up to the join, but skips the event. After an earlier Stop it finds the
// listener closed and leaves it alone.
void KxTcpServer::EndThread() {
  m_shutdown = true;
  ShutdownListener();
  WaitForThread(this);
}

void KxTcpServer::ShutdownListener() {
  std::lock_guard<std::mutex> lock(m_listenLock);
  // Both directions: on Linux only a read shutdown wakes a listening socket.
  if (m_server.IsOpen()) m_server.Shutdown(SHUT_RDWR);
}

void KxTcpServer::CloseListener() {
  std::lock_guard<std::mutex> lock(m_listenLock);
  m_server.Close();
}

KxErrorCode KxTcpServer::Open() {
  std::lock_guard<std::mutex> lock(m_listenLock);
  return m_server.IsOpen() ? 0 : m_server.Open();
}

KxInetAddress KxTcpServer::GetLocalAddress() const {
  std::lock_guard<std::mutex> lock(m_listenLock);
  return m_server.GetLocalAddress();
}

// m_bound is set last, so a throw from Bind or Listen leaves it false and a later call tries
// again; Open then does nothing if the socket is still open.
void KxTcpServer::Bind(int backlog) {
  if (m_bound) return;
  Open();
  m_server.Bind();
  m_server.Listen(backlog);
  m_bound = true;
}

void KxTcpServer::Bind(KxInetAddress& address, int backlog) {
  if (m_bound) return;
  Open();
  m_server.Bind(address);
  m_server.Listen(backlog);
  m_bound = true;
}

bool KxTcpServer::ValidConnection(KxTcpSocket&) { return true; }

// With a pool that does not delete its runnables this returns without a stage, and Run then hands
// clients straight to AddConnection. Run reads m_handshakes without a lock, hence the call before
// Start.
void KxTcpServer::SetHandshakeDeadline(std::chrono::milliseconds deadline) {
  if (!m_deleteRunnables) return;  // the stage deletes what it cannot complete
  m_handshakes = std::make_unique<KxHandshakeStage>([this](KxTcpConnection* c) { AddConnection(c); }, deadline);
}

bool KxTcpServer::DoWork(KxRunnable* runnable) { return m_pool.DoWork(runnable); }

void KxTcpServer::StopThreadPool() { m_pool.Stop(); }

void KxTcpServer::AddConnection(KxTcpConnection* connection) {
  {
    // Registration comes before DoWork because a worker may finish the connection, and unregister
    // it, before DoWork even returns. The lock ends with this block so that the wait for a free
    // worker does not hold up CloseConnection.
    kstr::Lock<KxCriticalSection> lock(m_sync);
    m_map.emplace(connection, connection);
  }
  connection->SetServer(this);
  // Once the pool has taken the connection it may already be deleted, so nothing may touch it
  // after this return.
  if (m_pool.DoWork(connection)) return;
  kstr::diag::KxLogger logger(GetLoggerName(GetLocalAddress().GetPort()));
  DIAG_LOG(logger, LV_WARN, "Thread pool refused connection");
  CloseConnection(connection);
  connection->SetServer(nullptr);
  // A pool that deletes its runnables would have deleted this one after Run.
  if (m_deleteRunnables) std::unique_ptr<KxTcpConnection> drop(connection);
}

// Erasing a connection that is not registered does nothing, so a second call for the same one is
// harmless.
void KxTcpServer::CloseConnection(KxTcpConnection* connection) {
  kstr::Lock<KxCriticalSection> lock(m_sync);
  m_map.erase(connection);
}

void KxTcpServer::Run() {
  const kstr::diag::KxLogger logger(GetLoggerName(GetLocalAddress().GetPort()));
  DIAG_LOG(logger, LV_INFO, "Server thread started");
  try {
    Open();
  } catch (const KxNetworkException& e) {
    DIAG_LOG(logger, LV_ERROR, "Failed to open listening socket: " << e.what());
    return;
  }
  if (!m_bound) {
    try {
      Bind(kBacklog);
    } catch (const KxNetworkException& e) {
      CloseListener();
      std::cerr << "TCPServer failed to bind to port: " << e.what() << "\n" << std::flush;
      DIAG_LOG(logger, LV_ERROR, "Failed to bind to port");
      return;
    }
  }

  const SOCKET listener = m_server.GetHandle();
  KxSelect select;
  select.AddReader(listener);
  select.AddWriter(listener);
  select.AddException(listener);
  while (!m_shutdown && m_server.IsOpen()) {
    // m_state only ever points to string literals, so PrintSelf can read it from another thread
    // without a lock or lifetime concerns.
    m_state = "waiting for connection";
    int ready = 0;
    try {
      ready = select.Select(kTcpPollPeriod, true);
    } catch (const KxNetworkException&) {
      continue;
    } catch (...) {
      KxThread::Sleep(kPauseMs);
      continue;
    }
    if (ready == 0) continue;
    // Shutting the listener down also wakes the select, so a wake-up is checked for stopping
    // before it is taken for a client.
    if (m_shutdown || !m_server.IsOpen()) break;
    if (ready == -1) continue;

    m_state = "accepting connection";
    std::unique_ptr<KxTcpSocket> socket;
    try {
      socket.reset(m_factory->CreateSocket());
    } catch (...) {
    }
    // A factory that throws and one that returns null both end here; the pause keeps a lasting
    // failure from spinning the loop.
    if (!socket) {
      KxThread::Sleep(kPauseMs);
      continue;
    }
    DIAG_LOG(logger, LV_DEBUG, "After CreateSocket");
    try {
      m_server.Accept(*socket);
    } catch (const KxNetworkException&) {
      socket->Close();
      if (m_shutdown) break;  // Stop's shutdown ends a waiting accept
      DIAG_LOG(logger, LV_ERROR, "Accept failed");
      KxThread::Sleep(kPauseMs);
      continue;
    } catch (...) {
      socket->Close();
      KxThread::Sleep(kPauseMs);
      continue;
    }
    DIAG_LOG(logger, LV_DEBUG, "After Accept");

    try {
      if (!ValidConnection(*socket)) {
        socket->CloseForce();
        socket.reset();
        // Refused clients never reach m_counter: of 10 clients with 3 refused, m_invalidCounter
        // grows by 3 and m_counter by 7.
        ++m_invalidCounter;
        continue;
      }
      DIAG_LOG(logger, LV_INFO, "Connection accepted");
      m_state = "connection accepted";
      ++m_counter;
      // The socket is only lent during this call. If it throws or returns null, the unique_ptr
      // still owns the socket, which is closed and deleted here; after release the catch below
      // finds it null and leaves it alone.
      if (KxTcpConnection* connection = CreateConnection(socket.get())) {
        KxTcpSocket& client = *socket.release();  // the connection owns it now
        if (m_handshakes) {
          m_handshakes->Park(std::unique_ptr<KxTcpConnection>(connection), client);
        } else {
          AddConnection(connection);
        }
      } else {
        socket->Close();
      }
    } catch (...) {
      if (socket) socket->Close();
      KxThread::Sleep(kPauseMs);
    }
  }

  size_t connections = 0;
  {
    kstr::Lock<KxCriticalSection> lock(m_sync);
    connections = m_map.size();
  }
  DIAG_LOG(logger, LV_INFO, "Server thread stopping, connections = " << connections);
  // Handshakes still waiting are closed; none goes to the pool after this.
  if (m_handshakes) m_handshakes->Stop();
  m_state = "stopping thread pool";
  // Comes after the handshake stage has stopped, because that stage feeds the pool through
  // AddConnection.
  m_pool.Stop();
  m_state = "closing server socket";
  CloseListener();
  m_state = "shutdown";
  m_event.Post();
}

// The flag is set before the shutdown so that the woken loop sees it and ends. A call from the
// server thread skips the join, which would wait for itself; a time-out of 0 or less skips the
// event wait.
void KxTcpServer::Stop() {
  m_shutdown = true;
  ShutdownListener();
  if (!IsOwnThread()) WaitForThread(this);
  if (m_timeout > 0) m_event.wait(m_timeout);
}

void KxTcpServer::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxServerPrint::WriteHead(stream, "DALTTcpServer", level);
  // GetLocalAddress takes m_listenLock while m_sync is held here. Keep that order: code holding
  // m_listenLock must not take m_sync, or the two could deadlock.
  kstr::Lock<KxCriticalSection> lock(m_sync);
  if (level == eDetails) KxServerPrint::WriteConnections(stream, m_map);
  if (KxServerPrint::ShowsGeneral(level)) {
    KxServerPrint::WriteAddressBlock(stream, GetLocalAddress(), m_state, m_pool);
    stream << "total accepted connections: " << m_counter << "\r\n"
           << "total invalid connection attempts: " << m_invalidCounter << "\r\n"
           << "\r\n";
  }
  stream << "\r\n";
}

void KxTcpServer::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTTcpServer");
}
