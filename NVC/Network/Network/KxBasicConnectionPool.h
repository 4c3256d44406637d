#ifndef KXBASICCONNECTIONPOOL_H
#define KXBASICCONNECTIONPOOL_H

#include <cstdint>
#include <deque>

#include "KxCountingSemaphore.h"
#include "KxCriticalSection.h"
#include "KxTimePeriod.h"

class KxBasicConnection;

// Hands out client connections to one kind of back-end server and takes them
// back, never more than `maxConnections` out at once. Idle connections return
// at the front and leave from the back, so the one returned first is reused
// first. Connections come from CreateConnection unconnected; the borrower
// connects them.
//
// Ownership: the pool owns its idle connections; one handed out belongs to
// the borrower until Done. The pool must outlive every connection it lent.
// Threading: every call is safe from any thread; Get waits for a free unit
// before it takes the lock, so a waiting Get never blocks a Done.
class KxBasicConnectionPool {
 public:
  KxBasicConnectionPool(unsigned minConnections, unsigned maxConnections);
  KxBasicConnectionPool(const KxBasicConnectionPool&) = delete;
  KxBasicConnectionPool& operator=(const KxBasicConnectionPool&) = delete;
  // Closes and deletes the idle connections.
  virtual ~KxBasicConnectionPool();

  // A new unconnected connection; subclasses make their own kind.
  virtual KxBasicConnection* CreateConnection();

  // An idle connection, or a new one. Waits up to `timeout` for a free unit.
  // Throws KxBasicConnectionException: "Number of connections is maxed out",
  // "Could not get a new connection", "NULL connection in pool".
  KxBasicConnection* Get(const KxTimePeriod& timeout);
  // Takes `connection` back: pooled, or closed and deleted when `failed`.
  // Null is ignored.
  void Done(KxBasicConnection* connection, bool failed);
  // Closes and deletes every idle connection.
  void ClearPool();
  // Closes idle connections unused for longer than the clean-up time (one
  // minute unless set), oldest first, keeping at least the minimum.
  void CleanUp();
  // Closes and deletes a connection handed out (its unit is given back).
  void Kill(KxBasicConnection* connection);
  void SetCleanUpTime(const KxTimePeriod& t) { m_cleanupTime = t; }

  // Connections that exist (handed out plus idle) / idle now.
  std::uint32_t GetCurrentConnections();
  std::size_t GetIdleConnections();

 private:
  // Deletes a connection; `handedOut` gives its unit back.
  void Destroy(KxBasicConnection* connection, bool handedOut);

  std::deque<KxBasicConnection*> m_available;
  std::uint32_t m_minConnections;
  std::uint32_t m_currentConnections;
  KxTimePeriod m_cleanupTime;
  KxCriticalSection m_queueLock;
  KxCountingSemaphore m_connectionSem;
};

#endif
