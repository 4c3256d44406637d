#include "KxStripedRWMutex.h"

#include <chrono>
#include <thread>

KxStripedRWMutex::Stripe& KxStripedRWMutex::Mine() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return m_stripes[mine % s_stripes];
}

bool KxStripedRWMutex::NoReaders() const {
  for (const Stripe& s : m_stripes)
    if (s.readers.load() != 0) return false;
  return true;
}

void KxStripedRWMutex::ReadLock() {
  Stripe& mine = Mine();
  for (;;) {
    // Count first, then look: a writer sets its flag first, then looks, so
    // one of the two always sees the other (both sequentially consistent).
    mine.readers.fetch_add(1);
    if (!m_writing.load()) return;
    mine.readers.fetch_sub(1);
    m_writing.wait(true);
  }
}

void KxStripedRWMutex::ReadUnlock() { Mine().readers.fetch_sub(1); }

void KxStripedRWMutex::WriteLock() {
  m_writers.lock();
  for (int round = 0;; ++round) {
    m_writing.store(true);
    if (NoReaders()) return;
    // A reader holds the lock: step back so that it (and a second read lock
    // it may take) gets through, then look again.
    m_writing.store(false);
    m_writing.notify_all();
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

void KxStripedRWMutex::WriteUnlock() {
  m_writing.store(false);
  m_writing.notify_all();
  m_writers.unlock();
}
