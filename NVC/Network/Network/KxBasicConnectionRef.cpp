/*
 * Ties a borrowed connection to a scope, handing it back to the pool once.
 */
#include "KxBasicConnectionRef.h"

#include "KxBasicConnectionPool.h"

KxBasicConnectionRef::KxBasicConnectionRef(KxBasicConnectionPool& pool, KxTimePeriod& timeout)
    : m_connPool(pool), m_connection(pool.Get(timeout)), m_kill(false) {}

KxBasicConnectionRef::~KxBasicConnectionRef() {
  if (m_connection) m_connPool.Done(m_connection, m_kill);
}

void KxBasicConnectionRef::Done(bool failed) {
  if (!m_connection) return;
  KxBasicConnection* connection = m_connection;
  // Cleared before the pool call, so the destructor finds nothing left to return.
  m_connection = nullptr;
  m_connPool.Done(connection, failed);
}
