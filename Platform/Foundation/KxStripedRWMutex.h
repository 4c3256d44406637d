#ifndef KXSTRIPEDRWMUTEX_H
#define KXSTRIPEDRWMUTEX_H

#include <atomic>
#include <mutex>

#include "KxLockLevel.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "KxThreadStripes.h"

// A reader/writer lock for read paths taken by many threads at once: each
// reader counts itself on a cache line of its own thread's stripe, so
// readers write nothing that other readers read.
//
// Writer-preferring: a writer first steps back while readers are in, so
// short reads pass; after 64 tries it lets no new reader in and waits for
// those in, so steady overlapping reads cannot keep it out. Writers take
// turns. Readers waiting for a writer sleep; a writer waiting for readers
// backs off.
//
// Nesting (the same rule as liburldb's KxReadWriteLock): a thread that holds
// the read lock, or the write lock, gets the read lock again at once, even
// while a writer waits; the write lock is not re-entrant, and is never asked
// for with the read lock held. A lock is released by the thread that took
// it. With a writer waiting, a reader that waits for another thread that
// needs the same lock deadlocks: hold none across a call to another thread,
// the network or the disk.
//
// Order: every lock has a level (KxLockLevel); a thread takes locks in
// rising level only. Debug builds keep each thread's held locks and abort,
// naming both, when a lock is taken at or below the level of one held.
// Guards: KxSemReadLock<KxStripedRWMutex>, KxSemWriteLock<KxStripedRWMutex>.
class KxStripedRWMutex {
 public:
  // `name` (a literal, for the abort message) and `level` place the lock
  // in the order.
  KxStripedRWMutex(KxLockLevel level, const char* name) : m_level(level), m_name(name) {}
  KxStripedRWMutex(const KxStripedRWMutex&) = delete;
  KxStripedRWMutex& operator=(const KxStripedRWMutex&) = delete;

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  KxLockLevel Level() const { return m_level; }
  const char* Name() const { return m_name; }
  // How many of these locks the calling thread holds now.
  static unsigned HeldByThisThread();
  // Tests: whether a writer now holds new readers back (or holds the lock).
  bool HoldsReadersBackForTests() const { return m_holdingBack.load(); }

 private:
  bool NoReaders() const;

  KxThreadStripes<std::atomic<long>> m_readers;
  alignas(64) std::atomic<bool> m_writing{false};
  std::atomic<bool> m_holdingBack{false};
  std::mutex m_writers;
  const KxLockLevel m_level;
  const char* const m_name;
};

#endif
