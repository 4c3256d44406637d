/*
 * Passes arena caps and page release to glibc's malloc; built without glibc, the cap reports false
 * and the release does nothing.
 */
#include "KxHeap.h"

#include <malloc.h>
#include <sched.h>

bool KxHeap::BoundArenas(unsigned arenas) {
#if defined(__GLIBC__)
  return ::mallopt(M_ARENA_MAX, static_cast<int>(arenas < 1 ? 1 : arenas)) == 1;
#else
  (void)arenas;
  return false;
#endif
}

void KxHeap::ReleaseFreePages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool KxHeap::BoundArenasToCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // An affinity mask of 4 CPUs gives a cap of 8; a failed query counts as one CPU, giving 2.
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return BoundArenas(2 * static_cast<unsigned>(count < 1 ? 1 : count));
}
