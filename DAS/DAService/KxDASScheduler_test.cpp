#include "KxDASScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

#include "DirsyncTestLog.h"
#include "DirsyncUidConfig.h"
#include "EventLogCapture.h"
#include "FakeClock.h"
#include "KxDASConfig.h"
#include "KxDASConfigMonitor.h"
#include "KxDASDirSvc.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxExit.h"
#include "KxInetAddress.h"
#include "KxLDAPRecord.h"
#include "KxLdapConfig.h"
#include "KxDASTypes.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedTimeZone.h"
#include "SleepSeam.h"
#include "SystemRandom.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

// 2024-01-05 is a Friday, 2024-01-08 a Monday (UTC).
KxTimeAndDate SchedulerAt(int day, int hour, int minute) {
  return KxTimeAndDate(1704067200 + (day - 1) * 86400 + hour * 3600 + minute * 60);
}

TEST(KxDASSchedulerRuleTest, NextTimeTable) {
  kxtest::ScopedTimeZone utc("UTC");
  const struct {
    const char* name;
    KxTimeAndDate now;
    std::uint16_t mask, start, end;
    bool ok;
    KxTimeAndDate expected;
  } cases[] = {
      {"21-6 at 22:00", SchedulerAt(2, 22, 0), 127, 21 * 60, 6 * 60, true, SchedulerAt(3, 6, 0)},
      {"21-6 at 12:00", SchedulerAt(2, 12, 0), 127, 21 * 60, 6 * 60, true, SchedulerAt(3, 6, 0)},
      {"21-6 at 03:00: next night", SchedulerAt(2, 3, 0), 127, 21 * 60, 6 * 60, true, SchedulerAt(3, 6, 0)},
      {"9-17 at 16:50", SchedulerAt(2, 16, 50), 127, 9 * 60, 17 * 60, true, SchedulerAt(2, 17, 0)},
      {"9-17 at 18:00", SchedulerAt(2, 18, 0), 127, 9 * 60, 17 * 60, true, SchedulerAt(3, 17, 0)},
      {"mask 0", SchedulerAt(2, 18, 0), 0, 9 * 60, 17 * 60, false, {}},
      {"mask 128", SchedulerAt(2, 18, 0), 128, 9 * 60, 17 * 60, false, {}},
      {"Monday only, on a Friday", SchedulerAt(5, 18, 0), 2, 9 * 60, 17 * 60, true, SchedulerAt(8, 17, 0)},
      {"Monday only, on a Monday after", SchedulerAt(8, 18, 0), 2, 9 * 60, 17 * 60, true, SchedulerAt(15, 17, 0)},
      {"start equals end", SchedulerAt(2, 10, 0), 127, 8 * 60, 8 * 60, true, SchedulerAt(3, 8, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KxTimeAndDate result;
    ASSERT_EQ(c.ok, KxDASScheduler::GetNextTime(c.now, c.mask, c.start, c.end, false, result));
    if (c.ok) {
      EXPECT_EQ(c.expected.ToString(), result.ToString());
    }
  }
}

TEST(KxDASSchedulerRuleTest, RandomOffsetIsTheSeededDrawWithinTheWindow) {
  kxtest::ScopedTimeZone utc("UTC");
  kxtest::FakeClock clock(SchedulerAt(2, 22, 0).GetAsTimestamp());
  KxTimeAndDate result;
  ASSERT_TRUE(KxDASScheduler::GetNextTime(SchedulerAt(2, 22, 0), 127, 21 * 60, 6 * 60, true, result));
  const int offset = kstr::SeededRand(static_cast<unsigned>(clock.Now().tv_sec), 1) % 480 + 1;
  EXPECT_EQ(SchedulerAt(2, 22, offset).ToString(), result.ToString());
  for (int step = 0; step < 300; ++step) {
    const KxTimeAndDate now = SchedulerAt(2, 0, step * 7);
    clock.Set(now.GetAsTimestamp() + step);
    ASSERT_TRUE(KxDASScheduler::GetNextTime(now, 127, 21 * 60, 6 * 60, true, result));
    EXPECT_GT(result, now);
    const int minute = result.GetHour() * 60 + result.GetMinute();
    EXPECT_TRUE(minute > 21 * 60 || minute <= 6 * 60) << result.ToString();
    EXPECT_LE(result, KxTimeAndDate(now.GetAsTimestamp() + 31 * 3600)) << now.ToString();
  }
}

// A job body that records each job for a named server and can hold it
// until released. Jobs of every server (the configuration monitor's) pass.
class SchedulerJobProbe {
 public:
  void Install() {
    KxDASDirSvc::SetTestBody([this](KxDASDirSvc& job) {
      if (job.GetServername().empty()) return;
      std::unique_lock<std::mutex> lock(m_mutex);
      m_jobs.push_back((job.GetKind() == KxDASDirSvc::eReset ? "reset " : "update ") + job.GetServername() + ":" +
                       std::to_string(job.GetPort()));
      m_cv.notify_all();
      // A job's Stop only sets its flag: look at it now and then.
      while (m_hold && job.IsRunning()) m_cv.wait_for(lock, std::chrono::milliseconds(5));
    });
  }
  bool WaitForJobs(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_jobs.size() >= n; });
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = hold;
    m_cv.notify_all();
  }
  std::vector<std::string> Jobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_jobs;
  bool m_hold = false;
};

