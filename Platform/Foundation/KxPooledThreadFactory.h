#ifndef KXPOOLEDTHREADFACTORY_H
#define KXPOOLEDTHREADFACTORY_H

#include <memory>

#include "KxTimePeriod.h"

class KxPooledThread;
class KxThreadGroup;
class KxThreadPool;

// Makes the workers of a KxThreadPool. The pool owns its factory and sets the
// factory's time-out to its worker idle period. Derive to supply workers of
// a derived KxPooledThread type.
class KxPooledThreadFactory {
 public:
  explicit KxPooledThreadFactory(const KxTimePeriod& timeout = KxTimePeriod());
  virtual ~KxPooledThreadFactory();

  // A new worker of `pool`, not started; owned by the caller (the pool).
  virtual std::unique_ptr<KxPooledThread> GetPooledThread(KxThreadGroup& group, KxThreadPool* pool);
  virtual void SetTimeout(const KxTimePeriod& timeout) { m_timeout = timeout; }
  const KxTimePeriod& GetTimeout() const { return m_timeout; }

 protected:
  KxTimePeriod m_timeout;
};

#endif
