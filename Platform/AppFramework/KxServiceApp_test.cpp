#include "KxServiceApp.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LockFile.h"
#include "TempCwd.h"

// The status check looks these up in the running program.
extern "C" const char* _GetVersion() { return "1.2.3"; }
extern "C" const char* _GetBuild() { return "4"; }

namespace {

// Records the framework's calls in order.
class RecordingApp : public KxServiceApp {
 public:
  RecordingApp() : KxServiceApp(L"Recording App", false) {}
  int RunApp() override {
    calls.push_back("RunApp");
    pidFileWhileRunning = ::access(GetLockFileName().c_str(), F_OK) == 0;
    if (runResult == 0 && signalSelf) pthread_kill(pthread_self(), SIGTERM);
    return runResult;
  }
  void Stop() override { calls.push_back("Stop"); }
  void Shutdown() override { calls.push_back("Shutdown"); }
  KxErrorCode InstallApp() override { calls.push_back("InstallApp"); return result; }
  KxErrorCode UninstallApp() override { calls.push_back("UninstallApp"); return result; }
  KxErrorCode UpgradeApp() override { calls.push_back("UpgradeApp"); return result; }
  void SetPorts() override {
    calls.push_back("SetPorts");
    KxServiceAppStatus::SetPorts(Ports_t{});
  }
  std::string InstanceLockName() const override { return instanceLock; }
  std::string ReserveBeforeStart() override {
    reserveAsked = true;
    return unavailable;
  }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    const int init = Init(static_cast<int>(argv.size()), argv.data());
    return init != 0 ? init : StartConsole();
  }

  std::vector<std::string> calls;
  KxErrorCode result = 0;
  int runResult = 0;
  bool signalSelf = true;
  bool pidFileWhileRunning = false;
  std::string instanceLock;
  std::string unavailable;  // ReserveBeforeStart's answer
  bool reserveAsked = false;
};

// The application object of a program lives until the process ends (it is
// never destroyed): the run itself leaves no pid file behind.
bool PidFileLeft(const RecordingApp& app) { return ::access(app.GetLockFileName().c_str(), F_OK) == 0; }

// Another process that holds a LockFile on `path` until Release; pid() is
// -1 when it could not be started or did not take the lock.
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::string& path) {
    if (::pipe(m_ready) != 0 || ::pipe(m_release) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      int status = 1;
      try {
        kstr::PolicyBroker::Service::LockFile lock(path);
        char c = 'r';
        if (::write(m_ready[1], &c, 1) == 1 && ::read(m_release[0], &c, 1) >= 0) status = 0;
      } catch (...) {
      }
      ::_exit(status);
    }
    char c = 0;
    if (m_pid > 0 && ::read(m_ready[0], &c, 1) != 1) Release();
  }
  ~LockHolderProcess() {
    Release();
    for (int fd : {m_ready[0], m_ready[1], m_release[0], m_release[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // Lets the holder go and waits for it: its exit status (0 when it held the
  // lock as asked), -1 when there was none.
  int Release() {
    if (m_pid <= 0) return -1;
    char c = 'g';
    (void)!::write(m_release[1], &c, 1);
    int status = -1;
    const pid_t waited = ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int m_ready[2] = {-1, -1};
  int m_release[2] = {-1, -1};
  pid_t m_pid = -1;
};

TEST(KxServiceAppTest, InstallationOptionsMapTheirResult) {
  struct {
    const char* option;
    KxErrorCode result;
    int exit;
    const char* call;
  } cases[] = {
      {"-i", 0, 0, "InstallApp"},   {"-i", 0x31970005, 1, "InstallApp"},
      {"-u", 0, 0, "UninstallApp"}, {"-u", 0x41990003, 1, "UninstallApp"},
      {"-g", 0, 0, "UpgradeApp"},   {"-g", 7, 1, "UpgradeApp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.result));
    RecordingApp app;
    app.result = c.result;
    EXPECT_EQ(app.Run({c.option}), c.exit);
    EXPECT_EQ(app.calls, std::vector<std::string>{c.call});
  }
  RecordingApp app;
  EXPECT_EQ(app.Run({"-x"}), 1);
  EXPECT_TRUE(app.calls.empty());
  // -h and --help: the usage on standard output, nothing run, exit 0.
  for (const char* help : {"-h", "--help"}) {
    RecordingApp helped;
    testing::internal::CaptureStdout();
    EXPECT_EQ(helped.Run({help}), 0) << help;
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Usage: prog [-c | -i | -u | -g | -s]"), 0u) << help;
    EXPECT_TRUE(helped.calls.empty()) << help;
  }
  EXPECT_EQ(app.KxServiceAppBase::InstallApp(), 0);
  EXPECT_TRUE(KxApplication::Itself() == &app);
}

TEST(KxServiceAppTest, FailedRunShutsDownAndPrintsTheCode) {
  kxtest::TempCwd cwd;
  RecordingApp app;
  app.runResult = 0x41990004;
  testing::internal::CaptureStdout();
  EXPECT_EQ(app.Run({}), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("41990004\n"), std::string::npos);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"SetPorts", "RunApp", "Shutdown"}));
  EXPECT_TRUE(app.pidFileWhileRunning);
  EXPECT_FALSE(PidFileLeft(app));
}

TEST(KxServiceAppTest, ConsoleRunServesUntilAStopSignal) {
  kxtest::TempCwd cwd;
  RecordingApp app;
  EXPECT_EQ(app.Run({"-c"}), 0);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"SetPorts", "RunApp", "Stop", "Shutdown"}));
  EXPECT_TRUE(app.pidFileWhileRunning);
  EXPECT_FALSE(PidFileLeft(app));
  // The signal was taken by the run's wait, not left pending or unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGTERM));
}

