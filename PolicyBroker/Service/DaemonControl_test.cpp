// The daemon control, the status pid file and the status check of a real
// Arbiter copied into a temporary directory. The pid files and the run
// directory lie in the test process's own KX_PID_DIR, which the programs
// inherit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "PortReservation.h"
#include "LockFile.h"
#include "LockHolder.h"
#include "ProgramTestSupport.h"
#include "WaitFor.h"

namespace {

namespace fs = std::filesystem;
using kstr::PolicyBroker::Service::LockFile;

std::string PidDir() {
  const char* dir = std::getenv("KX_PID_DIR");
  return dir != nullptr ? dir : "";
}
// The defaults' counterparts under KX_PID_DIR (set before main, so read late).
std::string RunDir() { return PidDir() + "/kestrion"; }
std::string DaemonPid() { return RunDir() + "Arbiter.pid"; }
std::string StatusPid() { return PidDir() + "/Arbiter.pid"; }

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) return Json::Value();
  return value;
}

// The pid of the process holding a write lock on `path`, by F_GETLK; 0 when none.
pid_t LockOwner(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  const bool probed = ::fcntl(fd, F_GETLK, &fl) == 0;
  ::close(fd);
  return probed && fl.l_type == F_WRLCK ? fl.l_pid : 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A program directory with the SQLite adapter, the fake plug-in as
// "libDatastorePlugin.so", a log file and information records.
class BrokerDir {
 public:
  explicit BrokerDir(const std::string& extraIni = "") {
    m_port = m_reserved.Port();
    m_dir = std::make_unique<arbitertest::ProgramDir>(
        "[general]\nlisten_port = " + std::to_string(m_port) +
        "\n[database]\nadapter = DbSqlite\nserver = policy.db\n[replication]\nversion_check = false\n"
        "sync_check = false\nupgrade_check = false\n");
    const fs::path bin = fs::path(ARBITER_PROGRAM).parent_path();
    fs::copy_file(bin / "libDbSqlite.so", path() + "/libDbSqlite.so");
    fs::copy_file(bin / "libFakeAdapter.so", path() + "/libDatastorePlugin.so");
    std::ofstream(path() + "/diag.ini") << "[Output]\nFile=Arbiter.log\n";
    std::ofstream(path() + "/kestrion.ini") << extraIni;
  }
  const std::string& path() const { return m_dir->path(); }
  std::uint16_t port() const { return m_port; }
  std::string Log() const { return arbitertest::ReadFile(path() + "/Arbiter.log"); }
  // Runs "Arbiter <args>" from another directory, the plug-ins found beside
  // it and information records logged.
  // `env`: assignments for the command's environment ("KX_PID_DIR=...").
  arbitertest::RunResult Run(const std::string& args, const std::string& env = "") const {
    const std::string out = path() + "/run.out", err = path() + "/run.err";
    arbitertest::RunResult r;
    r.exitCode = RunKeepingErr(args + " >" + out, err, env);
    r.out = arbitertest::ReadFile(out);
    r.err = arbitertest::ReadFile(err);
    return r;
  }
  // Runs a mode with standard error kept in `errPath` (for output that comes
  // after the command returned).
  int RunKeepingErr(const std::string& args, const std::string& errPath, const std::string& env = "") const {
    const std::string command = "cd / && LD_LIBRARY_PATH=" + path() + " KX_LOG_LEVEL=20000 " + env + " " + path() +
                                "/Arbiter " + args + " 2>" + errPath;
    const int status = std::system((command + (command.find(" >") == std::string::npos ? " >/dev/null" : "")).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Starts "Arbiter -c"; output to out.txt/err.txt in the directory.
  pid_t StartConsole() const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir("/") != 0) _exit(127);
      ::setenv("LD_LIBRARY_PATH", path().c_str(), 1);
      ::setenv("KX_LOG_LEVEL", "20000", 1);
      std::freopen((path() + "/out.txt").c_str(), "w", stdout);
      std::freopen((path() + "/err.txt").c_str(), "w", stderr);
      const std::string program = path() + "/Arbiter";
      ::execl(program.c_str(), program.c_str(), "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  std::string Out() const { return arbitertest::ReadFile(path() + "/out.txt"); }

 private:
  std::unique_ptr<arbitertest::ProgramDir> m_dir;
  kxtest::PortReservation m_reserved;  // no other process takes the port meanwhile
  std::uint16_t m_port = 0;
};

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Never the machine-wide paths: the test program sets KX_PID_DIR.
#define REQUIRE_ROOT() \
  if (PidDir().empty()) GTEST_SKIP() << "KX_PID_DIR is not set"

// The daemon starts threads after forking a process that has some, which a
// ThreadSanitizer run time refuses (the child dies); the daemon's own code is
// not threaded beyond what the console runs cover.
#if defined(__SANITIZE_THREAD__)
#define REQUIRE_DAEMON_CAPABLE_BUILD() GTEST_SKIP() << "ThreadSanitizer cannot run a daemon that threads after fork"
#else
#define REQUIRE_DAEMON_CAPABLE_BUILD() (void)0
#endif

const int kLong = 120000;  // sanitizer builds on a busy machine generate keys slowly

TEST(DaemonControlTest, InstallRunStatusStopUninstall) {
  REQUIRE_ROOT();
  REQUIRE_DAEMON_CAPABLE_BUILD();
  BrokerDir dir("[Status]\nReportFrequency=1\n");
  ASSERT_EQ(0, dir.Run("--uninstall").exitCode);
  ASSERT_FALSE(fs::exists(RunDir()));
  const mode_t old = ::umask(077);
  EXPECT_EQ(0, dir.Run("--install").exitCode);
  EXPECT_EQ(0, dir.Run("--install").exitCode);
  EXPECT_EQ(0755u, ModeOf(RunDir()));

  ::umask(0);  // the daemon sets its own
  const int started = dir.Run("--run").exitCode;
  ::umask(old);  // the status command's own files follow its caller's umask
  ASSERT_EQ(0, started);
  ASSERT_TRUE(kxtest::WaitFor([&] { return dir.Log().find("Listening") != std::string::npos; }, kLong)) << dir.Log();
  // The daemon writes nothing, late, into the start command's output (a
  // status command's output file would get NULs and its line).
  EXPECT_EQ("Starting New Diagnostics...\n", arbitertest::ReadFile(dir.path() + "/run.out"));
  const std::string text = arbitertest::ReadFile(DaemonPid());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789")) << text;
  const pid_t daemon = std::stoi(text);
  EXPECT_EQ(daemon, LockOwner(DaemonPid()));
  EXPECT_EQ(0644u, ModeOf(DaemonPid()));
  EXPECT_NE(std::string::npos, arbitertest::ReadFile("/proc/" + text + "/status").find("Umask:\t0022"));

  // A second daemon fails on the lock; the first keeps running and its file.
  EXPECT_EQ(0, dir.Run("--run").exitCode);
  EXPECT_TRUE(kxtest::WaitFor([&] { return dir.Log().find("fcntl(F_WRLCK)") != std::string::npos; }, kLong));
  EXPECT_TRUE(Alive(daemon));
  EXPECT_EQ(text, arbitertest::ReadFile(DaemonPid()));
  EXPECT_EQ(daemon, LockOwner(DaemonPid()));

  EXPECT_EQ("running\n", dir.Run("--status").out);
  EXPECT_TRUE(kxtest::WaitFor([&] { return fs::exists(dir.path() + "/status/Arbiter_status.json"); }, kLong));
  EXPECT_EQ(0, dir.Run("--stop").exitCode);
  EXPECT_FALSE(fs::exists(DaemonPid()));
  EXPECT_EQ(0, LockOwner(DaemonPid()));
  EXPECT_NE(std::string::npos, dir.Log().find("Stopping"));
  EXPECT_EQ("stopped\n", dir.Run("--status").out);

  // Nothing the daemon made is writable by group or others.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "run.out" || name == "run.err") continue;  // the test's own redirections
    if (!entry.is_symlink()) {
      EXPECT_EQ(0u, ModeOf(entry.path().string()) & 022) << entry.path();
    }
  }

  // Uninstall removes the directory's tree, not what a link inside names.
  fs::create_directories(RunDir() + "/sub");
  std::ofstream(RunDir() + "/sub/file") << "x";
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, RunDir() + "/link");
  const std::string sibling = RunDir() + ".keep";
  std::ofstream(sibling) << "x";
  EXPECT_EQ(0, dir.Run("--uninstall").exitCode);
  EXPECT_FALSE(fs::exists(RunDir()));
  EXPECT_EQ("kept", arbitertest::ReadFile(target));
  EXPECT_TRUE(fs::exists(sibling));
  fs::remove(sibling);
  EXPECT_EQ(0, dir.Run("--uninstall").exitCode);
}

TEST(DaemonControlTest, StaleAndEmptyPidFilesReadAsStopped) {
  REQUIRE_ROOT();
  BrokerDir dir;
  ASSERT_EQ(0, LockOwner(DaemonPid())) << "a daemon is running";
  std::ofstream(DaemonPid()) << "12345";
  EXPECT_EQ("stopped\n", dir.Run("--status").out);
  EXPECT_FALSE(fs::exists(DaemonPid()));
  kxappmain_test::LockHolder between(DaemonPid(), true);
  ASSERT_TRUE(between.Held());
  EXPECT_EQ("stopped\n", dir.Run("--status").out);
  EXPECT_EQ(0, dir.Run("--stop").exitCode);  // pid 0: nothing signalled
  between.Release();
  ::unlink(DaemonPid().c_str());
}

TEST(DaemonControlTest, PortInUseReachesTheStartTerminal) {
  REQUIRE_ROOT();
  REQUIRE_DAEMON_CAPABLE_BUILD();
  BrokerDir dir;
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // beside the reservation, as the broker binds
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(dir.port());
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(taken, 1));
  const std::string err = dir.path() + "/start.err";
  EXPECT_EQ(0, dir.RunKeepingErr("--run", err));
  const std::string text =
      "Kestrion Arbiter Service cannot start because its port is in use; perhaps it is already running.\n";
  EXPECT_TRUE(kxtest::WaitFor([&] { return arbitertest::ReadFile(err).find(text) != std::string::npos; }, kLong))
      << arbitertest::ReadFile(err);
  EXPECT_FALSE(fs::exists(DaemonPid()));
  EXPECT_NE(std::string::npos, dir.Log().find("cannot start because its port is in use"));
  // The daemon ends after its message (a sanitizer build's exit takes a
  // while): while it holds the status pid file, the next test's status
  // check would find a broker running.
  EXPECT_TRUE(kxtest::WaitFor([&] { return LockFile::Query(StatusPid()) == 0; }, kLong));
  ::close(taken);
}

