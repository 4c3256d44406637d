#include "KxBlockMapCleanup.h"

#include "KxBlockMap.h"
#include "KxHeap.h"

KxBlockMapCleanup::KxBlockMapCleanup(unsigned sleeps, unsigned long sleepMs)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false), m_sleeps(sleeps), m_sleepMs(sleepMs) {}

KxBlockMapCleanup::~KxBlockMapCleanup() {
  // Run reads this object's members: end it before they go.
  Shutdown();
}

void KxBlockMapCleanup::Run() {
  while (!m_shutdown) {
    for (unsigned i = 0; i < m_sleeps; ++i) {
      KxThread::Sleep(m_sleepMs);
      if (m_shutdown) return;
    }
    KxBlockMap::Itself().Cleanup();
    // What the caches and this pass freed stays with the allocator, spread
    // over its arenas, unless given back.
    KxHeap::ReleaseFreePages();
    ++m_passes;
  }
}
