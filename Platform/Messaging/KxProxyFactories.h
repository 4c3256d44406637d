#ifndef KXPROXYFACTORIES_H
#define KXPROXYFACTORIES_H

#include <pthread.h>

#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "KxSmartPointer.h"

class KxProxyFactory;

// The process-wide registry of proxy factories, keyed by interface type name
// (TypeName<T>()). Registering a second factory for a name hides the first
// until the second is deregistered (fakes in tests do that). Lookups run
// under a read lock (reader-preferring, so a factory may look up others
// while it creates a proxy); registration under the write lock. Thread-safe.
class KxProxyFactories {
 public:
  // The registry; counted, so factories that hold it keep it alive past the
  // end of static destruction order.
  static KxSmartPointer<KxProxyFactories> Instance();

  template <class T>
  static std::string TypeName() {
    const char* n = typeid(T).name();
    return n[0] == '*' ? n + 1 : n;
  }

  void RegisterFactory(const std::string& typeName, KxProxyFactory* factory);
  template <class T>
  void RegisterFactory(KxProxyFactory* factory) {
    RegisterFactory(TypeName<T>(), factory);
  }
  // Removes every registration of `factory`.
  void DeRegisterFactory(KxProxyFactory* factory);

  // Holds the read lock while it lives; Find() needs one.
  class ReadLock {
   public:
    // Tried first: a read lock waits only while a writer holds it, and
    // writers take no other lock, so a cycle of read acquisitions with another
    // lock cannot deadlock. An acquisition that does not wait adds no lock
    // order for ThreadSanitizer's deadlock detector (which treats read locks
    // as exclusive); one that waits for a writer still does.
    explicit ReadLock(KxProxyFactories& f) : m_f(f) {
      if (pthread_rwlock_tryrdlock(&m_f.m_lock) != 0) pthread_rwlock_rdlock(&m_f.m_lock);
    }
    ~ReadLock() { pthread_rwlock_unlock(&m_f.m_lock); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

   private:
    KxProxyFactories& m_f;
  };
  // The factory visible for `typeName`, or null. Call under a ReadLock.
  KxProxyFactory* Find(const std::string& typeName) const;
  // Every type name that has a factory, in name order. Call under a ReadLock.
  std::vector<std::string> TypeNames() const;
  // Whether `factory` is registered under any name. Call under a ReadLock.
  bool Holds(const KxProxyFactory* factory) const;

  KxProxyFactories();
  ~KxProxyFactories();
  KxProxyFactories(const KxProxyFactories&) = delete;
  KxProxyFactories& operator=(const KxProxyFactories&) = delete;

 private:
  mutable pthread_rwlock_t m_lock;
  std::map<std::string, std::vector<KxProxyFactory*>> m_factories;
};

#endif
