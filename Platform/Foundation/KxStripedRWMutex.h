#ifndef KXSTRIPEDRWMUTEX_H
#define KXSTRIPEDRWMUTEX_H

#include <atomic>
#include <mutex>

#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"

// A reader/writer lock for read paths taken by many threads at once: each
// reader counts itself on a cache line of its own thread's stripe, so
// readers write nothing that other readers read. A thread that reads may take a second read lock
// at any time (released on the same thread). A writer first steps back while readers are in, so
// short reads pass; after 64 tries it lets no new reader in and waits for those in: steady
// overlapping reads cannot keep it out. Writers take turns; not re-entrant for writers.
// Readers waiting for a writer sleep; a writer waiting for readers backs off.
// Guards: KxSemReadLock<KxStripedRWMutex>, KxSemWriteLock<KxStripedRWMutex>.
class KxStripedRWMutex {
 public:
  KxStripedRWMutex() = default;
  KxStripedRWMutex(const KxStripedRWMutex&) = delete;
  KxStripedRWMutex& operator=(const KxStripedRWMutex&) = delete;

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

 private:
  static const unsigned s_stripes = 16;
  struct alignas(64) Stripe {
    std::atomic<long> readers{0};
  };
  Stripe& Mine();
  bool NoReaders() const;

  Stripe m_stripes[s_stripes];
  alignas(64) std::atomic<bool> m_writing{false};
  std::mutex m_writers;
};

#endif
