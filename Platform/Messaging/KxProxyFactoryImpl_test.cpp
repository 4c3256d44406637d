/*
 * Tests the proxy factory with an echo service: which location gives a local or a remote handle,
 * how long the shared local service lives, and how a host can discover a service by comparing
 * registered type names. The live count of KxTestEcho and the reference count of KxLocalProxy show
 * the lifetimes. The framework side bound at the time of a call settles what NONE gives.
 */
#include "KxProxyFactoryImpl.h"

#include <gtest/gtest.h>

#include "CommPair.h"
#include "TestEchoService_test.h"

namespace {

// The factory converts to KxProxy<I>* before it returns void*, so the cast back must name that
// same type.
KxProxy<KxTestEchoBase>* Make(KxProxyFactory& f, Location l) { return static_cast<KxProxy<KxTestEchoBase>*>(f.CreateProxy(l)); }

TEST(ProxyFactoryImplTest, LocalHandlesShareOneServiceDeletedWithTheLast) {
  KxProxyFactoryImpl<KxTestEchoBase, KxTestEcho, KxTestEchoProxy> factory;
  kxtest::CommPair pair;
  auto bind = pair.BindServer();
  auto* a = Make(factory, LOCAL);
  auto* b = Make(factory, LOCAL);
  EXPECT_EQ(a->operator->(), b->operator->());
  EXPECT_TRUE((*a)->IsLocal());
  EXPECT_EQ(KxTestEcho::s_live, 1);
  // Handle b still refers to the service, so it survives this delete and goes with the next one.
  factory.DeleteProxy(a);
  EXPECT_EQ(KxTestEcho::s_live, 1);
  factory.DeleteProxy(b);
  EXPECT_EQ(KxTestEcho::s_live, 0);
  factory.DeleteProxy(nullptr);
  auto* c = Make(factory, LOCAL);  // a fresh service
  EXPECT_EQ(KxTestEcho::s_live, 1);
  factory.DeleteProxy(c);
}

TEST(ProxyFactoryImplTest, HostFindsANewlyRegisteredServiceByItsTypeName) {
  auto factories = KxProxyFactories::Instance();
  std::vector<std::string> before;
  {
    // This lock must end with the block: the constructor of loaded takes the write lock, and the
    // thread would otherwise wait for itself.
    KxProxyFactories::ReadLock lock(*factories);
    before = factories->TypeNames();
  }
  KxProxyFactoryImpl<KxTestEchoBase, KxTestEcho, KxTestEchoProxy> loaded;  // as a library's static would
  // Declared after loaded, so it is released first and loaded's destructor can take the write lock
  // to deregister.
  KxProxyFactories::ReadLock lock(*factories);
  std::vector<std::string> added;
  for (auto& n : factories->TypeNames())
    if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
  ASSERT_EQ(added, std::vector<std::string>{KxProxyFactories::TypeName<KxTestEchoBase>()});
  KxProxyFactory* f = factories->Find(added[0]);
  void* handle = f->CreateProxy(LOCAL);
  KxService* service = f->AsService(handle);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->GetName(), "KxTestEcho");
  f->DeleteProxy(handle);
}

TEST(ProxyFactoryImplTest, LocationChoosesTheKindOfHandle) {
  KxProxyFactoryImpl<KxTestEchoBase, KxTestEcho, KxTestEchoProxy> factory;
  kxtest::CommPair pair;
  KxTestEcho service;
  {
    auto bind = pair.BindServer();
    // Opened while the server side is bound, so that the NONE request below finds the service
    // local.
    ASSERT_EQ(service.Open(), 0u);
    // REMOTE gives a remote proxy even where the service runs; it works.
    auto* remote = Make(factory, REMOTE);
    EXPECT_FALSE((*remote)->IsLocal());
    KxWString out;
    EXPECT_EQ(static_cast<KxTestEchoBase&>(**remote).Echo(L"r", out), 0u);
    EXPECT_EQ(out, L"r!");
    factory.DeleteProxy(remote);
    // NONE: local when the framework knows the service here.
    auto* none = Make(factory, NONE);
    EXPECT_TRUE((*none)->IsLocal());
    factory.DeleteProxy(none);
  }
  {
    auto bind = pair.BindClient();
    auto* none = Make(factory, NONE);  // not local on the client side
    EXPECT_FALSE((*none)->IsLocal());
    factory.DeleteProxy(none);
  }
  service.Close();
}

// A service whose constructor asks for a local handle on its own interface.
class SelfAsking;
KxProxyFactory* g_selfFactory = nullptr;
std::string g_recursion;
class SelfAsking : public KxTestEcho {
 public:
  SelfAsking() {
    try {
      // Runs while the outer CreateProxy is still building the service, so this request must
      // throw. Catching the text here lets the outer construction finish.
      g_selfFactory->CreateProxy(LOCAL);
    } catch (const char* text) {
      g_recursion = text;
    }
  }
};

TEST(ProxyFactoryImplTest, LocalRequestDuringConstructionThrowsRecursiveCalls) {
  KxProxyFactoryImpl<KxTestEchoBase, SelfAsking, KxTestEchoProxy> factory;
  // Must be set before Make, because the SelfAsking constructor uses it.
  g_selfFactory = &factory;
  auto* a = Make(factory, LOCAL);
  EXPECT_EQ(g_recursion, "LocalProxy Error - recursive calls");
  // The refused request left no reference behind; the one counted belongs to a.
  EXPECT_EQ((KxLocalProxy<KxTestEchoBase, SelfAsking>::s_referenceCount), 1u);
  factory.DeleteProxy(a);
  EXPECT_EQ((KxLocalProxy<KxTestEchoBase, SelfAsking>::s_instance), nullptr);
}

}  // namespace
