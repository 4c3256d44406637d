/*
 * Exercises a category agent through start, database loads, download notifications, reloads,
 * shutdown and the text it reports about itself. The fixture seeds a broker with categories 10, 11
 * and 20, and works in a temporary directory where the server's id and the database files are
 * written under relative names. The first test lets the agent's own threads load and waits on
 * their progress; the others call the agent directly or hand it a fake database through the test
 * peer. Results are read from captured events, the saver's record of calls and the inspection
 * values.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "EventLogCapture.h"
#include "KxCategoryAgent.h"
#include "KxCategoryAgentTestPeer.h"
#include "KxCategoryServiceFakes.h"
#include "KxCategoryTestSupport.h"
#include "KxDBSaver.h"
#include "KxDatabaseForTests.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxRegistrationFactory.h"
#include "KxUniqueID.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

const KxWString kUid = L"uid-5";
const char kInspection[] = "FilteringService.Categories.CategoryAgent";

struct ServerUid {
  ServerUid() { KxUniqueID("kestrion.ini").SetQRMServerUID(kUid); }
};

// Fills an entry with spaces to the 40 columns of one list cell: "cat10[10]" has 9 characters and
// gets 31 spaces. The entry must not be longer than 40, because the unsigned difference would
// wrap.
std::string Pad(const std::string& entry) { return entry + std::string(40 - entry.size(), ' '); }

// An agent over a seeded broker, with the services a load reports to.
class CategoryLifeTest : public ::testing::Test {
 protected:
  CategoryLifeTest() {
    // Small run buffers keep index builds quick under the sanitizers.
    KxQRMSvrIniParameters::setDBLoadMaxMemUsage(1 << 20, 1 << 18, 1 << 18);
    kxtest::RoleBuilder root = m_broker.fx.Root();
    for (int n : {10, 11, 20}) root.Category(n, "cat" + std::to_string(n)).CategoryDetails(n, 1, 40);
    m_broker.Connect();
    // The record of calls is static, so entries from an earlier test would still be in it.
    KxDBSaver::ClearCalls();
  }
  ~CategoryLifeTest() override { KxQRMSvrIniParameters::restoreDefaults(); }

  // Sends a download notification as the policy server does.
  void Notify(std::int32_t mode) {
    KxDbTransferDownloadNotify_wt n;
    n.uid = kUid;
    n.mode = mode;
    EXPECT_TRUE(KxDbTransferConfigurationCache::DeliverDownloadNotify(kUid, n));
  }

  // Members are built in this order and destroyed in reverse: the directory has to be in place
  // before the id is written to its relative ini name. Agents are locals of the test bodies, so
  // they are gone before the services they report to.
  kxcattest::PlatformReset m_reset;
  kxtest::TempCwd m_cwd;
  ServerUid m_uid;
  kxcattest::LoadServices m_services;
  kxcattest::Broker m_broker;
  kxtest::EventLogCapture m_events;
};

TEST_F(CategoryLifeTest, InitStartsTheThreadsAndShutdownStopsThem) {
  // Written before init, since the loader thread reads the live file on its own as soon as it
  // runs.
  kxdbtest::OneSiteDb(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
  // Held by pointer so the test can destroy the agent midway and check what it leaves behind.
  auto agent = std::make_unique<KxCategoryAgent>();
  kxtest::ScopedSingleton<KxCategoryAgent> slot{agent.get()};
  KxRegistrationManager::Entry entry;
  EXPECT_TRUE(KxRegistrationFactory::getRegistrationManager(0)->Find("Category Agent", entry));

  agent->init();
  EXPECT_TRUE(m_events.HasEvent(0x21460036, 0x01468000)) << "no supplemental.db";
  KxTransferTimer* timer = KxCategoryAgentTestPeer::TransferTimer(*agent);
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->HasBegunRunning());

  // The loader thread puts the live file in service, then the timer runs.
  ASSERT_TRUE(agent->WaitForDBLoad(60000));
  // The wait above ends when the first load has ended, whether or not it found a database, so the
  // pointer is checked separately.
  EXPECT_NE(KxCategoryAgentTestPeer::Database(*agent), nullptr);
  EXPECT_EQ(m_events.ArgsOf(0x11460005), "00007 | 2016-12-25");
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer->PastInitialLoad(); }, 30000));

  // Download notifications: 0 a download, 1 a cancel, 3 an update, 2 nothing.
  // A download notification puts a delivered database in service.
  KxDbTransferConfigurationCache& cache = agent->GetTransferCache();
  kxdbtest::OneSiteDb(8, "www.beta.com").Write(KxDbTransfer::s_localFilename, true);
  Notify(0);
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer->EventsTaken() == 1; }, 30000));
  EXPECT_EQ(timer->LastEvent(), KxTransferTimer::EVENT_TRANSFER_NOW);
  char version[12] = "";
  // Read with no further wait: the test relies on an event counting as taken only once its load is
  // finished.
  agent->getVersion(version, sizeof version);
  EXPECT_STREQ(version, "00008");
  EXPECT_NE(cache.GetLastSuccessfulDownload(), 0u);
  // Non-zero values are planted so that the reset made by the cancel shows. They are checked right
  // after Notify, so the cancel has to act on the notifying thread.
  cache.SetBytesDone(99);
  cache.SetState(KxDbTransfer::STATE_RECEIVING);
  Notify(1);
  EXPECT_EQ(cache.GetBytesDone(), 0u);
  EXPECT_EQ(cache.GetState(), 0u);
  // Mode 2 posts no event, so the update after it is the second event and not the third.
  Notify(2);
  Notify(3);
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer->EventsTaken() == 2; }, 30000));
  EXPECT_EQ(timer->LastEvent(), KxTransferTimer::EVENT_RTU);

  agent->shutdown();
  EXPECT_FALSE(KxCategoryAgentTestPeer::HasTransferTimer(*agent));
  // A cancel that still reached a timer would set this back to 0.
  cache.SetBytesDone(99);
  Notify(1);
  agent->cancelTransfer();
  agent->upgradeDatabase();
  EXPECT_EQ(cache.GetBytesDone(), 99u) << "nothing acts after shutdown";
  EXPECT_NE(KxCategoryAgentTestPeer::Database(*agent), nullptr) << "the database stays loaded";

  agent.reset();
  EXPECT_FALSE(KxRegistrationFactory::getRegistrationManager(0)->Find("Category Agent", entry));
  EXPECT_TRUE(kxtest::Inspect(kInspection).empty());
}

TEST_F(CategoryLifeTest, ReloadsWriteTheLiveFilesMetadata) {
  KxCategoryAgent agent;
  EXPECT_TRUE(agent.ReloadCategories()) << "no database yet";
  EXPECT_TRUE(agent.ReloadProtocols());
  EXPECT_TRUE(KxDBSaver::Calls().empty());

  kxdbtest::OneSiteDb(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
  ASSERT_EQ(agent.loadDatabase("Kestrion", "Kestrion"), KxDbTransfer::SUCCEEDED);
  // The load above made its own "Save" call, which must not mix with the calls of the reloads.
  KxDBSaver::ClearCalls();
  EXPECT_TRUE(agent.ReloadCategories());
  EXPECT_TRUE(agent.ReloadProtocols());
  typedef std::vector<std::pair<std::string, unsigned>> Calls;
  EXPECT_EQ(KxDBSaver::Calls(), (Calls{{"SaveCategories", 7}, {"SaveRiskClasses", 7}, {"SaveProtocols", 7}}));

  // The live file gone: the sections cannot be read again.
  std::remove(KxDbTransfer::s_databaseFilename);
  EXPECT_FALSE(agent.ReloadCategories());
  EXPECT_FALSE(agent.ReloadProtocols());
}

TEST_F(CategoryLifeTest, DateTextsIntoTheDatabaseRecord) {
  KxCategoryAgent agent;
  auto db = std::make_unique<kxcattest::FakeDatabase>();
  // Ownership moves to the agent on the next line; this pointer stays usable while the agent keeps
  // the database.
  kxcattest::FakeDatabase* fake = db.get();
  KxCategoryAgentTestPeer::SetDatabase(agent, std::move(db));
  struct Case {
    const char* text;
    std::uint16_t year, month, day;
  };
  // Pieces the text lacks, or that hold no digits, come out as 0: "2016-12" has no second dash, so
  // its day is 0.
  for (Case c : {Case{"2016-12-25", 2016, 12, 25}, Case{"2016-1-2", 2016, 1, 2}, Case{"2016-12", 2016, 12, 0},
                 Case{"2016", 2016, 0, 0}, Case{"x-y-z", 0, 0, 0}}) {
    fake->dateText = c.text;
    KxDatabaseInfo_wt info;
    info.size = 77;
    agent.parseDatabaseInfo(info);
    EXPECT_EQ(info.dbDate.year, c.year) << c.text;
    EXPECT_EQ(info.dbDate.month, c.month) << c.text;
    EXPECT_EQ(info.dbDate.day, c.day) << c.text;
    // The parse sets the version and the date and must leave other fields alone.
    EXPECT_EQ(info.size, 77u);
  }
}

TEST_F(CategoryLifeTest, PrintSelfInspectionAndCategoryLists) {
  KxCategoryAgent agent;
  agent.GetCatManager().Load();
  struct Case {
    std::set<KX_CATEGORY_NUMBER> numbers;
    std::string text;
  };
  // Two cells make a row, and a line break closes the whole list. So 10 and 11 end in two breaks,
  // while 10, 11 and 20 end in one, after the half-filled row. The set sorts its numbers, which is
  // why {20, 10, 11} prints 10 first; 999 is not in the broker and shows dashes for its name.
  for (const Case& c : {Case{{}, "\r\n"}, Case{{999}, Pad("----[999]") + "\r\n"},
                        Case{{10, 11}, Pad("cat10[10]") + Pad("cat11[11]") + "\r\n\r\n"},
                        Case{{20, 10, 11}, Pad("cat10[10]") + Pad("cat11[11]") + "\r\n" + Pad("cat20[20]") + "\r\n"}}) {
    std::ostringstream out;
    agent.printCategoryList(c.numbers, out);
    EXPECT_EQ(out.str(), c.text);
  }

  KxQRMSvrIniParameters::setUseRegex(true);
  auto db = std::make_unique<kxcattest::FakeDatabase>();
  db->regexes = {{"a", {11, 10}}, {"b", {20}}};
  KxCategoryAgentTestPeer::SetDatabase(agent, std::move(db));
  const std::string dashes(70, '-');
  for (auto level : {KxPrintSelf::eNone, KxPrintSelf::eAll}) {
    std::ostringstream out;
    agent.PrintSelf(out, level);
    // The title starts at position 72, after 70 dashes and a two-character line break.
    EXPECT_EQ(out.str().rfind("Category Agent - PrintSelf - Level: " + std::to_string(level)), dashes.size() + 2);
    EXPECT_EQ(out.str().substr(out.str().size() - dashes.size() - 6), dashes + "\r\n\r\n\r\n") << level;
  }
  std::ostringstream general;
  agent.PrintSelf(general, KxPrintSelf::eGeneral);
  const std::string list = Pad("cat10[10]") + Pad("cat11[11]") + "\r\n" + Pad("cat20[20]") + "\r\n";
  const std::string body = "Regex pattern usage is enabled\r\n\r\nNumber of regex categories: 3\r\n" + list +
                           "\r\nNumber of rtu categories: 0\r\n\r\n\r\n";
  // Just the tail is compared, so the lines before the regex part may change freely. No
  // supplemental database is set, hence the 0 update categories.
  EXPECT_EQ(general.str().substr(general.str().size() - body.size()), body);

  EXPECT_EQ(kxcattest::Inspected(kInspection, "regexPatternUsage"), "enabled");
  EXPECT_EQ(kxcattest::Inspected(kInspection, "numRegexCategories"), "3");
  EXPECT_EQ(kxcattest::Inspected(kInspection, "regexCategoryList"), list);
  EXPECT_EQ(kxcattest::Inspected(kInspection, "rtuCategoryList"), "\r\n");
}

}  // namespace
