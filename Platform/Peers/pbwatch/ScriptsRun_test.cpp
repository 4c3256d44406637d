// scripts/run as an administrator meets it, over the programs of this build
// (KX_RUN_SKIP_BUILD): a clean start logs no error, the directory agent
// synchronises its sample directory once and runs on, two working
// directories run side by side, and a start that fails exits non-zero naming
// the process that ended, its log and the cause.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PortReservation.h"
#include "PostgresCluster.h"
#include "SqliteTestSupport.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text` that hold "ERROR".
std::string ErrorLines(const std::string& text) {
  std::istringstream in(text);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find("ERROR") != std::string::npos) found += line + "\n";
  }
  return found;
}

// The lines of `text` that start with `prefix`.
std::string LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) found += line + "\n";
  }
  return found;
}

// The files left in a run's pid folder.
std::string PidFilesLeft(const std::string& dir) {
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/pid")) left += entry.path().filename().string() + " ";
  return left;
}

const int kStart = 240000;  // sanitizer builds on a shared machine start slowly

// One scripts/run over a working directory of its own, every port its own:
// each is held from set-up to the end (its server binds beside the hold), so
// no other process, and no other run, takes it meanwhile.
class ScriptRun {
 public:
  explicit ScriptRun(const std::string& dir) : m_dir(dir), m_output(dir + "/script.out") {
    kxtest::WriteFile(dir + "/qrmserver.ini", "[KestrionServer]\nKestrionServerPort=" + std::to_string(DaltPort()) +
                                                  "\nBlockMsgServerPort=" + std::to_string(m_blockPages.Port()) +
                                                  "\nServerManagerTimerInterval=30\nBlockPageServerName=127.0.0.1\n");
    std::string brokers = ReadText(RUN_DATA "/policyserver.json");
    for (const auto& [from, to] : {std::pair<std::string, std::uint16_t>{"55880", m_broker.Port()},
                                   {"55805", LogServerPort()}}) {
      for (std::size_t at; (at = brokers.find(from)) != std::string::npos;) brokers.replace(at, 5, std::to_string(to));
    }
    kxtest::WriteFile(dir + "/policyserver.json", brokers);
  }
  ~ScriptRun() { Stop(); }

  std::uint16_t DaltPort() const { return m_dalt.Port(); }
  std::uint16_t ApiPort() const { return m_api.Port(); }
  std::uint16_t EnginePort() const { return m_engine.Port(); }
  std::uint16_t LogServerPort() const { return m_logServer.Port(); }
  std::uint16_t BrokerPort() const { return m_broker.Port(); }
  const std::string& Dir() const { return m_dir; }
  // What the filtering service logged since the last Start.
  std::string ServiceLogOfThisStart() const { return ReadText(m_dir + "/service.log").substr(m_serviceLogStart); }
  std::string Output() const { return ReadText(m_output); }
  // What the script printed since the last Start (script.out is appended to).
  std::string OutputOfThisStart() const { return Output().substr(m_outputStart); }

  void Start() {
    ::setenv("KX_RUN_DIR", m_dir.c_str(), 1);
    ::setenv("KX_RUN_BUILD_DIR", BUILD_DIR, 1);
    ::setenv("KX_RUN_SKIP_BUILD", "1", 1);
    ::setenv("KX_RUN_API_PORT", std::to_string(m_api.Port()).c_str(), 1);
    ::setenv("KX_RUN_ENGINE_PORT", std::to_string(m_engine.Port()).c_str(), 1);
    ::setenv("KX_RUN_DAS_REST_PORT", std::to_string(m_dasRest.Port()).c_str(), 1);
    if (!m_directory) ::setenv("KX_RUN_DIRECTORY", "0", 1);
    if (m_stopWait > 0) ::setenv("KX_RUN_STOP_WAIT", std::to_string(m_stopWait).c_str(), 1);
    if (!m_hold.empty()) ::setenv("KX_RUN_TEST_HOLD", m_hold.c_str(), 1);
    m_serviceLogStart = ReadText(m_dir + "/service.log").size();  // kept across starts: this start's part
    m_outputStart = Output().size();
    // A process group of its own, as a shell gives a command it runs, so
    // that a signal can reach it the way a terminal's Ctrl-C does; and
    // SIGINT at its default, as there (a shell cannot trap a signal that
    // was ignored when it started).
    ::signal(SIGINT, SIG_DFL);
    m_pid = kxtest::StartProgram({"setsid", "/bin/bash", SCRIPTS_RUN}, m_output);
    for (const char* name : {"KX_RUN_DIR", "KX_RUN_BUILD_DIR", "KX_RUN_SKIP_BUILD", "KX_RUN_API_PORT",
                             "KX_RUN_ENGINE_PORT", "KX_RUN_DAS_REST_PORT", "KX_RUN_DIRECTORY", "KX_RUN_STOP_WAIT",
                             "KX_RUN_TEST_HOLD"}) {
      ::unsetenv(name);
    }
  }
  // True once the filtering service of this start serves and has loaded the
  // master database (event 0x11460005: the load runs beside the start, so
  // its record may come before the "running" line or after it).
  bool WaitServing() const {
    return kxtest::WaitFor([&] {
      const std::string log = ReadText(m_dir + "/service.log");
      const bool serving = log.find(" running; stop with SIGINT or SIGTERM", m_serviceLogStart) != std::string::npos;
      return (serving && log.find("event 0x11460005 ", m_serviceLogStart) != std::string::npos) || !Running();
    }, kStart) && Running();
  }
  // True once the directory agent's first update reached the synchronisation
  // service (dassim prints it within a second) and the service confirmed it.
  bool WaitSynchronised() const {
    return kxtest::WaitFor([&] {
      const bool confirmed = ReadText(m_dir + "/dirhost.log").find("Files are succesfully delivered to Sync.Server.") !=
                             std::string::npos;
      const bool received = ReadText(m_dir + "/dassim.log").find("sync service: POST /users/") != std::string::npos;
      return (confirmed && received) || !Running();
    }, kStart) && Running();
  }
  void SkipDirectory() { m_directory = false; }
  // KX_RUN_TEST_HOLD: the record of the program whose name holds `name`
  // waits, once written, until "held" in the working directory is removed.
  void HoldAfterRecordOf(const std::string& name) { m_hold = name; }
  // True once the start is held there (false when it ended first).
  bool WaitHeld() const {
    return kxtest::WaitFor([&] { return std::ifstream(m_dir + "/held").good() || !Running(); }, kStart) &&
           std::ifstream(m_dir + "/held").good();
  }
  void ReleaseHold() const { std::remove((m_dir + "/held").c_str()); }
  // KX_RUN_STOP_WAIT: how long a stop waits for a program after SIGTERM.
  void SetStopWait(int seconds) { m_stopWait = seconds; }
  // Where the script's output goes (default: script.out in its directory).
  void SetOutput(const std::string& path) { m_output = path; }
  bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
  pid_t Pid() const { return m_pid; }
  // The script's exit code once it ended, or -2 when it still runs after `ms`.
  int WaitExitWithin(int ms) {
    int status = 0;
    if (!kxtest::WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, ms)) return -2;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The script's exit code once it ended by itself.
  int WaitExit() {
    const int code = kxtest::WaitProgram(m_pid);
    m_pid = -1;
    return code;
  }
  // SIGTERM (what "kill <pid>" sends) and the script's exit code.
  int Stop() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    return WaitExit();
  }
  // `signal` to the script's whole process group (Ctrl-C sends SIGINT so)
  // and the script's exit code.
  int StopGroup(int signal) {
    if (m_pid <= 0) return -1;
    ::kill(-m_pid, signal);
    return WaitExit();
  }

 private:
  std::string m_dir;
  std::string m_output;
  // The filtering service's (TCP; UDP free when reserved) and block pages',
  // the API server's, the engine's, the directory agent's trigger, the log
  // server's (logsink, run by the test) and the broker's.
  kxtest::PortReservation m_dalt, m_blockPages, m_api, m_engine, m_dasRest, m_logServer, m_broker;
  bool m_directory = true;
  int m_stopWait = 0;
  std::string m_hold;
  std::size_t m_serviceLogStart = 0;
  std::size_t m_outputStart = 0;
  pid_t m_pid = -1;
};

