/*
 * Tests the transfer timer together with a real category agent, in a temporary working directory.
 * The first group checks file names, the version and date texts, the forced-download marker and
 * the timer's start and stop without any database. The second writes generated databases under the
 * delivery names, posts events, waits on the timer's event count and then checks which hosts get
 * an answer, what the transfer cache recorded and what was logged. A fake clock makes the recorded
 * times exact.
 */
#include "KxTransferTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KxCategoryAgent.h"
#include "KxCategoryServiceFakes.h"
#include "KxCategoryTestSupport.h"
#include "KxDBSaver.h"
#include "KxDatabaseForTests.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxFileSystem.h"
#include "KxPath.h"
#include "KxSimpleEncrypter.h"
#include "LogCapture.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

// The agent sits in the published slot, so a timer built without an agent finds it there. Members
// are destroyed in reverse order, so the slot is released before the agent goes.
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
  // The explicit length of 16 keeps the zero byte and the text after it, proving that the scramble
  // works on the string's size and not up to a terminator.
  const std::string text("aaaa secret\0text", 16);
  std::string scrambled, back;
  e.Encrypt(text, scrambled);
  ASSERT_EQ(scrambled.size(), text.size());
  EXPECT_NE(scrambled, text);
  // 'a' is 0x61; the masks at positions 0 and 1 are 0xA5 and 0xE2, which gives 0xC4 and 0x83.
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
  // The length is the buffer size with the terminator. At 0 nothing is written, and at 1 there is
  // room for the terminator alone. The date comes whole or not at all: its 10 characters need 11
  // bytes, so 10 still gives an empty text.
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
  // Asking consumes the marker file, which is why the next call answers false.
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
  // Posted while the timer still waits for the first load; the event must be kept, not dropped or
  // handled early.
  timer.transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
  KxThread::Sleep(60);  // a few polls of the load wait
  EXPECT_FALSE(timer.PastInitialLoad());
  EXPECT_EQ(timer.EventsTaken(), 0u);

  m_agent.InitialDBLoaded();
  // The directory holds no delivery, so the event loads nothing, yet it counts as taken.
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer.EventsTaken() == 1; }));
  EXPECT_EQ(timer.LastEvent(), KxTransferTimer::EVENT_TRANSFER_NOW);
  timer.transfer(KxTransferTimer::EVENT_RTU);
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer.EventsTaken() == 2; }));
  EXPECT_EQ(timer.LastEvent(), KxTransferTimer::EVENT_RTU);

  // The count of 2 shows that the loop has finished both events, so no load is running and cancel
  // may reset these hand-set values.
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
  // The null cache also takes Stop through cancel's early return. No first load is ever announced,
  // so the loop can end just by seeing the exit flag between polls.
  KxTransferTimer timer(nullptr);
  timer.Start();
  ASSERT_TRUE(kxtest::WaitFor([&] { return timer.HasBegunRunning(); }));
  timer.Stop();
  KxThread::WaitForThread(&timer);
  EXPECT_FALSE(timer.GetRunning());
  EXPECT_FALSE(timer.PastInitialLoad());
}

// ---------------------------------------------------------------------------
// Loads of delivered files

using KxDbTransfer::SUCCEEDED;
using kxdbtest::OneSiteDb;

const char* const kLive = KxDbTransfer::s_databaseFilename;
const char* const kDelivered = KxDbTransfer::s_localFilename;
// An arbitrary fixed start; the tests set the clock to small offsets from it and expect those
// exact times in the cache.
const std::time_t kT0 = 1700000000;

bool Exists(const char* name) { return KxFileSystem::Exists(KxPath(name)); }

// Records what the transfer cache shows when a database file is read.
class WatchingAgent : public KxCategoryAgent {
 public:
  struct Seen {
    unsigned state;
    std::uint32_t attempt, success;
  };
  std::vector<Seen> seen;  // written by the loading thread, read after its event

 protected:
  std::uint32_t LoadDatabaseFile(const std::string& filename, KxDBSaver& saver, KxDatabase** out,
                                 KxDbTransferConfigurationCache* cache, int type) override {
    KxDbTransferConfigurationCache& t = GetTransferCache();
    // Recorded before the base class reads the file, so the entry shows the cache as it stands
    // during the load, not after it.
    seen.push_back({t.GetState(), t.GetLastDownloadAttempt(), t.GetLastSuccessfulDownload()});
    return KxCategoryAgent::LoadDatabaseFile(filename, saver, out, cache, type);
  }
};

