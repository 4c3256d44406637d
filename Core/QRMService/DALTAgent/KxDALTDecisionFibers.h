#ifndef KXDALTDECISIONFIBERS_H
#define KXDALTDECISIONFIBERS_H

#include <cstddef>
#include <ctime>
#include <memory>
#include <vector>

#include "KxDALTWorker.h"
#include "KxFiber.h"

// The stacks and workers of one event loop's decisions that may stop at the
// categorisation engine's question and go on when its answer comes: each
// such decision under way holds a slot (its own stack, and its own worker,
// whose handler objects keep its state while others are decided). Slots are
// made when first needed, at most `most`, and kept for the next decision.
// Threading: used by the loop's thread only; made and destroyed while the
// loop does not run, with no slot taken.
class KxDALTDecisionFibers {
 public:
  struct Slot {
    Slot(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy, size_t stackBytes) : fiber(stackBytes), worker(proxy) {}
    KxFiber fiber;
    KxDALTWorker worker;
  };

  KxDALTDecisionFibers(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy, size_t most);
  KxDALTDecisionFibers(const KxDALTDecisionFibers&) = delete;
  KxDALTDecisionFibers& operator=(const KxDALTDecisionFibers&) = delete;

  // A free slot; null when `most` are taken, or none can be made (no memory,
  // or its stack's guard page cannot be set: logged once). After a guard
  // page that cannot be set, no stack is tried again for kGuardRetrySeconds
  // (the platform clock): each try costs a mapping and an exception.
  Slot* Take();
  // Gives back a slot whose fiber is not suspended.
  void Give(Slot* slot);

  static constexpr std::time_t kGuardRetrySeconds = 60;

 private:
  KxSmartProxy<KxDirectoryServiceCacheBase>* const m_proxy;
  const size_t m_most;
  std::vector<std::unique_ptr<Slot>> m_slots;
  std::vector<Slot*> m_free;
  bool m_guardReported = false;
  bool m_guardFailed = false;
  std::time_t m_guardFailedAt = 0;
};

#endif