// The fenced block after "<!-- docs-check: NAME -->" in a document, as written ("" when none).
std::string DocBlock(const std::string& document, const std::string& name) {
  const std::string text = ReadText(document);
  const std::size_t marker = text.find("<!-- docs-check: " + name + " -->");
  if (marker == std::string::npos) return "";
  const std::size_t fence = text.find("```", marker);
  const std::size_t begin = text.find('\n', fence);
  const std::size_t end = text.find("\n```\n", begin);
  if (fence == std::string::npos || begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin + 1, end - begin);
}

std::string WalkThrough() { return DocBlock(SOURCE_DIR "/README.md", "walkthrough"); }

// Runs the README's walk-through against `run` (its commands, so the document cannot drift).
void RunWalkThrough(const ScriptRun& run) {
  const std::string script = WalkThrough();
  ASSERT_NE("", script);
  kxtest::WriteFile(run.Dir() + "/walkthrough.sh", script);
  ::setenv("RUN", run.Dir().c_str(), 1);
  ::setenv("BIN", BUILD_DIR "/bin", 1);
  ::setenv("DALT", std::to_string(run.DaltPort()).c_str(), 1);
  ::setenv("API", std::to_string(run.ApiPort()).c_str(), 1);
  const int code = kxtest::RunProgram({"/bin/bash", "-c", "cd \"$RUN\" && bash -euo pipefail walkthrough.sh"},
                                      run.Dir() + "/walkthrough.out");
  for (const char* name : {"RUN", "BIN", "DALT", "API"}) ::unsetenv(name);
  EXPECT_EQ(0, code) << ReadText(run.Dir() + "/walkthrough.out");
  // Its answers and cookie jar went to a folder of its own, now removed.
  for (const char* left : {"lookup.out", "cont.out", "override.cookies"}) {
    EXPECT_FALSE(std::ifstream(run.Dir() + "/" + left).good()) << left;
  }
}

TEST(ScriptsRunTest, TwoWorkingDirectoriesStartCleanAndStopOnSigterm) {
  kxtest::TempCwd cwd;
  ASSERT_EQ(0, ::mkdir("a", 0755));
  ASSERT_EQ(0, ::mkdir("b", 0755));
  ScriptRun a(cwd.path() + "/a"), b(cwd.path() + "/b");
  // docs/operations.md's log server, on run a's log-server port: it gets the decision records.
  const std::string sinkCommand = "build/release/bin/logsink --port 55805";
  ASSERT_NE(std::string::npos, ReadText(SOURCE_DIR "/docs/operations.md").find("`" + sinkCommand + "`"));
  const std::string sinkOut = cwd.path() + "/logsink.out";
  std::string command = sinkCommand;
  command.replace(command.find("55805"), 5, std::to_string(a.LogServerPort()));
  command.replace(0, std::string("build/release").size(), BUILD_DIR);
  const pid_t sink = kxtest::StartProgram({"/bin/sh", "-c", "exec " + command}, sinkOut);
  ASSERT_GT(sink, 0);
  // One after the other: both fill the block pages of their common parent.
  a.Start();
  ASSERT_TRUE(a.WaitServing()) << a.Output();
  b.Start();
  ASSERT_TRUE(b.WaitServing()) << b.Output();
  for (ScriptRun* run : {&a, &b}) {
    const std::string out = run->Output();
    EXPECT_NE(std::string::npos, out.find("kill ")) << out;
    EXPECT_EQ(std::string::npos, out.find("kill -INT")) << out;
    EXPECT_NE(std::string::npos, out.find("Log files")) << out;
    EXPECT_NE(std::string::npos, out.find("logsink --port " + std::to_string(run->LogServerPort()) + "\n")) << out;
  }
  for (ScriptRun* run : {&a, &b}) {
    ASSERT_TRUE(run->WaitSynchronised()) << run->Output() << ReadText(run->Dir() + "/dassim.log");
    EXPECT_TRUE(std::ifstream(run->Dir() + "/dirhost/snapshots/127_0_0_1-127_0_0_1.dat").good());
  }
  // The README's pbwatch, in run a's working directory as the seed's user:
  // it sees the walk-through's new category.
  const std::string watchCommand =
      "cd build/release/run && echo qrmserver-local | ../bin/pbwatch 127.0.0.1:55880 qrmserver";
  ASSERT_NE(std::string::npos, ReadText(SOURCE_DIR "/README.md").find("    " + watchCommand + "\n"));
  const std::string watchOut = cwd.path() + "/pbwatch.out";
  const pid_t watch = kxtest::StartProgram(
      {"/bin/bash", "-c", "cd \"$0\" && exec \"$1\" 127.0.0.1:\"$2\" qrmserver <<<qrmserver-local", a.Dir(),
       BUILD_DIR "/bin/pbwatch", std::to_string(a.BrokerPort())},
      watchOut);
  ASSERT_GT(watch, 0);
  ASSERT_TRUE(kxtest::WaitFor([&] { return ReadText(watchOut).find("pbwatch: watching") != std::string::npos; },
                              60000))
      << ReadText(watchOut);
  RunWalkThrough(a);
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReadText(watchOut).find("Added ") != std::string::npos; }, 60000))
      << ReadText(watchOut);
  ::kill(watch, SIGTERM);
  EXPECT_EQ(0, kxtest::WaitProgram(watch)) << ReadText(watchOut);
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReadText(sinkOut).find("url=http://blocked.example/x") != std::string::npos; },
                              60000))
      << ReadText(sinkOut);
  ::kill(sink, SIGTERM);
  EXPECT_EQ(0, kxtest::WaitProgram(sink)) << ReadText(sinkOut);
  const std::string logs[] = {"script.out",       "service.log", "arbiter.log", "ruledesk.log",
                              "catenginesim.log", "dirhost.log", "dassim.log"};
  for (const std::string& dir : {cwd.path() + "/a/", cwd.path() + "/b/"}) {
    for (const std::string& log : logs) EXPECT_EQ("", ErrorLines(ReadText(dir + log))) << dir + log;
    // Warnings the demo's data caused once: sections the master database
    // lacked, lists it left empty, settings and categories the seed lacked.
    std::istringstream service(ReadText(dir + "service.log"));
    std::string demoWarnings;
    for (std::string line; std::getline(service, line);) {
      for (const char* text : {"directory entry not found", "list is empty.", "Category 149 not created",
                               "Sanctioned Apps data is empty"}) {
        if (line.find(text) != std::string::npos) demoWarnings += line + "\n";
      }
    }
    EXPECT_EQ("", demoWarnings) << dir + "service.log";
  }
  EXPECT_EQ(0, a.Stop()) << a.Output();
  EXPECT_EQ(0, b.Stop()) << b.Output();
  // A clean exit leaves no pid file behind, the broker's and every other's.
  EXPECT_EQ("", PidFilesLeft(a.Dir()));
  EXPECT_EQ("", PidFilesLeft(b.Dir()));
}

// docs/operations.md's sample das.ini and das.json are the files scripts/run
// runs the directory agent on (TwoWorkingDirectories... shows it synchronise).
TEST(ScriptsRunTest, TheOperationsGuidesDirectoryAgentSamplesAreTheDemosFiles) {
  for (const char* name : {"das.ini", "das.json"}) {
    EXPECT_EQ(ReadText(std::string(RUN_DATA "/") + name), DocBlock(SOURCE_DIR "/docs/operations.md", name)) << name;
  }
}

TEST(ScriptsRunTest, TakenPortFailsTheRunNamingTheCause) {
  kxtest::TempCwd cwd;
  // A directory below the test's own: scripts/run keeps the block pages beside the working directory.
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();  // KX_RUN_DIRECTORY=0: no directory agent, no peers
  // Another server on the port: beside the run's hold on it, so with SO_REUSEADDR.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ASSERT_EQ(0, ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(run.DaltPort());
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(taken, 1));
  run.Start();
  const int code = run.WaitExit();
  ::close(taken);
  const std::string out = run.Output();
  EXPECT_NE(0, code) << out;
  EXPECT_NE(std::string::npos, out.find("the filtering service (SvcHost) ended")) << out;
  EXPECT_NE(std::string::npos, out.find(dir + "/service.log")) << out;
  // The summary's cause is the line that names the port, not its consequence ("failed to open with").
  const std::string cause = LinesStartingWith(out, "  cause: ");
  EXPECT_NE(std::string::npos, cause.find("port " + std::to_string(run.DaltPort()) + ": address already in use"))
      << out;
  EXPECT_EQ(std::string::npos, cause.find("failed to open")) << out;
  EXPECT_EQ(std::string::npos, out.find("Directory agent (DirHost")) << out;
  EXPECT_FALSE(std::ifstream(dir + "/dirhost.log").good());
}

