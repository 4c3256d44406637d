/*
 * Wraps POSIX mutexes, condition variables and threads in heap records that are created and
 * destroyed in pairs. The mutex and the condition share InitRecursive, so one thread may lock
 * either again without blocking itself. The event is a flag guarded by a condition: it is read and
 * written only under that condition's lock.
 */
#include "KxCEPrimitives.h"

#include <stdlib.h>

#include "KxMemory.h"
#include "KxTrace.h"

/* Returns 0 on success and nonzero on failure; callers test only for nonzero. */
static int InitRecursive(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

KxCESimpleMutex* KxSimpleMutexInit(void) {
  KxCESimpleMutex* m = (KxCESimpleMutex*)KxCallocO(1, sizeof(KxCESimpleMutex));
  if (m == NULL) return NULL;
  if (InitRecursive(&m->m_mutex) != 0) {
    KxFreeO(m);
    return NULL;
  }
  return m;
}

/* A null mutex is skipped here and in the unlock, so the pair stays balanced. */
void KxSimpleMutexLock(KxCESimpleMutex* mutex) {
  if (mutex) pthread_mutex_lock(&mutex->m_mutex);
}
void KxSimpleMutexUnlock(KxCESimpleMutex* mutex) {
  if (mutex) pthread_mutex_unlock(&mutex->m_mutex);
}

void KxSimpleMutexDestroy(KxCESimpleMutex* mutex) {
  if (mutex == NULL) return;
  pthread_mutex_destroy(&mutex->m_mutex);
  KxFreeO(mutex);
}

KxCECondition* KxCEConditionInit(void) {
  KxCECondition* c = (KxCECondition*)KxCallocO(1, sizeof(KxCECondition));
  if (c == NULL) return NULL;
  if (pthread_cond_init(&c->m_cond, NULL) != 0) {
    KxFreeO(c);
    return NULL;
  }
  if (InitRecursive(&c->m_mutex) != 0) {
    /* Undoes the steps in reverse, as the condition variable already exists at this point. */
    pthread_cond_destroy(&c->m_cond);
    KxFreeO(c);
    return NULL;
  }
  return c;
}

void KxCEConditionLock(KxCECondition* c) { pthread_mutex_lock(&c->m_mutex); }
void KxCEConditionUnlock(KxCECondition* c) { pthread_mutex_unlock(&c->m_mutex); }
/* Hold the lock exactly once: a wait may not fully release a recursive mutex that was locked
   twice, and the signalling thread could then never get in. */
void KxCEConditionWait(KxCECondition* c) { pthread_cond_wait(&c->m_cond, &c->m_mutex); }
void KxCEConditionSignal(KxCECondition* c) { pthread_cond_signal(&c->m_cond); }
void KxCEConditionBroadcast(KxCECondition* c) { pthread_cond_broadcast(&c->m_cond); }

void KxCEConditionDestroy(KxCECondition* c) {
  if (c == NULL) return;
  pthread_cond_destroy(&c->m_cond);
  pthread_mutex_destroy(&c->m_mutex);
  KxFreeO(c);
}

KxCESimpleEvent* KxCESimpleEventInit(void) {
  KxCESimpleEvent* e = (KxCESimpleEvent*)KxCallocO(1, sizeof(KxCESimpleEvent));
  if (e == NULL) return NULL;
  e->m_condition = KxCEConditionInit();
  if (e->m_condition == NULL) {
    KxFreeO(e);
    return NULL;
  }
  return e;
}

/* Changing the flag under the lock means a waiter cannot test it and then miss the broadcast. The
   flag stays set, so later waiters pass at once until it is cleared. */
void KxCESimpleEventSet(KxCESimpleEvent* e) {
  KxCEConditionLock(e->m_condition);
  e->m_set = 1;
  KxCEConditionBroadcast(e->m_condition);
  KxCEConditionUnlock(e->m_condition);
}

void KxCESimpleEventClear(KxCESimpleEvent* e) {
  KxCEConditionLock(e->m_condition);
  e->m_set = 0;
  KxCEConditionUnlock(e->m_condition);
}

/* The loop covers spurious wakeups. A waiter that wakes after a quick set and clear finds 0 and
   sleeps again. */
void KxCESimpleEventWait(KxCESimpleEvent* e) {
  KxCEConditionLock(e->m_condition);
  while (!e->m_set) KxCEConditionWait(e->m_condition);
  KxCEConditionUnlock(e->m_condition);
}

/* No thread may still be waiting, since destroying a condition variable in use is undefined. */
void KxCESimpleEventDestroy(KxCESimpleEvent* e) {
  if (e == NULL) return;
  KxCEConditionDestroy(e->m_condition);
  KxFreeO(e);
}

KxCEThreadHandle* KxCEThreadInit(KxCEThreadHandle* self, KxCEThreadFunc func, void* argument) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxCEThreadInit: NULL value passed for self");
    return NULL;
  }
  if (func == NULL) {
    KX_TRACE_ERROR("KxCEThreadInit: NULL value passed for func argument.");
    return NULL;
  }
  return pthread_create(self, NULL, func, argument) == 0 ? self : NULL;
}

/* Blocks until the thread ends. Its function must therefore return a pointer that KxFreeO can
   release, not a static or stack address. */
void KxCEThreadDestory(KxCEThreadHandle* self) {
  if (self == NULL) return;
  void* result = NULL;
  if (pthread_join(*self, &result) == 0) KxFreeO(result);
}