// Another process holds the pid file: the run names it and stops before
// anything of the application runs, leaving the holder's file alone.
TEST(KxServiceAppTest, ASecondInstanceStopsAtOnceNamingTheFirst) {
  kxtest::TempCwd cwd;
  RecordingApp app;
  LockHolderProcess holder(app.GetLockFileName());
  ASSERT_GT(holder.pid(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(app.Run({"-c"}), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Recording App does not start: another instance (pid " + std::to_string(holder.pid()) +
                     ") holds " + app.GetLockFileName()),
            std::string::npos)
      << err;
  EXPECT_EQ(app.calls, std::vector<std::string>{"SetPorts"});
  EXPECT_TRUE(PidFileLeft(app));
  EXPECT_EQ(holder.Release(), 0);
}

// Another process holds the working directory's instance lock: the run
// names it and stops before anything else, the pid file (which may lie in
// another folder for each) not even looked at.
TEST(KxServiceAppTest, AnInstanceLockHeldInTheWorkingDirectoryStopsTheRunFirst) {
  kxtest::TempCwd cwd;
  RecordingApp app;
  app.instanceLock = "Recording.lock";
  const std::string path = cwd.path() + "/Recording.lock";
  LockHolderProcess holder(path);
  ASSERT_GT(holder.pid(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(app.Run({"-c"}), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Recording App does not start: another instance (pid " + std::to_string(holder.pid()) +
                     ") holds " + path),
            std::string::npos)
      << err;
  EXPECT_TRUE(app.calls.empty());
  EXPECT_FALSE(PidFileLeft(app));
  EXPECT_EQ(holder.Release(), 0);

  // Once the holder is gone the run takes the lock and runs.
  EXPECT_EQ(app.Run({"-c"}), 0);
  EXPECT_EQ(app.calls.front(), "SetPorts");
}

// What the application must hold before it starts is asked for right after
// the instance lock: when it is taken by another program the run names it
// and exits before it writes anything (no status folder, no pid file).
TEST(KxServiceAppTest, AReservationRefusedEndsTheRunBeforeAnythingIsWritten) {
  kxtest::TempCwd cwd;
  {
    RecordingApp app;
    app.instanceLock = "Recording.lock";
    app.unavailable = "Cannot listen (port 1: address already in use)";
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Run({"-c"}), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Recording App failed to start - Cannot listen (port 1: address already in use)\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(app.reserveAsked);
    EXPECT_TRUE(app.calls.empty());
    EXPECT_FALSE(PidFileLeft(app));
    EXPECT_NE(::access("status", F_OK), 0);
  }

  // Behind an instance lock another process holds, nothing is asked for.
  RecordingApp second;
  second.instanceLock = "Recording.lock";
  LockHolderProcess holder(cwd.path() + "/Recording.lock");
  ASSERT_GT(holder.pid(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(second.Run({"-c"}), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second.reserveAsked);
}

TEST(KxServiceAppTest, StatusOptionChecksWithTheApplicationsPorts) {
  kxtest::TempCwd cwd;
  RecordingApp app;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = app.Run({"-s"});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, KxServiceAppStatus::NOT_RUNNING);
  EXPECT_NE(err.find("Recording App is not running"), std::string::npos);
  EXPECT_NE(out.find("1.2.3.4"), std::string::npos);
  EXPECT_EQ(app.calls, std::vector<std::string>{"SetPorts"});
}

}  // namespace
