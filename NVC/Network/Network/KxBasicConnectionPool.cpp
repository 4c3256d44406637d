/*
 * Lends connections under two guards: a semaphore holding one unit for each connection that may be
 * out, and a lock over the idle queue and the count of existing connections. Get takes a unit,
 * then reuses from the back of the queue or creates; Done stamps the connection, queues it at the
 * front and frees the unit, or passes a failed one to Kill. Deletions go through Destroy, which
 * keeps the count right.
 */
#include "KxBasicConnectionPool.h"

#include <memory>

#include "KxBasicConnection.h"
#include "KxBasicConnectionException.h"
#include "Mutex.h"

typedef kstr::Lock<KxCriticalSection> QueueLock;

KxBasicConnectionPool::KxBasicConnectionPool(unsigned minConnections, unsigned maxConnections)
    : m_minConnections(minConnections),
      m_currentConnections(0),
      m_cleanupTime(0, 0, 1),
      m_connectionSem(static_cast<long>(maxConnections)) {}

KxBasicConnectionPool::~KxBasicConnectionPool() {
  QueueLock lock(m_queueLock);
  while (!m_available.empty()) {
    KxBasicConnection* c = m_available.back();
    m_available.pop_back();
    Destroy(c, false);
  }
}

KxBasicConnection* KxBasicConnectionPool::CreateConnection() {
  return std::make_unique<KxBasicConnection>().release();
}

KxBasicConnection* KxBasicConnectionPool::Get(const KxTimePeriod& timeout) {
  if (!m_connectionSem.Wait(timeout)) throw KxBasicConnectionException("Number of connections is maxed out");

  QueueLock lock(m_queueLock);
  KxBasicConnection* connection = nullptr;
  if (m_available.empty()) {
    try {
      connection = CreateConnection();
    } catch (...) {
      // The unit was taken above, so a failed creation must give it back, or the pool would lend
      // one connection fewer from then on.
      m_connectionSem.Unlock();
      throw;
    }
    if (!connection) {
      m_connectionSem.Unlock();
      throw KxBasicConnectionException("Could not get a new connection");
    }
    ++m_currentConnections;
  } else {
    connection = m_available.back();
    m_available.pop_back();
    if (!connection) {
      m_connectionSem.Unlock();
      throw KxBasicConnectionException("NULL connection in pool");
    }
  }
  connection->SetTimeStamp(KxTimePeriod::GetTimeSinceEpoch());
  return connection;
}

void KxBasicConnectionPool::Done(KxBasicConnection* connection, bool failed) {
  if (!connection) return;
  QueueLock lock(m_queueLock);
  if (failed) {
    // Kill takes m_queueLock again on this thread, so the lock has to be re-entrant.
    Kill(connection);
    return;
  }
  connection->SetTimeStamp(KxTimePeriod::GetTimeSinceEpoch());
  m_available.push_front(connection);
  m_connectionSem.Unlock();
}

void KxBasicConnectionPool::Kill(KxBasicConnection* connection) {
  if (!connection) return;
  QueueLock lock(m_queueLock);
  Destroy(connection, true);
}

void KxBasicConnectionPool::Destroy(KxBasicConnection* connection, bool handedOut) {
  std::unique_ptr<KxBasicConnection> owned(connection);
  owned.reset();  // closes it
  --m_currentConnections;
  // An idle connection gave its unit back in Done; freeing one again here would let more than the
  // maximum out.
  if (handedOut) m_connectionSem.Unlock();
}

void KxBasicConnectionPool::ClearPool() {
  QueueLock lock(m_queueLock);
  while (!m_available.empty()) {
    KxBasicConnection* c = m_available.back();
    m_available.pop_back();
    Destroy(c, false);
  }
}

void KxBasicConnectionPool::CleanUp() {
  QueueLock lock(m_queueLock);
  KxTimePeriod now = KxTimePeriod::GetTimeSinceEpoch();
  while (m_currentConnections > m_minConnections && !m_available.empty()) {
    KxBasicConnection* oldest = m_available.back();
    // Stamps get newer towards the front, so the first one young enough ends the scan. An age
    // equal to the clean-up time still stays.
    if (oldest && !(now - oldest->GetTimeStamp() > m_cleanupTime)) break;
    m_available.pop_back();
    if (oldest) Destroy(oldest, false);
  }
}

std::uint32_t KxBasicConnectionPool::GetCurrentConnections() {
  QueueLock lock(m_queueLock);
  return m_currentConnections;
}

std::size_t KxBasicConnectionPool::GetIdleConnections() {
  QueueLock lock(m_queueLock);
  return m_available.size();
}
