/*
 * Checks which kind of handle the factory gives for each location and how long the service behind
 * it lives. Local handles share one instance and one static reference count, so a test has to
 * delete the handles it makes or the counts seen by later tests are wrong. The first tests call
 * the factory directly; the last ones go through KxSmartProxy, which finds it in the registry.
 */
#include "KxQRMServiceFactory.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "CommPair.h"
#include "KxSmartProxy.h"

namespace {

typedef KxLocalProxy<KxQRMServiceBase, KxQRMService> LocalHandle;
typedef KxRemoteProxy<KxQRMServiceBase, KxQRMServiceProxy> RemoteHandle;

// The unchecked cast is right only because this factory makes proxies for KxQRMServiceBase.
KxProxy<KxQRMServiceBase>* Make(Location location) {
  return static_cast<KxProxy<KxQRMServiceBase>*>(g_KxQRMServiceFactory.CreateProxy(location));
}

TEST(KxQRMServiceFactoryTest, RegisteredAtLoadForTheInterface) {
  auto factories = KxProxyFactories::Instance();
  // The lock is held to the end of the test, covering the lookup in the shared registry.
  KxProxyFactories::ReadLock lock(*factories);
  EXPECT_EQ(factories->Find(KxProxyFactories::TypeName<KxQRMServiceBase>()), &g_KxQRMServiceFactory);
}

TEST(KxQRMServiceFactoryTest, LocalHandlesShareOneServiceDeletedWithTheLast) {
  kxtest::CommPair pair;
  auto bind = pair.BindServer();
  KxProxy<KxQRMServiceBase>* first = Make(LOCAL);
  KxProxy<KxQRMServiceBase>* second = Make(LOCAL);
  ASSERT_NE(dynamic_cast<LocalHandle*>(first), nullptr);
  EXPECT_EQ(first->operator->(), second->operator->());
  EXPECT_NE(dynamic_cast<KxQRMService*>(first->operator->()), nullptr);
  EXPECT_EQ(LocalHandle::s_referenceCount, 2u);
  // The count drops from 2 to 1, so the instance must stay; the second delete brings it to 0 and
  // destroys the service.
  g_KxQRMServiceFactory.DeleteProxy(first);
  EXPECT_NE(LocalHandle::s_instance, nullptr);
  g_KxQRMServiceFactory.DeleteProxy(second);
  EXPECT_EQ(LocalHandle::s_instance, nullptr);
  EXPECT_EQ(LocalHandle::s_referenceCount, 0u);
}

TEST(KxQRMServiceFactoryTest, RemoteIsRemoteEvenWhenTheServiceRunsHere) {
  kxtest::CommPair pair;
  auto bind = pair.BindServer();
  KxProxy<KxQRMServiceBase>* local = Make(LOCAL);
  KxQRMServiceBase& service = **local;
  // Open makes the service known to the framework as local, which the request without a location
  // further down depends on.
  ASSERT_EQ(service.Open(), 0u);

  // The service runs in this very process, yet REMOTE must still give a proxy that sends messages.
  KxProxy<KxQRMServiceBase>* remote = Make(REMOTE);
  ASSERT_NE(dynamic_cast<RemoteHandle*>(remote), nullptr);
  EXPECT_FALSE((*remote)->IsLocal());
  int version = 0;
  EXPECT_EQ((*remote)->GetVersion(version), 0u);  // answered by the service through its stub
  EXPECT_EQ(version, 6);
  KxFSHttpResult out;
  EXPECT_EQ((*remote)->HttpLookup(KxFSHttpRequest(), out), ERR_COMMF_METHOD_NOT_FOUND);

  // Without a location, the framework's knowledge decides.
  KxProxy<KxQRMServiceBase>* any = Make(NONE);
  EXPECT_NE(dynamic_cast<LocalHandle*>(any), nullptr);
  g_KxQRMServiceFactory.DeleteProxy(any);
  g_KxQRMServiceFactory.DeleteProxy(remote);

  std::ostringstream os;
  static_cast<KxQRMService&>(service).m_stub.PrintSelf(os, KxPrintSelf::eGeneral);
  EXPECT_EQ(os.str(), "KxQRMService Service Stub\n");
  // Closing withdraws the service from the framework, so the same request without a location then
  // yields a remote handle.
  EXPECT_EQ(service.Close(), 0u);
  g_KxQRMServiceFactory.DeleteProxy(local);

  KxProxy<KxQRMServiceBase>* elsewhere = Make(NONE);  // not registered here any more
  EXPECT_NE(dynamic_cast<RemoteHandle*>(elsewhere), nullptr);
  g_KxQRMServiceFactory.DeleteProxy(elsewhere);
}

TEST(KxQRMServiceFactoryTest, ThrowingConstructorLeavesTheFactoryUsable) {
  kxtest::CommPair pair;
  auto bind = pair.BindServer();
  // The constructor fails while the first handle is being made. Count and instance must end as
  // they were, or the next handle would count a service that was never built.
  KxQRMService::s_constructionProbe = [] { throw std::runtime_error("no memory for agents"); };
  EXPECT_THROW(Make(LOCAL), std::runtime_error);
  EXPECT_EQ(LocalHandle::s_referenceCount, 0u);
  EXPECT_EQ(LocalHandle::s_instance, nullptr);
  // The probe is static, so leaving it set would make every later construction throw.
  KxQRMService::s_constructionProbe = nullptr;

  KxProxy<KxQRMServiceBase>* handle = Make(LOCAL);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(LocalHandle::s_referenceCount, 1u);
  EXPECT_NE(LocalHandle::s_instance, nullptr);
  g_KxQRMServiceFactory.DeleteProxy(handle);
  EXPECT_EQ(LocalHandle::s_referenceCount, 0u);
}

// An interface nobody made a factory for.
class KxUnfactoredBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxUnfactored"; }
};

TEST(KxQRMServiceSmartProxyTest, ReachesTheServiceThroughTheRegistry) {
  kxtest::CommPair pair;
  auto bind = pair.BindServer();
  {
    KxSmartProxy<KxQRMServiceBase> proxy(LOCAL);
    // The smart proxy gets its handle on first use, so it is not open until the call on the next
    // line.
    EXPECT_FALSE(proxy.IsOpen());
    EXPECT_EQ(proxy->GetName(), "KxQRMService");
    EXPECT_TRUE(proxy->IsLocal());
    KxSmartProxy<KxQRMServiceBase> copy(proxy);  // shares the handle
    EXPECT_EQ(copy.operator->(), proxy.operator->());
    // Two smart proxies share one handle, so the count is 1 and not 2.
    EXPECT_EQ(LocalHandle::s_referenceCount, 1u);
  }
  // Leaving the scope destroyed both smart proxies, and the last one released the service.
  EXPECT_EQ(LocalHandle::s_instance, nullptr);
  KxSmartProxy<KxQRMServiceBase> unused(LOCAL);  // released without use: nothing happens
}

TEST(KxQRMServiceSmartProxyTest, NoFactoryThrowsAndStaysEmpty) {
  KxSmartProxy<KxUnfactoredBase> proxy(LOCAL);
  // The first failure must leave nothing behind that would let the second attempt pass without an
  // exception.
  for (int attempt = 0; attempt < 2; ++attempt) {  // a later use tries again
    try {
      proxy.Init();
      FAIL() << "no exception";
    } catch (const KxCommException& e) {
      EXPECT_STREQ(e.what(), "No Factory found for the specified Service");
      EXPECT_EQ(e.GetCode(), ERR_COMMF_FACTORY_NOT_FOUND);
    }
    EXPECT_FALSE(proxy.IsOpen());
  }
}

}  // namespace