std::atomic<int> g_schedulerExitStatus{-1};  // set on the loop's thread

class KxDASSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    // The jobs the scheduler runs here do nothing (the tests look at the
    // scheduling, not at the directories).
    KxDASDirSvc::SetTestBody([](KxDASDirSvc&) {});
    Configure({});
  }
  void TearDown() override {
    // After a failed assertion; a stopped scheduler returns at once, and a
    // fatal state makes IsRunning false while the pool still runs.
    if (scheduler) scheduler->Stop();
    scheduler.reset();
    kxtest::ResetPlatform();
  }
  void Configure(const kxtest::IniEntries& extra, const kxtest::IniEntries& ldap = {}) {
    kxtest::IniEntries das = extra;
    das.insert(das.end(), {{"SchedulerPollPeriod", "1"}, {"BackupPollPeriod", "1"}, {"SnapshotDir", "./snapshots/"},
                           {"DiffDir", "./diffs/"}});
    kxtest::WriteUidConfig(das, {{"SchDay", "Sun,Mon,Tue,Wed,Thu,Fri,Sat"}, {"SchStartHour", "21"}, {"SchEndHour", "6"}},
                           ldap, params, config);
    scheduler = std::make_unique<KxDASScheduler>(config, *params);
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }
  std::uint32_t NextUpdateTime() {
    DASStatusData status;
    scheduler->GetStatus(status);
    return status.nextUpdateTime;
  }

  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::ScopedTimeZone utc{"UTC"};
  kxtest::FakeClock clock{SchedulerAt(2, 12, 0).GetAsTimestamp()};
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  kxtest::EventLogCapture events;
  SchedulerJobProbe probe;
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
  std::unique_ptr<KxDASScheduler> scheduler;
};

