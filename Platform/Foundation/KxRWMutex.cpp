/*
 * Wraps a pthread rwlock, turning a failed initialisation, lock or unlock into a
 * kstr::SysException that carries the call's name and return code. Both unlock methods make the
 * same pthread call, which releases whichever kind of lock the calling thread holds.
 */
#include "KxRWMutex.h"

#include "BasicException.h"

KxRWMutex::KxRWMutex(std::string name) : m_name(std::move(name)) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Stated explicitly although it is glibc's default: nested reads rely on it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
  // Kept rather than tested at once, so that attr is destroyed before any throw.
  const int rc = pthread_rwlock_init(&m_lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) throw kstr::SysException("pthread_rwlock_init", rc);
}

KxRWMutex::~KxRWMutex() { pthread_rwlock_destroy(&m_lock); }

void KxRWMutex::ReadLock() {
  if (int rc = pthread_rwlock_rdlock(&m_lock)) throw kstr::SysException("pthread_rwlock_rdlock", rc);
}

void KxRWMutex::ReadUnlock() {
  if (int rc = pthread_rwlock_unlock(&m_lock)) throw kstr::SysException("pthread_rwlock_unlock", rc);
}

void KxRWMutex::WriteLock() {
  if (int rc = pthread_rwlock_wrlock(&m_lock)) throw kstr::SysException("pthread_rwlock_wrlock", rc);
}

void KxRWMutex::WriteUnlock() {
  if (int rc = pthread_rwlock_unlock(&m_lock)) throw kstr::SysException("pthread_rwlock_unlock", rc);
}