// docs/operations.md's PostgreSQL steps under scripts/run, over a test
// cluster: the administrator's edits to "Arbiter.cfg" stay across a restart,
// the store is seeded with the working directory's seed model, and the walk-
// through runs against the broker on PostgreSQL.
TEST(ScriptsRunTest, EditedArbiterCfgStaysAndThePostgresStepsWork) {
  kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
  cluster->SetClientEnvironment();  // PGUSER and PGPASSFILE, as step 3 has them
  cluster->ResetDatabase();
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";  // block pages in the test's own directory
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output();
  ASSERT_EQ(0, run.Stop()) << run.Output();

  // Step 4, as the guide writes it.
  const std::string guide = ReadText(SOURCE_DIR "/docs/operations.md");
  ASSERT_NE(std::string::npos, guide.find("`adapter = DbBridge`, `server = <host>`, `server_port = <port>`"));
  const std::string cfgPath = dir + "/arbiter/Arbiter.cfg";
  std::string cfg = ReadText(cfgPath);
  const std::size_t adapter = cfg.find("adapter = DbSqlite\n");
  const std::size_t server = cfg.find("server = ", adapter);
  ASSERT_NE(std::string::npos, adapter) << cfg;
  ASSERT_NE(std::string::npos, server) << cfg;
  cfg.replace(server, cfg.find('\n', server) - server,
              "server = " + cluster->Host() + "\nserver_port = " + std::to_string(cluster->Port()));
  cfg.replace(adapter, std::string("adapter = DbSqlite").size(), "adapter = DbBridge");
  cfg += "\n# the administrator's own note\n";
  kxtest::WriteFile(cfgPath, cfg);
  // Step 5 under scripts/run: the working directory's seed model.
  const std::string seed = "pbseed --postgres <host>:<port> $RUN/policy-seed.json";
  ASSERT_NE(std::string::npos, guide.find("`" + seed + "`")) << seed;
  ASSERT_EQ(0, kxtest::RunProgram({BUILD_DIR "/bin/pbseed", "--postgres",
                                   cluster->Host() + ":" + std::to_string(cluster->Port()), dir + "/policy-seed.json"},
                                  dir + "/pbseed.out"))
      << ReadText(dir + "/pbseed.out");

  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output() << ReadText(dir + "/arbiter.log");
  EXPECT_EQ(cfg, ReadText(cfgPath)) << "scripts/run rewrote the edited Arbiter.cfg";
  EXPECT_NE(std::string::npos, run.Output().find("PostgreSQL database \"kxpolicy\" on " + cluster->Host() + ":" +
                                                 std::to_string(cluster->Port())))
      << run.Output();
  // The first start on the new store writes the master database's version
  // into it, and the policy reload that follows drops continue sessions (a
  // full flush keeps only quota ends), at a moment the walk-through cannot
  // see: it runs on the next start, whose service finds the version there.
  ASSERT_EQ(0, run.Stop()) << run.Output();
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output() << ReadText(dir + "/arbiter.log");
  EXPECT_NE(std::string::npos, run.ServiceLogOfThisStart().find("The broker holds database version"))
      << run.ServiceLogOfThisStart();
  RunWalkThrough(run);
  EXPECT_EQ(0, run.Stop()) << run.Output();
  EXPECT_EQ("", ErrorLines(ReadText(dir + "/arbiter.log")));
}

// The permission bits of `path` (-1 when it cannot be read).
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The pids of `parent`'s children whose command line holds `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    std::istringstream children(ReadText(task.path().string() + "/children"));
    for (pid_t child; children >> child;) {
      if (ReadText("/proc/" + std::to_string(child) + "/cmdline").find(name) != std::string::npos) found.push_back(child);
    }
  }
  return found;
}

// PostgreSQL late at boot under scripts/run: with the broker on PostgreSQL
// and PostgreSQL stopped, the run does not stop; the filtering service waits
// for the broker's database and serves once PostgreSQL starts. A service that
// then gives up (stopped while it waits) is summed up naming the database.
TEST(ScriptsRunTest, PostgresLateAtBootIsWaitedForAndAGiveUpNamesTheDatabase) {
  kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
  cluster->SetClientEnvironment();
  cluster->ResetDatabase();
  struct Restart {
    kxtest::PostgresCluster* cluster;
    ~Restart() {
      if (!cluster->Running()) cluster->Start();
    }
  } restart{cluster};
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();
  // A first start writes the working directory's files; then the broker on
  // PostgreSQL and the store seeded (docs/operations.md, steps 4 and 5).
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output();
  ASSERT_EQ(0, run.Stop()) << run.Output();
  const std::string cfgPath = dir + "/arbiter/Arbiter.cfg";
  std::string cfg = ReadText(cfgPath);
  const std::size_t adapter = cfg.find("adapter = DbSqlite\n");
  const std::size_t server = cfg.find("server = ", adapter);
  ASSERT_NE(std::string::npos, server) << cfg;
  cfg.replace(server, cfg.find('\n', server) - server,
              "server = " + cluster->Host() + "\nserver_port = " + std::to_string(cluster->Port()));
  cfg.replace(adapter, std::string("adapter = DbSqlite").size(), "adapter = DbBridge");
  kxtest::WriteFile(cfgPath, cfg);
  ASSERT_EQ(0, kxtest::RunProgram({BUILD_DIR "/bin/pbseed", "--postgres",
                                   cluster->Host() + ":" + std::to_string(cluster->Port()), dir + "/policy-seed.json"},
                                  dir + "/pbseed.out"))
      << ReadText(dir + "/pbseed.out");

  const std::string waiting = "The policy broker's database cannot be reached (";
  cluster->Stop();
  const std::size_t deskStart = ReadText(dir + "/ruledesk.log").size();
  run.Start();
  ASSERT_TRUE(kxtest::WaitFor(
      [&] { return run.ServiceLogOfThisStart().find(waiting) != std::string::npos || !run.Running(); }, kStart))
      << run.Output();
  ASSERT_TRUE(run.Running()) << run.Output();
  cluster->Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output();
  EXPECT_EQ(std::string::npos, run.ServiceLogOfThisStart().find("Failed to connect to Broker Server"));
  // The API server, which waited too, serves as well.
  EXPECT_TRUE(kxtest::WaitFor(
      [&] { return ReadText(dir + "/ruledesk.log").find("Connected to the policy broker", deskStart) != std::string::npos; },
      kStart))
      << ReadText(dir + "/ruledesk.log").substr(deskStart);
  ASSERT_EQ(0, run.Stop()) << run.Output();

  cluster->Stop();
  run.Start();
  ASSERT_TRUE(kxtest::WaitFor(
      [&] { return run.ServiceLogOfThisStart().find(waiting) != std::string::npos || !run.Running(); }, kStart))
      << run.Output();
  const std::vector<pid_t> services = ChildrenNamed(run.Pid(), "SvcHost");
  ASSERT_EQ(1u, services.size()) << run.Output();
  ::kill(services[0], SIGTERM);
  EXPECT_EQ(1, run.WaitExit()) << run.Output();
  const std::string out = run.OutputOfThisStart();
  EXPECT_NE(std::string::npos, out.find("the filtering service (SvcHost) ended")) << out;
  const std::string cause = LinesStartingWith(out, "  cause: ");
  EXPECT_NE(std::string::npos, cause.find("NoDatabase (the broker cannot reach its policy database)")) << out;
  EXPECT_NE(std::string::npos, out.find("  the broker's database (" + dir + "/arbiter.log): ")) << out;
  EXPECT_NE(std::string::npos, out.find("the policy database postgresql://" + cluster->Host() + ":" +
                                        std::to_string(cluster->Port()) + "/kxpolicy is not available"))
      << out;

  // Ctrl-C, a stop of the whole run, while the service waits: the same
  // summary (docs/operations.md), and the script exits 1 as the summary
  // names a failure.
  run.Start();
  ASSERT_TRUE(kxtest::WaitFor(
      [&] { return run.ServiceLogOfThisStart().find(waiting) != std::string::npos || !run.Running(); }, kStart))
      << run.Output();
  EXPECT_EQ(1, run.StopGroup(SIGINT)) << run.OutputOfThisStart();
  const std::string stopped = run.OutputOfThisStart();
  EXPECT_NE(std::string::npos, stopped.find("the filtering service (SvcHost) ended")) << stopped;
  EXPECT_NE(std::string::npos, LinesStartingWith(stopped, "  cause: ").find("NoDatabase")) << stopped;
  EXPECT_NE(std::string::npos, stopped.find("  the broker's database (" + dir + "/arbiter.log): ")) << stopped;
}

