/* Test seams of the library (not exported). The library reads the time,
 * sleeps and resolves host names only through KxGetTimeOfDay, KxSleep and
 * GetHostByNameSafely, which these hooks can replace; the memory layer can
 * be made to fail one allocation. */
#ifndef KXTESTHOOKS_H
#define KXTESTHOOKS_H

#include <sys/time.h>

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KxTimeOfDayHook)(struct timeval* tv);
typedef void (*KxSleepHook)(uint32_t milliseconds);
/* Answers GetHostByNameSafely instead of the system's resolver: the address
 * in host order, 0xFFFFFFFF for a name that does not resolve. */
typedef uint32_t (*KxHostByNameHook)(const char* host);

/* Null restores the system calls. */
void KxTestSetTimeOfDayHook(KxTimeOfDayHook hook);
void KxTestSetSleepHook(KxSleepHook hook);
void KxTestSetHostByNameHook(KxHostByNameHook hook);
/* The n-th allocation of the memory layer from now fails (1: the next);
 * 0 disarms. Process-wide. */
void KxTestFailNthAllocation(long n);
/* Internal: consumed by the memory layer on every allocation. */
int KxTestAllocationShouldFail(void);
/* Forgets every tracked-allocation slot and table. */
void KxTestResetMemoryTracking(void);

/* Index builds share this many bytes instead of the engine's index-memory
 * setting (whose floor is 300 MiB), so small fixtures spill; 0 restores the
 * setting. */
void KxTestSetIndexMemoryBudget(uint64_t bytes);
uint64_t KxTestGetIndexMemoryBudget(void);

/* Internal readers of the hooks. */
KxTimeOfDayHook KxTestGetTimeOfDayHook(void);
KxSleepHook KxTestGetSleepHook(void);
KxHostByNameHook KxTestGetHostByNameHook(void);

#ifdef __cplusplus
}
#endif

#endif
