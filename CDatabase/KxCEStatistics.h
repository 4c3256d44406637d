/* Statistics counters at engine, database and handle level: a TPS counter,
 * two cache-hit counters and fourteen URL timing counters, created on first
 * use. Updates run under the counter's lock (its own mutex, else the
 * statistics object's); readers of the values take no lock. */
#ifndef KXCESTATISTICS_H
#define KXCESTATISTICS_H

#include <sys/time.h>

#include "KxCEPrimitives.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCEStatistics_ KxCEStatistics;
typedef struct KxCEStatCounter_ KxCEStatCounter;
typedef int (*KxCEStatCounterFunc)(KxCEStatCounter* counter);
typedef void (*KxCEStatCounterTickFunc)(KxCEStatCounter* counter, int8_t options);

struct KxCEStatistics_ {
  KxCEStatCounter* m_counters[KX_SC_COUNTER_MAX];
  KxCESimpleMutex* m_mutex; /* not owned */
};

struct KxCEStatCounter_ {
  KxCEStatistics* m_parent;
  KxCESimpleMutex* m_mutex;
  uint32_t m_started;
  uint32_t m_counter;
  double m_current;
  double m_average;
  double m_maximum;
  double m_minimum;
  void* m_data;
  KxCEStatCounterFunc m_initFunc;
  KxCEStatCounterFunc m_destroyFunc;
  KxCEStatCounterTickFunc m_tickFunc;
  KxCEStatCounterFunc m_resetAverageFunc;
  KxCEStatCounterFunc m_resetCurrentFunc;
  KxCEStatCounterFunc m_resetMaximumFunc;
  KxCEStatCounterFunc m_startFunc;
  KxCEStatCounterFunc m_stopFunc;
};

typedef struct KxCEStatTPSCounter_ {
  uint32_t m_tpsWindowSize;
  uint32_t m_tpsWindowsCount;
  double m_totalTPS;
  struct timeval m_start;
} KxCEStatTPSCounter;

typedef struct KxCEStatCacheHitCounter_ {
  uint32_t m_tpsWindowSize;
  uint32_t m_totalBufferRequests;
  uint32_t m_windowCacheHits;
  uint32_t m_totalCacheHits;
} KxCEStatCacheHitCounter;

typedef struct KxCEStatURLStatCounter_ {
  struct timeval m_cumulativeTime;
} KxCEStatURLStatCounter;

#define KX_SC_MINIMUM_NONE 4294967295.0

KxCEStatistics* KxCEStatisticsInit(KxCESimpleMutex* mutex);
void KxCEStatisticsDestroy(KxCEStatistics* statistics);
void KxCEStatisticsLock(KxCEStatistics* statistics);
void KxCEStatisticsUnlock(KxCEStatistics* statistics);
KxCEStatCounter* KxCEStatCounterInit(KxCEStatistics* parent, KxCESimpleMutex* mutex, uint32_t id);
void KxCEStatCounterDestroy(KxCEStatCounter* counter);
void KxCEStatCounterTick(KxCEStatistics* statistics, uint32_t id, int8_t options);
void KxCEStatCounterTick_2(KxCEStatCounter* counter, int8_t options);
/* `ticks` ticks of the object's TPS counter at once, when it exists and is
 * started: lookups count on their handle and hand over in batches, so the
 * window closes within a batch of its size and its rate stays count/time. */
void KxCEStatTPSCounterAdd(KxCEStatistics* statistics, uint32_t ticks);
void KxCEStatCounterLock(KxCEStatCounter* counter);
void KxCEStatCounterUnlock(KxCEStatCounter* counter);
void KxCEStatURLStatCounterStartStop(KxCEStatistics* statistics, uint32_t level);
/* Ticks counter `id` in each object whose URL level shares a bit with
 * `level`. Only the engine level exists so far; database and handle are
 * accepted for their later statistics. */
void KxCEStatURLStatCounterUpdate(KxDatabase* database, void* handle, uint32_t level, uint32_t id,
                                  double elapsedMillisec);
void KxCEStatURLStatCounterTick(KxCEStatCounter* counter, double elapsedMilliSecs);

#ifdef __cplusplus
}
#endif

#endif