// An agent whose category manager knows 11 (the test sites' category), with
// "www.alpha.com" version 7 in service and the services a load reports to.
// The timer runs over the agent's own transfer cache.
class TransferTimerLoadTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the files below land in the temporary directory and the
  // broker, the services and both published agents are in place for the load.
  TransferTimerLoadTest() {
    KxQRMSvrIniParameters::setDBLoadMaxMemUsage(1 << 20, 1 << 18, 1 << 18);
    m_broker.fx.Root().Category(11, "cat11").CategoryDetails(11, 1, 40);
    m_broker.Connect();
    m_agent.GetCatManager().Load();
    OneSiteDb(7, "www.alpha.com").Write(kLive, true);
    // EXPECT and not ASSERT, because the fatal form returns from the function and does not compile
    // in a constructor.
    EXPECT_EQ(m_agent.loadDatabase(kLive, kLive), SUCCEEDED);
    m_agent.GetTransferCache().SetState(KxDbTransfer::STATE_IDLE);  // as the loader thread leaves it
    // Drops the calls recorded for version 7, so that a test sees those of its own loads.
    KxDBSaver::ClearCalls();
  }
  ~TransferTimerLoadTest() override {
    // The timer thread uses the agent and the cache, so it is ended before anything else is
    // undone. The two settings below are static and would otherwise carry over into later tests,
    // for instance when an ASSERT leaves a test before it switches the throwing off.
    m_timer.Shutdown();
    KxDBSaver::SetSaveThrows(false);
    KxQRMSvrIniParameters::restoreDefaults();
  }

  void StartAfterFirstLoad() {
    // Announced before the start, so the timer's first poll succeeds and it goes straight on to
    // waiting for events.
    m_agent.InitialDBLoaded();
    m_timer.Start();
  }
  // Posts `event` and waits until the timer has handled it.
  void Transfer(KxTransferTimer::eEventType event) {
    // Read before posting; read afterwards, it might already include this event and the wait would
    // never be satisfied. The exact comparison relies on one event being outstanding at a time.
    const unsigned before = m_timer.EventsTaken();
    m_timer.transfer(event);
    ASSERT_TRUE(kxtest::WaitFor([&] { return m_timer.EventsTaken() == before + 1; }, 60000));
  }
  // True when the host has at least one category. The test databases know one site each, so this
  // tells which of them is serving.
  bool Answers(const std::string& host) {
    KxUrl url("http://" + host + "/");
    KxCategoryAgent::Categories_t cats;
    m_agent.lookupCategoriesOnly(url, cats, nullptr);
    return !cats.empty();
  }
  KxDbTransferConfigurationCache& Cache() { return m_agent.GetTransferCache(); }

  kxcattest::PlatformReset m_reset;
  kxtest::TempCwd m_cwd;
  kxcattest::LoadServices m_services;
  kxcattest::Broker m_broker;
  WatchingAgent m_agent;
  KxPolicyAgent m_policy;
  kxtest::ScopedSingleton<KxCategoryAgent> m_categorySlot{&m_agent};
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  kxtest::FakeClock m_clock{kT0};
  kxtest::LogCapture m_log{"FilteringService.Categories.Load", kstr::diag::LV_DEBUG};
  // Declared last, so the agent, its cache and the log capture exist before the timer and outlive
  // it.
  KxTransferTimer m_timer{&m_agent.GetTransferCache(), &m_agent};
};

