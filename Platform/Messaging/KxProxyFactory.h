#ifndef KXPROXYFACTORY_H
#define KXPROXYFACTORY_H

#include "KxProxy.h"

class KxService;

// Makes handles (KxProxy<T>*, as void*) on one service interface T. Both
// calls may come from any thread; CreateProxy returns null or throws on
// failure. DeleteProxy(nullptr) does nothing.
class KxProxyFactory {
 public:
  virtual ~KxProxyFactory() = default;
  virtual void* CreateProxy(Location location) = 0;
  virtual void DeleteProxy(void* proxy) = 0;
  // The service behind a handle this factory made, for hosts that load a
  // service library without knowing its interface; null when the interface
  // is not a KxService.
  virtual KxService* AsService(void* proxy) {
    (void)proxy;
    return nullptr;
  }
};

#endif
