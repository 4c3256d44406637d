#ifndef KXTEST_FAKESERVICE_H
#define KXTEST_FAKESERVICE_H

#include <atomic>

#include "BrovleReset.h"
#include "KxProxy.h"
#include "KxProxyFactories.h"
#include "KxProxyFactory.h"
#include "KxSmartPointer.h"

namespace kxtest {

// Hides the factory registered for interface I by one that hands out
// `impl` (not owned) at any location, and shows the previous one again on
// destruction. Install it before constructing the object under test: a
// KxSmartProxy binds on first use and keeps its handle.
template <class I>
class FakeService {
 public:
  explicit FakeService(I* impl) : m_factory(impl), m_factories(KxProxyFactories::Instance()) {
    m_factories->template RegisterFactory<I>(&m_factory);
  }
  ~FakeService() { m_factories->DeRegisterFactory(&m_factory); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  I* Get() const { return m_factory.m_impl; }
  // Handles handed out so far.
  int Created() const { return m_factory.m_created; }

 private:
  class Factory : public KxProxyFactory {
   public:
    explicit Factory(I* impl) : m_impl(impl) {}
    void* CreateProxy(Location) override {
      ++m_created;
      return static_cast<KxProxy<I>*>(new KxUnownedProxy<I>(m_impl));
    }
    void DeleteProxy(void* proxy) override { delete static_cast<KxProxy<I>*>(proxy); }
    I* m_impl;
    std::atomic<int> m_created{0};
  };

  Factory m_factory;
  KxSmartPointer<KxProxyFactories> m_factories;
};

}  // namespace kxtest

#endif