TEST_F(TransferTimerLoadTest, ADeliveredDatabaseReplacesTheLiveOneWhileLookupsRun) {
  StartAfterFirstLoad();
  ASSERT_TRUE(Answers("www.alpha.com"));
  std::atomic<bool> stop{false}, sawNew{false};
  std::atomic<unsigned> lookups{0}, regressions{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Kept per thread, because only within one thread is it certain that the new database
      // answered before the old one was asked again.
      bool seenNew = false;
      while (!stop) {
        // The old database answering after the new one did: not one swap.
        if (Answers("www.alpha.com") && seenNew) ++regressions;
        if (Answers("www.beta.com")) seenNew = sawNew = true;
        ++lookups;
      }
    });
  }
  while (lookups == 0) std::this_thread::yield();

  // Set before the event, so both recorded times must be exactly kT0 + 60.
  m_clock.Set(kT0 + 60);
  OneSiteDb(8, "www.beta.com").Write(kDelivered, true);
  Transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
  EXPECT_TRUE(kxtest::WaitFor([&] { return sawNew.load(); }, 60000));
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(regressions, 0u);
  EXPECT_TRUE(Answers("www.beta.com"));
  EXPECT_FALSE(Answers("www.alpha.com"));
  // A successful load uses the delivery up: the new database now stands under the live name.
  EXPECT_FALSE(Exists(kDelivered));
  EXPECT_TRUE(Exists(kLive));

  // While the file was read the state was "loading" and the attempt was
  // recorded; afterwards both times are the load's and the state is idle.
  ASSERT_FALSE(m_agent.seen.empty());
  // The last entry is the read of the delivered file; the fixture's own load of version 7 came
  // earlier.
  EXPECT_EQ(m_agent.seen.back().state, static_cast<unsigned>(KxDbTransfer::STATE_LOADING));
  EXPECT_EQ(m_agent.seen.back().attempt, kT0 + 60);
  // Success is still 0 here, so it is recorded after the load and not together with the attempt.
  EXPECT_EQ(m_agent.seen.back().success, 0u);
  EXPECT_EQ(Cache().GetLastDownloadAttempt(), kT0 + 60);
  EXPECT_EQ(Cache().GetLastSuccessfulDownload(), kT0 + 60);
  EXPECT_EQ(Cache().GetState(), static_cast<unsigned>(KxDbTransfer::STATE_IDLE));
  EXPECT_EQ(Cache().GetBytesDone(), 0u);
  EXPECT_EQ(Cache().GetStatus(), 0u);
  EXPECT_TRUE(m_log.Contains("KxTransferTimer: version 00008 of 2016-12-25 is in service"));
}

TEST_F(TransferTimerLoadTest, ARefusedDeliveryLeavesTheLiveDatabaseServing) {
  StartAfterFirstLoad();
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*deliver)();
    unsigned status;  // of the transfer cache afterwards
    const char* line;
  };
  const Case cases[] = {
      {"nothing delivered", [] {}, 0,
       "KxTransferTimer: no database delivered as Kestrion.xfr.tmp; version 00007 of 2016-12-25 stays in service"},
      {"one byte changed",
       [] {
         // A complete version 8 is written first and then damaged in its last byte; the size stays
         // right, so the refusal must come from the content. The next case keeps the bytes but
         // halves the length.
         OneSiteDb(8, "www.beta.com").Write(kDelivered, true);
         std::fstream f(kDelivered, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('\x5a');
       },
       7, "KxTransferTimer: Kestrion.xfr.tmp was refused"},
      {"cut short",
       [] {
         OneSiteDb(8, "www.beta.com").Write(kDelivered, true);
         std::filesystem::resize_file(kDelivered, std::filesystem::file_size(kDelivered) / 2);
       },
       7, "KxTransferTimer: Kestrion.xfr.tmp was refused"},
  };
  // Counts up over the cases, as the alerts are not cleared between them: 0 after the missing
  // file, then 1, then 2.
  std::size_t alerts = 0;
  std::time_t now = kT0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused file stays in place, so the previous case's delivery has to be removed before the
    // next one.
    std::filesystem::remove(kDelivered);
    m_log.Clear();
    // Moves on a second per case, to kT0 + 1, + 2 and + 3, so an attempt time left from the case
    // before cannot pass.
    m_clock.Set(++now);
    c.deliver();
    Transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
    EXPECT_TRUE(Answers("www.alpha.com"));
    EXPECT_FALSE(Answers("www.beta.com"));
    EXPECT_EQ(Cache().GetLastDownloadAttempt(), now);
    EXPECT_EQ(Cache().GetLastSuccessfulDownload(), 0u);
    EXPECT_EQ(Cache().GetStatus(), c.status);
    EXPECT_EQ(Cache().GetState(), static_cast<unsigned>(KxDbTransfer::STATE_IDLE));
    EXPECT_TRUE(m_log.Contains(c.line));
    // A refused file is left for the next event: it may still be arriving.
    EXPECT_EQ(Exists(kDelivered), c.status != 0);
    if (c.status != 0) ++alerts;
    EXPECT_EQ(m_services.alerting.Alerts().size(), alerts);
  }
}