// Ctrl-C in the terminal sends SIGINT to the whole process group; a service
// manager may send SIGTERM so. Either is a stop of everything, in order as
// for "kill <pid>": the script exits 0 naming no process as ended, and the
// service's stop lines reach service.log, with no error (a broker stopped
// before the service has it log the loss).
TEST(ScriptsRunTest, AStopSentToTheProcessGroupKeepsTheServicesStopLines) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";  // block pages in the test's own directory
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    run.Start();
    ASSERT_TRUE(run.WaitServing()) << run.Output();
    EXPECT_EQ(0, run.StopGroup(signal)) << run.OutputOfThisStart();
    EXPECT_EQ(std::string::npos, run.OutputOfThisStart().find(" ended (exit status")) << run.OutputOfThisStart();
    const std::string log = run.ServiceLogOfThisStart();
    const std::size_t stopping = log.find(" received, stopping ");
    EXPECT_NE(std::string::npos, stopping) << log;
    EXPECT_NE(std::string::npos, log.find(" stopped\n", stopping)) << log;
    EXPECT_EQ("", ErrorLines(log));
    EXPECT_EQ("", PidFilesLeft(dir));
  }
}

// Whether `pid` has ended (gone, or a zombie not yet reaped).
bool Ended(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t state = stat.rfind(") ");
  return state == std::string::npos || stat[state + 2] == 'Z';
}

// The programs a run started (its children), by name.
std::vector<pid_t> ProgramsOf(pid_t script) {
  std::vector<pid_t> programs;
  for (const char* name : {"/Arbiter", "/SvcHost", "/catenginesim", "/RuleDesk", "/DirHost", "/dassim"}) {
    for (const pid_t pid : ChildrenNamed(script, name)) programs.push_back(pid);
  }
  return programs;
}

// Whether every one of `programs` ends within `ms`.
bool AllEnd(const std::vector<pid_t>& programs, int ms) {
  return kxtest::WaitFor([&] {
    for (const pid_t pid : programs) {
      if (!Ended(pid)) return false;
    }
    return true;
  }, ms);
}

// The ones of `programs` still running `ms` from now; those are then
// stopped (SIGTERM: dassim stops its slapd), killed when that fails.
std::string LeftRunning(const std::vector<pid_t>& programs, int ms) {
  AllEnd(programs, ms);
  std::string left;
  for (const pid_t pid : programs) {
    if (Ended(pid)) continue;
    left += ReadText("/proc/" + std::to_string(pid) + "/cmdline").c_str() + std::string(" ");
    ::kill(pid, SIGTERM);
  }
  if (!AllEnd(programs, 60000)) {
    for (const pid_t pid : programs) {
      if (!Ended(pid)) ::kill(pid, SIGKILL);
    }
  }
  return left;
}

// A stop, once begun, runs to its end whatever signals follow: a second
// Ctrl-C (SIGINT to the process group 0.3 s after the first), the second
// hangup of a closed terminal, a second SIGTERM. It says that it stops.
TEST(ScriptsRunTest, AStopOnceBegunRunsToItsEndWhateverSignalsFollow) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();
  for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    run.Start();
    ASSERT_TRUE(run.WaitServing()) << run.Output();
    const std::vector<pid_t> programs = ProgramsOf(run.Pid());
    ASSERT_EQ(4u, programs.size()) << run.Output();
    ::kill(-run.Pid(), signal);
    ::usleep(300000);
    ::kill(-run.Pid(), signal);
    EXPECT_EQ(0, run.WaitExitWithin(kStart)) << run.OutputOfThisStart();
    EXPECT_EQ("", LeftRunning(programs, 5000)) << run.OutputOfThisStart();
    EXPECT_NE(std::string::npos, run.OutputOfThisStart().find("scripts/run: stopping every program"))
        << run.OutputOfThisStart();
    EXPECT_EQ(std::string::npos, run.OutputOfThisStart().find(" ended (exit status")) << run.OutputOfThisStart();
    if (run.Running()) ::kill(run.Pid(), SIGKILL);
    EXPECT_EQ("", PidFilesLeft(dir));
  }
}

// kill -9 of scripts/run leaves its programs running (sessions of their
// own): the next start names each with its pid and the kill lines that stop
// them, the broker last, and starts nothing; once they are stopped so, a
// start runs.
TEST(ScriptsRunTest, WhatAKilledRunLeftIsNamedByTheNextStart) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output();
  const std::vector<pid_t> programs = ProgramsOf(run.Pid());
  ASSERT_EQ(6u, programs.size()) << run.Output();
  const std::vector<pid_t> brokers = ChildrenNamed(run.Pid(), "/Arbiter");
  ASSERT_EQ(1u, brokers.size());
  struct Cleanup {
    const std::vector<pid_t>& programs;
    ~Cleanup() { LeftRunning(programs, 0); }
  } cleanup{programs};
  ::kill(run.Pid(), SIGKILL);
  run.WaitExitWithin(kStart);
  for (const pid_t pid : programs) ASSERT_FALSE(Ended(pid)) << pid;

  run.Start();
  EXPECT_EQ(1, run.WaitExitWithin(kStart)) << run.OutputOfThisStart();
  const std::string out = run.OutputOfThisStart();
  EXPECT_NE(std::string::npos, out.find("ended without stopping its programs")) << out;
  for (const pid_t pid : programs) EXPECT_NE(std::string::npos, out.find(": pid " + std::to_string(pid) + "\n")) << out;
  // The kill lines as printed, in order.
  const std::string kills = LinesStartingWith(out, "  kill ");
  std::istringstream lines(kills);
  std::vector<pid_t> order;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line.substr(std::string("  kill ").size()));
    std::vector<pid_t> these;
    for (pid_t pid; words >> pid;) these.push_back(pid);
    for (const pid_t pid : these) ::kill(pid, SIGTERM);
    EXPECT_EQ("", LeftRunning(these, kStart)) << out;
    order.insert(order.end(), these.begin(), these.end());
  }
  ASSERT_EQ(programs.size(), order.size()) << out;
  EXPECT_EQ(brokers[0], order.back()) << out;
  EXPECT_EQ("", LeftRunning(programs, 0));

  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.OutputOfThisStart();
  EXPECT_EQ(0, run.Stop()) << run.OutputOfThisStart();
  EXPECT_EQ("", PidFilesLeft(dir));
}

// The broker stopped by SIGTERM from outside: the summary says so, and does
// not name as the cause an error the broker logged earlier in its run (the
// line below stands for a database outage it came through).
TEST(ScriptsRunTest, AProcessStoppedFromOutsideIsNotBlamedOnAnEarlierError) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output();
  const std::string earlier = "ERROR [Arbiter] the policy database is not available: an outage it came through";
  // libpq's own text of that outage, which holds "FATAL:".
  const std::string terminated = "ERROR [Arbiter] the policy database is not available: server closed the connection: "
                                 "FATAL:  terminating connection due to administrator command";
  {
    std::ofstream log(dir + "/arbiter.log", std::ios::app);
    log << "2026-01-01 00:00:00.000 " << earlier << "\n2026-01-01 00:00:01.000 " << terminated << "\n";
  }
  const std::vector<pid_t> brokers = ChildrenNamed(run.Pid(), "/Arbiter");
  ASSERT_EQ(1u, brokers.size()) << run.Output();
  ::kill(brokers[0], SIGTERM);
  EXPECT_EQ(1, run.WaitExit()) << run.Output();
  const std::string out = run.OutputOfThisStart();
  EXPECT_NE(std::string::npos, out.find("the policy broker (Arbiter) ended")) << out;
  const std::string cause = LinesStartingWith(out, "  cause: ");
  EXPECT_NE(std::string::npos, cause.find("stopped from outside")) << out;
  EXPECT_EQ(std::string::npos, out.find("an outage it came through")) << out;
  EXPECT_EQ(std::string::npos, out.find("terminating connection")) << out;
}

// The directory agent's fatal end exits 0 too, after a FATAL line: it is
// summed up by its log's cause, not as a stop from outside. A file where its
// snapshots folder belongs is such an end.
TEST(ScriptsRunTest, TheDirectoryAgentsFatalEndIsNamedThoughItExitsZero) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((dir + "/dirhost").c_str(), 0755));
  kxtest::WriteFile(dir + "/dirhost/snapshots", "not a folder\n");
  ScriptRun run(dir);
  run.Start();
  EXPECT_EQ(1, run.WaitExit()) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(std::string::npos, out.find("the directory agent (DirHost) ended (exit status 0)")) << out;
  const std::string cause = LinesStartingWith(out, "  cause: ");
  EXPECT_NE(std::string::npos, cause.find("./snapshots/")) << out;
  EXPECT_EQ(std::string::npos, cause.find("stopped from outside")) << out;
}

