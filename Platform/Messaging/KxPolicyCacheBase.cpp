/*
 * Runs the listed change callbacks under the cache's lock.
 */
#include "KxPolicyCacheBase.h"

#include <vector>

#include "Mutex.h"

void KxPolicyCacheBase::Notify() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // The loop walks a copy, so a callback may edit m_callbacks meanwhile.
  std::vector<KxCallbackBase*> listed(m_callbacks.begin(), m_callbacks.end());
  for (KxCallbackBase* cb : listed) cb->Execute();
}
