#include "KxStripedRWMutex.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "KxThreadStripe.h"

namespace {

// The read locks this thread holds, by mutex: a thread that already reads
// gets a second read lock even while a writer drains the readers.
struct Held {
  const KxStripedRWMutex* mutex;
  unsigned depth;
};
thread_local std::vector<Held> t_held;

Held* FindHeld(const KxStripedRWMutex* mutex) {
  for (Held& h : t_held)
    if (h.mutex == mutex) return &h;
  return nullptr;
}

}  // namespace

KxStripedRWMutex::Stripe& KxStripedRWMutex::Mine() { return m_stripes[KxThreadStripe::Index() % s_stripes]; }

bool KxStripedRWMutex::NoReaders() const {
  for (const Stripe& s : m_stripes)
    if (s.readers.load() != 0) return false;
  return true;
}

void KxStripedRWMutex::ReadLock() {
  Stripe& mine = Mine();
  if (Held* held = FindHeld(this)) {
    // Already reading: no writer can be in, and one draining waits for us.
    mine.readers.fetch_add(1);
    ++held->depth;
    return;
  }
  for (;;) {
    // Count first, then look: a writer sets its flag first, then looks, so
    // one of the two always sees the other (both sequentially consistent).
    mine.readers.fetch_add(1);
    if (!m_writing.load()) break;
    mine.readers.fetch_sub(1);
    m_writing.wait(true);
  }
  t_held.push_back(Held{this, 1});
}

void KxStripedRWMutex::ReadUnlock() {
  if (Held* held = FindHeld(this); held && --held->depth == 0) {
    *held = t_held.back();
    t_held.pop_back();
  }
  Mine().readers.fetch_sub(1);
}

void KxStripedRWMutex::WriteLock() {
  m_writers.lock();
  for (int round = 0;; ++round) {
    m_writing.store(true);
    if (NoReaders()) return;
    if (round < 64) {
      // A reader holds the lock: step back a while, so that short reads pass.
      m_writing.store(false);
      m_writing.notify_all();
      std::this_thread::yield();
      continue;
    }
    // Readers that overlap without a gap would keep a stepping-back writer
    // out for ever (a database swap under steady lookups): now new readers
    // wait, and those in (and their nested read locks) finish.
    while (!NoReaders()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return;
  }
}

void KxStripedRWMutex::WriteUnlock() {
  m_writing.store(false);
  m_writing.notify_all();
  m_writers.unlock();
}