// A start over a damaged master database runs on without it and says so;
// the next start, over an intact one, says nothing of the kind.
TEST(ScriptsRunTest, NoMasterDatabaseBannerOnlyOnTheStartThatHasNone) {
  const std::string banner = "runs WITHOUT its master database";
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";  // block pages in the test's own directory
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();
  // Newer than its description: scripts/run keeps it.
  kxtest::WriteFile(dir + "/Kestrion", std::string(4096, 'x'));
  run.Start();
  EXPECT_TRUE(kxtest::WaitFor([&] { return run.Output().find(banner) != std::string::npos || !run.Running(); },
                              kStart))
      << run.Output();
  EXPECT_TRUE(run.Running()) << run.Output();
  EXPECT_EQ(0, run.Stop()) << run.Output();

  // The recovery docs/operations.md gives for the demo: delete it, restart.
  ASSERT_EQ(0, std::remove((dir + "/Kestrion").c_str()));
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output();
  EXPECT_EQ(0, run.Stop()) << run.Output();
  EXPECT_EQ(std::string::npos, run.OutputOfThisStart().find(banner)) << run.OutputOfThisStart();
}

// A store the broker cannot read, whether no store at all or one whose
// objects table's pages are overwritten (its header and schema intact, as a
// failing disk leaves it): the broker refuses it at start, so the run ends
// at once, its summary naming the store, what SQLite found and the way back.
TEST(ScriptsRunTest, CorruptPolicyStoreFailsTheRunNamingTheCause) {
  kxtest::TempCwd cwd;
  struct Case {
    const char* name;
    std::function<void(const std::string& store)> make;
    const char* found;
  };
  const Case cases[] = {
      {"no store", [](const std::string& store) { kxtest::WriteFile(store, std::string(4096, 'x')); },
       " is damaged or no SQLite database (file is not a database)"},
      {"the objects' pages overwritten",
       [&](const std::string& store) {
         // The store a first run seeds, by the same program.
         ASSERT_EQ(0, kxtest::RunProgram({BUILD_DIR "/bin/pbseed", store, RUN_DATA "/policy-seed.json"},
                                         cwd.path() + "/pbseed.log"))
             << ReadText(cwd.path() + "/pbseed.log");
         ASSERT_LT(1u, kstr::PolicyBroker::PolicyDB::DamageTable(store, "objects").size());
       },
       " is damaged (SQLite's quick check: Page "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Block pages in the test's own directory, as above.
    const std::string dir = cwd.path() + "/run-" + std::to_string(&c - cases);
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ScriptRun run(dir);
    run.SkipDirectory();
    c.make(dir + "/policy.db");
    if (HasFatalFailure()) return;
    run.Start();
    EXPECT_EQ(1, run.WaitExitWithin(kStart)) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(std::string::npos, out.find("the policy broker (Arbiter) ended (exit status 1); its log: " + dir +
                                          "/arbiter.log"))
        << out;
    const std::string cause = LinesStartingWith(out, "  cause: ");
    EXPECT_NE(std::string::npos, cause.find("The policy store cannot be read, so the broker does not start: the policy "
                                            "store " + dir + "/policy.db" + c.found))
        << out;
    EXPECT_NE(std::string::npos, cause.find("(docs/operations.md, \"Backing up the policy store\")")) << out;
    EXPECT_EQ(std::string::npos, out.find("Filtering service\n")) << "went on past the broker: " << out;
  }
}

// An empty policy.db (0 bytes, as `: > policy.db` leaves it) holds nothing:
// it is seeded as a missing one is, saying so, and the run serves.
TEST(ScriptsRunTest, AnEmptyPolicyStoreIsSeededAsAMissingOneIs) {
  kxtest::TempCwd cwd;
  ScriptRun run(cwd.path());
  run.SkipDirectory();
  kxtest::WriteFile(cwd.path() + "/policy.db", "");
  // The log of another store, as a broker killed before an emptied or
  // deleted store leaves it: applied to the seeded store it would replace
  // its first pages.
  ASSERT_EQ(0, kxtest::RunProgram({"sqlite3", cwd.path() + "/other.db",
                                   "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                   "CREATE TABLE stale(x); INSERT INTO stale VALUES(1);",
                                   ".shell cp other.db-wal policy.db-wal"},
                                  cwd.path() + "/sqlite3.out"))
      << ReadText(cwd.path() + "/sqlite3.out");
  ASSERT_TRUE(std::filesystem::exists(cwd.path() + "/policy.db-wal"));
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output() << ReadText(cwd.path() + "/service.log");
  EXPECT_NE(std::string::npos,
            run.Output().find("note: " + cwd.path() + "/policy.db is empty (0 bytes), so a new store is seeded"))
      << run.Output();
  EXPECT_EQ(std::string::npos, ReadText(cwd.path() + "/arbiter.log").find("logon refused"));
  EXPECT_EQ(0, run.Stop()) << run.Output();
}

// The processes still running from a run in `dir`, by pid and program:
// whatever scripts/run starts inherits KX_PID_DIR=<dir>/pid.
std::string ProcessesOfRun(const std::string& dir) {
  const std::string mark = "KX_PID_DIR=" + dir + "/pid";
  std::string found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || Ended(std::stoi(name))) continue;
    std::istringstream environment(ReadText(entry.path().string() + "/environ"));
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable != mark) continue;
      found += name + ":" + ReadText(entry.path().string() + "/cmdline").c_str() + " ";
      break;
    }
  }
  return found;
}

// Ends what ProcessesOfRun finds (SIGTERM, then SIGKILL): a test that
// fails leaves nothing behind.
void EndProcessesOfRun(const std::string& dir) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    std::istringstream left(ProcessesOfRun(dir));
    for (std::string process; left >> process;) ::kill(std::stoi(process), signal);
    if (kxtest::WaitFor([&] { return ProcessesOfRun(dir).empty(); }, 30000)) return;
  }
}

// The lines of the run's logs that begin a start ("==== ") without a whole
// start line's form.
std::string BrokenStartLines(const std::string& dir) {
  static const std::regex whole("==== [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC scripts/run: [A-Za-z]+ starts ====");
  std::string broken;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".log") continue;
    std::istringstream log(ReadText(entry.path().string()));
    for (std::string line; std::getline(log, line);) {
      if (line.compare(0, 4, "====") == 0 && !std::regex_match(line, whole)) {
        broken += entry.path().filename().string() + ": " + line + "\n";
      }
    }
  }
  return broken;
}

