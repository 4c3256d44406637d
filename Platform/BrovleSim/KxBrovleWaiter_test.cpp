#include "KxBrovleWaiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "BrovleSimReset.h"
#include "FakeService.h"
#include "KxPolicyServiceBase.h"
#include "KxSimPolicyService.h"

namespace {

TEST(KxBrovleWaiterTest, ConnectedServiceEndsTheWait) {
  kxtest::ResetPlatform();
  KxBrovleWaiter<KxPolicyServiceBase> waiter;
  EXPECT_TRUE(waiter.Wait(KxTimePeriod::FromMilliseconds(1000)));  // the simulator connects at once
  EXPECT_TRUE(KxSimPolicyService::Instance().Called("GetVersion"));
}

// A policy service that never reports itself connected.
class Silent : public KxSimPolicyService {
 public:
  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* cb) override {
    // Goes straight to the base class, passing over the simulator's own version, which reports
    // CONNECTED during registration.
    return KxServiceImpl<KxPolicyServiceBase>::RegisterCallback(key, cb);
  }
};

TEST(KxBrovleWaiterTest, TimesOutOrStops) {
  Silent silent;
  kxtest::FakeService<KxPolicyServiceBase> fake(&silent);
  KxBrovleWaiter<KxPolicyServiceBase> waiter;
  EXPECT_FALSE(waiter.Wait(KxTimePeriod::FromMilliseconds(20)));
  std::thread stopper([&] { waiter.StopWaiting(); });
  // The result must be false whether StopWaiting runs before or during this wait.
  EXPECT_FALSE(waiter.Wait(KxTimePeriod::FromMilliseconds(5000)));
  stopper.join();
  EXPECT_TRUE(waiter.WasStopped());
  silent.FireConnection(KxRemoteObject::CONNECTED);
  EXPECT_TRUE(waiter.m_event.Posted());
}

}  // namespace
