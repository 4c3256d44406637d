#ifndef KSTR_THREAD_H
#define KSTR_THREAD_H

#include <pthread.h>

#include <cstdint>
#include <functional>

#include "owning_ptr.h"

namespace kstr {

// One POSIX thread running a copy of a job (any callable returning
// uintptr_t, the thread's exit value). Every thread is made with the one
// shared attribute set. The owner either joins (DoJoin) or detaches; a thread
// object destroyed while still joinable detaches its thread.
class Thread {
 public:
  class Attributes {
   public:
    static Attributes& GetInstance();
    const pthread_attr_t* Get() const { return &m_attr; }

   private:
    Attributes();
    ~Attributes();
    pthread_attr_t m_attr;
  };

  // Starts a thread on a copy of `job`. Throws SysException("pthread_create",
  // code) when the thread cannot be made.
  template <class Job>
  static owning_ptr<Thread> Start(const Job& job) {
    return StartBody(std::function<std::uintptr_t()>(job));
  }

  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits for the thread's end and returns its exit value. Throws
  // SysException("pthread_join", code); joining twice is an error (EINVAL).
  std::uintptr_t DoJoin();
  // Lets the thread run on its own; nobody joins it.
  void Detach();
  pthread_t GetHandle() const { return m_handle; }

 private:
  explicit Thread(pthread_t handle) : m_handle(handle) {}
  static owning_ptr<Thread> StartBody(std::function<std::uintptr_t()> body);

  pthread_t m_handle;
  bool m_joinable = true;
};

}  // namespace kstr

#endif