// Ctrl-C at any moment of a start, from the first step on: the script says
// it stops, stops whatever has started (none of them summed up as a
// failure: each was stopped by the stop), exits 0, and leaves no process,
// no pid file and no start line without its time. The moments: the run's
// record written; the broker's start line written; each program just
// started (its line in the record: the program in its first steps); the
// broker in its start, where a stop signal ends it at once (status 3); the
// service connecting to the broker, where a stop ends its start (status 1);
// and held inside the step that writes the service's line, where the script
// waits for a command substitution whose output has closed to end: bash
// drops a Ctrl-C that lands there (the start ran on, all programs up).
TEST(ScriptsRunTest, ACtrlCAtAnyMomentOfAStartStopsWhatHasStartedAndLeavesNothing) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() { EndProcessesOfRun(dir); }
  } cleanup{dir};
  const struct {
    const char* file;  // in the run's folder
    const char* text;  // in this start's part; "" for the file's existence
    bool anew;         // written anew at each start, not appended to
    const char* hold;  // held after this program's record ("": not held)
  } moments[] = {
      {"pid/scripts-run", "", false, ""},
      {"arbiter.log", " scripts/run: Arbiter starts ====\n", false, ""},
      {"pid/scripts-run", " the policy broker (Arbiter)\n", false, ""},
      {"arbiter/out.txt", "Starting New Diagnostics", true, ""},  // the broker past its signal set-up, not yet serving
      {"pid/scripts-run", " the categorisation engine (catenginesim)\n", false, ""},
      {"pid/scripts-run", " the API server (RuleDesk)\n", false, ""},
      {"pid/scripts-run", " (dassim)\n", false, ""},
      {"pid/scripts-run", " the directory agent (DirHost)\n", false, ""},
      {"pid/scripts-run", " the filtering service (SvcHost)\n", false, ""},
      {"pid/scripts-run", " the filtering service (SvcHost)\n", false, "the filtering service (SvcHost)"},
      {"service.log", "BrokerAgent: Waiting to connect to Broker Server", false, ""},  // it ends with status 1 so
  };
  for (const auto& at : moments) {
    SCOPED_TRACE(std::string(at.file) + ":" + at.text + (*at.hold ? " (held)" : ""));
    const std::string file = dir + "/" + at.file;
    // This start's part: the logs are kept; a file written anew is gone first.
    if (at.anew) std::remove(file.c_str());
    const std::size_t before = ReadText(file).size();
    run.HoldAfterRecordOf(at.hold);
    run.Start();
    if (*at.hold) {
      ASSERT_TRUE(run.WaitHeld()) << run.OutputOfThisStart();
    }
    ASSERT_TRUE(kxtest::WaitFor([&] {
      if (!run.Running()) return true;
      if (!*at.text) return std::ifstream(file).good();
      const std::string text = ReadText(file);
      return text.size() > before && text.find(at.text, before) != std::string::npos;
    }, kStart)) << run.OutputOfThisStart();
    ASSERT_TRUE(run.Running()) << run.OutputOfThisStart();
    ::kill(-run.Pid(), SIGINT);
    if (*at.hold) {
      ::usleep(200000);  // the signal taken while the step still runs
      run.ReleaseHold();
    }
    EXPECT_EQ(0, run.WaitExitWithin(kStart)) << run.OutputOfThisStart();
    const std::string out = run.OutputOfThisStart();
    EXPECT_NE(std::string::npos, out.find("scripts/run: stopping every program")) << out;
    EXPECT_EQ(std::string::npos, out.find(" ended (exit status")) << out;
    EXPECT_TRUE(kxtest::WaitFor([&] { return ProcessesOfRun(dir).empty(); }, 10000)) << ProcessesOfRun(dir) << out;
    EXPECT_EQ("", PidFilesLeft(dir)) << out;
    EXPECT_EQ("", BrokenStartLines(dir)) << out;
    if (run.Running()) ::kill(run.Pid(), SIGKILL);
    EndProcessesOfRun(dir);
  }
}

// A program that does not end on SIGTERM (here one stopped by SIGSTOP) is
// waited for KX_RUN_STOP_WAIT seconds, then killed and named with its log,
// and the stop goes on with the others; a second Ctrl-C meanwhile changes
// nothing. The run ended with a failure: exit 1.
TEST(ScriptsRunTest, AProgramThatDoesNotEndOnSigtermIsKilledAfterTheBoundAndNamed) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ScriptRun run(dir);
  run.SkipDirectory();
  run.SetStopWait(3);
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() { EndProcessesOfRun(dir); }
  } cleanup{dir};
  run.Start();
  ASSERT_TRUE(run.WaitServing()) << run.Output();
  const std::vector<pid_t> desks = ChildrenNamed(run.Pid(), "/RuleDesk");
  ASSERT_EQ(1u, desks.size()) << run.Output();
  ASSERT_EQ(0, ::kill(desks[0], SIGSTOP));
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{desks[0]};
  ::kill(-run.Pid(), SIGINT);
  ::usleep(500000);
  ::kill(-run.Pid(), SIGINT);
  EXPECT_EQ(1, run.WaitExitWithin(kStart)) << run.OutputOfThisStart();
  const std::string out = run.OutputOfThisStart();
  EXPECT_NE(std::string::npos, out.find("scripts/run: the API server (RuleDesk) did not end within 3 s of SIGTERM: "
                                        "killed (SIGKILL); its log: " + dir + "/ruledesk.log\n"))
      << out;
  EXPECT_TRUE(Ended(desks[0]));
  EXPECT_EQ(std::string::npos, out.find(" ended (exit status")) << out;
  EXPECT_TRUE(kxtest::WaitFor([&] { return ProcessesOfRun(dir).empty(); }, 10000)) << ProcessesOfRun(dir) << out;
  EXPECT_FALSE(std::ifstream(dir + "/pid/scripts-run").good()) << out;
}

// A step of the start that fails once the broker runs (here the API
// server's folder is a file): after that step's own message, the script
// names the step, stops what has started and exits 1, leaving nothing
// running and no record.
TEST(ScriptsRunTest, AStepThatFailsAfterTheBrokerStartedStopsWhatHasStarted) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  kxtest::WriteFile(dir + "/ruledesk", "not a folder\n");
  ScriptRun run(dir);
  run.SkipDirectory();
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() { EndProcessesOfRun(dir); }
  } cleanup{dir};
  run.Start();
  EXPECT_EQ(1, run.WaitExitWithin(kStart)) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(std::string::npos, out.find("Policy broker (Arbiter, console mode)")) << out;
  EXPECT_NE(std::string::npos, out.find("scripts/run: the start failed (exit status 1) at: mkdir ")) << out;
  EXPECT_NE(std::string::npos, out.find("scripts/run: stopping every program")) << out;
  EXPECT_TRUE(kxtest::WaitFor([&] { return ProcessesOfRun(dir).empty(); }, 10000)) << ProcessesOfRun(dir) << out;
  EXPECT_EQ("", PidFilesLeft(dir)) << out;
}

// The policy stores ("policy.db", by their real paths) that the broker a
// run started holds open.
std::string StoresOpen(pid_t script) {
  std::string open;
  for (const pid_t broker : ChildrenNamed(script, "/Arbiter")) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(broker) + "/fd", error)) {
      const std::filesystem::path file = std::filesystem::read_symlink(fd.path(), error);
      if (!error && file.filename() == "policy.db" && open.find(file.string() + " ") == std::string::npos) {
        open += file.string() + " ";
      }
    }
  }
  return open;
}

// The note of a start in `dir` whose files name `origin`, up to its first
// line: what scripts/run set to `dir`'s own.
std::string RetargetNote(const std::string& dir, const std::string& origin) {
  return "scripts/run: note: the files of " + dir + " were written for another folder, " + origin +
         " (copied or moved from there?): what named that folder's own now names this one's:\n";
}
// Its line for Arbiter.cfg's store.
std::string StoreRetargeted(const std::string& dir, const std::string& origin) {
  return "\n  " + dir + "/arbiter/Arbiter.cfg: server = " + dir + "/policy.db (was " + origin + "/policy.db)\n";
}

// The API server's and the engine's ports, written once into the API
// server's ini file by the start that made it: `run`'s own.
void TakeOwnApiPorts(const ScriptRun& run) {
  const std::string path = run.Dir() + "/ruledesk/ApiParameters.ini";
  std::string ini = ReadText(path);
  for (const auto& [key, port] : {std::pair<std::string, std::uint16_t>{"RestServerPort=", run.ApiPort()},
                                  {"CatEnginePort=", run.EnginePort()}}) {
    const std::size_t at = ini.find("\n" + key);
    ASSERT_NE(std::string::npos, at) << ini;
    ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, key + std::to_string(port));
  }
  kxtest::WriteFile(path, ini);
}

// `text` with its first line that starts with `prefix` left out.
std::string WithoutLine(std::string text, const std::string& prefix) {
  const std::size_t at = text.find("\n" + prefix);
  if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
  return text;
}

