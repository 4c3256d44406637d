#ifndef KSTR_CRYPTO_CRYPTO_DYNLOCK_VALUE_H
#define KSTR_CRYPTO_CRYPTO_DYNLOCK_VALUE_H

#include "Mutex.h"

// OpenSSL's dynamic-lock type, which OpenSSL leaves to the application to
// define. Read and write locks are one exclusive (recursive) mutex. Lock
// failures throw kstr::SysException naming the pthread call.
struct CRYPTO_dynlock_value {
  void ReadLock(const char* file, int line);
  void WriteLock(const char* file, int line);
  void ReadUnlock(const char* file, int line);
  void WriteUnlock(const char* file, int line);

  kstr::Mutex m_Mutex;  // made with kstr::Mutex::Attributes::GetInstance()
};

#endif
