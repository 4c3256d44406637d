/* The library's own small primitives over POSIX threads: a recursive mutex,
 * a condition with its recursive mutex, a manual-reset event and a joinable
 * thread. Records come from the memory layer. */
#ifndef KXCEPRIMITIVES_H
#define KXCEPRIMITIVES_H

#include <pthread.h>

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCESimpleMutex_ {
  pthread_mutex_t m_mutex;
} KxCESimpleMutex;

typedef struct KxCECondition_ {
  pthread_cond_t m_cond;
  pthread_mutex_t m_mutex;
} KxCECondition;

typedef struct KxCESimpleEvent_ {
  uint8_t m_set;
  KxCECondition* m_condition;
} KxCESimpleEvent;

typedef pthread_t KxCEThreadHandle;
typedef void* (*KxCEThreadFunc)(void* argument);

/* Null when memory is short. */
KxCESimpleMutex* KxSimpleMutexInit(void);
void KxSimpleMutexLock(KxCESimpleMutex* mutex);
void KxSimpleMutexUnlock(KxCESimpleMutex* mutex);
void KxSimpleMutexDestroy(KxCESimpleMutex* mutex);

KxCECondition* KxCEConditionInit(void);
void KxCEConditionLock(KxCECondition* c);
void KxCEConditionUnlock(KxCECondition* c);
/* The caller holds the condition's mutex. */
void KxCEConditionWait(KxCECondition* c);
void KxCEConditionSignal(KxCECondition* c);
void KxCEConditionBroadcast(KxCECondition* c);
void KxCEConditionDestroy(KxCECondition* c);

KxCESimpleEvent* KxCESimpleEventInit(void);
void KxCESimpleEventSet(KxCESimpleEvent* e);
void KxCESimpleEventClear(KxCESimpleEvent* e);
void KxCESimpleEventWait(KxCESimpleEvent* e);
void KxCESimpleEventDestroy(KxCESimpleEvent* e);

/* Answers self, or null when the thread cannot be started. */
KxCEThreadHandle* KxCEThreadInit(KxCEThreadHandle* self, KxCEThreadFunc func, void* argument);
/* Joins, then frees the pointer the thread function returned. */
void KxCEThreadDestory(KxCEThreadHandle* self);

#ifdef __cplusplus
}
#endif

#endif