// A working directory copied, pid/scripts-run and all, while its run goes
// on: the copy's start is not the original's run, nor are its programs the
// copy's. It starts (its own ports) on its own policy store, saying so, the
// rest of its Arbiter.cfg as the original's, and each run stops cleanly.
TEST(ScriptsRunTest, AWorkingDirectoryCopiedWhileItRunsStartsAsItsOwn) {
  kxtest::TempCwd cwd;
  const std::string original = cwd.path() + "/a", copy = cwd.path() + "/b";
  ASSERT_EQ(0, ::mkdir(original.c_str(), 0755));
  ScriptRun a(original);
  a.SkipDirectory();
  a.Start();
  ASSERT_TRUE(a.WaitServing()) << a.Output();
  const std::vector<pid_t> programs = ProgramsOf(a.Pid());
  const std::string realOriginal = std::filesystem::canonical(original).string();
  ASSERT_EQ(realOriginal + "/policy.db ", StoresOpen(a.Pid())) << a.Output();
  const std::string cfg = ReadText(original + "/arbiter/Arbiter.cfg") + "# the administrator's own note\n";
  kxtest::WriteFile(original + "/arbiter/Arbiter.cfg", cfg);
  ASSERT_EQ(0, kxtest::RunProgram({"cp", "-a", original, copy}, cwd.path() + "/cp.out")) << ReadText(cwd.path() + "/cp.out");
  ASSERT_TRUE(std::ifstream(copy + "/pid/scripts-run").good());
  ScriptRun b(copy);  // its own ports in qrmserver.ini and policyserver.json
  b.SkipDirectory();
  TakeOwnApiPorts(b);
  if (HasFatalFailure()) return;
  struct Cleanup {
    const std::string& copy;
    ~Cleanup() { EndProcessesOfRun(copy); }
  } cleanup{copy};
  b.Start();
  ASSERT_TRUE(b.WaitServing()) << b.Output();
  const std::string out = b.Output();
  EXPECT_EQ(std::string::npos, out.find("already runs")) << out;
  EXPECT_NE(std::string::npos, out.find("scripts/run: note: " + copy + "/pid/scripts-run was written by a run in another folder, " +
                                        original + " (copied from it?)"))
      << out;
  EXPECT_EQ(std::filesystem::canonical(copy).string() + "/policy.db ", StoresOpen(b.Pid())) << out;
  EXPECT_NE(std::string::npos, out.find(RetargetNote(copy, original))) << out;
  EXPECT_NE(std::string::npos, out.find(StoreRetargeted(copy, original))) << out;
  // The API server's folder for custom databases: its own.
  EXPECT_NE(std::string::npos, ReadText(copy + "/ruledesk/ApiParameters.ini").find("\nCDatabasePath=" + copy + "/ruledesk/CDatabase\n"));
  EXPECT_NE(std::string::npos, out.find("  policy store:      " + copy + "/policy.db (seeded from")) << out;
  const std::string copied = ReadText(copy + "/arbiter/Arbiter.cfg");
  EXPECT_NE(std::string::npos, copied.find("\nserver = " + copy + "/policy.db\n")) << copied;
  EXPECT_EQ(WithoutLine(WithoutLine(cfg, "listen_port = "), "server = "),
            WithoutLine(WithoutLine(copied, "listen_port = "), "server = "));
  EXPECT_EQ(realOriginal + "/policy.db ", StoresOpen(a.Pid()));
  EXPECT_EQ(0, b.Stop()) << b.Output();
  EXPECT_EQ(0, a.Stop()) << a.Output();
  for (const pid_t pid : programs) EXPECT_TRUE(Ended(pid)) << pid;
  EXPECT_EQ("", PidFilesLeft(original)) << a.Output();
  EXPECT_EQ("", PidFilesLeft(copy)) << b.Output();
}

