/*
 * Runs whole sending passes and the backup-restore job against a fake synchronisation service on
 * the loopback address, with real files in a temporary working directory. The first fixture writes
 * the configuration, opens the run gate and offers views of what the service received, what is
 * left on disk and what was logged. The second adds a scheduler and runs the backup job on its own
 * thread, where tests wake it and watch log lines, events and the backup's empty state. The last
 * test joins both halves in one scheduler-driven update. Platform state is process-wide, so it is
 * reset before and after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "DirsyncTestLog.h"
#include "DirsyncUidConfig.h"
#include "EventLogCapture.h"
#include "FakeSyncService.h"
#include "KxDASConfig.h"
#include "DirsyncRecordBuilder.h"
#include "KxDASBackupJob.h"
#include "KxDASDSStorage.h"
#include "KxDASDirSvc.h"
#include "KxDASLDIFStorageTask.h"
#include "KxDASDSBackup.h"
#include "KxDASScheduler.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASSyncService.h"
#include "KxDSFile.h"
#include "KxFileSystem.h"
#include "KxInetAddress.h"
#include "KxPath.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "SleepSeam.h"
#include "TempCwd.h"
#include "WaitFor.h"

#include <future>
#include <thread>

namespace {

class SyncSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own host name is made to resolve to loopback, so the tests do not depend on
    // the name service of the host they run on.
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    Configure({});
    KxDASSyncService::Start();
  }
  void TearDown() override { kxtest::ResetPlatform(); }
  // Can be called again within a test to change settings. `params` and `config` are refilled in
  // place, so create clients after the call. Port 0 stands for the port of the fixture's fake
  // service.
  void Configure(const kxtest::IniEntries& extra, const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
    kxtest::IniEntries das = extra;
    das.insert(das.end(), {{"HttpsEnabled", "0"}, {"SnapshotDir", "./snapshots/"}, {"DiffDir", "./diffs/"}});
    kxtest::WriteUidConfig(das, {{"SyncServiceAddress", address}, {"SyncServicePort", std::to_string(port ? port : fake.Port())}},
                           {}, params, config);
    // The backup is a singleton set up from the parameters, so it is dropped and built again
    // whenever these change.
    KxDASDSBackup::DestroyInstance();
    ASSERT_TRUE(KxDASDSBackup::Initialize(*params));
    ASSERT_TRUE(KxDSFile::CheckCreateFolder("diffs/") && KxDSFile::CheckCreateFolder("diffs/post/"));
  }
  // Bare names of the files (not folders) in `folder`.
  static std::set<std::string> Files(const std::string& folder) {
    std::vector<KxPath> entries;
    std::set<std::string> names;
    KxDSFile::GetFilesInDirectory(folder, entries, true);
    for (const KxPath& e : entries)
      if (e.GetPath() != "." && e.GetPath() != ".." && !KxFileSystem::IsDir(KxPath(folder + e.GetPath())))
        names.insert(e.GetPath());
    return names;
  }
  // Flattens requests to "METHOD name=body" in order of arrival, for example "PUT
  // DAS-1.ldif=DAS-1.ldif", so that one comparison covers method, order and content.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const auto& r : fake.Requests()) sent.push_back(r.method + " " + r.path.substr(r.path.rfind('/') + 1) + "=" + r.body);
    return sent;
  }
  DASStatusTypeLcl SSStatus() const {
    DASStatusData status;
    KxDASLogger::s_tLogger.GetStatus(status);
    return status.lastSSStatus;
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }

  // Declared first because members are built in declaration order: the platform is reset before
  // the resolver, the captures and the configuration attach to it.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  kxtest::EventLogCapture events;
  kxtest::SleepSeam sleeps;
  kxtest::FakeSyncService fake;
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
};

TEST_F(SyncSendTest, EmptyFoldersSendNothing) {
  KxDASSyncService client(config);
  EXPECT_EQ(KxDASSyncService::Success, client.Send());
  EXPECT_EQ(1, Count("No file(s) to synchronize."));
  EXPECT_TRUE(events.HasEvent(0x115C0042, 0x15C8000));
  EXPECT_EQ(STATUS_SUCCESS, static_cast<int>(SSStatus()));
  EXPECT_FALSE(KxDASDSBackup::GetInstance()->IsFilesSent());
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(sleeps.Requested().empty());
}

// The files are created as 3, 1, 2 but must go out by name. DAS-1 gets 200 and is removed, DAS-2
// gets 500 and stays, and DAS-3 is never tried because the pass stops at the first failure. A
// response problem is not retried, hence no sleep.
TEST_F(SyncSendTest, ChangeFilesGoInOrderAndAFailureKeepsTheRest) {
  for (const char* name : {"DAS-3.ldif", "DAS-1.ldif", "DAS-2.ldif"}) kxtest::WriteFile(std::string("diffs/") + name, name);
  fake.AddReply(200);
  fake.AddReply(500);
  KxDASSyncService client(config);
  EXPECT_EQ(KxDASSyncService::ResponseProblem, client.Send());
  EXPECT_EQ((std::vector<std::string>{"PUT DAS-1.ldif=DAS-1.ldif", "PUT DAS-2.ldif=DAS-2.ldif"}), Sent());
  EXPECT_EQ((std::set<std::string>{"DAS-2.ldif", "DAS-3.ldif"}), Files("diffs/"));
  EXPECT_EQ(STATUS_OTHER, static_cast<int>(SSStatus()));
  EXPECT_TRUE(KxDASDSBackup::GetInstance()->IsFilesSent());  // the first was delivered
  EXPECT_TRUE(sleeps.Requested().empty());
  // The delivered file is in the backup.
  EXPECT_TRUE(KxFileSystem::Exists(KxPath(KxDASDSBackup::GetInstance()->GetBackupFolder() + "DAS-1.ldif")));
}

// Covers the branches of GetPostFileName(). Counting "." and "..", the post folder holds 2, 4, 5,
// 3, 4 and 5 entries in the order of the cases. D.ldif waits in each of them: it is dropped unsent
// when a new post file is built and sent after an old one or when there is none.
TEST_F(SyncSendTest, PostFolderStates) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> post;  // name, content ("" = post.ini naming P.ldif)
    std::vector<std::string> sent;
    std::set<std::string> diffLeft;
  } cases[] = {
      {"no file", {}, {"PUT D.ldif=d"}, {}},
      {"temp files, no ini", {{"t2", "2"}, {"t1", "1"}}, {"POST *=12"}, {}},
      {"ini and temp files, post file missing", {{"post.ini", ""}, {"t2", "2"}, {"t1", "1"}}, {"POST P.ldif=12"}, {}},
      {"ini only, post file missing", {{"post.ini", ""}}, {"PUT D.ldif=d"}, {}},
      {"ini and post file", {{"post.ini", ""}, {"P.ldif", "old"}}, {"POST P.ldif=old", "PUT D.ldif=d"}, {}},
      {"ini, post file and temp files", {{"post.ini", ""}, {"P.ldif", "old"}, {"t1", "1"}},
       {"POST P.ldif=old", "PUT D.ldif=d"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case keeps the requests of earlier cases out of the comparison.
    kxtest::FakeSyncService service;
    Configure({}, "127.0.0.1", service.Port());
    KxDSFile::DeleteAllFiles("diffs/post/");
    KxDSFile::DeleteAllFiles("diffs/");
    kxtest::WriteFile("diffs/D.ldif", "d");
    for (const auto& [name, content] : c.post) {
      if (name == "post.ini")
        kxtest::WriteIni("diffs/post/post.ini", {{"PostFile", {{"Filename", "P.ldif"}}}});
      else
        kxtest::WriteFile("diffs/post/" + name, content);
    }
    const std::size_t before = 0;
    KxDASSyncService pass(config);
    EXPECT_EQ(KxDASSyncService::Success, pass.Send());
    std::vector<std::string> sent;
    const auto requests = service.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      std::string name = requests[i].path.substr(requests[i].path.rfind('/') + 1);
      // A generated name depends on the local address and on the search for a unique name, so it
      // is replaced by "*". P.ldif, taken from post.ini, has to appear literally.
      if (requests[i].method == "POST" && name != "P.ldif") name = "*";
      sent.push_back(requests[i].method + " " + name + "=" + requests[i].body);
    }
    EXPECT_EQ(c.sent, sent);
    EXPECT_EQ(c.diffLeft, Files("diffs/"));
    EXPECT_TRUE(Files("diffs/post/").empty());
  }
}

TEST_F(SyncSendTest, EmptyAddressWithFilesWaitingIsANetworkProblemWithoutWait) {
  Configure({{"SyncServiceRetryCount", "3"}}, "");
  // A file has to be waiting: with empty folders the pass never reaches the address and ends as
  // Success.
  kxtest::WriteFile("diffs/DAS-1.ldif", "x");
  KxDASSyncService client(config);
  EXPECT_EQ(KxDASSyncService::NetworkProblem, client.Send());
  EXPECT_EQ(1, Count("Sync.Service address is not configured"));
  EXPECT_EQ(STATUS_NETWORK, static_cast<int>(SSStatus()));
  // Three attempts would allow two waits, but the pass breaks off before the first one.
  EXPECT_TRUE(sleeps.Requested().empty());
  EXPECT_EQ(std::set<std::string>{"DAS-1.ldif"}, Files("diffs/"));
}

TEST_F(SyncSendTest, RetryIntervalIsBoundedToADay) {
  Configure({{"SyncServiceRetryCount", "1000"}, {"SyncServiceRetryInterval", "100"}});
  // 1000 waits of 86000 ms make 86000 s, just under the 86400 s of a day; one second more per wait
  // would exceed it.
  EXPECT_EQ(86000u, params->GetSSRetryDelay());
}

// At level 0 the delivered file is deleted without a copy in the backup folder, yet the flag must
// still reach the backup object.
TEST_F(SyncSendTest, WithoutBackupsTheFilesSentFlagIsStillHandedOver) {
  Configure({{"BackupLevel", "0"}});
  kxtest::WriteFile("diffs/DAS-1.ldif", "x");
  KxDASSyncService client(config);
  EXPECT_EQ(KxDASSyncService::Success, client.Send());
  EXPECT_TRUE(Files("diffs/").empty());
  EXPECT_FALSE(KxFileSystem::Exists(KxPath(KxDASDSBackup::GetInstance()->GetBackupFolder() + "DAS-1.ldif")));
  EXPECT_TRUE(KxDASDSBackup::GetInstance()->IsFilesSent());
}

// The backup-restore job on a thread of its own, against the fake service.
class BackupJobTest : public SyncSendTest {
 protected:
  void SetUp() override {
    SyncSendTest::SetUp();
    Prepare({});
  }
  // The job thread is joined before the scheduler goes, because the job was created with a pointer
  // to it. A std::thread destroyed while still joinable would also end the process.
  void TearDown() override {
    StopJob();
    scheduler.reset();
    SyncSendTest::TearDown();
  }
  // Starts over with new settings: ends the running job, releases its singleton, and creates
  // scheduler and job again. BackupPost() puts an entry into the backup so that IsEmpty() begins
  // as false; tests read a later change to true as a confirmed delivery.
  void Prepare(const kxtest::IniEntries& extra) {
    StopJob();
    kxtest::IniEntries ini = {{"BackupPollPeriod", "0"}};
    ini.insert(ini.end(), extra.begin(), extra.end());
    Configure(ini);
    scheduler.reset();
    KxDASBackupJob::Release();
    scheduler = std::make_unique<KxDASScheduler>(config, *params);
    job = KxDASBackupJob::GetInstance(scheduler.get());
    ASSERT_TRUE(KxDASDSBackup::GetInstance()->BackupPost("P.ldif"));
    ASSERT_FALSE(KxDASDSBackup::GetInstance()->IsEmpty());
    thread = std::thread([this] { job->Run(); });
  }
  void StopJob() {
    if (!thread.joinable()) return;
    job->Stop();
    thread.join();
  }
  // Nothing is uploaded in the tests that use this, so each request counted is a status ask.
  std::size_t Asks() const { return fake.Requests().size(); }

  std::unique_ptr<KxDASScheduler> scheduler;
  KxDASBackupJob* job = nullptr;
  std::thread thread;
};

// A pending answer leads to one ask plus the retries: 60 gives 61. A count of 0 is expected to
// give 2, so one repeat remains even then. The backup must survive, since pending confirms
// nothing.
TEST_F(BackupJobTest, PendingAnswersAreAskedAgainUpToTheRetryCount) {
  const struct {
    const char* retries;
    std::size_t asks;
  } cases[] = {{"60", 61}, {"0", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    Prepare({{"BackupRetryCount", c.retries}});
    // The log capture spans both cases, so the line is counted before the wake-up and the round is
    // over once the count has grown.
    const int waited = Count("Backup-Restore job is going to wait until next update.");
    fake.ClearStatusBodies();
    fake.AddStatusBody("x status pending");
    const std::size_t before = Asks();
    job->Wakeup();
    ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Backup-Restore job is going to wait until next update.") > waited; }));
    EXPECT_EQ(c.asks, Asks() - before);
    EXPECT_FALSE(KxDASDSBackup::GetInstance()->IsEmpty());
  }
}

TEST_F(BackupJobTest, DeliveredResetsAndFailedRestores) {
  fake.AddStatusBody("x status success");
  job->Wakeup();
  ASSERT_TRUE(kxtest::WaitFor([&] { return KxDASDSBackup::GetInstance()->IsEmpty(); }));
  EXPECT_EQ(1, Count("Backup-Restore job. Files are succesfully delivered to Sync.Server."));
  ASSERT_TRUE(kxtest::WaitFor([&] { return job->IsWaiting(); }));  // set just after the reset
  job->Sleep();  // already asleep: returns at once

  // The first half emptied the backup, so it is filled again before the failed answer is tried.
  Prepare({});
  fake.ClearStatusBodies();
  fake.AddStatusBody("x status fail\nx file zz.ldif");
  job->Wakeup();
  ASSERT_TRUE(kxtest::WaitFor([&] { return events.HasEvent(0x115C0045, 0x15C8000); }));
  EXPECT_EQ("zz.ldif", events.ArgsOf(0x115C0045));
  ASSERT_TRUE(kxtest::WaitFor([&] { return job->IsWaiting(); }));
  EXPECT_EQ(1, Count("Backup-Restore job. Sync.Server reported error for file.zz.ldif. Restoring snapshots"));
  // Whether the restore itself works is left open here; the event and the log line have to agree,
  // both present or both absent.
  EXPECT_EQ(events.HasEvent(0x315C001D), Count("Failed to restore snapshots for zz.ldif file.") == 1);
}

// The scheduler puts the job to sleep while its ask is under way; Sleep()
// may return at once (a post left from the job's sleeping passes). The
// answer that comes late must not act under the update that now runs.
TEST_F(BackupJobTest, ALateAnswerAfterSleepIsDropped) {
  for (const char* answer : {"x status success", "x status fail\nx file zz.ldif"}) {
    SCOPED_TRACE(answer);
    Prepare({});
    std::promise<void> asked, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    // Holds the service's answer back until `release` is set. A promise can be set only once, and
    // a second set_value() would throw, so `first` lets just the first ask signal. The shared
    // future lets later asks pass the same point.
    fake.SetBeforeStatus([&asked, released, &first] {
      if (first.exchange(false)) asked.set_value();
      released.wait();
    });
    fake.ClearStatusBodies();
    fake.AddStatusBody(answer);
    const int dropped = Count("answer dropped");
    job->Wakeup();
    asked.get_future().wait();
    // Runs on a thread of its own, as Sleep() may block until the ask ends, and that ask is
    // waiting for this test to release it.
    std::thread sleeper([this] { job->Sleep(); });
    // The answer is released only once the job counts as waiting; released earlier, it would be an
    // ordinary answer and not a late one.
    ASSERT_TRUE(kxtest::WaitFor([&] { return job->IsWaiting(); }));
    release.set_value();
    sleeper.join();
    ASSERT_TRUE(kxtest::WaitFor([&] { return Count("answer dropped") > dropped; }));
    // The hook refers to locals of this loop round, so it is removed before they go out of scope.
    fake.SetBeforeStatus(nullptr);
    EXPECT_FALSE(KxDASDSBackup::GetInstance()->IsEmpty());
    EXPECT_EQ(0, Count("Files are succesfully delivered"));
    EXPECT_FALSE(events.HasEvent(0x115C0045));
  }
}

TEST_F(BackupJobTest, NoAskWithoutFullBackupOrPrePing) {
  Prepare({{"BackupLevel", "1"}, {"EnableBackupPrePing", "0"}});
  fake.AddStatusBody("x status success");
  job->Wakeup();
  KxDASDSBackup::GetInstance()->SetFilesSent(true);
  KxDASBackupJob::PingDASStatus(scheduler.get());
  // The absence of a request gives nothing to wait for, so a short fixed time is allowed in which
  // a wrong ask would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0u, Asks());
  Prepare({{"EnableBackupPrePing", "0"}});
  KxDASDSBackup::GetInstance()->SetFilesSent(true);
  KxDASBackupJob::PingDASStatus(scheduler.get());
  EXPECT_EQ(0u, Asks());
  // Prepare() has already ended jobs and logged this line, so the check is for one more and not
  // for a total.
  const int finished = Count("Backup-Restore job finished.");
  StopJob();  // ends the job's wait
  EXPECT_EQ(finished + 1, Count("Backup-Restore job finished."));
}

// With the gate closed GetLastStatus() returns TrSuccess although nobody was asked. The job must
// not take that for a confirmed delivery and drop the backup.
TEST_F(BackupJobTest, AnAnswerDuringAStopResetsNothing) {
  KxDASSyncService::Stop();  // the closed gate answers "success" without asking
  KxDASDSBackup::GetInstance()->SetFilesSent(true);
  KxDASBackupJob::PingDASStatus(scheduler.get());
  job->Wakeup();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StopJob();
  EXPECT_FALSE(KxDASDSBackup::GetInstance()->IsEmpty());
  EXPECT_EQ(0, Count("Files are succesfully delivered"));
}

// One update run end to end: the scheduler's job stores three records
// through an LDIF storage task and sends; the backup job, woken, asks and
// drops the backup.
TEST_F(SyncSendTest, UpdateRunDeliversAndTheBackupJobConfirms) {
  Configure({{"SchedulerPollPeriod", "1"}, {"BackupPollPeriod", "0"}});
  fake.AddStatusBody("x status success");
  KxDASScheduler scheduler(config, *params);
  // Starts at -1, which is no Result_t value, so a body that never ran cannot pass for a result.
  std::atomic<int> sendResult{-1};
  // Takes the place of the directory work in the update run. It captures locals of this test by
  // reference, so the scheduler has to be stopped before they go.
  KxDASDirSvc::SetTestBody([&](KxDASDirSvc&) {
    KxDASDSStorage& users = KxDASDSStorage::GetStorage(config, "server1", "");
    users.Open();  // a first run leaves the snapshot the next one compares with
    users.Close();
    users.Open();
    {
      KxDASLDIFStorageTask task(users, *scheduler.GetThreadPool(), nullptr);
      for (const char* name : {"ann", "bob", "cy"}) {
        KxDSLDAPRecord* r = users.CreateNewRecord("server1");
        kxtest::FillRecord(*r, {{"dn", std::string("CN=") + name + ",DC=corp"}, {"objectGUID", std::string(name) + "-g"}});
        r->SetLDIFState(KxDSLDAPRecord::eAdd, nullptr);
        task.Push(r);
      }
      users.Wait();
      task.Finalize();
    }
    users.Close();
    KxDASSyncService client(config);
    sendResult = client.Send();
    if (sendResult == KxDASSyncService::Success) KxDASBackupJob::GetInstance()->Wakeup();
  });
  // Stops the scheduler however the test ends: destroying a running one
  // leaves its loop on a freed object.
  struct StopAtEnd {
    KxDASScheduler& scheduler;
    bool stopped = false;
    void Stop() {
      // The exchange makes a second call do nothing, so the explicit stop below and the destructor
      // can both run. Declared after the scheduler, this object is destroyed before it.
      if (!std::exchange(stopped, true)) scheduler.Stop();
    }
    ~StopAtEnd() { Stop(); }
  } stopAtEnd{scheduler};
  // The update run is the configuration monitor's: its first check queues
  // an update of every server (a request of our own would race it).
  ASSERT_EQ(0u, scheduler.Start());
  // An empty backup alone proves nothing, as it is also empty before the run. Two requests, the
  // upload and the status ask, show that the whole path was taken.
  ASSERT_TRUE(kxtest::WaitFor([&] { return KxDASDSBackup::GetInstance() && KxDASDSBackup::GetInstance()->IsEmpty() &&
                                           fake.Requests().size() >= 2; }));
  stopAtEnd.Stop();
  EXPECT_EQ(KxDASSyncService::Success, sendResult.load());
  const auto requests = fake.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("PUT", requests[0].method);
  for (const char* name : {"CN=ann,", "CN=bob,", "CN=cy,"})
    EXPECT_NE(std::string::npos, requests[0].body.find(name)) << name;
  EXPECT_EQ("/dasstatus", requests[1].path);
  EXPECT_TRUE(Files("diffs/").empty());
}

}  // namespace
