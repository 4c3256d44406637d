#ifndef KXPROXYFACTORYIMPL_H
#define KXPROXYFACTORYIMPL_H

#include <memory>

#include "KxCommFrameworkFactory.h"
#include "KxLocalProxy.h"
#include "KxProxyFactories.h"
#include "KxProxyFactory.h"
#include "KxRemoteProxy.h"
#include "KxSmartPointer.h"

// The factory of interface I: registers itself for I while it lives (make
// one static instance in the library that implements I). LOCAL gives the
// in-process service Impl, REMOTE a remote proxy P, anything else the
// in-process service exactly when the framework knows it as local.
template <class I, class Impl, class P>
class KxProxyFactoryImpl : public KxProxyFactory {
 public:
  KxProxyFactoryImpl() : m_factories(KxProxyFactories::Instance()) { m_factories->RegisterFactory<I>(this); }
  ~KxProxyFactoryImpl() override { m_factories->DeRegisterFactory(this); }
  KxProxyFactoryImpl(const KxProxyFactoryImpl&) = delete;
  KxProxyFactoryImpl& operator=(const KxProxyFactoryImpl&) = delete;

  void* CreateProxy(Location location) override {
    bool local = IsServiceLocal();
    if (location != LOCAL && (!local || location == REMOTE)) {
      return static_cast<KxProxy<I>*>(std::make_unique<KxRemoteProxy<I, P>>().release());
    }
    return static_cast<KxProxy<I>*>(std::make_unique<KxLocalProxy<I, Impl>>().release());
  }

  void DeleteProxy(void* proxy) override { delete static_cast<KxProxy<I>*>(proxy); }
  KxService* AsService(void* proxy) override {
    return proxy ? static_cast<KxProxy<I>*>(proxy)->operator->() : nullptr;
  }

 private:
  static bool IsServiceLocal() {
    std::unique_ptr<KxProxy<KxCommFramework>> comm(KxCommFrameworkFactory::GetProxy(LOCAL));
    if ((*comm)->IsLocal(I::GetServiceName())) return true;
    std::unique_ptr<KxProxy<KxCACommFramework>> ca(KxCACommFrameworkFactory::GetProxy(LOCAL));
    return (*ca)->IsLocal(I::GetServiceName());
  }

  KxSmartPointer<KxProxyFactories> m_factories;
};

#endif
