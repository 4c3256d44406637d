/*
 * Builds pool workers on demand, handing each the caller's group and pool together with the
 * factory's time-out as it stands at the call.
 */
#include "KxPooledThreadFactory.h"

#include "KxPooledThread.h"

KxPooledThreadFactory::KxPooledThreadFactory(const KxTimePeriod& timeout) : m_timeout(timeout) {}

KxPooledThreadFactory::~KxPooledThreadFactory() = default;

std::unique_ptr<KxPooledThread> KxPooledThreadFactory::GetPooledThread(KxThreadGroup& group,
                                                                       KxThreadPool* pool) {
  return std::make_unique<KxPooledThread>(group, pool, m_timeout);
}
