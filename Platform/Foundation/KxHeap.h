#ifndef KXHEAP_H
#define KXHEAP_H

#include <cstddef>

// The process heap's allocator knobs, for a long-running service. Under a
// steady load the live heap stays flat while the allocator may keep the
// memory it got back: one arena per thread that meets a locked one, each
// keeping its freed pages. These bound that. Thread-safe; nothing throws.
class KxHeap {
 public:
  // Caps the allocator's arenas at `arenas` (at least 1) from now on;
  // arenas already made stay. False when the allocator takes no cap.
  static bool BoundArenas(unsigned arenas);
  // Gives the whole free pages every arena keeps back to the system. Takes
  // each arena's lock in turn, so allocations wait while it runs (a few ms
  // for a heap of tens of MB): call it from a periodic job, never per
  // request.
  static void ReleaseFreePages();
  // Caps the arenas at two per CPU the calling thread may run on (its
  // affinity mask): threads on one CPU seldom meet a locked arena, and the
  // memory kept back is bounded by cores, not by threads.
  static bool BoundArenasToCpus();
};

#endif
