/*
 * Runs pooled work on a thread that owns its protocol dispatcher, and supplies the factory that
 * makes such threads. The loop waits, runs one piece of work, releases it and reports itself idle
 * until a stop is requested or the pool lets it go after a time-out.
 */
#include "KxDALTPooledThread.h"

#include <algorithm>
#include <cstdint>

KxDALTPooledThread::KxDALTPooledThread(KxThreadGroup& group, KxThreadPool* pool, const KxTimePeriod& timeout,
                                       KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : KxPooledThread(group, pool, timeout), m_handler(proxy) {}

// Called here because m_handler is destroyed right after this body, before the base destructor
// runs.
KxDALTPooledThread::~KxDALTPooledThread() { Shutdown(); }

void KxDALTPooledThread::Run() {
  bool timed = true;
  while (!IsStopRequested()) {
    // Negative time-outs are raised to 0 so that they cannot be taken for -1, the wait without a
    // limit.
    const long limit =
        timed ? static_cast<long>(std::max<std::int64_t>(0, GetTimeout().MilliSeconds())) : -1;
    if (!Wait(limit)) {
      if (ReportTimeout()) break;
      timed = false;  // kept by the pool: a zero time-out must not spin
      continue;
    }
    if (KxRunnable* work = GetWork()) {
      work->SetLocalData(&m_handler);
      RunWork(work);
      ReleaseWork();
      ReportIdle();
      timed = true;
    }
  }
  ReportEnd();
}

KxDALTPooledThreadFactory::KxDALTPooledThreadFactory(const KxTimePeriod& timeout,
                                                     KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : KxPooledThreadFactory(timeout), m_directoryServiceProxy(proxy) {}

std::unique_ptr<KxPooledThread> KxDALTPooledThreadFactory::GetPooledThread(KxThreadGroup& group,
                                                                           KxThreadPool* pool) {
  return std::make_unique<KxDALTPooledThread>(group, pool, m_timeout, m_directoryServiceProxy);
}
