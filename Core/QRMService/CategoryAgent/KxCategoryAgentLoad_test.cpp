/*
 * Checks what a database load leaves behind, for the master database and for the real-time update:
 * return code, transfer status, events, alerts, stored record, files on disk and the object that
 * answers lookups. Databases are built on the spot, written under a download or live name in a
 * temporary directory, and loaded through the agent. Within a test the steps build on one another,
 * so a later check often depends on which database an earlier step left in service. Further tests
 * run lookups against swaps and start the loader thread with and without a file or services.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "EventLogCapture.h"
#include "KxCategoryAgent.h"
#include "KxCategoryAgentTestPeer.h"
#include "KxCategoryServiceFakes.h"
#include "KxCategoryTestSupport.h"
#include "KxDBSaver.h"
#include "PolicyExceptions.h"
#include "KxDatabaseForTests.h"
#include "KxDbLoaderThread.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxFileSystem.h"
#include "KxPath.h"
#include "KxRegistrationFactory.h"
#include "KxUniqueID.h"
#include "LogCapture.h"
#include "TempCwd.h"

namespace {

using KxDbTransfer::ERROR_LOADING;
using KxDbTransfer::ERROR_WRITING;
using KxDbTransfer::SUCCEEDED;

using kxdbtest::OneSiteDb;

bool Exists(const char* name) { return KxFileSystem::Exists(KxPath(name)); }

// The names in the working directory, sorted.
std::vector<std::string> Files() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so two listings can be compared only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

const KxWString kLoadUid = L"uid-7";

// Writes the server's unique id where the agent reads it at construction.
struct LoadServerUid {
  LoadServerUid() { KxUniqueID("kestrion.ini").SetQRMServerUID(kLoadUid); }
};

// Loads report a chosen code instead of reading the file.
class CodeAgent : public KxCategoryAgent {
 protected:
  // Reaches the branch where a load fails by its code and not by an exception. The letters in the
  // code show that it is printed in hexadecimal.
  std::uint32_t LoadDatabaseFile(const std::string&, KxDBSaver&, KxDatabase** out, KxDbTransferConfigurationCache*,
                                 int) override {
    *out = nullptr;
    return 0x41460abc;
  }
};

// One agent with fake services around it. The helpers read the same things a caller or the server
// would see after a load.
class CategoryLoadTest : public ::testing::Test {
 protected:
  CategoryLoadTest() { KxDBSaver::ClearCalls(); }
  // The switch is static; clearing it here also covers a test that ends while saves are still set
  // to throw.
  ~CategoryLoadTest() override { KxDBSaver::SetSaveThrows(false); }

  KxDatabase* Live() { return KxCategoryAgentTestPeer::Database(agent()); }
  KxCategoryAgent& agent() { return m_agents.category; }
  unsigned Status() { return agent().GetTransferCache().GetStatus(); }
  KxDatabaseInfo_wt Record() { return m_services.configuration.Record(kLoadUid); }
  std::size_t Alerts() { return m_services.alerting.Alerts().size(); }
  // Asks the live object itself and not the agent's lookup, so the answer shows which file's
  // content is in service. It is false as well when no database is loaded.
  bool Answers(const std::string& host) {
    KxDatabase* db = Live();
    if (db == nullptr) return false;
    KxCategoryListType cats;
    KxAttributeListType attrs;
    db->Find(KxUrl("http://" + host + "/"), cats, attrs);
    return !cats.empty();
  }

  // The order matters: the agent reads its id when it is constructed, so the directory, the id and
  // the services have to come before m_agents.
  kxcattest::PlatformReset m_reset;
  kxtest::TempCwd m_cwd;
  LoadServerUid m_uid;
  kxcattest::LoadServices m_services;
  kxdbtest::Agents m_agents;
  kxtest::EventLogCapture m_events;
  // Captured from debug level up, because one case expects a line to appear there and not as an
  // error.
  kxtest::LogCapture m_log{"FilteringService.Categories.Load", kstr::diag::LV_DEBUG};
};

TEST_F(CategoryLoadTest, OutcomesOfLoadAndSwap) {
  const char* live = KxDbTransfer::s_databaseFilename;
  const char* local = KxDbTransfer::s_localFilename;

  // No file yet: the record is cleared but for its size.
  KxDatabaseInfo_wt seeded;
  // Non-zero values, so that both the clearing and the size that is kept can be seen.
  seeded.version = 5;
  seeded.size = 1234;
  seeded.dbDate = {2015, 1, 2};
  m_services.configuration.Seed(kLoadUid, seeded);
  EXPECT_EQ(agent().loadDatabase(live, live), ERROR_LOADING);
  EXPECT_EQ(Status(), 22u);
  EXPECT_TRUE(m_events.HasEvent(0x21460022, 0x01468000));
  // A missing file is not reported as a failed load.
  EXPECT_FALSE(m_events.HasEvent(0x41460001));
  EXPECT_EQ(Record().version, 0u);
  EXPECT_EQ(Record().size, 1234u);
  // The three fields are unsigned, so a sum of 0 means each of them is 0.
  EXPECT_EQ(Record().dbDate.year + Record().dbDate.month + Record().dbDate.day, 0);
  EXPECT_EQ(Alerts(), 0u);

  // A download is moved to the live name and put in service.
  OneSiteDb(7, "www.alpha.com").Write(local, true);
  m_events.Clear();
  EXPECT_EQ(agent().loadDatabase(local, live), SUCCEEDED);
  EXPECT_FALSE(Exists(local));
  EXPECT_TRUE(Exists(live));
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(m_events.ArgsOf(0x11460005), "00007 | 2016-12-25");
  EXPECT_TRUE(Answers("www.alpha.com"));
  EXPECT_EQ(Record().version, 7u);
  // The database file does not supply this size; it has to survive from the seeded record.
  EXPECT_EQ(Record().size, 1234u);
  EXPECT_EQ(Record().dbDate.year, 2016);
  EXPECT_EQ(Record().dbDate.month, 12);
  EXPECT_EQ(Record().dbDate.day, 25);
  // Kept to tell later whether a load replaced the object or left it in place.
  KxDatabase* first = Live();

  // A second download: the old object's index files go, the new ones end
  // under their final names.
  OneSiteDb(7, "www.alpha.com").Write(local, true);
  // Taken with the download present. After the swap the same names minus the download must remain,
  // which shows that no index file is left behind or stuck under a temporary name.
  const std::vector<std::string> before = Files();
  EXPECT_EQ(agent().loadDatabase(local, live), SUCCEEDED);
  // The old object is freed after the new one exists, so the two addresses cannot be equal by
  // chance.
  EXPECT_NE(Live(), first);
  std::vector<std::string> expected = before;
  expected.erase(std::find(expected.begin(), expected.end(), std::string(local)));
  EXPECT_EQ(Files(), expected);
  first = Live();

  // Reloading the live file keeps the live object and saves its metadata.
  KxDBSaver::ClearCalls();
  EXPECT_EQ(agent().loadDatabase(live, live), SUCCEEDED);
  EXPECT_EQ(Live(), first);
  EXPECT_EQ(KxDBSaver::Calls(), (std::vector<std::pair<std::string, unsigned>>{{"Save", 7}}));

  // A failing saver: the new database is live all the same.
  OneSiteDb(8, "www.beta.com").Write(local, true);
  KxDBSaver::SetSaveThrows(true);
  EXPECT_EQ(agent().loadDatabase(local, live), ERROR_WRITING);
  KxDBSaver::SetSaveThrows(false);
  EXPECT_EQ(Status(), 23u);
  EXPECT_TRUE(m_log.Has(kstr::diag::LV_ERROR, "KxCategoryAgent::loadDatabase: dbSaver failed"));
  EXPECT_TRUE(Answers("www.beta.com"));
  EXPECT_FALSE(Answers("www.alpha.com"));
  EXPECT_EQ(Record().version, 7u) << "the record is not written after a failed save";

  // A save that met the broker's outage: the saver told it, so the load's
  // own lines stay at debug level.
  m_log.Clear();
  OneSiteDb(8, "www.beta.com").Write(local, true);
  // An exception the agent recognises as the broker's outage, unlike the plain failure above. The
  // outcome is the same and just the log level differs.
  KxDBSaver::SetSaveThrows(std::make_exception_ptr(kstr::PolicyBroker::OutOfSyncException(
      kstr::PolicyBroker::OutOfSyncException::ServerUnstable, "NoDatabase")));
  EXPECT_EQ(agent().loadDatabase(local, live), ERROR_WRITING);
  KxDBSaver::SetSaveThrows(false);
  EXPECT_EQ(Status(), 23u);
  EXPECT_TRUE(m_log.Has(kstr::diag::LV_DEBUG, "KxCategoryAgent::loadDatabase: dbSaver failed"));
  // Covers the whole capture since Clear, so no other step of this load may log an error either.
  for (const kstr::diag::LogRecord& record : m_log.Records()) EXPECT_NE(record.level, kstr::diag::LV_ERROR);

  // A file the reader refuses: its code, then the load failure.
  OneSiteDb(9, "www.gamma.com").Write(local, true);
  {
    std::fstream f(local, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the last byte and keeps the length, so the refusal comes from the content and not
    // from a short file.
    f.seekp(-1, std::ios::end);
    f.put('\x5a');
  }
  m_events.Clear();
  EXPECT_EQ(agent().loadDatabase(local, live), ERROR_LOADING);
  EXPECT_EQ(Status(), 7u);
  // Both are expected: the reader's own code from its exception, then the general load failure.
  EXPECT_TRUE(m_events.HasEvent(0x41460007));
  EXPECT_TRUE(m_events.HasEvent(0x41460001));
  EXPECT_NE(m_events.ArgsOf(0x41460001), "");
  EXPECT_TRUE(Answers("www.beta.com"));
  // The first alert of this test: the missing file and the two failed saves before it raised none.
  ASSERT_EQ(Alerts(), 1u);
  const kxcattest::FakeAlerting::Alert alert = m_services.alerting.Alerts()[0];
  EXPECT_EQ(alert.alertId, L"mxe_system_db_failure");
  EXPECT_EQ(alert.messageId, L"mxe_system_db_failure_load");
  // The alert names the live file, although the file refused was the download.
  EXPECT_EQ(alert.parameters, (std::list<KxWString>{L"127.0.0.1", L"Kestrion"}));
  EXPECT_EQ(alert.productModes, std::list<KxWString>{L"mxe_product_mode_brantwick"});
}

// Random bytes over the master database at start: the load is refused with
// its reason, no database is in service, and the agent says so (the server
// status reports it); a good file afterwards puts one in service.
TEST_F(CategoryLoadTest, ADamagedMasterDatabaseAtStartLeavesNoneAndSaysSo) {
  const char* live = KxDbTransfer::s_databaseFilename;
  {
    std::ofstream out(live, std::ios::binary);
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. The unsigned
    // state wraps by design.
    unsigned state = 12345;
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((state = state * 1103515245u + 12345u) >> 16));
  }
  // Checked before any load as well, so the false after the refused file is not the first answer
  // seen.
  EXPECT_FALSE(agent().HasMasterDatabase());
  EXPECT_EQ(agent().loadDatabase(live, live), ERROR_LOADING);
  EXPECT_TRUE(m_log.Contains(std::string("DDB load failed for ") + live));
  EXPECT_EQ(Live(), nullptr);
  EXPECT_FALSE(agent().HasMasterDatabase());
  OneSiteDb(3, "www.alpha.com").Write(live, true);
  EXPECT_EQ(agent().loadDatabase(live, live), SUCCEEDED);
  EXPECT_TRUE(agent().HasMasterDatabase());
  // A refused later file leaves the one in service, and the answer.
  OneSiteDb(4, "www.beta.com").Write(KxDbTransfer::s_localFilename, true);
  {
    std::fstream f(KxDbTransfer::s_localFilename, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x5a');
  }
  EXPECT_EQ(agent().loadDatabase(KxDbTransfer::s_localFilename, live), ERROR_LOADING);
  // A refused file never reaches the swap, so the flag keeps the value from the load before.
  EXPECT_TRUE(agent().HasMasterDatabase());
}

TEST_F(CategoryLoadTest, AReturnedCodeKeepsThePreviousDatabase) {
  OneSiteDb(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
  ASSERT_EQ(agent().loadDatabase("Kestrion", "Kestrion"), SUCCEEDED);
  CodeAgent coded;
  // The inner call takes the loaded database out of the fixture's agent and returns it, and the
  // outer call gives it to the agent under test. That agent then has something to lose, though its
  // own loads cannot succeed.
  KxCategoryAgentTestPeer::SetDatabase(coded, KxCategoryAgentTestPeer::SetDatabase(agent(), nullptr));
  KxDatabase* previous = KxCategoryAgentTestPeer::Database(coded);
  OneSiteDb(8, "www.beta.com").Write(KxDbTransfer::s_localFilename, true);
  EXPECT_EQ(coded.loadDatabase(KxDbTransfer::s_localFilename, "Kestrion"), ERROR_LOADING);
  EXPECT_EQ(coded.GetTransferCache().GetStatus(), 7u);
  // Shows the code passing through Hex behind the "0x" prefix.
  EXPECT_EQ(m_events.ArgsOf(0x41460001), "Database load failed, code = 0x41460abc");
  EXPECT_EQ(Alerts(), 1u);
  // The same address, so the previous object was neither replaced nor rebuilt.
  EXPECT_EQ(KxCategoryAgentTestPeer::Database(coded), previous);
}

TEST_F(CategoryLoadTest, AFailedMoveLeavesTheLiveFileServing) {
  OneSiteDb(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
  ASSERT_EQ(agent().loadDatabase("Kestrion", "Kestrion"), SUCCEEDED);
  // A non-empty directory at the target makes rename(2) fail.
  std::filesystem::create_directories("busy");
  std::ofstream(std::string("busy/x")) << "x";
  OneSiteDb(8, "www.beta.com").Write(KxDbTransfer::s_localFilename, true);
  m_events.Clear();
  // The download itself is good, so reading succeeds and the failure comes in the move, after the
  // live object has closed its file.
  EXPECT_EQ(agent().loadDatabase(KxDbTransfer::s_localFilename, "busy"), ERROR_LOADING);
  EXPECT_TRUE(m_log.Contains("KxCategoryAgent::loadDatabase: rename failed for Kestrion.xfr.tmp"));
  EXPECT_TRUE(m_events.HasEvent(0x41460021));
  // No exception text reaches the event here, since the move reports its failure as a plain false.
  EXPECT_EQ(m_events.ArgsOf(0x41460001), "");
  EXPECT_TRUE(m_events.HasEvent(0x41460001));
  EXPECT_TRUE(Exists("Kestrion"));
  // The host is found again because the live object reopened its file after the failed move.
  EXPECT_TRUE(Answers("www.alpha.com"));
  EXPECT_EQ(Alerts(), 1u);
}

// The event and reason ids differ from each other, so a mix-up of the two fields would show in the
// logged record.
kxdbgen::KxMasterDbBuilder Rtu(std::uint32_t version, std::uint8_t type, const std::string& host) {
  kxdbgen::KxMasterDbBuilder b = OneSiteDb(version, host);
  kxdbgen::RTxUInfo info;
  info.updateType = type;
  info.eventId = 31;
  info.reasonId = 32;
  b.SetRTxUInfo(info);
  return b;
}

TEST_F(CategoryLoadTest, RealTimeUpdatesLoadMoveAndReport) {
  const std::string live = KxCategoryAgent::s_rtuFilename;
  EXPECT_EQ(live, "supplemental.db");
  // Like Answers, but asks the supplemental database.
  auto rtuAnswers = [this](const std::string& host) {
    KxDatabase* db = KxCategoryAgentTestPeer::Supplemental(agent());
    KxCategoryListType cats;
    KxAttributeListType attrs;
    if (db) db->Find(KxUrl("http://" + host + "/"), cats, attrs);
    return !cats.empty();
  };

  // No update yet.
  EXPECT_EQ(agent().LoadRTUFile(live, live), 0x21460036u);
  EXPECT_EQ(agent().GetRTUVersion(), 0u);
  EXPECT_TRUE(m_log.Contains("KxCategoryAgent::GetRTUVersion: supplemental ddb not loaded"));

  // The live file at start: loaded in place, nothing reported.
  Rtu(40, 1, "www.first.com").Write(live, true);
  // Equal names: the file is loaded where it is, and with no move there is no log entry.
  EXPECT_EQ(agent().LoadRTUFile(live, live), 0u);
  EXPECT_EQ(agent().GetRTUVersion(), 40u);
  EXPECT_TRUE(rtuAnswers("www.first.com"));
  EXPECT_TRUE(m_services.rtuLog.Entries().empty());
  EXPECT_FALSE(m_log.Contains("Successfully loaded"));

  // Downloads: the type byte decides the record's type; the line shows it raw.
  struct Case {
    std::uint8_t type;
    RTULogRecord_wt::UpdateType_wt expected;
  };
  std::uint32_t version = 41;
  for (Case c : {Case{1, RTULogRecord_wt::SECURITY_UPDATE}, Case{2, RTULogRecord_wt::DB_UPDATE}}) {
    SCOPED_TRACE(int(c.type));
    // The increment comes first, so the two rounds write versions 42 and 43. The checks after the
    // loop count on 43.
    Rtu(++version, c.type, "www.next.com").Write("rtu.xfr.tmp", true);
    EXPECT_EQ(agent().LoadRTUFile(live, "rtu.xfr.tmp"), 0u);
    EXPECT_FALSE(Exists("rtu.xfr.tmp"));
    EXPECT_TRUE(Exists("supplemental.db"));
    ASSERT_FALSE(m_services.rtuLog.Entries().empty());
    const auto entry = m_services.rtuLog.Entries().back();
    EXPECT_EQ(entry.first, kLoadUid);
    ASSERT_EQ(entry.second.size(), 1u);
    const RTULogRecord_wt& r = entry.second.front();
    EXPECT_EQ(r.updateType, c.expected);
    // Versions are written with five digits, so 42 is logged as "00042".
    EXPECT_EQ(r.version, KxWString(L"000") + std::to_wstring(version));
    EXPECT_EQ(r.eventId, 31u);
    EXPECT_EQ(r.reasonId, 32u);
    EXPECT_TRUE(r.event.empty() && r.reason.empty());
    EXPECT_TRUE(m_log.Contains("KxCategoryAgent::LoadRTUFile: Successfully loaded version 000" +
                               std::to_string(version) + ", update type: " + std::to_string(c.type)));
  }
  EXPECT_EQ(agent().GetRTUVersion(), 43u);
  // One entry for each of the two downloads, and none from the load in place before them.
  EXPECT_EQ(m_services.rtuLog.Entries().size(), 2u);
  EXPECT_FALSE(rtuAnswers("www.first.com"));

  // A corrupt update: the previous one serves on.
  Rtu(50, 1, "www.bad.com").Write("rtu.xfr.tmp", true);
  {
    std::fstream f("rtu.xfr.tmp", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x5a');
  }
  // Refused while reading, so the lock is not taken and version 43 stays in service.
  EXPECT_EQ(agent().LoadRTUFile(live, "rtu.xfr.tmp"), 0x4146002au);
  EXPECT_TRUE(m_log.Contains("KxCategoryAgent::LoadRTUFile: DDB load failed for supplemental.db: "));
  ASSERT_EQ(Alerts(), 1u);
  // The alert gives the live name, not the name of the temporary download.
  EXPECT_EQ(m_services.alerting.Alerts()[0].parameters.back(), L"supplemental.db");
  EXPECT_EQ(agent().GetRTUVersion(), 43u);
  EXPECT_TRUE(rtuAnswers("www.next.com"));

  // A move that fails leaves the live file serving.
  std::filesystem::create_directories("busy");
  std::ofstream(std::string("busy/x")) << "x";
  Rtu(51, 1, "www.late.com").Write("rtu.xfr.tmp", true);
  // The target is the non-empty directory, so the update is read without trouble and fails at the
  // rename.
  EXPECT_EQ(agent().LoadRTUFile("busy", "rtu.xfr.tmp"), 0x41460037u);
  EXPECT_TRUE(m_log.Contains("KxCategoryAgent::LoadRTUFile: rename failed for rtu.xfr.tmp"));
  EXPECT_TRUE(Exists("supplemental.db"));
  EXPECT_TRUE(rtuAnswers("www.next.com"));
  EXPECT_EQ(agent().GetRTUVersion(), 43u);
}

// Eight threads look up without pause while four new versions are swapped in. The old object is
// closed and freed during this, so a lookup using it outside the lock could crash or show up under
// a thread sanitizer.
TEST_F(CategoryLoadTest, LookupsRunDuringSwaps) {
  OneSiteDb(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
  ASSERT_EQ(agent().loadDatabase("Kestrion", "Kestrion"), SUCCEEDED);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> lookups{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        KxUrl url("http://www.alpha.com/");
        KxCategoryAgent::Categories_t cats;
        agent().lookupCategoriesOnly(url, cats, nullptr);
        ++lookups;
      }
    });
  }
  // Diagnostics run under their registries' locks, which a swap also takes.
  std::atomic<unsigned> inspections{0};
  readers.emplace_back([&] {
    while (!stop) {
      kxtest::Inspect("FilteringService.Categories.CategoryAgent");
      std::ostringstream out;
      KxRegistrationFactory::getRegistrationManager(0)->PrintSelf("Category Agent", out, KxPrintSelf::eDetails);
      ++inspections;
    }
  });
  while (lookups == 0 || inspections == 0) std::this_thread::yield();
  // The wait above has made sure that both kinds of reader are already running, so these swaps
  // really overlap with them.
  for (std::uint32_t v = 8; v < 12; ++v) {
    OneSiteDb(v, "www.alpha.com").Write(KxDbTransfer::s_localFilename, true);
    // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
    // ends the process.
    EXPECT_EQ(agent().loadDatabase(KxDbTransfer::s_localFilename, "Kestrion"), SUCCEEDED);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(Answers("www.alpha.com"));
}

TEST_F(CategoryLoadTest, LoaderThreadPostsTheFirstLoadWithAndWithoutAFile) {
  // The round without a file has to come first, as the file written in the second stays in the
  // directory.
  for (bool withFile : {false, true}) {
    if (withFile) OneSiteDb(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
    kxdbtest::Agents agents;  // a fresh agent for each start
    KxDbTransferConfigurationCache cache;
    // A leftover value, so that the 0 checked below shows a reset.
    cache.SetBytesDone(5);
    KxDbLoaderThread loader(&cache, 1);
    loader.Start();
    // True in both rounds: it says that the first load has ended, not that it found a database.
    EXPECT_TRUE(agents.category.WaitForDBLoad(30000)) << withFile;
    // The thread has to finish before the cache is read, and before the loader goes out of scope.
    KxThread::WaitForThread(&loader);
    EXPECT_EQ(cache.GetState(), 0u);
    EXPECT_EQ(cache.GetBytesDone(), 0u);
    EXPECT_EQ(KxCategoryAgentTestPeer::Database(agents.category) != nullptr, withFile);
  }
}

// Without the database configuration service every load throws after its
// own reports; the first load has ended all the same.
TEST(CategoryLoaderWithoutServices, StillPostsTheFirstLoad) {
  // Built by hand because the fixture would bring in the services this case must do without.
  kxcattest::PlatformReset reset;
  kxtest::TempCwd cwd;
  kxdbtest::Agents agents;
  KxDbLoaderThread loader(&agents.category.GetTransferCache(), 1);
  loader.Start();
  // An exception from the load must not keep the loader from posting, or whoever waits for the
  // first load would run into the timeout.
  EXPECT_TRUE(agents.category.WaitForDBLoad(30000));
}

}  // namespace
