// The maintenance tasks executed directly on a shared state, with the
// Corvale stand-in beside a temporary program directory; repeats are read
// from the worker's command queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BackgroundJob.h"
#include "BasicException.h"
#include "DynamicLibrary.h"
#include "FakeClock.h"
#include "KxFileSystem.h"
#include "LogCapture.h"
#include "ProcessingJob.h"
#include "BagKeys.h"
#include "BrokerTestSupport.h"
#include "ServerShared.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "TempCwd.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// Runs maintenance tasks on the test's own thread: Build creates the program directory and the
// shared state, the test calls Execute with m_job, and Repeats shows what the task asked to have
// run again. Build comes before any use of m_shared or m_job, since both are null until then;
// SetCodes and database seeding only write files and may come on either side of it, as long as
// they precede the task.
class ReplicationCheckFixture : public ::testing::Test {
 protected:
  // The directory is kept in a global that outlives the test, so it is cleared for whatever runs
  // next in this process.
  void TearDown() override { ServerShared::SetProgramDirectoryForTests(""); }

  // The text in cfg goes after the [database] section, so settings for another section must bring
  // their own header. The adapter argument alone picks the library that is loaded; the adapter
  // line in the file stays the same.
  void Build(const std::string& cfg, const char* adapter = "libDbSqlite.so", bool withTool = true) {
    if (withTool) {
      std::ifstream in(CORVALE_PROGRAM, std::ios::binary);
      std::ofstream(m_dir.path() + "/Corvale", std::ios::binary) << in.rdbuf();
      ::chmod((m_dir.path() + "/Corvale").c_str(), 0755);
    }
    // Has to precede the creation of ServerShared, whose constructor works out the path of Corvale
    // once and keeps it.
    ServerShared::SetProgramDirectoryForTests(m_dir.path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before CfgFile reads it.
    std::ofstream(m_dir.path() + "/Arbiter.cfg")
        << "[database]\nadapter = DbSqlite\nserver = " << m_dir.path() << "/policy.db\n" << cfg;
    m_context = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
    m_adapter.reset(new DynamicLibrary(adapter));
    m_plugIn.reset(new DynamicLibrary("libFakeAdapter.so"));
    m_shared.reset(new ServerShared(*m_context, CfgFile(m_dir.path() + "/Arbiter.cfg"), *m_adapter, *m_plugIn));
    // The job gets m_commands, a queue apart from the one inside ServerShared. No background
    // thread takes from it, so repeat requests stay there until the test collects them.
    m_job.reset(new ProcessingJob(1, ProcessingTaskQueuePtr(new TaskQueue<ProcessingJob>),
                                  MonitorTaskQueuePtr(new TaskQueue<MonitorJob>), m_commands, m_stats));
  }

  // One exit code to a line, in the order of the expected runs. Opening the stream truncates the
  // file, so a new call replaces the old codes.
  void SetCodes(const std::string& codes) { std::ofstream(m_dir.path() + "/Corvale.codes") << codes; }

  // One entry for each logged run, holding its arguments. Without a log file the stream fails to
  // open and the list is empty, which the tests take as "never ran".
  std::vector<std::string> ToolRuns() const {
    std::vector<std::string> runs;
    std::ifstream in(m_dir.path() + "/Corvale.log");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  // The repeat requests queued so far.
  std::vector<BackgroundTaskPtr> Repeats() {
    // Collecting also empties the queue, so a second call returns only what was queued after the
    // first.
    std::vector<BackgroundTaskPtr> out;
    BackgroundTaskPtr command;
    while (m_commands->GetWithTimeout(0, command)) out.push_back(command);
    return out;
  }

  kxtest::TempCwd m_dir;
  owning_ptr<Crypto::SSLContext> m_context;
  // Members are destroyed in reverse order, so the shared state, which is built on both libraries,
  // goes before they are unloaded. Keep m_shared declared after them.
  owning_ptr<DynamicLibrary> m_adapter;
  owning_ptr<DynamicLibrary> m_plugIn;
  owning_ptr<ServerShared> m_shared;
  BackgroundTaskQueuePtr m_commands{new TaskQueue<BackgroundJob>};
  Statistics m_stats;
  owning_ptr<ProcessingJob> m_job;
};

TEST_F(ReplicationCheckFixture, SyncCheckThresholdInWholeSeconds) {
  struct Case {
    const char* cfg;
    const char* run;
  };
  // The setting counts minutes and the tool is given seconds: 1 becomes 60, and the default of 600
  // is ten minutes.
  const Case cases[] = {{"", "--check-sync 600"}, {"[replication]\nsync_check_threshold = 1\n", "--check-sync 60"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    // Build replaces the libraries before it replaces m_shared, so the previous round's shared
    // state has to go first, while the adapter it uses is still loaded.
    m_shared.reset();
    // ToolRuns reads the whole log, so a line left from the first round would spoil the comparison
    // in the second.
    std::remove((m_dir.path() + "/Corvale.log").c_str());
    Build(c.cfg);
    kxtest::LogCapture log("kstr.PolicyBroker.Service");
    ProcessingTaskPtr task(new ProcessingJob::ReplicationSyncCheckTask(*m_shared, m_shared->ReplicationSyncCheckPeriod()));
    task->Execute(*m_job);
    EXPECT_EQ(ToolRuns(), std::vector<std::string>{c.run});
    // "--check-sync " is 13 characters long, so "--check-sync 600" leaves "600".
    const std::string threshold = std::string(c.run).substr(13);
    EXPECT_TRUE(log.Has(diag::LV_INFO, "ReplicationSyncCheck - Threshold: " + threshold));
    EXPECT_EQ(Repeats().size(), 1u);  // exit 0: keep checking
  }
}

TEST_F(ReplicationCheckFixture, VersionCheckRepeatsOneMinuteAfterAFailedRun) {
  kxtest::FakeClock clock(1706745540);
  Build("");
  // The first run fails with 3 and the second succeeds with 0.
  SetCodes("3\n0\n");
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  ProcessingTaskPtr task(
      new ProcessingJob::ReplicationMonitorTask(*m_shared, m_shared->ReplicationVersionCheckPeriod()));
  task->Execute(*m_job);
  std::vector<BackgroundTaskPtr> repeats = Repeats();
  ASSERT_EQ(repeats.size(), 1u);
  const auto* schedule = dynamic_cast<BackgroundJob::ScheduleTask*>(repeats[0].get());
  ASSERT_NE(schedule, nullptr);
  // The value is in nanoseconds: 1706745540 + 60 gives 1706745600 seconds, times 1000000000. The
  // clock is fixed, so the comparison can be exact.
  EXPECT_EQ(schedule->When().GetValue(), (1706745540ull + 60) * 1000000000ull);
  // Runs the scheduled task directly instead of waiting the minute. The repeats vector still owns
  // the schedule, which keeps this pointer valid. Success must end the chain, so no further repeat
  // is queued.
  schedule->GetTask()->Execute(*m_job);
  EXPECT_TRUE(Repeats().empty());
  EXPECT_EQ(ToolRuns(), (std::vector<std::string>{"--stop-syncnodes", "--stop-syncnodes"}));
  // Two runs, one line each: the error of the first and the success of the second.
  EXPECT_EQ(log.Lines("kstr.PolicyBroker.Service.ProcessingJob.ReplicationMonitorTask").size(), 2u);
  EXPECT_TRUE(log.Has(diag::LV_ERROR, "Failed to unsubscribe some replica node with different version, will try again"));
  EXPECT_TRUE(log.Has(diag::LV_INFO, "Replication version check task ran successfully"));
}

// The exit code works the other way round from the version check: there a failed run is repeated
// and success ends the task, while here 0 asks for another check and 1 ends them.
TEST_F(ReplicationCheckFixture, SyncCheckThatFailsStops) {
  Build("");
  SetCodes("1\n");
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  ProcessingTaskPtr task(new ProcessingJob::ReplicationSyncCheckTask(*m_shared, m_shared->ReplicationSyncCheckPeriod()));
  task->Execute(*m_job);
  EXPECT_TRUE(log.Has(diag::LV_INFO, "ReplicationSyncCheck - Task executed, no need to schedule again"));
  EXPECT_TRUE(Repeats().empty());
}

TEST_F(ReplicationCheckFixture, MissingToolEndsEveryCheckOnce) {
  // With withTool false the directory holds no Corvale, while everything else is set up as usual.
  Build("", "libDbSqlite.so", false);
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  ProcessingTaskPtr version(
      new ProcessingJob::ReplicationMonitorTask(*m_shared, m_shared->ReplicationVersionCheckPeriod()));
  ProcessingTaskPtr sync(new ProcessingJob::ReplicationSyncCheckTask(*m_shared, m_shared->ReplicationSyncCheckPeriod()));
  ProcessingTaskPtr upgrade(
      new ProcessingJob::ReplicationUpgradeCheckTask(*m_shared, m_shared->ReplicationUpgradeCheckPeriod()));
  // The version check logs the missing tool and returns, whereas the other two let a SysException
  // out. None of the three may leave a repeat behind.
  version->Execute(*m_job);
  EXPECT_THROW(sync->Execute(*m_job), SysException);
  EXPECT_THROW(upgrade->Execute(*m_job), SysException);
  EXPECT_TRUE(log.Has(diag::LV_ERROR, "Cannot find Corvale, cannot start replication version check task"));
  EXPECT_EQ(log.Lines("kstr.PolicyBroker.Service.ProcessingJob.ReplicationMonitorTask").size(), 1u);
  EXPECT_TRUE(Repeats().empty());
}

TEST_F(ReplicationCheckFixture, SwitchedOffChecksNeverRunTheTool) {
  // The tool is in place here, so an empty run log shows that the switches held the tasks back and
  // not that Corvale was missing.
  Build("[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n");
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  ProcessingTaskPtr(new ProcessingJob::ReplicationMonitorTask(*m_shared, m_shared->ReplicationVersionCheckPeriod()))
      ->Execute(*m_job);
  ProcessingTaskPtr(new ProcessingJob::ReplicationSyncCheckTask(*m_shared, m_shared->ReplicationSyncCheckPeriod()))
      ->Execute(*m_job);
  ProcessingTaskPtr(new ProcessingJob::ReplicationUpgradeCheckTask(*m_shared, m_shared->ReplicationUpgradeCheckPeriod()))
      ->Execute(*m_job);
  EXPECT_TRUE(log.Has(diag::LV_INFO, "Replication version check is off"));
  EXPECT_TRUE(log.Has(diag::LV_INFO, "CheckSync - Replication sync check is off"));
  EXPECT_TRUE(log.Has(diag::LV_INFO, "CheckUpgrade - Replication upgrade check is off"));
  EXPECT_TRUE(ToolRuns().empty());
  EXPECT_TRUE(Repeats().empty());
}

TEST_F(ReplicationCheckFixture, CleanupRemovesStaleChangelistsAndKeepsPingedOnes) {
  kxtest::FakeClock clock(1700000000);
  Password secret;
  for (char c : std::string("secret")) secret.append(c);
  // Seeds the same file that Build names as the database server, so the logon below finds the
  // user.
  ASSERT_TRUE(brokertest::SeedUser(m_dir.path() + "/policy.db", "admin", secret));
  Build("");
  IDatastore& ds = m_shared->GetLocalDatastore();
  PolicyDB::PropertyBag props;
  const PolicyDB::AuthToken token = ds.Logon("admin", secret, props);
  const std::uint32_t view = ds.GetCurrentViewID(token);
  // Each allocation gets its own bag, because the new changelist's ID is read back from it.
  PolicyDB::PropertyBag first;
  PolicyDB::PropertyBag second;
  ds.AllocChangelist(token, view, "stale", first);
  ds.AllocChangelist(token, view, "pinged", second);
  const std::uint32_t stale = first.Get(PolicyDB::BagKeys::kChangelistID).GetUnit();
  const std::uint32_t pinged = second.Get(PolicyDB::BagKeys::kChangelistID).GetUnit();
  clock.Advance(KxTimePeriod(0, 0, 16));  // past the 15-minute grace period
  PolicyDB::PropertyBagList changes;
  // Both changelists are 16 minutes old by now. The ping names only one of them, so the clean-up
  // meets one on each side of the limit.
  ds.ClientPing(token, 0, {view}, {pinged}, changes);
  ProcessingTaskPtr task(new ProcessingJob::CleanupStaleDataTask(*m_shared, m_shared->CleanupPeriod()));
  task->Execute(*m_job);
  EXPECT_EQ(Repeats().size(), 1u);
  // Touching shows whether a changelist still exists: it throws for the removed one and passes for
  // the other.
  EXPECT_THROW(ds.TouchChangelist(token, stale), std::exception);
  EXPECT_NO_THROW(ds.TouchChangelist(token, pinged));
}

TEST_F(ReplicationCheckFixture, CleanupThatThrowsIsStillRescheduled) {
  Build("", "libFakeScripted.so");
  // GetSymbol gives an untyped address, so the cast has to match the function's real signature.
  // Script 6 makes the clean-up throw.
  reinterpret_cast<void (*)(int)>(m_adapter->GetSymbol("FakeScript"))(6);
  ProcessingTaskPtr task(new ProcessingJob::CleanupStaleDataTask(*m_shared, m_shared->CleanupPeriod()));
  EXPECT_THROW(task->Execute(*m_job), std::exception);
  // The repeat must be queued even though an exception left Execute; otherwise a single failure
  // would end the clean-up for as long as the broker runs.
  EXPECT_EQ(Repeats().size(), 1u);
  // A period of 0 is never rescheduled.
  reinterpret_cast<void (*)(int)>(m_adapter->GetSymbol("FakeScript"))(0);
  ProcessingTaskPtr once(new ProcessingJob::CleanupStaleDataTask(*m_shared, SysTimeInterval(0)));
  // The script is back at 0, so Execute returns normally and the empty queue is due to the
  // interval alone.
  once->Execute(*m_job);
  EXPECT_TRUE(Repeats().empty());
}

// The clean-up meets a damaged store as a call does: told once, and the
// task is not ended by it.
TEST_F(ReplicationCheckFixture, ACleanupThatMeetsADamagedStoreTellsItOnce) {
  Build("", "libFakeScripted.so");
  reinterpret_cast<void (*)(int)>(m_adapter->GetSymbol("FakeScript"))(7);
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  for (int i = 0; i < 2; ++i) {
    ProcessingTaskPtr task(new ProcessingJob::CleanupStaleDataTask(*m_shared, m_shared->CleanupPeriod()));
    EXPECT_NO_THROW(task->Execute(*m_job));
  }
  // Both rounds ask for a repeat, so the damage does not end the periodic clean-up.
  EXPECT_EQ(Repeats().size(), 2u);
  int told = 0;
  for (const diag::LogRecord& r : log.Records()) {
    // The level matters: TellStoreDamage also writes the full text at debug level, for the first
    // failure as well as for later ones, and those lines must not be counted.
    if (r.level >= diag::LV_INFO && r.text.find("scripted corruption") != std::string::npos) ++told;
  }
  EXPECT_EQ(1, told);
  reinterpret_cast<void (*)(int)>(m_adapter->GetSymbol("FakeScript"))(0);
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
