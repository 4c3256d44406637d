#include "KxStripedRWMutex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "KxThreadStripe.h"

namespace {

// The locks this thread holds, in the order taken: a thread that already
// holds one gets a second read lock even while a writer drains the readers;
// debug builds check the order against it.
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

// Aborts when `mutex` would be taken at or below the level of a lock held.
void CheckOrder(const KxStripedRWMutex* mutex) {
#ifndef NDEBUG
  for (const Held& h : t_held) {
    if (h.mutex != mutex && h.mutex->Level() >= mutex->Level()) {
      std::fprintf(stderr, "lock order: %s (level %u) taken while %s (level %u) is held\n", mutex->Name(),
                   static_cast<unsigned>(mutex->Level()), h.mutex->Name(), static_cast<unsigned>(h.mutex->Level()));
      std::abort();
    }
  }
#else
  (void)mutex;
#endif
}

void Release(const KxStripedRWMutex* mutex) {
  Held* held = FindHeld(mutex);
  if (held && --held->depth == 0) {
    *held = t_held.back();
    t_held.pop_back();
  }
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
    // Already holding it: no other writer can be in, and one draining waits
    // for us.
    mine.readers.fetch_add(1);
    ++held->depth;
    return;
  }
  CheckOrder(this);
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
  Release(this);
  Mine().readers.fetch_sub(1);
}

void KxStripedRWMutex::WriteLock() {
  if (FindHeld(this)) {
    std::fprintf(stderr, "lock order: %s asked for writing by a thread that holds it\n", m_name);
    std::abort();
  }
  CheckOrder(this);
  m_writers.lock();
  for (int round = 0;; ++round) {
    m_writing.store(true);
    if (NoReaders()) break;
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
    m_holdingBack.store(true);
    while (!NoReaders()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    break;
  }
  m_holdingBack.store(true);
  t_held.push_back(Held{this, 1});
}

void KxStripedRWMutex::WriteUnlock() {
  Release(this);
  m_holdingBack.store(false);
  m_writing.store(false);
  m_writing.notify_all();
  m_writers.unlock();
}
