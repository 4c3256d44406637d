#ifndef KXSMARTPROXY_H
#define KXSMARTPROXY_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "KxErrorCode.h"
#include "KxProxy.h"
#include "KxProxyFactories.h"

class KxProxyFactory;

// The untyped half of KxSmartProxy: factory lookup and the failure texts.
class KxSmartProxyBase {
 public:
  // Throws the KxCommException for a failed creation with `code`.
  [[noreturn]] static void ThrowCreateFailure(KxErrorCode code);

 protected:
  // Asks the factory registered for `typeName` for a handle at `location`
  // under the registry's read lock; fills `factory` with the one that made
  // it. Throws KxCommException: "No Factory found for the specified Service"
  // (ERR_COMMF_FACTORY_NOT_FOUND), "Factory could not create proxy"
  // (ERR_COMMF_FACTORY_FAILED), or "Unknown error creating proxy" with the
  // code for anything else.
  static void* Create(const std::string& typeName, Location location, KxProxyFactory*& factory);
  // Returns a handle to the factory that made it while that factory is still
  // registered; otherwise deletes the handle itself via `destroy`.
  static void Destroy(KxProxyFactory* factory, void* handle, void (*destroy)(void*));
};

// A counted holder of a handle on a service of interface T, made on first
// use by the factory registered for T and returned to it when the last
// holder goes. Copies share the handle.
//
// Threading: the first use is made once even when several threads reach it
// together (the others wait and share the handle); afterwards uses are
// lock-free. Copying, assigning, Close() and destruction must not race with
// uses of the same holder. A failed Init leaves it empty; the next use
// tries again.
template <class T>
class KxSmartProxy : private KxSmartProxyBase {
 public:
  explicit KxSmartProxy(Location location = NONE) : m_location(location) {}
  KxSmartProxy(const KxSmartProxy& o) : m_location(o.m_location) { Share(o); }
  KxSmartProxy& operator=(const KxSmartProxy& o) {
    if (this != &o) {
      Close();
      m_location = o.m_location;
      Share(o);
    }
    return *this;
  }
  ~KxSmartProxy() { Close(); }

  void Init() {
    if (m_proxyObj.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> once(m_initMutex);
    if (m_proxyObj.load(std::memory_order_relaxed)) return;
    KxProxyFactory* factory = nullptr;
    void* handle = Create(KxProxyFactories::TypeName<T>(), m_location, factory);
    m_proxyObj.store(new Record{static_cast<KxProxy<T>*>(handle), factory}, std::memory_order_release);
  }

  T* operator->() {
    Init();
    return m_proxyObj.load(std::memory_order_acquire)->m_proxy->operator->();
  }
  T& operator*() { return *operator->(); }

  // Releases this holder's reference; the last one returns the handle.
  void Close() {
    Record* r = m_proxyObj.exchange(nullptr);
    if (r && r->m_references.fetch_sub(1) == 1) {
      Destroy(r->m_factory, r->m_proxy, &DeleteHandle);
      delete r;
    }
  }
  void Release() { Close(); }
  bool IsOpen() const { return m_proxyObj.load() != nullptr; }
  Location GetLocation() const { return m_location; }
  // Takes effect at the next first use (after Close).
  void SetLocation(Location location) { m_location = location; }

 private:
  struct Record {
    KxProxy<T>* m_proxy;
    KxProxyFactory* m_factory;
    std::atomic<uint32_t> m_references{1};
  };
  static void DeleteHandle(void* p) { delete static_cast<KxProxy<T>*>(p); }
  void Share(const KxSmartProxy& o) {
    Record* r = o.m_proxyObj.load();
    if (r) r->m_references.fetch_add(1);
    m_proxyObj.store(r);
  }

  std::atomic<Record*> m_proxyObj{nullptr};
  Location m_location;
  std::mutex m_initMutex;
};

#endif
