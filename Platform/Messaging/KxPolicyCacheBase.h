#ifndef KXPOLICYCACHEBASE_H
#define KXPOLICYCACHEBASE_H

#include <list>

#include "KxCallback.h"
#include "KxCriticalSection.h"

// Common base of the configuration caches: a list of change callbacks (not
// owned) guarded by the cache's lock; Notify runs them, in list order, when
// the cached configuration changed. Callers walk or change the list only
// while holding GetLock() (re-entrant).
class KxPolicyCacheBase {
 public:
  virtual ~KxPolicyCacheBase() = default;
  virtual void Notify();
  KxCriticalSection& GetLock() { return m_lock; }
  std::list<KxCallbackBase*>& GetCallbacks() { return m_callbacks; }

 protected:
  KxCriticalSection m_lock;
  std::list<KxCallbackBase*> m_callbacks;
};

// A change callback that calls a member function of T without arguments.
template <class T, class R = void>
class KxPolicyCacheBaseCallback : public KxCallbackBase {
 public:
  typedef R (T::*Method)();
  KxPolicyCacheBaseCallback(T* instance, Method method) : m_realInstance(instance), m_method(method) {}
  void Execute() override { (m_realInstance->*m_method)(); }
  bool Equals(T* instance, Method method) const { return instance == m_realInstance && method == m_method; }

  T* m_realInstance;
  Method m_method;
};

#endif
