#ifndef KXCRITICALSECTION_H
#define KXCRITICALSECTION_H

#include <mutex>

// Re-entrant lock: the owning thread may lock it again (callbacks re-enter).
// Guard with kstr::Lock<KxCriticalSection>.
class KxCriticalSection {
 public:
  KxCriticalSection() = default;
  KxCriticalSection(const KxCriticalSection&) = delete;
  KxCriticalSection& operator=(const KxCriticalSection&) = delete;

  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  bool TryLock() { return m_mutex.try_lock(); }

  // Standard Lockable names, so std::unique_lock and condition_variable_any work.
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  std::recursive_mutex m_mutex;
};

#endif
