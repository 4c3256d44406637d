/*
 * Checks how KxSmartProxy creates, shares and returns its handle. The fixture registers a counting
 * factory for Widget around each of its tests, and the counters show how many handles were made
 * and given back. Further tests cover failed creation and a FakeService that replaces the
 * registered factory for as long as it lives.
 */
#include "KxSmartProxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FakeService.h"
#include "KxCommException.h"
#include "KxProxyFactories.h"
#include "KxProxyFactory.h"

namespace {

struct Widget {
  int Value() { return 42; }
};
// Two ways to fail: Unregistered gets no factory at all, while Broken gets one that returns null.
struct Unregistered {};
struct Broken {};

class Handle : public KxProxy<Widget> {
 public:
  explicit Handle(Widget* w) : m_w(w) {}
  Widget* operator->() override { return m_w; }
  Widget& operator*() override { return *m_w; }
  Widget* m_w;
};

// Counts what it makes and deletes; slow to create, to widen the race.
class CountingFactory : public KxProxyFactory {
 public:
  void* CreateProxy(Location location) override {
    ++created;
    last = location;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Converts to the base pointer before it becomes void*, because KxSmartProxy casts the void*
    // back to exactly that type.
    return static_cast<KxProxy<Widget>*>(new Handle(&widget));
  }
  void DeleteProxy(void* p) override {
    ++deleted;
    delete static_cast<KxProxy<Widget>*>(p);
  }
  Widget widget;
  std::atomic<int> created{0}, deleted{0};
  std::atomic<Location> last{NONE};
};

class NullFactory : public KxProxyFactory {
 public:
  void* CreateProxy(Location) override { return nullptr; }
  void DeleteProxy(void*) override {}
};

class SmartProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { KxProxyFactories::Instance()->RegisterFactory<Widget>(&factory); }
  // The registry holds the address of a fixture member, so it must be taken out before the fixture
  // is destroyed.
  void TearDown() override { KxProxyFactories::Instance()->DeRegisterFactory(&factory); }
  CountingFactory factory;
};

TEST_F(SmartProxyTest, SixteenThreadsOnFirstUseMakeExactlyOneProxy) {
  {
    KxSmartProxy<Widget> proxy(REMOTE);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        if (proxy->Value() == 42) ++ok;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 16);
    EXPECT_EQ(factory.created, 1);
    EXPECT_EQ(factory.last, REMOTE);
    EXPECT_EQ(factory.deleted, 0);
  }
  EXPECT_EQ(factory.deleted, 1);  // the last holder returned it
}

TEST_F(SmartProxyTest, CopiesShareOneHandleReturnedByTheLast) {
  KxSmartProxy<Widget> never;  // never used: releasing does nothing
  auto a = std::make_unique<KxSmartProxy<Widget>>();
  (*a)->Value();
  KxSmartProxy<Widget> b(*a);
  KxSmartProxy<Widget> c;
  c = b;
  // Three holders share the record. This reset brings the count from 3 to 2, b.Close() to 1, and
  // c.Close() finds 1 and returns the handle.
  a.reset();
  EXPECT_EQ(factory.deleted, 0);
  b.Close();
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(factory.deleted, 0);
  c.Close();
  EXPECT_EQ(factory.deleted, 1);
  EXPECT_EQ(factory.created, 1);
}

TEST(SmartProxyFailureTest, TheThreeFailureTextsAndCodes) {
  NullFactory null;
  KxProxyFactories::Instance()->RegisterFactory<Broken>(&null);
  struct Case {
    std::function<void()> use;
    const char* text;
    KxErrorCode code;
  };
  // Constructing a holder looks nothing up, so both lines succeed and the failure comes only from
  // Init.
  KxSmartProxy<Unregistered> missing;
  KxSmartProxy<Broken> broken;
  const Case cases[] = {
      {[&] { missing.Init(); }, "No Factory found for the specified Service", ERR_COMMF_FACTORY_NOT_FOUND},
      {[&] { broken.Init(); }, "Factory could not create proxy", ERR_COMMF_FACTORY_FAILED},
      {[&] { KxSmartProxyBase::ThrowCreateFailure(0x12345678); }, "Unknown error creating proxy", 0x12345678},
  };
  for (const auto& c : cases) {
    try {
      c.use();
      ADD_FAILURE() << "no exception";
    } catch (const KxCommException& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.GetCode(), c.code);
    }
  }
  EXPECT_FALSE(missing.IsOpen());  // stays empty; a later use tries again
  EXPECT_FALSE(broken.IsOpen());
  // `null` is a local object, so the registry must let go of it before the test returns.
  KxProxyFactories::Instance()->DeRegisterFactory(&null);
  EXPECT_EQ(KxProxyFactories::TypeName<Broken>().find('*'), std::string::npos);
}

TEST_F(SmartProxyTest, FakeServiceHidesTheFactoryAndRestoresIt) {
  Widget fakeWidget;
  {
    kxtest::FakeService<Widget> fake(&fakeWidget);
    KxSmartProxy<Widget> p;
    p.Init();
    EXPECT_EQ(p.operator->(), &fakeWidget);
    EXPECT_EQ(fake.Created(), 1);
    EXPECT_EQ(factory.created, 0);
  }
  // A new holder, because the handle from the fake belonged to `p`.
  KxSmartProxy<Widget> q;
  EXPECT_EQ(q.operator->(), &factory.widget);  // the real factory is back
  EXPECT_EQ(factory.created, 1);
}

TEST_F(SmartProxyTest, HandleOutlivingItsFakeIsStillFreed) {
  Widget fakeWidget;
  auto fake = std::make_unique<kxtest::FakeService<Widget>>(&fakeWidget);
  KxSmartProxy<Widget> p;
  p.Init();
  // The fake leaves while `p` still holds its handle. Close then finds the maker missing from the
  // registry and deletes the handle directly, so the real factory's count stays at 0.
  fake.reset();
  p.Close();  // not handed to the real factory, which did not make it
  EXPECT_EQ(factory.deleted, 0);
}

}  // namespace
