#ifndef KXBASICCONNECTIONREF_H
#define KXBASICCONNECTIONREF_H

#include "KxTimePeriod.h"

class KxBasicConnection;
class KxBasicConnectionPool;

// Borrows one connection from a pool for a scope and returns it at the end:
// as good, unless SetKill() was called or Done(true) returned it earlier.
class KxBasicConnectionRef {
 public:
  // Throws the pool's KxBasicConnectionException when none can be had.
  KxBasicConnectionRef(KxBasicConnectionPool& pool, KxTimePeriod& timeout);
  KxBasicConnectionRef(const KxBasicConnectionRef&) = delete;
  KxBasicConnectionRef& operator=(const KxBasicConnectionRef&) = delete;
  virtual ~KxBasicConnectionRef();

  // The borrowed connection; null after Done.
  KxBasicConnection* operator->() const { return m_connection; }
  KxBasicConnection* Get() const { return m_connection; }
  void SetKill() { m_kill = true; }
  // Returns the connection now (`failed`: closed and deleted).
  void Done(bool failed);

 private:
  KxBasicConnectionPool& m_connPool;
  KxBasicConnection* m_connection;
  bool m_kill;
};

#endif
