/*
 * Checks the frame around a directory job: the order of the servers, when snapshots are reset, and
 * what failures and stops do to the rest of the run. A scripted job takes the place of the real
 * work per server, so these runs contact no directory. Each test writes its server list first,
 * starts the job, and then compares the recorded names, the log lines, the events and the job
 * status. The last tests run a job through KxDASDirSvcTask, which owns the job it is given.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DirsyncJobFixture.h"
#include "KxDASDirSvc.h"
#include "KxDASDirSvcReset.h"
#include "KxDASDirSvcTask.h"
#include "KxDASLogger.h"

namespace {

// A job whose servers run a scripted body; counts its post-processing.
class ScriptedJob : public KxDASDirSvc {
 public:
  // The script receives the job itself, so that it can stop it from inside a server's turn.
  typedef std::function<KxErrorCode(ScriptedJob& job, const std::string& server)> Script_t;
  ScriptedJob(KxDASScheduler& scheduler, Script_t script) : KxDASDirSvc(scheduler), m_script(std::move(script)) {}
  KxErrorCode ProcessServer(KxLdapServerConfig& rServer, KxDASConfig&) override {
    // The name is recorded before the script runs, so a server that fails or stops the job is
    // still listed.
    processed.push_back(rServer.m_serverName);
    // Without a script every server succeeds.
    return m_script ? m_script(*this, rServer.m_serverName) : 0;
  }
  KxErrorCode PostProcess() override {
    ++postProcessed;
    return 0;
  }
  bool IsReset() const override { return false; }

  std::vector<std::string> processed;
  int postProcessed = 0;

 private:
  Script_t m_script;
};

class DirSvcFrameTest : public kxtest::DirsyncJobFixture {
 protected:
  // Port and credentials are mere filler, since the scripted job does not connect. An empty list
  // configures no server at all.
  void Servers(const std::vector<std::string>& names) {
    std::vector<kxtest::JobServer> servers;
    for (const std::string& n : names) servers.push_back({n, 389, "u", "p", {}});
    Configure(servers);
  }
  // The folder must exist already, as a stream that cannot open its file reports nothing here.
  // Both callers run KxDASDSStorage::Reset beforehand.
  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string ArgsOf(KxErrorCode id) const { return events.ArgsOf(id); }
};

TEST_F(DirSvcFrameTest, ServersRunInCaseInsensitiveOrderOnce) {
  // "Srv1" and "srv1" are one server, so five entries give four runs and the first spelling is
  // kept. A plain byte order would put "a" last instead of first.
  Servers({"B", "a", "C", "Srv1", "srv1"});
  ScriptedJob job(*scheduler, nullptr);
  job.Start();
  EXPECT_EQ((std::vector<std::string>{"a", "B", "C", "Srv1"}), job.processed);
  EXPECT_EQ(1, job.postProcessed);
  for (const char* name : {"a", "B", "C", "Srv1"})
    EXPECT_EQ(1, Count(std::string("Successfully processed Directory Server: ") + name)) << name;
  // A run without errors leaves the status at eInProcess, not at eIdle.
  EXPECT_EQ(KxDASDirSvc::eInProcess, job.GetStatus());

  // Restricted to one name, in any case; to an unknown name: none, but post-processed.
  ScriptedJob one(*scheduler, nullptr);
  one.SetServername("SRV1", 389);
  one.Start();
  EXPECT_EQ((std::vector<std::string>{"Srv1"}), one.processed);
  ScriptedJob unknown(*scheduler, nullptr);
  unknown.SetServername("nowhere", 389);
  unknown.Start();
  EXPECT_TRUE(unknown.processed.empty());
  EXPECT_EQ(1, unknown.postProcessed);
}

TEST_F(DirSvcFrameTest, NoServerResetsBeforeAndAfter) {
  // An empty list is treated as a new directory before the servers' turn and as an empty result
  // after it, and each of the two starts a nested reset job.
  Servers({});
  ScriptedJob job(*scheduler, nullptr);
  job.Start();
  EXPECT_TRUE(job.processed.empty());
  EXPECT_EQ(1, job.postProcessed);
  EXPECT_EQ(1, Count("New Directory Server is detected. Performing a full update"));
  EXPECT_EQ(1, Count("No post file is created and send and snapshots are empty. Deleting snapshots"));
  EXPECT_EQ(2, Count("Successfully processed Directory Server: Reset"));
  // The outer job and its two resets.
  EXPECT_EQ(3, Count("DAS job started at "));
  EXPECT_EQ(3, Count("DAS job finished at "));
}

TEST_F(DirSvcFrameTest, FailureOnTheSecondServerResetsOnlyWhenBothWereNew) {
  // The pass with new servers has to come first, while no snapshot files have been made yet.
  for (bool bothNew : {true, false}) {
    SCOPED_TRACE(bothNew);
    Servers({"one", "two"});
    if (!bothNew) {
      ASSERT_TRUE(KxDASDSStorage::Reset(*params));
      // An existing snapshot file marks a server as known, whatever it contains.
      Touch(SnapshotFile("one"));
      Touch(SnapshotFile("two"));
    }
    events.Clear();
    KxDASLogger::s_tLogger.Reset(100);
    // The log is not cleared between the passes, so the count is taken before each run: it goes
    // from 0 to 1 in the first pass and stays at 1 in the second.
    const int resets = Count("Error on processing new server. Deleting snapshots");
    ScriptedJob job(*scheduler, [](ScriptedJob&, const std::string& server) -> KxErrorCode {
      if (server != "two") return 0;
      DAS_LOG(KxDASLogger::eSeverityError, "scripted failure");
      return 0xFFFFFFFF;
    });
    job.Start();
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), job.processed);
    EXPECT_EQ(1, job.postProcessed);
    EXPECT_EQ("two", ArgsOf(0x315C0011));
    EXPECT_EQ(KxDASDirSvc::eHasError, job.GetStatus());
    EXPECT_EQ(resets + (bothNew ? 1 : 0), Count("Error on processing new server. Deleting snapshots"));
  }
  EXPECT_EQ(2, Count("Failed to process Directory Server: two"));
}

TEST_F(DirSvcFrameTest, FailuresCountWithTheLogAtFatalOnly) {
  Servers({"one"});
  // At this level the error line itself is not written, yet the failure must still reach the event
  // log and the job status. Error counting may therefore not depend on the log level.
  kxtest::LogCapture fatalOnly{"DAS", kstr::diag::LV_FATAL};
  ScriptedJob job(*scheduler, [](ScriptedJob&, const std::string&) -> KxErrorCode {
    DAS_LOG(KxDASLogger::eSeverityError, "scripted failure");
    return 0xFFFFFFFF;
  });
  job.Start();
  EXPECT_TRUE(events.HasEvent(0x315C0011, 0x15C8000));
  EXPECT_EQ(KxDASDirSvc::eHasError, job.GetStatus());
}

TEST_F(DirSvcFrameTest, AStopEndsTheLoopWithoutAFailureOrPostProcessing) {
  Servers({"a", "b", "c"});
  ScriptedJob job(*scheduler, [](ScriptedJob& self, const std::string&) -> KxErrorCode {
    self.Stop();
    return 0;
  });
  job.Start();
  EXPECT_EQ((std::vector<std::string>{"a"}), job.processed);
  EXPECT_EQ(0, job.postProcessed);
  EXPECT_EQ(0, Count("Failed to process Directory Server"));
  EXPECT_EQ(1, Count("DAS job stopped at "));
  // A stopped job still logs its finish, so starts and finishes balance. A job that ends at the
  // reset check, as in the next test, logs no finish.
  EXPECT_EQ(Count("DAS job started at "), Count("DAS job finished at "));
}

TEST_F(DirSvcFrameTest, AJobNotRunningAtTheResetCheckEndsAtOnce) {
  Servers({"a"});
  // The critical state stops every job, this one at its reset check.
  DAS_LOG(KxDASLogger::eSeverityCritical, "scripted critical failure");
  ScriptedJob job(*scheduler, nullptr);
  job.Start();
  EXPECT_TRUE(job.processed.empty());
  EXPECT_EQ(0, job.postProcessed);
  EXPECT_EQ(1, Count("Check Reset Failed. IsRunning: "));
  EXPECT_EQ(0, Count("DAS job finished at "));
}

TEST_F(DirSvcFrameTest, ResetEmptiesTheFoldersNamedOrNot) {
  Servers({"dc1"});
  for (const std::string name : {"", "dc1"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(KxDASDSStorage::Reset(*params));
    // One file in the folder and one in its subfolder show that the reset clears both levels.
    Touch("snapshots/old.dat");
    Touch("snapshots/tmp/old.tmp");
    events.Clear();
    auto reset = std::make_unique<KxDASDirSvcReset>(*scheduler);
    reset->SetServername(name, 0);
    KxDASDirSvcTask task(std::move(reset));
    task.Run();
    for (const char* folder : {"snapshots", "snapshots/tmp", "diffs", "diffs/post"}) {
      // The folders must survive the reset and not just be empty, so their existence is checked
      // separately. Files finds nothing in snapshots although tmp lies below it, so subfolders are
      // not listed.
      struct stat info {};
      EXPECT_EQ(0, ::stat(folder, &info)) << folder;
      EXPECT_TRUE(Files(folder).empty()) << folder;
    }
    // The event names the job "Reset" in both passes, even when a server name was set; that name
    // appears only in the request line counted below.
    EXPECT_EQ("Reset", events.ArgsOf(0x115C0032));
  }
  EXPECT_EQ(2, Count("Successfully processed Directory Server: Reset"));
  EXPECT_EQ(1, Count("Reset requested for dc1"));
}

TEST_F(DirSvcFrameTest, AStoppedTaskRunsNothing) {
  Servers({"a"});
  auto job = std::make_unique<ScriptedJob>(*scheduler, nullptr);
  // The reference is taken before the job is moved into the task and stays valid as long as the
  // task keeps the job.
  ScriptedJob& ref = *job;
  KxDASDirSvcTask task(std::move(job));
  task.Stop();
  task.Run();
  EXPECT_TRUE(ref.processed.empty());
  EXPECT_EQ(0, Count("DAS job started at "));
}

}  // namespace
