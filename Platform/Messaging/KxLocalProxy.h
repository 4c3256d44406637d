#ifndef KXLOCALPROXY_H
#define KXLOCALPROXY_H

#include <cstdint>

#include "KxCriticalSection.h"
#include "KxProxy.h"
#include "Mutex.h"

// A handle on the one in-process service object Impl of interface I. The
// first live handle creates it (under s_mutex, which is held while it is
// constructed, so other threads wait and share it); the last one deletes
// it. A handle asked for on the same thread while Impl is being constructed
// throws the C string "LocalProxy Error - recursive calls".
template <class I, class Impl>
class KxLocalProxy : public KxProxy<I> {
 public:
  KxLocalProxy() {
    kstr::Lock<KxCriticalSection> lock(s_mutex);
    if (++s_referenceCount == 1) {
      try {
        s_instance = new Impl();
      } catch (...) {
        --s_referenceCount;
        throw;
      }
    } else if (!s_instance) {
      --s_referenceCount;
      throw "LocalProxy Error - recursive calls";
    }
  }
  ~KxLocalProxy() override {
    kstr::Lock<KxCriticalSection> lock(s_mutex);
    if (--s_referenceCount == 0) {
      delete s_instance;
      s_instance = nullptr;
    }
  }
  KxLocalProxy(const KxLocalProxy&) = delete;
  KxLocalProxy& operator=(const KxLocalProxy&) = delete;

  I* operator->() override { return s_instance; }
  I& operator*() override { return *s_instance; }

  static inline KxCriticalSection s_mutex;
  static inline Impl* s_instance = nullptr;
  static inline uint32_t s_referenceCount = 0;
};

#endif
