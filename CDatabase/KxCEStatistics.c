/*
 * Keeps running figures (current, average, highest, lowest) for transaction rates, cache-hit
 * ratios and URL times. KxCEStatGetCounter makes a counter on first request: KxCEStatCounterInit
 * fits it with the function pointers for its kind, and the init function hangs that kind's private
 * data on m_data. The counter must then be started, as ticks on a stopped one are dropped. Rates
 * and ratios gather in m_counter and are published when a window of ticks fills, while URL times
 * are published at once. Counters made this way have no mutex of their own and share the
 * statistics object's.
 */
#include "KxCEStatistics.h"

#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

/* Must run with the counter's lock held, as it compares and writes in separate steps. */
static void Follow(KxCEStatCounter* c, double value) {
  if (value > c->m_maximum) c->m_maximum = value;
  if (value < c->m_minimum) c->m_minimum = value;
}

/* Frees just the private data of the kind; KxCEStatCounterDestroy frees the counter itself
   afterwards. */
static int CommonDestroy(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxFreeO(c->m_data);
  c->m_data = NULL;
  return KX_ERROR_SUCCESS;
}

static int ResetMaximum(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatCounterLock(c);
  /* Any positive value published after this becomes the new maximum. */
  c->m_maximum = 0;
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

/* Changes the flag and nothing else: the figures and a half-filled window are kept, so a counter
   that is stopped and started again goes on from where it was. */
static int SetStarted(KxCEStatCounter* c, uint32_t started) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatCounterLock(c);
  c->m_started = started;
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

static int Start(KxCEStatCounter* c) { return SetStarted(c, 1); }
static int Stop(KxCEStatCounter* c) { return SetStarted(c, 0); }

/* ---- TPS ---- */

static int TPSInit(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatTPSCounter* d = (KxCEStatTPSCounter*)KxCallocO(1, sizeof *d);
  if (d == NULL) {
    KX_TRACE_ERROR("KxCEStatTPSCounterInit: Failed to allocate memory for TPS counter data");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* The size is copied once, so a counter keeps the window the engine had when the counter was
     made. The getter takes no mutex, which matters because KxCEStatGetCounter runs this with the
     statistics mutex held. */
  d->m_tpsWindowSize = KxCategorizationEngineGetTPSWindowSize();
  c->m_data = d;
  return KX_ERROR_SUCCESS;
}

/* Counts ticks until the window is full, then turns count and elapsed time into a rate per second.
   The average is the mean of the window rates, not total ticks over total time. Callers check
   m_started beforehand; it is not tested again here. */
static void TPSAdd(KxCEStatCounter* c, uint32_t ticks) {
  KxCEStatTPSCounter* d = (KxCEStatTPSCounter*)c->m_data;
  KxCEStatCounterLock(c);
  /* The clock starts with the first tick of a window and is read again by the tick that fills it,
     so idle time between two windows does not lower the rate. */
  if (c->m_counter == 0) KxGetTimeOfDay(&d->m_start);
  c->m_counter += ticks;
  if (c->m_counter >= d->m_tpsWindowSize) {
    struct timeval now;
    KxGetTimeOfDay(&now);
    double elapsed = KxGetTimeDiffMls(&d->m_start, &now);
    /* Elapsed time is in milliseconds: 1000 ticks in 500 ms give 1000 / 500 * 1000 = 2000 per
       second. The real count is used rather than the window size, so a batch that overshoots the
       window counts in full. Two equal clock readings give a rate of 0 instead of a division by
       zero. */
    double rate = elapsed > 0 ? (double)c->m_counter / elapsed * 1000.0 : 0.0;
    c->m_current = rate;
    Follow(c, rate);
    d->m_tpsWindowsCount++;
    d->m_totalTPS += rate;
    c->m_average = d->m_totalTPS / d->m_tpsWindowsCount;
    /* Zero also tells the next tick that it opens a new window and must read the clock. */
    c->m_counter = 0;
  }
  KxCEStatCounterUnlock(c);
}

static void TPSTick(KxCEStatCounter* c, int8_t options) {
  (void)options;
  TPSAdd(c, 1);
}

void KxCEStatTPSCounterAdd(KxCEStatistics* s, uint32_t ticks) {
  KxCEStatCounter* c = s != NULL ? s->m_counters[KX_SC_COUNTER_TPS] : NULL;
  /* The comparison with TPSTick makes sure that m_data is a KxCEStatTPSCounter before TPSAdd casts
     it. */
  if (c == NULL || c->m_tickFunc != TPSTick || ticks == 0) return;
  KxCEStatCounterLock(c);
  int started = c->m_started != 0;
  /* Released before TPSAdd, which takes the same lock itself. */
  KxCEStatCounterUnlock(c);
  if (started) TPSAdd(c, ticks);
}

static int TPSResetAverage(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatTPSCounter* d = (KxCEStatTPSCounter*)c->m_data;
  KxCEStatCounterLock(c);
  c->m_average = 0;
  /* The average is rebuilt from these two totals, so they go with it; otherwise the next full
     window would bring the old average back. The open window is left to run on. */
  d->m_tpsWindowsCount = 0;
  d->m_totalTPS = 0;
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

static int TPSResetCurrent(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatCounterLock(c);
  c->m_current = 0;
  /* Drops the unfinished window, so the next tick reads the clock afresh. */
  c->m_counter = 0;
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

/* ---- cache hit ---- */

static int CacheHitInit(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatCacheHitCounter* d = (KxCEStatCacheHitCounter*)KxCallocO(1, sizeof *d);
  if (d == NULL) {
    KX_TRACE_ERROR("KxCEStatCacheHitCounterInit: Failed to allocate memory for Cache Hit counter data");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  d->m_tpsWindowSize = KxCategorizationEngineGetTPSWindowSize();
  c->m_data = d;
  return KX_ERROR_SUCCESS;
}

/* The current ratio covers one window, the average all requests since the last reset. m_started is
   tested again under the lock, so a stop that slips in after the caller's own check still drops
   the tick. */
static void CacheHitTick(KxCEStatCounter* c, int8_t hit) {
  KxCEStatCacheHitCounter* d = (KxCEStatCacheHitCounter*)c->m_data;
  KxCEStatCounterLock(c);
  if (c->m_started) {
    d->m_totalBufferRequests++;
    if (hit) {
      d->m_windowCacheHits++;
      d->m_totalCacheHits++;
    }
    c->m_counter++;
    if (c->m_counter >= d->m_tpsWindowSize) {
      /* The cast keeps the division from truncating to 0: 250 hits in a window of 1000 give 0.25.
         m_counter was raised just above, so it is at least 1. */
      c->m_current = (double)d->m_windowCacheHits / c->m_counter;
      Follow(c, c->m_current);
      c->m_average = (double)d->m_totalCacheHits / d->m_totalBufferRequests;
      /* Closing a window adds one to the total after the average is taken. With windows of 1000,
         the first average divides by 1000 and the second by 2001. */
      d->m_totalBufferRequests++;
      c->m_counter = 0;
      d->m_windowCacheHits = 0;
    }
  }
  KxCEStatCounterUnlock(c);
}

static int CacheHitResetAverage(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatCacheHitCounter* d = (KxCEStatCacheHitCounter*)c->m_data;
  KxCEStatCounterLock(c);
  c->m_average = 0;
  /* Clears the two long-running totals and leaves the open window alone, so m_counter and
     m_windowCacheHits still belong together. */
  d->m_totalCacheHits = 0;
  d->m_totalBufferRequests = 0;
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

static int CacheHitResetCurrent(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatCacheHitCounter* d = (KxCEStatCacheHitCounter*)c->m_data;
  KxCEStatCounterLock(c);
  c->m_current = 0;
  c->m_counter = 0;
  /* Must go together with m_counter: hits left over from the dropped window would be divided by
     the new window's count and could give a ratio above 1. */
  d->m_windowCacheHits = 0;
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

/* The buffer managers belong to the database data, which this library does
 * not load yet: the engine answers none, so nothing is registered. */
static int DBCHStart(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  if (c->m_started) return KX_ERROR_SUCCESS;
  /* A missing manager is traced and the counter starts all the same. These lookups take the engine
     mutex, so they come before SetStarted takes the counter's lock, and the caller must not hold
     the engine mutex already. */
  if (KxCategorizationEngineGetDatabaseBufferManager() == NULL)
    KxTraceDebug("KxCEStatDBCHCounterStartFunc: Database buffer manager is not found.");
  if (KxCategorizationEngineGetRTUBufferManager() == NULL)
    KxTraceDebug("KxCEStatDBCHCounterStartFunc: RTU buffer manager is not found.");
  return SetStarted(c, 1);
}

static int IBCHStart(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  if (c->m_started) return KX_ERROR_SUCCESS;
  /* The same rules hold as in DBCHStart; the managers looked up are the host index ones. */
  if (KxCategorizationEngineGetDatabaseHostIndexBufferManager() == NULL)
    KxTraceDebug("KxCEStatIBCHCounterStartFunc: Database host index buffer manager is not found.");
  if (KxCategorizationEngineGetRTUHostIndexBufferManager() == NULL)
    KxTraceDebug("KxCEStatIBCHCounterStartFunc: RTU Host index buffer manager is not found.");
  return SetStarted(c, 1);
}

static int CacheHitStop(KxCEStatCounter* c) {
  if (c == NULL) {
    KX_TRACE_ERROR("KxCEStatCacheHitCounterStopFunc: Null counter");
    return KX_ERROR_NULL_POINTER;
  }
  return SetStarted(c, 0);
}

/* ---- URL time ---- */

static int URLInit(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatURLStatCounter* d = (KxCEStatURLStatCounter*)KxCallocO(1, sizeof *d);
  if (d == NULL) {
    KX_TRACE_ERROR("KxCEStatURLStatCounterInit: Failed to allocate memory for Cache Hit counter data");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  c->m_data = d;
  c->m_counter = 0;
  return KX_ERROR_SUCCESS;
}

static int URLResetAverage(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatURLStatCounter* d = (KxCEStatURLStatCounter*)c->m_data;
  KxCEStatCounterLock(c);
  c->m_average = 0;
  /* The average is the summed time divided by m_counter, so the count and the sum are cleared
     together. */
  c->m_counter = 0;
  KxTimeReset(&d->m_cumulativeTime);
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

static int URLResetCurrent(KxCEStatCounter* c) {
  if (c == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatCounterLock(c);
  c->m_current = 0;
  c->m_counter = 0;
  KxCEStatCounterUnlock(c);
  return KX_ERROR_SUCCESS;
}

/* Takes one measured time in milliseconds and publishes it at once, without a window. */
void KxCEStatURLStatCounterTick(KxCEStatCounter* c, double ms) {
  if (c == NULL) return;
  KxCEStatCounterLock(c);
  if (c->m_started) {
    KxCEStatURLStatCounter* d = (KxCEStatURLStatCounter*)c->m_data;
    c->m_counter++;
    double us = ms * 1000.0;
    /* Splits the time into whole seconds and leftover microseconds, dropping fractions of a
       microsecond: 1500 ms is 1,500,000 us, which adds 1 to tv_sec and 500,000 to tv_usec. Nothing
       is carried from tv_usec to tv_sec; the average adds both parts and so does not need it. */
    double seconds = (double)(int64_t)(us / 1e6);
    d->m_cumulativeTime.tv_sec += (time_t)seconds;
    d->m_cumulativeTime.tv_usec += (suseconds_t)(us - seconds * 1e6);
    c->m_current = ms;
    Follow(c, ms);
    /* Microseconds over count over 1000 gives milliseconds: times of 2.5 and 0.5 sum to 3000 us,
       and 3000 / 2 / 1000 = 1.5. */
    c->m_average = ((double)d->m_cumulativeTime.tv_sec * 1e6 + (double)d->m_cumulativeTime.tv_usec) /
                   c->m_counter / 1000.0;
  }
  KxCEStatCounterUnlock(c);
}

/* ---- objects ---- */

KxCEStatistics* KxCEStatisticsInit(KxCESimpleMutex* mutex) {
  KxCEStatistics* s = (KxCEStatistics*)KxCallocO(1, sizeof *s);
  if (s == NULL) {
    KX_TRACE_ERROR("KxCEStatisticsInit: Failed to allocate memory for statistics object");
    return NULL;
  }
  /* The caller must keep the mutex alive as long as the counters are in use and destroy it itself. */
  s->m_mutex = mutex;
  return s;
}

void KxCEStatisticsDestroy(KxCEStatistics* s) {
  if (s == NULL) {
    KX_TRACE_ERROR("KxCEStatisticsDestroy: Null counter");
    return;
  }
  /* No lock is taken here, so other threads must have stopped ticking and reading these counters. */
  for (int i = 0; i < KX_SC_COUNTER_MAX; ++i)
    if (s->m_counters[i]) KxCEStatCounterDestroy(s->m_counters[i]);
  KxFreeO(s);
}

void KxCEStatisticsLock(KxCEStatistics* s) {
  if (s && s->m_mutex) KxSimpleMutexLock(s->m_mutex);
}
void KxCEStatisticsUnlock(KxCEStatistics* s) {
  if (s && s->m_mutex) KxSimpleMutexUnlock(s->m_mutex);
}

/* The counter's own mutex comes first, then the parent's; with neither, nothing is locked. Holding
   the parent's mutex shuts out the sibling counters and KxCEStatGetCounter as well. */
void KxCEStatCounterLock(KxCEStatCounter* c) {
  if (c == NULL) return;
  if (c->m_mutex)
    KxSimpleMutexLock(c->m_mutex);
  else if (c->m_parent && c->m_parent->m_mutex)
    KxSimpleMutexLock(c->m_parent->m_mutex);
}

/* Picks the mutex by the same tests as the lock, so m_mutex and m_parent must not change in
   between. */
void KxCEStatCounterUnlock(KxCEStatCounter* c) {
  if (c == NULL) return;
  if (c->m_mutex)
    KxSimpleMutexUnlock(c->m_mutex);
  else if (c->m_parent && c->m_parent->m_mutex)
    KxSimpleMutexUnlock(c->m_parent->m_mutex);
}

KxCEStatCounter* KxCEStatCounterInit(KxCEStatistics* parent, KxCESimpleMutex* mutex, uint32_t id) {
  if (parent == NULL) {
    KX_TRACE_ERROR("KxCEStatCounterInit: Null counter");
    return NULL;
  }
  if (id >= KX_SC_COUNTER_MAX) return NULL;
  KxCEStatCounter* c = (KxCEStatCounter*)KxCallocO(1, sizeof *c);
  if (c == NULL) return NULL;
  c->m_parent = parent;
  c->m_mutex = mutex;
  /* The zeroed allocation suits the maximum, but a minimum of 0 could not be undercut by times or
     rates, so it starts at a large sentinel. */
  c->m_minimum = KX_SC_MINIMUM_NONE;
  c->m_destroyFunc = CommonDestroy;
  c->m_resetMaximumFunc = ResetMaximum;
  if (id == KX_SC_COUNTER_TPS) {
    c->m_initFunc = TPSInit;
    c->m_tickFunc = TPSTick;
    c->m_resetAverageFunc = TPSResetAverage;
    c->m_resetCurrentFunc = TPSResetCurrent;
    c->m_startFunc = Start;
    c->m_stopFunc = Stop;
  } else if (id == KX_SC_COUNTER_DBCH || id == KX_SC_COUNTER_IBCH) {
    c->m_initFunc = CacheHitInit;
    c->m_tickFunc = CacheHitTick;
    c->m_resetAverageFunc = CacheHitResetAverage;
    c->m_resetCurrentFunc = CacheHitResetCurrent;
    c->m_startFunc = id == KX_SC_COUNTER_DBCH ? DBCHStart : IBCHStart;
    c->m_stopFunc = CacheHitStop;
  } else {
    /* m_tickFunc stays null for URL counters, so KxCEStatCounterTick_2 ignores them; their times
       arrive through KxCEStatURLStatCounterTick. */
    c->m_initFunc = URLInit;
    c->m_resetAverageFunc = URLResetAverage;
    c->m_resetCurrentFunc = URLResetCurrent;
    c->m_startFunc = Start;
    c->m_stopFunc = Stop;
  }
  /* An init function that fails has attached no data, so freeing the counter itself is enough. */
  if (c->m_initFunc(c) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxCEStatCounterInit: Counter initialization function failed");
    KxFreeO(c);
    return NULL;
  }
  return c;
}

void KxCEStatCounterDestroy(KxCEStatCounter* c) {
  if (c == NULL || c->m_destroyFunc == NULL) {
    KX_TRACE_ERROR("KxCEStatCounterDestroy: Null counter or counter destroy function");
    return;
  }
  c->m_destroyFunc(c);
  KxFreeO(c);
}

KX_URLDB_API KxCEStatCounter* KxCEStatGetCounter(KxCEStatistics* s, uint32_t id) {
  if (s == NULL) {
    KX_TRACE_ERROR("KxCEStatGetCounter: Null statistical object");
    return NULL;
  }
  if (id >= KX_SC_COUNTER_MAX) {
    KX_TRACE_ERROR("KxCEStatGetCounter: Invalid counter type");
    return NULL;
  }
  KxCEStatisticsLock(s);
  /* Creating under the lock gives two first callers the same counter. A failed creation leaves the
     slot null and is tried again on the next call. The statistics object owns the result, so
     callers must not destroy it. */
  if (s->m_counters[id] == NULL) s->m_counters[id] = KxCEStatCounterInit(s, NULL, id);
  KxCEStatCounter* c = s->m_counters[id];
  KxCEStatisticsUnlock(s);
  return c;
}

KX_URLDB_API int KxCEStatCounterStart(KxCEStatCounter* c) {
  if (c == NULL || c->m_startFunc == NULL) {
    KX_TRACE_ERROR("KxCEStatCounterStart: Null pointer");
    return KX_ERROR_NULL_POINTER;
  }
  return c->m_startFunc(c);
}

KX_URLDB_API int KxCEStatCounterStop(KxCEStatCounter* c) {
  if (c == NULL || c->m_stopFunc == NULL) {
    KX_TRACE_ERROR("KxCEStatCounterStop: Null pointer");
    return KX_ERROR_NULL_POINTER;
  }
  return c->m_stopFunc(c);
}

void KxCEStatCounterTick(KxCEStatistics* s, uint32_t id, int8_t options) {
  if (s == NULL) {
    KX_TRACE_ERROR("KxCEStatCounterTick: Null statistical object");
    return;
  }
  if (id >= KX_SC_COUNTER_MAX) {
    KX_TRACE_ERROR("KxCEStatCounterTick: Invalid counter type");
    return;
  }
  /* Does not create the counter: if nobody has asked for it yet, the slot is null and the tick is
     dropped. */
  KxCEStatCounterTick_2(s->m_counters[id], options);
}

void KxCEStatCounterTick_2(KxCEStatCounter* c, int8_t options) {
  if (c == NULL || c->m_tickFunc == NULL) return;
  KxCEStatCounterLock(c);
  int started = c->m_started != 0;
  /* Let go before the call because the tick functions take this lock themselves. */
  KxCEStatCounterUnlock(c);
  if (started) c->m_tickFunc(c, options);
}

/* The generated functions take no lock, since the reset functions behind the pointers do so. */
#define RESET(name, field, label)                           \
  KX_URLDB_API void name(KxCEStatCounter* c) {             \
    if (c == NULL || c->field == NULL) {                    \
      KX_TRACE_ERROR(label ": Null counter");               \
      return;                                               \
    }                                                       \
    c->field(c);                                            \
  }
RESET(KxCEStatCounterResetAverage, m_resetAverageFunc, "KxCEStatCounterResetAverage")
RESET(KxCEStatCounterResetCurrent, m_resetCurrentFunc, "KxCEStatCounterResetCurrent")
RESET(KxCEStatCounterResetMaximum, m_resetMaximumFunc, "KxCEStatCounterResetMaximum")

KX_URLDB_API void KxCEStatCounterResetMinimum(KxCEStatCounter* c) {
  if (c == NULL) {
    KX_TRACE_ERROR("KxCEStatCounterResetMinimum: Null counter");
    return;
  }
  KxCEStatCounterLock(c);
  /* The getter reports this sentinel as 0 until a new value arrives. */
  c->m_minimum = KX_SC_MINIMUM_NONE;
  KxCEStatCounterUnlock(c);
}

/* Evaluates expr under the counter's lock, so a read does not fall into the middle of an update. A
   null counter also reads as 0, which the caller cannot tell from a real 0. */
#define GETTER(name, expr, label)                  \
  KX_URLDB_API double name(KxCEStatCounter* c) {  \
    if (c == NULL) {                               \
      KX_TRACE_ERROR(label ": Null counter");      \
      return 0;                                    \
    }                                              \
    KxCEStatCounterLock(c);                        \
    double v = (expr);                             \
    KxCEStatCounterUnlock(c);                      \
    return v;                                      \
  }
GETTER(KxCEStatCounterGetCurrent, c->m_current, "KxCEStatCounterGetCurrent")
GETTER(KxCEStatCounterGetAverage, c->m_average, "KxCEStatCounterGetAverage")
GETTER(KxCEStatCounterGetMaximum, c->m_maximum, "KxCEStatCounterGetMaximum")
GETTER(KxCEStatCounterGetMinimum, c->m_minimum == KX_SC_MINIMUM_NONE ? 0 : c->m_minimum,
       "KxCEStatCounterGetMinimum")

static uint32_t RequiredBits(uint32_t id) {
  /* Expects a URL counter id. Bit 1 is needed by each of them; id 4 also needs 2, ids 5 to 9 need
     4, and ids 10 to 16 need 8. Level 9 (1 + 8) thus runs 3 and 10 to 16, while level 2 lacks bit
     1 and runs none. */
  if (id == KX_SC_COUNTER_URL_MIN) return 1;
  if (id == KX_SC_COUNTER_URL_CUSTOMDB) return 1 | 2;
  if (id <= KX_SC_COUNTER_URL_RTU_REGEX) return 1 | 4;
  return 1 | 8;
}

void KxCEStatURLStatCounterStartStop(KxCEStatistics* s, uint32_t level) {
  if (s == NULL) return;
  for (uint32_t id = KX_SC_COUNTER_URL_MIN; id <= KX_SC_COUNTER_URL_ALL; ++id) {
    KxCEStatCounter* c = KxCEStatGetCounter(s, id);
    /* A counter that could not be created is skipped and the others are still set.
       KxCategorizationEngineSetURLStatLevel calls this with the engine mutex held, so the start
       and stop functions of URL counters must not take that mutex. */
    if (c == NULL) continue;
    uint32_t need = RequiredBits(id);
    if ((level & need) == need)
      KxCEStatCounterStart(c);
    else
      KxCEStatCounterStop(c);
  }
}

void KxCEStatURLStatCounterUpdate(KxDatabase* database, void* handle, uint32_t level, uint32_t id, double ms) {
  (void)database;
  (void)handle;
  /* Besides keeping the index in range, this shuts out the other kinds, whose m_data
     KxCEStatURLStatCounterTick would read as the wrong type. */
  if (id < KX_SC_COUNTER_URL_MIN || id > KX_SC_COUNTER_URL_ALL) return;
  KxCEStatistics* engine = KxCategorizationEngineGetStat();
  /* One shared bit is enough here, while starting a counter needs all of its bits; a counter left
     stopped still drops the time. */
  if (engine != NULL && (KxCategorizationEngineGetURLStatLevel() & level) != 0)
    KxCEStatURLStatCounterTick(engine->m_counters[id], ms);
}