TEST_F(KxDASSchedulerTest, RunsOneJobAtATimeAndKeepsTheSchedule) {
  probe.Install();
  probe.Hold(true);
  ASSERT_EQ(0u, scheduler->Start());
  // The time is stored after the line and the event.
  ASSERT_TRUE(kxtest::WaitFor([&] { return NextUpdateTime() != 0; }));
  const std::uint32_t next = NextUpdateTime();
  EXPECT_GE(Count("Next update is scheduled for"), 1);
  EXPECT_TRUE(events.HasEvent(0x115C0041, 0x15C8000));
  // The configuration monitor's first check queues an update of every server.
  ASSERT_TRUE(kxtest::WaitFor([&] { return scheduler->DoUpdate("dc1.example", 389) == 0; }));
  ASSERT_TRUE(probe.WaitForJobs(1));
  // The monitor's own request may come after the test's and be refused: count
  // refusals only once it has been made.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return Count("Manually update DS and send it to sync server") + Count("Cannot update at this time") >= 1;
  }));
  const int refused = Count("Failed to schedule an update. Another job is in progress");
  events.Clear();
  EXPECT_EQ(0xFFFFFFFFu, scheduler->DoUpdate("", 0));
  EXPECT_EQ(0xFFFFFFFFu, scheduler->DoReset("", 0));
  EXPECT_TRUE(events.HasEvent(0x315C0018));
  EXPECT_TRUE(events.HasEvent(0x315C0019));
  EXPECT_EQ(refused + 1, Count("Failed to schedule an update. Another job is in progress"));
  probe.Hold(false);
  ASSERT_TRUE(kxtest::WaitFor([&] { return scheduler->DoReset("dc2.example", 636) == 0; }));
  ASSERT_TRUE(probe.WaitForJobs(2));
  EXPECT_EQ((std::vector<std::string>{"update dc1.example:389", "reset dc2.example:636"}), probe.Jobs());
  ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Next update is scheduled for") >= 3; }));
  EXPECT_EQ(next, NextUpdateTime());  // an outside request does not move the schedule
  scheduler->Stop();
  EXPECT_EQ(2u, probe.Jobs().size());
}

TEST_F(KxDASSchedulerTest, StopWhileAJobRunsStopsTheJob) {
  probe.Install();
  probe.Hold(true);
  ASSERT_EQ(0u, scheduler->Start());
  ASSERT_TRUE(kxtest::WaitFor([&] { return scheduler->DoUpdate("dc1.example", 0) == 0; }));
  ASSERT_TRUE(probe.WaitForJobs(1));
  scheduler->Stop();  // the held body sees its job stopped
  EXPECT_FALSE(scheduler->IsRunning());
}

TEST_F(KxDASSchedulerTest, InvalidDirectoryTypeChangesNoName) {
  Configure({}, {{"Type", "99"}, {"MemberOfAttr", "isMemberOf"}});
  EXPECT_EQ(0xFFFFFFFFu, scheduler->UpdateFieldNames(false));
  EXPECT_EQ(1, Count("Invalid Directory Server type. Please configure Directory Service."));
  EXPECT_TRUE(events.HasEvent(0x315C001A, 0x15C8000));
  EXPECT_EQ("memberOf", KxLDAPRecord::GetMemberOfAttribute());
}

