/* A writer-preferring read-write lock in a record from the memory layer (so
 * it lands in the current pool when one is set), with 256 zeroed bytes
 * reserved for callers behind the lock. Once a writer waits, new readers
 * wait behind it.
 *
 * Nesting (the same rule as the service's KxStripedRWMutex): a thread that
 * holds the read lock, or the write lock, gets the read lock again at once,
 * even while a writer waits; the write lock is not re-entrant, and is never
 * asked for with the read lock held. A lock is released by the thread that
 * took it. With a writer waiting, a reader that waits for another thread
 * that needs the same lock deadlocks: hold none across a call to another
 * thread, the network or the disk. These locks come after every lock of
 * the service's lock order: nothing but another of them is taken inside.
 *
 * Readers count themselves on the stripe of their thread (one cache line
 * each) and touch nothing another reader writes; a writer announces itself,
 * takes the POSIX lock (on which announced-over readers wait) and waits
 * until every stripe is empty. */
#ifndef KXREADWRITELOCK_H
#define KXREADWRITELOCK_H

#include <pthread.h>

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_RWLOCK_STRIPES 32

typedef struct KxReadWriteLockStripe_ {
  uint32_t m_readers; /* atomic */
  uint8_t m_pad[60];
} KxReadWriteLockStripe;

typedef struct KxReadWriteLock_ {
  pthread_rwlock_t m_lock;
  uint8_t m_scratchpad[256];
  uint32_t m_writers; /* atomic: writers waiting or holding */
  uintptr_t m_holder; /* atomic: the thread holding the write lock, else 0 */
  KxReadWriteLockStripe m_stripes[KX_RWLOCK_STRIPES];
} KxReadWriteLock;

/* Null (with an error trace) when the record cannot be allocated. */
KxReadWriteLock* KxReadWriteLockInit(void);
void KxReadWriteLockDestroy(KxReadWriteLock* lock);
void KxReadWriteLockLockRead(KxReadWriteLock* lock);
/* 1 with the read lock taken (a nested read at once), 0 when another
 * thread's writer holds or waits for it. */
int KxReadWriteLockTryLockRead(KxReadWriteLock* lock);
void KxReadWriteLockLockWrite(KxReadWriteLock* lock);
void KxReadWriteLockUnlockRead(KxReadWriteLock* lock);
void KxReadWriteLockUnlockWrite(KxReadWriteLock* lock);
uint64_t KxReadWriteLockGetScratchpadOffset(void);

#ifdef __cplusplus
}
#endif

#endif
