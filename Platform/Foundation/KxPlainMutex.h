#ifndef KXPLAINMUTEX_H
#define KXPLAINMUTEX_H

#include <pthread.h>

#include <mutex>

// A std::mutex whose destructor destroys the pthread mutex beneath it.
// libstdc++'s std::mutex never does, so ThreadSanitizer keeps a dead mutex's
// identity for the next one built at that address (a later object on the
// same stack) and reports lock-order cycles between objects that never met.
// Use it where an object holds two of its own mutexes at once. Destroying it
// while locked is undefined, as for std::mutex. Works with
// std::lock_guard<std::mutex> and std::unique_lock<std::mutex>.
class KxPlainMutex : public std::mutex {
 public:
  KxPlainMutex() = default;
  ~KxPlainMutex() { ::pthread_mutex_destroy(native_handle()); }
};

#endif