TEST_F(KxDASSchedulerTest, FieldNamesFromDirectoryAndIni) {
  const struct {
    const char* name;
    kxtest::IniEntries ini;
    std::string memberOf, membership;
  } cases[] = {
      {"directory names", {}, "isMemberOf", ""},
      {"ini overrides", {{"MemberOfAttribute", "iniMemberOf"}, {"GroupMembershipAttribute", "iniMember"}},
       "iniMemberOf", "iniMember"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KxLDAPRecord::ResetAttributeNames();
    Configure(c.ini, {{"Type", "1"}, {"MemberOfAttr", "isMemberOf"}});
    // The directory's member name is its type's rule unless the ini names one.
    const std::string membership = c.membership.empty() ? config.getLdapConfig().getMemberAttr() : c.membership;
    ASSERT_FALSE(membership.empty());
    EXPECT_EQ(0u, scheduler->UpdateFieldNames(true));
    EXPECT_EQ(c.memberOf, KxLDAPRecord::GetMemberOfAttribute());
    EXPECT_EQ(membership, KxLDAPRecord::GetGroupMembershipAttribute());
    for (const std::string& ignored : {membership, KxLDAPRecord::GetPrimaryGroupAttribute(),
                                       std::string("KxNestedGroup")})
      EXPECT_TRUE(KxLDAPRecord::IsIgnored(ignored)) << ignored;
  }
}

TEST_F(KxDASSchedulerTest, StopReturnsWhenTheLoopWasNeverQueued) {
  scheduler->Stop();
  EXPECT_FALSE(scheduler->IsRunning());
}

TEST_F(KxDASSchedulerTest, SecondStopReturnsAtOnce) {
  ASSERT_EQ(0u, scheduler->Start());
  // The monitor has run (its first check) and the loop waits.
  ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Manually update DS and send it to sync server") >= 1; }));
  ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Next update is scheduled for") >= 1; }));
  scheduler->Stop();
  scheduler->Stop();  // used to wait again on the monitor's spent stop event
  EXPECT_FALSE(scheduler->IsRunning());
}

TEST_F(KxDASSchedulerTest, FatalStateEndsTheLoopThroughTheExitHook) {
  kstr::SetExitHook([](int status) { g_schedulerExitStatus = status; });
  g_schedulerExitStatus = -1;
  // The fatal line comes from a job, as in service: the loop resets the
  // error state before each job and after each round, so a line logged from
  // another thread at that moment would be wiped. The configuration
  // monitor's first check queues the job.
  KxDASDirSvc::SetTestBody([](KxDASDirSvc&) { DAS_LOG(KxDASLogger::eSeverityFatal, "scheduler test fatal"); });
  ASSERT_EQ(0u, scheduler->Start());
  // The loop and the monitor each end on the fatal state with "DAS exits".
  ASSERT_TRUE(kxtest::WaitFor([&] { return Count("DAS exits") >= 2; }));
  EXPECT_EQ(0, g_schedulerExitStatus.load());
  scheduler->Stop();
  EXPECT_EQ(1, Count("scheduler test fatal"));
  EXPECT_EQ(2, Count("DAS exits"));
}

TEST_F(KxDASSchedulerTest, PoolLeavesRoomForThePipeline) {
  EXPECT_EQ(7, KxDASScheduler::PoolThreads(6, true));
  EXPECT_EQ(3, KxDASScheduler::PoolThreads(1, false));
  Configure({{"MaxThreads", "1"}});
  ASSERT_EQ(0u, scheduler->Start());
  EXPECT_EQ(4, scheduler->GetThreadPool()->GetMaxThreads());
  EXPECT_EQ(1, Count("Thread pool raised to 4 threads (MaxThreads 1)"));
  scheduler->Stop();
}

TEST_F(KxDASSchedulerTest, MonitorActsOnceOnAChangeOrARestRequest) {
  KxDASConfigMonitor monitor(scheduler.get(), config, *params);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(monitor.MonitorConfig("das.ini"));  // the first check counts as a change
  EXPECT_EQ(0xFFFFFFFFu, scheduler->DoUpdate("x", 0));  // an update of every server is queued
  EXPECT_EQ(1, Count("Manually update DS and send it to sync server"));
  EXPECT_FALSE(monitor.MonitorConfig("das.ini"));
  monitor.StartRestSync();
  EXPECT_TRUE(monitor.MonitorConfig("das.ini"));
  EXPECT_FALSE(monitor.MonitorConfig("das.ini"));
  EXPECT_EQ(2, Count("Manually update DS and send it to sync server"));
  EXPECT_EQ(2, Count("Failed to schedule an update. Another job is in progress"));  // one queued already
  // A request during a job is refused and not retried.
  KxDASLogger::s_tLogger.SetDASStatus(DAS_DS_SYNCHRONIZE);
  monitor.StartRestSync();
  EXPECT_TRUE(monitor.MonitorConfig("das.ini"));
  EXPECT_EQ(1, Count("DAS is currently synching with DS.  Cannot update at this time."));
  KxDASLogger::s_tLogger.SetDASStatus(DAS_IDLE);
  EXPECT_FALSE(monitor.MonitorConfig("das.ini"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(3u, static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')));
  EXPECT_NE(std::string::npos, out.find("DAS config changed, reload\n"));
}

TEST_F(KxDASSchedulerTest, MonitorEndsWhenUidModeIsLeftOrTheStateIsFatal) {
  for (bool fatal : {true, false}) {  // the second case leaves UID mode for good
    SCOPED_TRACE(fatal);
    KxDASConfigMonitor::ResetFileStatus();
    KxDASLogger::s_tLogger.ResetAll();
    kstr::SetExitHook([](int status) { g_schedulerExitStatus = status; });
    g_schedulerExitStatus = -1;
    kxtest::SleepSeam sleeps;
    testing::internal::CaptureStdout();
    KxDASConfigMonitor monitor(nullptr, config, *params);
    std::thread loop([&] { monitor.Run(); });
    EXPECT_TRUE(sleeps.WaitForSleeps(1));
    if (fatal) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "monitor test fatal");
    } else {
      kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "0"}}}, {"UIDService", {}}, {"LDAP", {}}});
      // A modification time the monitor has not seen.
      std::filesystem::last_write_time("das.ini", std::filesystem::last_write_time("das.ini") + std::chrono::hours(1));
    }
    // The check after this sleep re-reads das.ini; the loop's test after the
    // next one ends it.
    sleeps.Complete();
    sleeps.Complete();
    loop.join();
    monitor.Stop();  // returns: the loop has ended
    monitor.Stop();  // and again: the spent stop event is not waited on
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fatal ? 0 : -1, g_schedulerExitStatus);
    EXPECT_EQ(1, Count("DAS exits"));  // from the fatal case only
  }
  KxDASLogger::s_tLogger.ResetAll();
}

