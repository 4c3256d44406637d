#include "KxStripedRWMutex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>


namespace {

// The locks this thread holds: a thread that already holds one gets a
// second read lock even while a writer drains the readers; debug builds
// check the order against them. Plain storage, no destructor: locks are
// still taken while threads and the process end. The order allows one lock
// a level; one past kMaxHeld is not noted (debug builds abort).
struct Held {
  const KxStripedRWMutex* mutex;
  unsigned depth;
};
constexpr unsigned kMaxHeld = 16;
thread_local Held t_held[kMaxHeld];
thread_local unsigned t_heldCount = 0;

Held* FindHeld(const KxStripedRWMutex* mutex) {
  for (unsigned i = 0; i < t_heldCount; ++i)
    if (t_held[i].mutex == mutex) return &t_held[i];
  return nullptr;
}

void NoteHeld(const KxStripedRWMutex* mutex) {
  if (t_heldCount < kMaxHeld) {
    t_held[t_heldCount++] = Held{mutex, 1};
    return;
  }
#ifndef NDEBUG
  std::fprintf(stderr, "lock order: %s taken with %u locks held\n", mutex->Name(), kMaxHeld);
  std::abort();
#endif
}

// Aborts when `mutex` would be taken at or below the level of a lock held.
void CheckOrder(const KxStripedRWMutex* mutex) {
#ifndef NDEBUG
  for (unsigned i = 0; i < t_heldCount; ++i) {
    const Held& h = t_held[i];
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
  if (held && --held->depth == 0) *held = t_held[--t_heldCount];
}

}  // namespace

bool KxStripedRWMutex::NoReaders() const {
  for (const std::atomic<long>& readers : m_readers)
    if (readers.load() != 0) return false;
  return true;
}

void KxStripedRWMutex::ReadLock() {
  std::atomic<long>& mine = m_readers.Mine();
  if (Held* held = FindHeld(this)) {
    // Already holding it: no other writer can be in, and one draining waits
    // for us.
    mine.fetch_add(1);
    ++held->depth;
    return;
  }
  CheckOrder(this);
  for (;;) {
    // Count first, then look: a writer sets its flag first, then looks, so
    // one of the two always sees the other (both sequentially consistent).
    mine.fetch_add(1);
    if (!m_writing.load()) break;
    mine.fetch_sub(1);
    m_writing.wait(true);
  }
  NoteHeld(this);
}

void KxStripedRWMutex::ReadUnlock() {
  Release(this);
  m_readers.Mine().fetch_sub(1);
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
  NoteHeld(this);
}

void KxStripedRWMutex::WriteUnlock() {
  Release(this);
  m_holdingBack.store(false);
  m_writing.store(false);
  m_writing.notify_all();
  m_writers.unlock();
}

unsigned KxStripedRWMutex::HeldByThisThread() { return t_heldCount; }
