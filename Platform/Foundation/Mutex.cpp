/*
 * Implements a recursive mutex over pthread, with one attribute set shared by all instances. The
 * pthread calls return their error code rather than setting errno, so that code goes straight into
 * the exception.
 */
#include "Mutex.h"

#include "BasicException.h"

namespace kstr {

Mutex::Attributes& Mutex::Attributes::GetInstance() {
  // Created on first use, so a mutex that is itself a global object finds the attributes ready
  // whatever the order of static initialisation.
  static Attributes instance;
  return instance;
}

Mutex::Attributes::Attributes() {
  pthread_mutexattr_init(&m_attr);
  // Recursive: removes a class of self-deadlocks through logging callbacks.
  pthread_mutexattr_settype(&m_attr, PTHREAD_MUTEX_RECURSIVE);
}

Mutex::Attributes::~Attributes() { pthread_mutexattr_destroy(&m_attr); }

Mutex::Mutex() {
  int rc = pthread_mutex_init(&m_mutex, Attributes::GetInstance().Get());
  if (rc != 0) throw SysException("pthread_mutex_init", rc);
}

Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }

void Mutex::Lock() {
  int rc = pthread_mutex_lock(&m_mutex);
  if (rc != 0) throw SysException("pthread_mutex_lock", rc);
}

// Being recursive, the mutex becomes free for other threads only after as many unlocks as its
// owner made locks.
void Mutex::Unlock() {
  int rc = pthread_mutex_unlock(&m_mutex);
  if (rc != 0) throw SysException("pthread_mutex_unlock", rc);
}

}  // namespace kstr