TEST_F(KxDASSchedulerTest, FindFiltersAreBuiltWithTheNameEscaped) {
  KxLdapConfig ldap;
  ldap.setType(1);
  ldap.setUserFilter("UF");
  ldap.setGroupFilter("GF");
  ldap.setDomainFilter("DF");
  ldap.setUserIDAttr("UIA");
  ldap.setGroupAttr("GA");
  const std::string dna = ldap.getUserDNAttr();
  const struct {
    DASSearchType type;
    std::string name, filter, expected;
  } cases[] = {
      {DAS_FIND_USER, "jo", "UF", "(&UF(|(" + dna + "=*jo*)(UIA=*jo*)))"},
      {DAS_FIND_GROUP, "", "GF", "(&GF(GA=*))"},
      {DAS_FIND_OU, "x", "DF", "(&DF(ou=*x*))"},
      {DAS_FIND_GROUP, "a)(b*c\\d", "GF", "(&GF(GA=*a\\29\\28b\\2ac\\5cd*))"},
      {DAS_FIND_GROUP, std::string("n\0u", 3), "GF", "(&GF(GA=*n\\00u*))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    scheduler->AdjustFilter(ldap, c.type, c.name, c.filter, out);
    EXPECT_EQ(c.expected, out);
  }
  std::string out = "unchanged";
  scheduler->AdjustFilter(ldap, DAS_FIND_ALL, "x", "F", out);
  EXPECT_EQ("unchanged", out);
  for (const auto& [given, configured] : std::vector<std::pair<std::string, std::string>>{
           {"", "DF"}, {"domain", "DF"}, {"user", "UF"}, {"group", "GF"}, {"User", "User"}, {"(cn=x)", "(cn=x)"}}) {
    std::string filter = given;
    KxDASScheduler::GetFilter(ldap, filter);
    EXPECT_EQ(configured, filter) << given;
  }
}

TEST_F(KxDASSchedulerTest, UnknownRequestsAreErrors) {
  StringList_t result = {"kept"};
  DASTestStatus status = TEST_SUCCESS;
  EXPECT_EQ(0u, scheduler->DoFind("", 0, "", "", "", "", "x", static_cast<DASSearchType>(7), status, result));
  EXPECT_EQ(DAS_ERROR, status);
  EXPECT_EQ(StringList_t{"kept"}, result);
  status = TEST_SUCCESS;
  EXPECT_EQ(0u, scheduler->DoTest("not.configured", 0, "", "", "", status));
  EXPECT_EQ(DAS_ERROR, status);
}

}  // namespace
