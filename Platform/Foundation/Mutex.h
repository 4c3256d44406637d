#ifndef KSTR_MUTEX_H
#define KSTR_MUTEX_H

#include <pthread.h>

#include <atomic>

namespace kstr {

// A pthread mutex made with the process-wide attributes (recursive). Lock and
// Unlock throw SysException("pthread_mutex_lock"/"pthread_mutex_unlock", code).
class Mutex {
 public:
  // The shared attribute set every kstr::Mutex is initialised with.
  class Attributes {
   public:
    static Attributes& GetInstance();
    const pthread_mutexattr_t* Get() const { return &m_attr; }

   private:
    Attributes();
    ~Attributes();
    pthread_mutexattr_t m_attr;
  };

  Mutex();  // throws SysException("pthread_mutex_init", code)
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();
  pthread_mutex_t* GetHandle() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

// Scoped guard over anything with Lock() and Unlock().
template <class M>
class Lock {
 public:
  explicit Lock(M& m) : m_m(m) { m_m.Lock(); }
  ~Lock() { m_m.Unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  M& m_m;
};

// An atomic counter: increment and plain read.
class Atomic {
 public:
  explicit Atomic(long v = 0) : m_v(v) {}
  long Increment() { return ++m_v; }
  long Decrement() { return --m_v; }
  long Get() const { return m_v.load(); }
  operator long() const { return m_v.load(); }

 private:
  std::atomic<long> m_v;
};

}  // namespace kstr

#endif
