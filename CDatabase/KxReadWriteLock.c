#include "KxReadWriteLock.h"

#include <stddef.h>

#include "KxMemory.h"
#include "KxTrace.h"

KxReadWriteLock* KxReadWriteLockInit(void) {
  KxReadWriteLock* lock = (KxReadWriteLock*)KxCallocO(1, sizeof(KxReadWriteLock));
  if (lock == NULL) {
    KX_TRACE_ERROR("KxReadWriteLockInit: KxCalloc failed failed to allocate lock.");
    return NULL;
  }
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock->m_lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  return lock;
}

void KxReadWriteLockDestroy(KxReadWriteLock* lock) {
  if (lock == NULL) return;
  pthread_rwlock_destroy(&lock->m_lock);
  KxFreeO(lock);
}

void KxReadWriteLockLockRead(KxReadWriteLock* lock) { pthread_rwlock_rdlock(&lock->m_lock); }
int KxReadWriteLockTryLockRead(KxReadWriteLock* lock) { return pthread_rwlock_tryrdlock(&lock->m_lock) == 0; }
void KxReadWriteLockLockWrite(KxReadWriteLock* lock) { pthread_rwlock_wrlock(&lock->m_lock); }
void KxReadWriteLockUnlockRead(KxReadWriteLock* lock) { pthread_rwlock_unlock(&lock->m_lock); }
void KxReadWriteLockUnlockWrite(KxReadWriteLock* lock) { pthread_rwlock_unlock(&lock->m_lock); }
uint64_t KxReadWriteLockGetScratchpadOffset(void) { return offsetof(KxReadWriteLock, m_scratchpad); }
