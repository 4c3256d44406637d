#include "KxTransferTimer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "KxCategoryAgent.h"
#include "KxCategoryTestSupport.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxFileSystem.h"
#include "KxPath.h"
#include "KxSimpleEncrypter.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

class CategoryTransferTest : public ::testing::Test {
 protected:
  kxcattest::PlatformReset m_reset;
  kxtest::TempCwd m_cwd;
  KxCategoryAgent m_agent;
  kxtest::ScopedSingleton<KxCategoryAgent> m_slot{&m_agent};
  KxDbTransferConfigurationCache m_cache;
};

TEST(CategoryTransferNames, FileNamesAndScramble) {
  EXPECT_STREQ(KxDbTransfer::s_databaseFilename, "Kestrion");
  EXPECT_STREQ(KxDbTransfer::s_localFilename, "Kestrion.xfr.tmp");
  EXPECT_STREQ(KxTransferTimer::s_forceDownload, "forceDownload.txt");

  KxSimpleEncrypter e;
  const std::string text("aaaa secret\0text", 16);
  std::string scrambled, back;
  e.Encrypt(text, scrambled);
  ASSERT_EQ(scrambled.size(), text.size());
  EXPECT_NE(scrambled, text);
  EXPECT_NE(scrambled[0], scrambled[1]);  // equal letters scramble apart
  e.Decrypt(scrambled, back);
  EXPECT_EQ(back, text);
}

TEST_F(CategoryTransferTest, VersionAndDateWithoutADatabase) {
  struct Case {
    unsigned short length;
    const char* version;
    const char* date;
  };
  for (Case c : {Case{0, "untouched", "untouched"}, Case{1, "", ""}, Case{2, "0", ""}, Case{10, "0", ""},
                 Case{11, "0", "0000-00-00"}}) {
    char v[32] = "untouched", d[32] = "untouched";
    m_agent.getVersion(v, c.length);
    m_agent.getDate(d, c.length);
    EXPECT_STREQ(v, c.version) << c.length;
    EXPECT_STREQ(d, c.date) << c.length;
  }
  m_agent.getVersion(nullptr, 20);  // no crash
}

TEST_F(CategoryTransferTest, ForcedDownloadIsAskedOncePerFile) {
  EXPECT_FALSE(m_agent.dbUpgradeNeeded());
  std::ofstream(KxTransferTimer::s_forceDownload) << "x";
  EXPECT_TRUE(m_agent.dbUpgradeNeeded());
  EXPECT_FALSE(KxFileSystem::Exists(KxPath(KxTransferTimer::s_forceDownload)));
  EXPECT_FALSE(m_agent.dbUpgradeNeeded());
  // Without a transfer timer these do nothing.
  m_agent.upgradeDatabase();
  m_agent.cancelTransfer();
}

TEST_F(CategoryTransferTest, TimerWaitsForTheFirstLoadThenTakesEvents) {
  KxTransferTimer timer(&m_cache);
  timer.Start();
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer.HasBegunRunning(); }));
  timer.transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
  KxThread::Sleep(60);  // a few polls of the load wait
  EXPECT_FALSE(timer.PastInitialLoad());
  EXPECT_EQ(timer.EventsTaken(), 0u);

  m_agent.InitialDBLoaded();
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer.EventsTaken() == 1; }));
  EXPECT_EQ(timer.LastEvent(), KxTransferTimer::EVENT_TRANSFER_NOW);
  timer.transfer(KxTransferTimer::EVENT_RTU);
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer.EventsTaken() == 2; }));
  EXPECT_EQ(timer.LastEvent(), KxTransferTimer::EVENT_RTU);

  m_cache.SetBytesDone(77);
  m_cache.SetState(KxDbTransfer::STATE_RECEIVING);
  timer.cancel();
  EXPECT_EQ(m_cache.GetBytesDone(), 0u);
  EXPECT_EQ(m_cache.GetState(), static_cast<unsigned>(KxDbTransfer::STATE_IDLE));

  timer.Stop();
  KxThread::WaitForThread(&timer);
  EXPECT_FALSE(timer.GetRunning());
}

TEST_F(CategoryTransferTest, StopEndsATimerThatNeverSawALoad) {
  KxTransferTimer timer(nullptr);
  timer.Start();
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer.HasBegunRunning(); }));
  timer.Stop();
  KxThread::WaitForThread(&timer);
  EXPECT_FALSE(timer.GetRunning());
  EXPECT_FALSE(timer.PastInitialLoad());
}

}  // namespace
