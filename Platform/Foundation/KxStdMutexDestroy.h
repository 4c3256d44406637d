#ifndef KXSTDMUTEXDESTROY_H
#define KXSTDMUTEXDESTROY_H

#include <pthread.h>

#include <mutex>

// Destroys the pthread mutex beneath a std::mutex; libstdc++'s destructor
// never does. Without it ThreadSanitizer keeps a dead mutex's identity, and
// the lock order seen with it, for the next mutex built at that address (a
// later object on the same stack) and reports cycles between objects that
// never met. An owner that holds two of its own mutexes at once calls it for
// each from its destructor, once nothing can lock them any more; the mutex
// must not be used afterwards.
inline void KxDestroyStdMutex(std::mutex& mutex) { ::pthread_mutex_destroy(mutex.native_handle()); }

#endif
