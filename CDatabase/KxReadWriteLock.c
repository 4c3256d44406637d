#include "KxReadWriteLock.h"

#include <sched.h>
#include <stddef.h>
#include <time.h>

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

static uint32_t g_nextStripe;
static _Thread_local uint32_t t_stripe = UINT32_MAX;

static uint32_t* Stripe(KxReadWriteLock* lock) {
  if (t_stripe == UINT32_MAX) t_stripe = __atomic_fetch_add(&g_nextStripe, 1, __ATOMIC_RELAXED) % KX_RWLOCK_STRIPES;
  return &lock->m_stripes[t_stripe].m_readers;
}

/* Counted in, unless a writer is announced: then counted out again. */
static int Enter(KxReadWriteLock* lock, uint32_t* stripe) {
  __atomic_fetch_add(stripe, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&lock->m_writers, __ATOMIC_SEQ_CST) == 0) return 1;
  __atomic_fetch_sub(stripe, 1, __ATOMIC_SEQ_CST);
  return 0;
}

void KxReadWriteLockLockRead(KxReadWriteLock* lock) {
  uint32_t* stripe = Stripe(lock);
  while (!Enter(lock, stripe)) {
    if (__atomic_load_n(&lock->m_holder, __ATOMIC_RELAXED) == (uintptr_t)&t_stripe) {
      __atomic_fetch_add(stripe, 1, __ATOMIC_SEQ_CST);
      return;
    }
    /* Blocks while a writer holds the lock. */
    pthread_rwlock_rdlock(&lock->m_lock);
    pthread_rwlock_unlock(&lock->m_lock);
    sched_yield();
  }
}

int KxReadWriteLockTryLockRead(KxReadWriteLock* lock) { return Enter(lock, Stripe(lock)); }

void KxReadWriteLockLockWrite(KxReadWriteLock* lock) {
  __atomic_fetch_add(&lock->m_writers, 1, __ATOMIC_SEQ_CST);
  pthread_rwlock_wrlock(&lock->m_lock);
  for (uint32_t i = 0; i < KX_RWLOCK_STRIPES; ++i)
    for (unsigned spins = 0; __atomic_load_n(&lock->m_stripes[i].m_readers, __ATOMIC_SEQ_CST) != 0; ++spins) {
      if (spins < 64) {
        sched_yield();
      } else {
        struct timespec pause = {0, 50000};
        nanosleep(&pause, NULL);
      }
    }
  __atomic_store_n(&lock->m_holder, (uintptr_t)&t_stripe, __ATOMIC_RELAXED);
}

void KxReadWriteLockUnlockRead(KxReadWriteLock* lock) { __atomic_fetch_sub(Stripe(lock), 1, __ATOMIC_RELEASE); }

void KxReadWriteLockUnlockWrite(KxReadWriteLock* lock) {
  __atomic_store_n(&lock->m_holder, 0, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&lock->m_writers, 1, __ATOMIC_SEQ_CST);
  pthread_rwlock_unlock(&lock->m_lock);
}
uint64_t KxReadWriteLockGetScratchpadOffset(void) { return offsetof(KxReadWriteLock, m_scratchpad); }
