#include "KxPolicySetData.h"

#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"

bool KxPolicySetData::GetUseMoreRestrictiveBlocking() const {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  return m_useMoreRestrictiveBlocking;
}

void KxPolicySetData::SetUseMoreRestrictiveBlockingForTests(bool on) {
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  m_useMoreRestrictiveBlocking = on;
}
