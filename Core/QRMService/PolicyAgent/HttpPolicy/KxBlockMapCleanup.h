#ifndef KXBLOCKMAPCLEANUP_H
#define KXBLOCKMAPCLEANUP_H

#include <atomic>

#include "KxThread.h"

// The block map's cleanup thread: a pass every `sleeps` sleeps of
// `sleepMs` (60 s by default). Each pass also gives the heap's free pages
// back to the system (KxHeap::ReleaseFreePages): the service's one periodic
// job, off the request path. Stop does not wait; the destructor ends the
// thread (within one sleep) before the object goes.
class KxBlockMapCleanup : public KxThread {
 public:
  explicit KxBlockMapCleanup(unsigned sleeps = 120, unsigned long sleepMs = 500);
  ~KxBlockMapCleanup() override;

  void Run() override;
  void Stop() override { m_shutdown = true; }
  // Passes run so far (tests).
  unsigned Passes() const { return m_passes; }

 private:
  std::atomic<bool> m_shutdown{false};
  std::atomic<unsigned> m_passes{0};
  const unsigned m_sleeps;
  const unsigned long m_sleepMs;
};

#endif
