#ifndef KXPROXYFACTORY_H
#define KXPROXYFACTORY_H

#include "KxProxy.h"

// Makes handles (KxProxy<T>*, as void*) on one service interface T. Both
// calls may come from any thread; CreateProxy returns null or throws on
// failure. DeleteProxy(nullptr) does nothing.
class KxProxyFactory {
 public:
  virtual ~KxProxyFactory() = default;
  virtual void* CreateProxy(Location location) = 0;
  virtual void DeleteProxy(void* proxy) = 0;
};

#endif
