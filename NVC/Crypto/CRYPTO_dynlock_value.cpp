/*
 * Forwards the lock calls to one mutex, so readers also exclude one another; file and line are
 * ignored.
 */
#include "CRYPTO_dynlock_value.h"

void CRYPTO_dynlock_value::ReadLock(const char*, int) { m_Mutex.Lock(); }
void CRYPTO_dynlock_value::WriteLock(const char*, int) { m_Mutex.Lock(); }
void CRYPTO_dynlock_value::ReadUnlock(const char*, int) { m_Mutex.Unlock(); }
void CRYPTO_dynlock_value::WriteUnlock(const char*, int) { m_Mutex.Unlock(); }
