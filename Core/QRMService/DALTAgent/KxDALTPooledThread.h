#ifndef KXDALTPOOLEDTHREAD_H
#define KXDALTPOOLEDTHREAD_H

#include "KxDALTRequestHandler.h"
#include "KxPooledThread.h"
#include "KxPooledThreadFactory.h"

// A protocol worker: the pool's worker loop, handing each connection the
// worker's own dispatcher (SetLocalData) before running it, so handler
// objects are never shared between threads.
class KxDALTPooledThread : public KxPooledThread {
 public:
  KxDALTPooledThread(KxThreadGroup& group, KxThreadPool* pool, const KxTimePeriod& timeout,
                     KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTPooledThread() override;

  void Run() override;

 private:
  KxDALTRequestHandler m_handler;
};

// Makes protocol workers with the service's directory proxy (not owned).
class KxDALTPooledThreadFactory : public KxPooledThreadFactory {
 public:
  KxDALTPooledThreadFactory(const KxTimePeriod& timeout, KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);

  std::unique_ptr<KxPooledThread> GetPooledThread(KxThreadGroup& group, KxThreadPool* pool) override;

 private:
  KxSmartProxy<KxDirectoryServiceCacheBase>* m_directoryServiceProxy;
};

#endif