// The status command's two lines tell the same, and the truth, whatever pid
// folder the command was started with: a broker started with another one
// (KX_PID_DIR) is found by its mark in its "status/", and its status file
// is never overwritten with "Service is not running" while it runs. A
// daemon that holds its pid file but not yet the status pid file is one not
// responding yet, not one that does not run.
TEST(StatusProgramTest, BothLinesTellWhetherTheBrokerRunsWhateverPidFolderTheCheckWasGiven) {
  REQUIRE_ROOT();
  BrokerDir dir("[Status]\nReportFrequency=3\n");
  const std::string elsewhere = dir.path() + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  const std::string external = dir.path() + "/status/Arbiter_errorstatus.json";
  const struct {
    const char* what;
    std::string env;
  } checks[] = {{"the broker's own pid folder", ""}, {"another pid folder", "KX_PID_DIR=" + elsewhere}};
  const auto expect = [&](const char* out, const char* err, int exitCode, const char* error) {
    for (const auto& check : checks) {
      SCOPED_TRACE(check.what);
      const arbitertest::RunResult status = dir.Run("--status", check.env);
      EXPECT_EQ(out, status.out);
      EXPECT_NE(std::string::npos, status.err.find(err)) << status.err;
      EXPECT_EQ(exitCode, status.exitCode);
      EXPECT_EQ(error, ParseJson(arbitertest::ReadFile(external))["Error"].asString());
    }
  };
  {
    SCOPED_TRACE("a daemon before its status pid file");
    kxappmain_test::LockHolder daemon(DaemonPid());
    ASSERT_TRUE(daemon.Held());
    const arbitertest::RunResult status = dir.Run("--status");
    EXPECT_EQ("running\n", status.out);
    EXPECT_NE(std::string::npos, status.err.find("Policy Broker is not responding\n")) << status.err;
    EXPECT_EQ(2, status.exitCode);
  }
  const pid_t broker = dir.StartConsole();
  ASSERT_TRUE(kxtest::WaitFor([&] { return dir.Out().find("Listening") != std::string::npos; }, kLong)) << dir.Log();
  ASSERT_TRUE(kxtest::WaitFor([&] { return fs::exists(dir.path() + "/status/Arbiter_status.json"); }, kLong));
  expect("running\n", "Policy Broker is running\n", 0, "Service is running");
  ::kill(broker, SIGTERM);
  EXPECT_EQ(0, WaitExit(broker));
  expect("stopped\n", "Policy Broker is not running\n", 1, "Service is not running");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(StatusProgramTest, ConsoleBrokerReportsItsStatus) {
  REQUIRE_ROOT();
  BrokerDir dir("[Status]\nReportFrequency=1\n");
  const pid_t broker = dir.StartConsole();
  ASSERT_TRUE(kxtest::WaitFor([&] { return dir.Out().find("Listening") != std::string::npos; }, kLong)) << dir.Log();
  EXPECT_EQ(broker, LockFile::Query(StatusPid()));
  EXPECT_EQ(0755u, ModeOf(dir.path() + "/status"));

  const std::string internal = dir.path() + "/status/Arbiter_status.json";
  Json::Value first;
  ASSERT_TRUE(kxtest::WaitFor([&] {
    first = ParseJson(arbitertest::ReadFile(internal));
    return first.isObject() && first.size() == 7;
  }, kLong));
  EXPECT_EQ("Arbiter", first["Name"].asString());
  EXPECT_EQ("8.5.3.13", first["Version"].asString());
  EXPECT_EQ(1u, first["Update Period"].asUInt());
  Json::Value edited = first;
  edited["Exit code"] = 7;
  // Renamed into place as the broker writes it: its next write must not read a half-written file.
  std::ofstream(internal + ".edit") << Json::writeString(Json::StreamWriterBuilder(), edited);
  ASSERT_EQ(0, std::rename((internal + ".edit").c_str(), internal.c_str()));
  Json::Value later;
  ASSERT_TRUE(kxtest::WaitFor([&] {
    later = ParseJson(arbitertest::ReadFile(internal));
    return later.isObject() && later["Last Update Time Raw"].asUInt() > first["Last Update Time Raw"].asUInt();
  }, kLong));
  EXPECT_EQ(first["Start Time"], later["Start Time"]);
  EXPECT_EQ(first["Start Time Raw"], later["Start Time Raw"]);
  EXPECT_EQ(7, later["Exit code"].asInt());

  arbitertest::RunResult status = dir.Run("--status");
  EXPECT_EQ(0, status.exitCode);
  EXPECT_NE(std::string::npos, status.err.find("Policy Broker is running\n")) << status.err;
  const std::string external = arbitertest::ReadFile(dir.path() + "/status/Arbiter_errorstatus.json");
  const Json::Value doc = ParseJson(external);
  EXPECT_EQ(6u, doc.size()) << external;
  EXPECT_EQ("8.5.3.13", doc["Version"].asString());
  EXPECT_EQ(0u, doc["Exit code"].asUInt());
  EXPECT_EQ("Service is running", doc["Error"].asString());
  EXPECT_EQ(0u, external.find("{\n   \"Error\" : \"Service is running\",\n   \"Exit code\" : 0,\n")) << external;

  // A second serving process under the same name serves without the file.
  BrokerDir second;
  const pid_t other = second.StartConsole();
  EXPECT_TRUE(kxtest::WaitFor([&] { return second.Out().find("Listening") != std::string::npos; }, kLong));
  const std::string log = second.Log();
  EXPECT_NE(std::string::npos, log.find("Initializing failed in Arbiter exception: ")) << log;
  EXPECT_NE(std::string::npos,
            log.find("another instance (pid " + std::to_string(broker) + ") holds " + StatusPid())) << log;
  ::kill(other, SIGTERM);
  EXPECT_EQ(0, WaitExit(other));
  EXPECT_EQ(broker, LockFile::Query(StatusPid()));

  ::kill(broker, SIGTERM);
  EXPECT_EQ(0, WaitExit(broker));
  EXPECT_FALSE(fs::exists(StatusPid()));
  status = dir.Run("--status");
  EXPECT_EQ(1, status.exitCode);
  EXPECT_NE(std::string::npos, status.err.find("Policy Broker is not running\n")) << status.err;
  EXPECT_EQ("Service is not running",
            ParseJson(arbitertest::ReadFile(dir.path() + "/status/Arbiter_errorstatus.json"))["Error"].asString());
}

}  // namespace
