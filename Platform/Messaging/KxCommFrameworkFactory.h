#ifndef KXCOMMFRAMEWORKFACTORY_H
#define KXCOMMFRAMEWORKFACTORY_H

#include <memory>

#include "KxCommFramework.h"
#include "KxProxy.h"
#include "KxProxyFactory.h"

class KxInProcessFramework;

// The factories registered for KxCommFramework and KxCACommFramework (from
// a static initialiser of this library). Both hand out the framework object
// the calling thread uses: the one bound to it (KxCommFrameworkBinding; a
// framework's delivery threads are bound to it), else the process's default
// object, created and opened on first use. The location is not looked at.
class KxCommFrameworkFactory : public KxProxyFactory {
 public:
  void* CreateProxy(Location location) override;
  void DeleteProxy(void* proxy) override;

  // A handle on the current framework object; give it back with ReleaseProxy.
  static KxProxy<KxCommFramework>* GetProxy(Location location);
  static void ReleaseProxy(KxProxy<KxCommFramework>* proxy);
  // The diagnostics server is not the framework's here: nothing to stop.
  static void StopDiagnostics() {}

  static std::shared_ptr<KxInProcessFramework> Current();
  static std::shared_ptr<KxInProcessFramework> Default();
  // Closes and drops the default object (tests; handles still held keep it).
  static void ResetDefault();
};

class KxCACommFrameworkFactory : public KxProxyFactory {
 public:
  void* CreateProxy(Location location) override;
  void DeleteProxy(void* proxy) override;
  static KxProxy<KxCACommFramework>* GetProxy(Location location);
  static void ReleaseProxy(KxProxy<KxCACommFramework>* proxy);
};

// Binds a framework object to the current thread while it lives: smart
// proxies first used on this thread then reach that object. Nests.
class KxCommFrameworkBinding {
 public:
  explicit KxCommFrameworkBinding(const std::shared_ptr<KxInProcessFramework>& framework);
  ~KxCommFrameworkBinding();
  KxCommFrameworkBinding(const KxCommFrameworkBinding&) = delete;
  KxCommFrameworkBinding& operator=(const KxCommFrameworkBinding&) = delete;

 private:
  std::weak_ptr<KxInProcessFramework> m_previous;
};

#endif