TEST_F(TransferTimerLoadTest, EventsPostedBeforeTheFirstLoadAreAllTaken) {
  // Both deliveries are written before the timer starts, under different names and for different
  // hosts, so each can be recognised by its own answer later.
  OneSiteDb(8, "www.beta.com").Write(kDelivered, true);
  kxdbgen::KxMasterDbBuilder rtu = OneSiteDb(40, "www.gamma.com");
  kxdbgen::RTxUInfo info;
  info.updateType = 1;
  rtu.SetRTxUInfo(info);
  rtu.Write(KxDbTransfer::s_rtuLocalFilename, true);

  m_timer.Start();
  m_timer.transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
  m_timer.transfer(KxTransferTimer::EVENT_RTU);
  // Repeats a kind that is still pending, so the two merge: three posts, but two events taken.
  m_timer.transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
  KxThread::Sleep(60);  // a few polls of the first-load wait
  EXPECT_EQ(m_timer.EventsTaken(), 0u);
  m_agent.InitialDBLoaded();
  ASSERT_TRUE(kxtest::WaitFor([&] { return m_timer.EventsTaken() == 2; }, 60000));
  // The update is handled last although a database event was posted after it, because the loop's
  // order does not follow the posts.
  EXPECT_EQ(m_timer.LastEvent(), KxTransferTimer::EVENT_RTU);
  EXPECT_TRUE(Answers("www.beta.com"));
  // The update answers alongside the new master database and does not replace it.
  EXPECT_TRUE(Answers("www.gamma.com"));
  EXPECT_EQ(m_agent.GetRTUVersion(), 40u);
  // Like a master database, an accepted update leaves its delivery name; it is kept as
  // supplemental.db.
  EXPECT_FALSE(Exists(KxDbTransfer::s_rtuLocalFilename));
  EXPECT_TRUE(Exists("supplemental.db"));
  EXPECT_EQ(m_services.rtuLog.Entries().size(), 1u);
  EXPECT_TRUE(m_log.Contains("KxTransferTimer: real-time update version 40 is in service"));
}

TEST_F(TransferTimerLoadTest, MetadataThatFailedToBeWrittenAreWrittenAtTheNextEvent) {
  StartAfterFirstLoad();
  OneSiteDb(8, "www.beta.com").Write(kDelivered, true);
  KxDBSaver::SetSaveThrows(true);
  m_clock.Set(kT0 + 5);
  Transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
  // Switched off again before the next event, so that the repeated write can succeed.
  KxDBSaver::SetSaveThrows(false);
  EXPECT_EQ(Cache().GetStatus(), 23u);
  EXPECT_TRUE(Answers("www.beta.com"));
  EXPECT_EQ(Cache().GetLastSuccessfulDownload(), kT0 + 5) << "the database is in service";

  // Any event first re-reads the live file and writes its metadata.
  KxDBSaver::ClearCalls();
  m_clock.Set(kT0 + 9);
  // No update has been delivered, so the rewrite is the one load this event performs; it shows
  // that an event of the other kind triggers it too.
  Transfer(KxTransferTimer::EVENT_RTU);
  // Version 8 throughout: the metadata come from the live file, which already holds the new
  // database.
  EXPECT_EQ(KxDBSaver::Calls(), (std::vector<std::pair<std::string, unsigned>>{
                                    {"Save", 8}, {"SaveCategories", 8}, {"SaveRiskClasses", 8}, {"SaveProtocols", 8}}));
  EXPECT_EQ(m_agent.seen.back().state, static_cast<unsigned>(KxDbTransfer::STATE_LOAD_WRITE_TO_OM));
  EXPECT_EQ(Cache().GetStatus(), 0u);
  EXPECT_EQ(Cache().GetLastDownloadAttempt(), kT0 + 5) << "an update is no database download";
  EXPECT_TRUE(Answers("www.beta.com"));

  KxDBSaver::ClearCalls();
  // The successful rewrite cleared the pending flag, so a further event has nothing to save.
  Transfer(KxTransferTimer::EVENT_RTU);
  EXPECT_TRUE(KxDBSaver::Calls().empty()) << "written once";
}

}  // namespace
