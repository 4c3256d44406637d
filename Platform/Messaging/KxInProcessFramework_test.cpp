#include "KxInProcessFramework.h"

#include <gtest/gtest.h>

#include <atomic>

#include "KxCommException.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

// Not found on the first locate; while that locate runs, a service is
// announced (as another process's framework does when one registers).
class AnnouncedWhileLocating : public KxRemoteObject {
 public:
  explicit AnnouncedWhileLocating(KxInProcessFramework* framework) : m_framework(framework) {}
  KxErrorCode Reconnect(KxObjectAddress& address) override {
    if (m_locates++ == 0) {
      m_framework->RetryWatched();
      return ERR_COMMF_SERVICE_NOT_FOUND;
    }
    address = KxObjectAddress(KxInProcessFramework::kLoopback, 1, 1);
    return 0;
  }
  void StatusChanged(KxConnectionStatus) override {}

  std::atomic<int> m_locates{0};

 private:
  KxInProcessFramework* m_framework;
};

// Before the fix the announcement found the object not yet watched and was
// lost: the object stayed unconnected until some later announcement.
TEST(InProcessFrameworkTest, AnAnnouncementDuringTheFirstLocateIsNotLost) {
  kxtest::TempCwd cwd;  // no key file: no transport
  auto framework = KxInProcessFramework::Create(KxCommHub::Create(), 2);
  AnnouncedWhileLocating object(framework.get());
  EXPECT_EQ(framework->ConnectAndWatch(&object), ERR_COMMF_SERVICE_NOT_FOUND);
  EXPECT_TRUE(kxtest::WaitFor([&] { return object.m_state == KxRemoteObject::CONNECTION_UP; }));
  EXPECT_EQ(object.m_locates, 2);
  EXPECT_EQ(framework->StopWatching(&object), 0u);
  framework->Close();
}

}  // namespace
