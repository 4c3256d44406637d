#ifndef KXRWMUTEX_H
#define KXRWMUTEX_H

#include <pthread.h>

#include <string>

#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"

// Named reader/writer lock over a reader-preferring pthread rwlock: a reader
// gets in while a writer waits, so a thread that already reads may take a
// second read lock without deadlock (writers may wait longer under steady
// reading). Not re-entrant for writers. Lock failures throw kstr::SysException.
// Guards: KxSemReadLock<KxRWMutex>, KxSemWriteLock<KxRWMutex>.
class KxRWMutex {
 public:
  explicit KxRWMutex(std::string name = std::string());
  ~KxRWMutex();
  KxRWMutex(const KxRWMutex&) = delete;
  KxRWMutex& operator=(const KxRWMutex&) = delete;

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  const std::string& GetName() const { return m_name; }

 private:
  std::string m_name;
  pthread_rwlock_t m_lock;
};

#endif
