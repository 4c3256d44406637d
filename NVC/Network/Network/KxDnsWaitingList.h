#ifndef KXDNSWAITINGLIST_H
#define KXDNSWAITINGLIST_H

#include <cstdint>
#include <ctime>
#include <map>

#include "KxCriticalSection.h"
#include "KxOS.h"

// The threads waiting inside a DNS cache, with the time each entered, so that
// statistics can tell how many request threads are stuck in name lookups.
// Not thread-safe: the owning cache guards it with its own lock.
class KxDnsWaitingList {
 public:
  // Keeps the calling thread listed from EnterLocked() until LeaveLocked() or
  // destruction (which takes `lock` itself), however the lookup ends.
  class Presence {
   public:
    Presence(KxDnsWaitingList& list, KxCriticalSection& lock) : m_list(list), m_lock(lock) {}
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;
    ~Presence() {
      if (!m_entered) return;
      m_lock.Lock();
      m_list.Leave();
      m_lock.Unlock();
    }
    // The caller holds the lock for these two.
    void EnterLocked(std::time_t now) {
      m_list.Enter(now);
      m_entered = true;
    }
    void LeaveLocked() {
      m_list.Leave();
      m_entered = false;
    }

   private:
    KxDnsWaitingList& m_list;
    KxCriticalSection& m_lock;
    bool m_entered = false;
  };

  // Records the calling thread at `now` unless it is already listed.
  void Enter(std::time_t now) { m_waiting.emplace(Self(), now); }
  void Leave() { m_waiting.erase(Self()); }
  // Threads that entered more than `seconds` ago. A clock stepped back makes
  // no thread look blocked.
  unsigned CountOlderThan(unsigned seconds, std::time_t now) const {
    unsigned n = 0;
    for (const auto& w : m_waiting)
      if (now > w.second && static_cast<uint32_t>(now - w.second) > seconds) ++n;
    return n;
  }

 private:
  // The calling thread's identity, asked of the system once per thread (a
  // system call per lookup would cost more than the cache hit itself).
  static const KxOS::Thread_t& Self() {
    thread_local const KxOS::Thread_t self = KxOS::CurrentThread();
    return self;
  }

  std::map<KxOS::Thread_t, std::time_t> m_waiting;
};

#endif
