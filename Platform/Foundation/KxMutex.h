#ifndef KXMUTEX_H
#define KXMUTEX_H

#include <mutex>
#include <string>

// A named lock. Re-entrant, like the platform's other mutexes: the owning
// thread may lock it again and must unlock it as often. The name is for
// diagnostics only. Guard with kstr::Lock<KxMutex> or std::lock_guard.
class KxMutex {
 public:
  explicit KxMutex(std::string name = std::string()) : m_name(std::move(name)) {}
  KxMutex(const KxMutex&) = delete;
  KxMutex& operator=(const KxMutex&) = delete;

  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  bool TryLock() { return m_mutex.try_lock(); }

  // Standard Lockable names.
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

  const std::string& GetName() const { return m_name; }

 private:
  std::string m_name;
  std::recursive_mutex m_mutex;
};

#endif
