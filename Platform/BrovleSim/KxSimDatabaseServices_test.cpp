/*
 * Exercises the simulated database services through smart proxies and checks on the singletons
 * what was stored. The fixture resets the platform around each test, because the simulators live
 * as long as the process and would carry records over. The second test follows notifications
 * through a live cache to its callback and then compares their wire form.
 */
#include "KxSimDatabaseServices.h"

#include <gtest/gtest.h>

#include <vector>

#include "BrovleSimReset.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxSimConfigServices.h"
#include "KxSmartProxy.h"
#include "KxTypedCallback.h"
#include "TempCwd.h"

namespace {

class SimDatabaseServicesTest : public ::testing::Test {
 protected:
  // m_cwd is built before this body runs and destroyed after the destructor's body, so both resets
  // happen while it exists.
  SimDatabaseServicesTest() { kxtest::ResetPlatform(); }
  ~SimDatabaseServicesTest() override { kxtest::ResetPlatform(); }
  kxtest::TempCwd m_cwd;
};

TEST_F(SimDatabaseServicesTest, DatabaseRecordsAndUpdateLog) {
  KxSmartProxy<KxDatabaseConfigurationBase> config;
  KxDatabaseInfo_wt info;
  // A non-zero start value shows that the miss clears the record instead of leaving it alone.
  info.version = 3;
  EXPECT_EQ(config->GetDatabaseInfo(L"U-1", info), KX_SIM_NOT_FOUND);
  EXPECT_EQ(info.version, 0u);
  // Two writes to one id: the second must replace the first, so the read gives version 8, size 100
  // + 8 = 108 and day 8.
  for (std::uint32_t v : {7u, 8u}) {
    info.version = v;
    info.size = 100 + v;
    info.dbDate = {2016, 12, static_cast<std::uint16_t>(v)};
    EXPECT_EQ(config->SetDatabaseInfo(L"U-1", info), 0);
  }
  KxDatabaseInfo_wt read;
  EXPECT_EQ(config->GetDatabaseInfo(L"U-1", read), 0);
  EXPECT_EQ(read.version, 8u);
  EXPECT_EQ(read.size, 108u);
  EXPECT_EQ(read.dbDate.day, 8);

  KxSmartProxy<KxRealTimeUpdateLogBase> log;
  RTULogRecord_wt record;
  record.updateType = RTULogRecord_wt::SECURITY_UPDATE;
  record.version = L"00042";
  EXPECT_EQ(log->LogRTU(L"U-1", {record}), 0);
  const auto entries = KxSimRealTimeUpdateLog::Instance().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, L"U-1");
  EXPECT_EQ(entries[0].second.front().version, L"00042");

  kxtest::ResetPlatform();
  EXPECT_TRUE(KxSimRealTimeUpdateLog::Instance().Entries().empty());
  EXPECT_FALSE(KxSimDatabaseConfiguration::Instance().Find(L"U-1", read));
}

struct Receiver {
  // Holds copies, so the notifications can be checked after the cache is gone.
  std::vector<KxDbTransferDownloadNotify_wt> received;
  void Execute(const KxDbTransferDownloadNotify_wt& n) { received.push_back(n); }
};

TEST_F(SimDatabaseServicesTest, DownloadNotificationsReachTheCacheOfTheirUid) {
  EXPECT_FALSE(KxSimSendDownloadNotify(L"U-1", 0)) << "no cache yet";
  Receiver receiver;
  KxTypedMethodCallback<Receiver, KxDbTransferDownloadNotify_wt> callback(&receiver, &Receiver::Execute);
  {
    // The inner scope ends the cache's life, so the send that follows it must find no receiver for
    // U-1.
    KxDbTransferConfigurationCache cache(L"U-1", &callback);
    EXPECT_TRUE(KxSimSendDownloadNotify(L"U-1", 3));
    EXPECT_TRUE(KxSimSendDownloadNotify(L"U-1", 1));
    EXPECT_FALSE(KxSimSendDownloadNotify(L"U-2", 0));
  }
  EXPECT_FALSE(KxSimSendDownloadNotify(L"U-1", 0)) << "the cache is gone";
  // The send to U-2 reached nobody, which leaves two deliveries in sending order.
  ASSERT_EQ(receiver.received.size(), 2u);
  EXPECT_EQ(receiver.received[0].uid, L"U-1");
  EXPECT_EQ(receiver.received[0].mode, 3);
  EXPECT_EQ(receiver.received[1].mode, 1);

  // On the wire: the wide uid, then the mode as a 32-bit integer.
  KxDbTransferDownloadNotify_wt n;
  n.uid = L"U";
  // RTU has to go out as 3, the number the expected stream spells out.
  n.mode = KxDbTransferDownloadNotify_wt::RTU;
  KxCommStream s;
  s << n;
  KxCommStream expected;
  expected << KxWString(L"U") << std::int32_t(3);
  EXPECT_EQ(s.Buffer(), expected.Buffer());
}

}  // namespace
