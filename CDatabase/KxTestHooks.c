/*
 * Keeps the process-wide test overrides in atomics, so a test can set them while other threads
 * read them without a lock. Zero in a slot means no override.
 */
#include "KxTestHooks.h"

#include <stdatomic.h>

static _Atomic(KxTimeOfDayHook) s_timeHook;
static _Atomic(KxSleepHook) s_sleepHook;
static _Atomic(KxHostByNameHook) s_hostByNameHook;
static atomic_long s_failCountdown;
static _Atomic uint64_t s_indexMemoryBudget;

void KxTestSetIndexMemoryBudget(uint64_t bytes) { atomic_store(&s_indexMemoryBudget, bytes); }
uint64_t KxTestGetIndexMemoryBudget(void) { return atomic_load(&s_indexMemoryBudget); }

void KxTestSetTimeOfDayHook(KxTimeOfDayHook hook) { atomic_store(&s_timeHook, hook); }
void KxTestSetSleepHook(KxSleepHook hook) { atomic_store(&s_sleepHook, hook); }
KxTimeOfDayHook KxTestGetTimeOfDayHook(void) { return atomic_load(&s_timeHook); }
KxSleepHook KxTestGetSleepHook(void) { return atomic_load(&s_sleepHook); }
void KxTestSetHostByNameHook(KxHostByNameHook hook) { atomic_store(&s_hostByNameHook, hook); }
KxHostByNameHook KxTestGetHostByNameHook(void) { return atomic_load(&s_hostByNameHook); }

void KxTestFailNthAllocation(long n) { atomic_store(&s_failCountdown, n < 0 ? 0 : n); }

/* With a countdown of 3, successive calls take it to 2, 1 and 0, and just the third returns 1. */
int KxTestAllocationShouldFail(void) {
  long v = atomic_load_explicit(&s_failCountdown, memory_order_relaxed);
  while (v > 0) {
    /* A failed exchange reloads v, so racing threads each take a different count. */
    if (atomic_compare_exchange_weak(&s_failCountdown, &v, v - 1)) return v == 1;
  }
  return 0;
}
