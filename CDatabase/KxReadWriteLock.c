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

/* The read locks this thread holds, with their depth: a nested read is
 * granted at once. A thread holds a few at most; past KX_RWLOCK_HELD a read
 * lock is not noted, and is then not granted again at once. */
#define KX_RWLOCK_HELD 16
typedef struct {
  KxReadWriteLock* lock;
  uint32_t depth;
} HeldRead;
static _Thread_local HeldRead t_held[KX_RWLOCK_HELD];
static _Thread_local uint32_t t_heldCount;

static HeldRead* FindHeld(KxReadWriteLock* lock) {
  for (uint32_t i = 0; i < t_heldCount; ++i)
    if (t_held[i].lock == lock) return &t_held[i];
  return NULL;
}

static void NoteHeld(KxReadWriteLock* lock) {
  if (t_heldCount < KX_RWLOCK_HELD) t_held[t_heldCount++] = (HeldRead){lock, 1};
}

static void ForgetHeld(KxReadWriteLock* lock) {
  HeldRead* held = FindHeld(lock);
  if (held != NULL && --held->depth == 0) *held = t_held[--t_heldCount];
}

/* Counted in, unless a writer is announced: then counted out again. */
static int Enter(KxReadWriteLock* lock, uint32_t* stripe) {
  __atomic_fetch_add(stripe, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&lock->m_writers, __ATOMIC_SEQ_CST) == 0) return 1;
  __atomic_fetch_sub(stripe, 1, __ATOMIC_SEQ_CST);
  return 0;
}

/* A read this thread may take whatever writer waits: one nested in a read
 * it holds, or taken under its own write lock. */
static int Nested(KxReadWriteLock* lock, uint32_t* stripe) {
  HeldRead* held = FindHeld(lock);
  if (held != NULL) {
    __atomic_fetch_add(stripe, 1, __ATOMIC_SEQ_CST);
    ++held->depth;
    return 1;
  }
  if (__atomic_load_n(&lock->m_holder, __ATOMIC_RELAXED) == (uintptr_t)&t_stripe) {
    __atomic_fetch_add(stripe, 1, __ATOMIC_SEQ_CST);
    NoteHeld(lock);
    return 1;
  }
  return 0;
}

void KxReadWriteLockLockRead(KxReadWriteLock* lock) {
  uint32_t* stripe = Stripe(lock);
  if (Nested(lock, stripe)) return;
  while (!Enter(lock, stripe)) {
    /* Blocks while a writer holds the lock. */
    pthread_rwlock_rdlock(&lock->m_lock);
    pthread_rwlock_unlock(&lock->m_lock);
    sched_yield();
  }
  NoteHeld(lock);
}

int KxReadWriteLockTryLockRead(KxReadWriteLock* lock) {
  uint32_t* stripe = Stripe(lock);
  if (Nested(lock, stripe)) return 1;
  if (!Enter(lock, stripe)) return 0;
  NoteHeld(lock);
  return 1;
}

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

void KxReadWriteLockUnlockRead(KxReadWriteLock* lock) {
  ForgetHeld(lock);
  __atomic_fetch_sub(Stripe(lock), 1, __ATOMIC_RELEASE);
}

void KxReadWriteLockUnlockWrite(KxReadWriteLock* lock) {
  __atomic_store_n(&lock->m_holder, 0, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&lock->m_writers, 1, __ATOMIC_SEQ_CST);
  pthread_rwlock_unlock(&lock->m_lock);
}
uint64_t KxReadWriteLockGetScratchpadOffset(void) { return offsetof(KxReadWriteLock, m_scratchpad); }