// A folder that came from another, copied from one an older scripts/run
// wrote (no "written-for"), or moved (its old path gone), runs on its own
// policy.db, trust file and API server's folders, saying so; a store the
// administrator keeps elsewhere stays as written, and is the one held open,
// the other files still the folder's own.
TEST(ScriptsRunTest, AMovedOrCopiedFolderRunsOnItsOwnStoreAndOneKeptElsewhereStays) {
  kxtest::TempCwd cwd;
  const std::string first = cwd.path() + "/first";
  ASSERT_EQ(0, ::mkdir(first.c_str(), 0755));
  {
    ScriptRun run(first);
    run.SkipDirectory();
    run.Start();
    ASSERT_TRUE(run.WaitServing()) << run.Output();
    ASSERT_EQ(0, run.Stop()) << run.Output();
  }
  const std::string elsewhere = cwd.path() + "/elsewhere";
  const struct Case {
    const char* name;
    const char* folder;
    std::function<void(const std::string& folder)> make;  // from `first`
    std::string store;  // held open, and written in Arbiter.cfg ("": the folder's own)
  } cases[] = {
      {"copied from a folder of an older scripts/run", "older",
       [&](const std::string& folder) {
         ASSERT_EQ(0, kxtest::RunProgram({"cp", "-a", first, folder}));
         std::remove((folder + "/written-for").c_str());
       }, ""},
      {"a store kept elsewhere", "kept",
       [&](const std::string& folder) {
         ASSERT_EQ(0, kxtest::RunProgram({"cp", "-a", first, folder}));
         ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
         ASSERT_EQ(0, kxtest::RunProgram({"cp", "-a", folder + "/policy.db", elsewhere + "/policy.db"}));
         const std::string cfg = ReadText(folder + "/arbiter/Arbiter.cfg");
         const std::size_t server = cfg.find("\nserver = ");
         ASSERT_NE(std::string::npos, server) << cfg;
         kxtest::WriteFile(folder + "/arbiter/Arbiter.cfg",
                           cfg.substr(0, server) + "\nserver = " + elsewhere + "/policy.db" + cfg.substr(cfg.find('\n', server + 1)));
       }, elsewhere + "/policy.db"},
      {"moved", "moved",
       [&](const std::string& folder) { ASSERT_EQ(0, std::rename(first.c_str(), folder.c_str())); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = cwd.path() + "/" + c.folder;
    c.make(dir);
    if (HasFatalFailure()) return;
    const std::string cfg = ReadText(dir + "/arbiter/Arbiter.cfg");
    const std::string store = c.store.empty() ? dir + "/policy.db" : c.store;
    ScriptRun run(dir);
    run.SkipDirectory();
    TakeOwnApiPorts(run);
    if (HasFatalFailure()) return;
    struct Cleanup {
      const std::string& dir;
      ~Cleanup() { EndProcessesOfRun(dir); }
    } cleanup{dir};
    run.Start();
    ASSERT_TRUE(run.WaitServing()) << run.Output();
    const std::string out = run.Output();
    EXPECT_EQ(std::filesystem::canonical(store).string() + " ", StoresOpen(run.Pid())) << out;
    const std::string written = ReadText(dir + "/arbiter/Arbiter.cfg");
    EXPECT_NE(std::string::npos, written.find("\nserver = " + store + "\n")) << written;
    EXPECT_EQ(WithoutLine(WithoutLine(cfg, "listen_port = "), "server = "),
              WithoutLine(WithoutLine(written, "listen_port = "), "server = "));
    EXPECT_NE(std::string::npos, out.find(RetargetNote(dir, first))) << out;
    EXPECT_EQ(c.store.empty(), out.find(StoreRetargeted(dir, first)) != std::string::npos) << out;
    for (const char* file : {"/kestrion.ini", "/ruledesk/kestrion.ini"}) {
      EXPECT_NE(std::string::npos, ReadText(dir + file).find("\nBrokerTrustFile=" + dir + "/broker-trust.pem\n")) << file;
    }
    const std::string api = ReadText(dir + "/ruledesk/ApiParameters.ini");
    EXPECT_NE(std::string::npos, api.find("\nCDatabasePath=" + dir + "/ruledesk/CDatabase\nMasterDbPath=" + dir + "/Kestrion\n"))
        << api;
    // Rewritten, they stay owner-only as written.
    for (const char* file : {"/arbiter/Arbiter.cfg", "/ruledesk/ApiParameters.ini"}) EXPECT_EQ(0600, Mode(dir + file)) << file;
    EXPECT_EQ(0, run.Stop()) << run.Output();
  }
}

// A working folder reached through a symbolic link is the folder itself:
// while a run goes on, a start through the other path is refused naming
// that run, and leaves its record and programs alone.
TEST(ScriptsRunTest, AFolderReachedThroughASymbolicLinkIsTheSameFolder) {
  kxtest::TempCwd cwd;
  const std::string real = cwd.path() + "/real", link = cwd.path() + "/link";
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0755));
  ASSERT_EQ(0, ::symlink(real.c_str(), link.c_str()));
  struct Cleanup {
    std::string real, link;
    ~Cleanup() {
      EndProcessesOfRun(real);
      EndProcessesOfRun(link);
    }
  } cleanup{real, link};
  for (const auto& [running, second] : {std::pair{link, real}, std::pair{real, link}}) {
    SCOPED_TRACE("running through " + running);
    std::remove((real + "/ruledesk/ApiParameters.ini").c_str());  // its API port: this pass's own
    ScriptRun other(second);
    ScriptRun run(running);  // its ports are those of the folder's files
    run.SkipDirectory();
    other.SkipDirectory();
    run.Start();
    ASSERT_TRUE(kxtest::WaitFor([&] {
      return ReadText(real + "/pid/scripts-run").find(" the filtering service (SvcHost)\n") != std::string::npos ||
             !run.Running();
    }, kStart)) << run.Output();
    const std::string record = ReadText(real + "/pid/scripts-run");
    const std::vector<pid_t> programs = ProgramsOf(run.Pid());
    other.Start();
    EXPECT_EQ(1, other.WaitExitWithin(kStart)) << other.Output();
    const std::string out = other.Output();
    EXPECT_NE(std::string::npos, out.find("scripts/run: scripts/run already runs in " + second + " (pid " +
                                          std::to_string(run.Pid()) + ")"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("note:")) << out;
    EXPECT_EQ(record, ReadText(real + "/pid/scripts-run"));
    EXPECT_TRUE(run.Running()) << run.Output();
    EXPECT_EQ(4u, programs.size()) << run.Output();
    for (const pid_t pid : programs) EXPECT_FALSE(Ended(pid)) << pid;
    EXPECT_EQ(0, run.Stop()) << run.Output();
    EXPECT_EQ("", PidFilesLeft(real));
  }
}

// A folder that came with another folder's record brings that folder's pid
// files too: a stop before this folder's programs take theirs over (here a
// step fails once the broker runs) leaves none of them behind.
TEST(ScriptsRunTest, PidFilesThatCameFromAnotherFolderAreNotLeftBehind) {
  kxtest::TempCwd cwd;
  const std::string dir = cwd.path() + "/run";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((dir + "/pid").c_str(), 0755));
  kxtest::WriteFile(dir + "/pid/scripts-run", "1 1 scripts/run 1:1 /elsewhere/run\n1 1 the API server (RuleDesk)\n");
  for (const char* name : {"RuleDesk.pid", "DirHost.pid", "Arbiter.pid"}) kxtest::WriteFile(dir + "/pid/" + name, "1\n");
  kxtest::WriteFile(dir + "/ruledesk", "not a folder\n");
  ScriptRun run(dir);
  run.SkipDirectory();
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() { EndProcessesOfRun(dir); }
  } cleanup{dir};
  run.Start();
  EXPECT_EQ(1, run.WaitExitWithin(kStart)) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(std::string::npos, out.find("scripts/run: note: " + dir + "/pid/scripts-run was written by a run in another "
                                        "folder, /elsewhere/run (copied from it?): not this folder's run, so replaced, "
                                        "and the pid files that came with it removed\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("scripts/run: stopping every program")) << out;
  EXPECT_EQ("", PidFilesLeft(dir)) << out;
}

// A working folder whose path holds a character its programs cannot take
// ("#" ends Arbiter.cfg's value, slapd splits at blanks and drops "\") is
// refused at once, naming the character and the folder; nothing is written
// there or beside it.
TEST(ScriptsRunTest, AFolderWhosePathItsProgramsCannotTakeIsRefusedBeforeAnythingIsWritten) {
  kxtest::TempCwd cwd;
  const struct {
    const char* folder;
    const char* named;
    bool exists;
  } cases[] = {{"ha#sh", "\"#\"", false}, {"a blank", "a blank", false}, {"back\\slash", "\"\\\"", false},
               {"tab\there", "a tab", true}, {"line\nbreak", "a line break", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string parent = cwd.path() + "/p" + std::to_string(&c - cases);
    ASSERT_EQ(0, ::mkdir(parent.c_str(), 0755));
    const std::string dir = parent + "/" + c.folder;
    if (c.exists) {
      ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    }
    const std::string outPath = parent + ".out";
    const int code = kxtest::RunProgram({"env", "KX_RUN_SKIP_BUILD=1", "KX_RUN_BUILD_DIR=" BUILD_DIR, "KX_RUN_DIR=" + dir,
                                         "KX_RUN_DIRECTORY=0", "/bin/bash", SCRIPTS_RUN},
                                        outPath);
    const std::string out = ReadText(outPath);
    EXPECT_EQ(1, code) << out;
    EXPECT_EQ("scripts/run: the working folder \"" + dir + "\" holds " + c.named +
                  ", which its programs cannot take in a path; give KX_RUN_DIR a folder whose path has no blank, tab, "
                  "line break, \"#\" or \"\\\"\n",
              out);
    std::string written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(parent)) written += entry.path().string() + " ";
    EXPECT_EQ(c.exists ? dir + " " : "", written);
  }
}

// The banner gives the ports the service takes: a value it cannot use (out
// of range, or not a whole number) leaves its default, and so in the banner.
// Held before the service starts, which would take the default port.
TEST(ScriptsRunTest, TheBannerGivesThePortsTheServiceUses) {
  kxtest::TempCwd cwd;
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {{"70000", "15871"}, {"15900x", "15871"}, {"80", "15871"}, {" 015900 ", "15900"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string dir = cwd.path() + "/run" + std::to_string(&c - cases);
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ScriptRun run(dir);
    run.SkipDirectory();
    const std::string ini = ReadText(dir + "/qrmserver.ini");
    const std::size_t at = ini.find("BlockMsgServerPort=");
    ASSERT_NE(std::string::npos, at);
    kxtest::WriteFile(dir + "/qrmserver.ini",
                      ini.substr(0, at) + "BlockMsgServerPort=" + c.value + ini.substr(ini.find('\n', at)));
    struct Cleanup {
      const std::string& dir;
      ~Cleanup() { EndProcessesOfRun(dir); }
    } cleanup{dir};
    run.HoldAfterRecordOf("the categorisation engine");
    run.Start();
    ASSERT_TRUE(run.WaitHeld()) << run.Output();
    const std::string out = run.Output();
    ::kill(run.Pid(), SIGTERM);
    run.ReleaseHold();
    EXPECT_EQ(0, run.WaitExitWithin(kStart)) << run.Output();
    EXPECT_NE(std::string::npos, out.find("filtering " + std::to_string(run.DaltPort()) + ", block pages " + c.shown + "\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("  block pages:          http://127.0.0.1:" + std::string(c.shown) + "/cgi-bin/"))
        << out;
  }
}

// KX_RUN_STOP_WAIT outside its range is named with the range and the
// default used; a value inside it (leading zeros too) is taken as it is.
TEST(ScriptsRunTest, AStopWaitOutsideItsRangeIsNamedWithTheRange) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile(cwd.path() + "/file", "");  // the working folder cannot be made: the start ends there
  const struct {
    const char* value;
    bool named;
  } cases[] = {{"0", true}, {"1000000", true}, {"12s", true}, {"-5", true},
               {"1", false}, {"999999", false}, {"0000040", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string outPath = cwd.path() + "/out-" + std::to_string(&c - cases);  // appended to
    const int code = kxtest::RunProgram({"env", std::string("KX_RUN_STOP_WAIT=") + c.value, "KX_RUN_SKIP_BUILD=1",
                                         "KX_RUN_BUILD_DIR=" BUILD_DIR, "KX_RUN_DIR=" + cwd.path() + "/file/run",
                                         "/bin/bash", SCRIPTS_RUN},
                                        outPath);
    const std::string out = ReadText(outPath);
    EXPECT_EQ(1, code) << out;
    const std::string message = std::string("scripts/run: KX_RUN_STOP_WAIT=") + c.value +
                                " is not a whole number of seconds from 1 to 999999; using 40\n";
    EXPECT_EQ(c.named, out.find(message) != std::string::npos) << out;
    EXPECT_EQ(c.named, out.find("KX_RUN_STOP_WAIT") != std::string::npos) << out;
  }
}

// A working directory on a full file system, or a read-only one: the start
// says it cannot write its pid file, naming it and the cause, exits 1 and
// leaves nothing half-written there. Each is a small file system of the
// test's own (a mount: the test runs as root).
TEST(ScriptsRunTest, APidFileThatCannotBeWrittenIsNamedWithItsCause) {
  kxtest::TempCwd cwd;
  const struct {
    const char* name;
    const char* cause;
  } cases[] = {{"full", "No space left on device"}, {"read-only", "Read-only file system"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = cwd.path() + "/" + c.name;
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    struct Unmount {
      std::string dir;
      ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    ScriptRun run(dir);
    run.SetOutput(dir + ".out");  // beside it: nothing can be written there
    ASSERT_EQ(0, ::mkdir((dir + "/pid").c_str(), 0755));
    if (std::string(c.name) == "full") {
      std::ofstream filler(dir + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    } else {
      ASSERT_EQ(0, ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << std::strerror(errno);
    }
    run.Start();
    EXPECT_EQ(1, run.WaitExitWithin(kStart)) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(std::string::npos, out.find("scripts/run: cannot write " + dir + "/pid/scripts-run (what this run starts): " +
                                          c.cause + "; nothing was started\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("write error")) << out;
    EXPECT_EQ("", PidFilesLeft(dir)) << out;
  }
}

}  // namespace
