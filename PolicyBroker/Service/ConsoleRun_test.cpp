// Arbiter -c from a temporary program directory: serves curl over TLS and
// stops on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BrokerTestSupport.h"
#include "PortReservation.h"
#include "TcpPortHolders.h"
#include "LoopbackClient.h"
#include "ProgramTestSupport.h"
#include "SqlDatastore.h"
#include "SqliteTestSupport.h"
#include "WaitFor.h"

namespace {

namespace fs = std::filesystem;

class ConsoleRunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_port = m_reserved.Port();
    ASSERT_NE(m_port, 0);
    MakeDir(m_port);
  }
  // The program's directory, listening on `port`.
  void MakeDir(std::uint16_t port) {
    m_dir.reset(new arbitertest::ProgramDir(
        "[general]\nlisten_port = " + std::to_string(port) +
        "\n[database]\nadapter = DbSqlite\nserver = policy.db\n[replication]\nversion_check = false\n"
        "sync_check = false\nupgrade_check = false\n"));
    const fs::path bin = fs::path(ARBITER_PROGRAM).parent_path();
    fs::copy_file(bin / "libDbSqlite.so", m_dir->path() + "/libDbSqlite.so");
  }
  void AddPlugIn() {
    fs::copy_file(fs::path(ARBITER_PROGRAM).parent_path() / "libFakeAdapter.so",
                  m_dir->path() + "/libDatastorePlugin.so");
  }
  // Starts the program; its output goes to out/err beside the directory.
  void TearDown() override {
    // A failed expectation must not leave the program running.
    if (m_running > 0) {
      kill(m_running, SIGKILL);
      Wait(m_running);
    }
  }
  pid_t Start() {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir("/") != 0) _exit(127);
      setenv("LD_LIBRARY_PATH", m_dir->path().c_str(), 1);
      setenv("KX_LOG_LEVEL", "20000", 1);  // information records too
      std::freopen((m_dir->path() + "/out.txt").c_str(), "w", stdout);
      std::freopen((m_dir->path() + "/err.txt").c_str(), "w", stderr);
      const std::string program = m_dir->path() + "/Arbiter";
      execl(program.c_str(), program.c_str(), "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    m_running = pid;
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid == m_running) m_running = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Starts the program held where `variable` says (KX_ARBITER_TEST_HOLD_START
  // or KX_ARBITER_TEST_HOLD_STOP) until Release().
  pid_t StartHeldAt(const char* variable) {
    std::ofstream(HoldFile()) << "";
    ::setenv(variable, HoldFile().c_str(), 1);
    const pid_t pid = Start();
    ::unsetenv(variable);
    return pid;
  }
  void Release() const { std::remove(HoldFile().c_str()); }
  // True once no signal `signal` waits for process `pid`: every thread
  // blocks the stop signals, so one sent stays pending for the process
  // until the signal thread's sigwait takes it.
  static bool SignalTaken(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ShdPnd:", 0) != 0) continue;
      const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
      return (pending & (1ull << (signal - 1))) == 0;
    }
    return true;  // gone
  }
  std::string HoldFile() const { return m_dir->path() + "/hold"; }
  std::string Out() const { return arbitertest::ReadFile(m_dir->path() + "/out.txt"); }
  std::string Err() const { return arbitertest::ReadFile(m_dir->path() + "/err.txt"); }

  kxtest::PortReservation m_reserved;  // no other process takes the port meanwhile
  std::uint16_t m_port = 0;
  pid_t m_running = -1;
  std::unique_ptr<arbitertest::ProgramDir> m_dir;
};

TEST_F(ConsoleRunFixture, ServesUntilSigterm) {
  AddPlugIn();
  const pid_t pid = Start();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Out().find("Listening\n") != std::string::npos; }, 60000)) << Err();
  // "Listening" is written before the listen sockets are bound: under load
  // curl could come first and find nothing there.
  ASSERT_TRUE(kxtest::WaitFor([&] { return kxtest::LoopbackClient(m_port).connectError() == 0; }, 60000)) << Err();
  std::ofstream(m_dir->path() + "/req.xml")
      << "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:kestrion:policybroker:1\"><SOAP-ENV:Body><ns:Call><ns:method>GetServerSpecVersion"
         "</ns:method><ns:input><ns:data></ns:data></ns:input></ns:Call></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string answer = brokertest::ShellOutput("curl -sk -i --compressed -H 'Content-Type: text/xml' --data-binary @" +
                                              m_dir->path() + "/req.xml https://127.0.0.1:" + std::to_string(m_port) + "/");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  // The four tasks are submitted with every check switched off.
  ASSERT_TRUE(kxtest::WaitFor([&] { return Err().find("CheckUpgrade - Replication upgrade check is off") != std::string::npos; }));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Out(), "Starting New Diagnostics...\nListening\nStopping\n");
  const std::string err = Err();
  std::size_t at = 0;
  for (const char* line : {"CheckSync - Adding job...", "CheckSync - Adding job succeeded", "CheckUpgrade - Adding job...",
                           "CheckUpgrade - Adding job succeeded"}) {
    at = err.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  EXPECT_NE(err.find("Replication version check is off"), std::string::npos);
  EXPECT_NE(err.find("CheckSync - Replication sync check is off"), std::string::npos);
}

// A stop signal that lands once the status pid file is held, before the
// server takes signals, ends the start as a stop does: exit 0, no pid file
// left for a check to find.
TEST_F(ConsoleRunFixture, ASigtermDuringTheStartLeavesNoStatusPidFile) {
  AddPlugIn();
  const char* pidDir = std::getenv("KX_PID_DIR");
  ASSERT_NE(pidDir, nullptr);
  const std::string statusPid = std::string(pidDir) + "/Arbiter.pid";
  std::remove(statusPid.c_str());  // another test's broker may have left one
  const pid_t pid = StartHeldAt("KX_ARBITER_TEST_HOLD_START");
  // The file names this start's broker once it holds it (before, the signal
  // would meet no handler at all).
  ASSERT_TRUE(kxtest::WaitFor([&] { return arbitertest::ReadFile(statusPid) == std::to_string(pid); }, 60000))
      << Err();
  kill(pid, SIGTERM);
  // The signal thread takes it while the start is held.
  EXPECT_TRUE(kxtest::WaitFor([&] { return SignalTaken(pid, SIGTERM); }, 60000));
  Release();
  EXPECT_EQ(Wait(pid), 0) << Err();
  EXPECT_FALSE(fs::exists(statusPid));
  EXPECT_EQ(Out().find("Listening"), std::string::npos) << Out();
}

// A second stop signal that lands once the server has stopped (a stop sent
// to the process group, then to the broker) finds the broker ending: it is
// not ended at once with its status pid file left behind.
TEST_F(ConsoleRunFixture, ASecondSigtermAfterTheServerStoppedLeavesNoStatusPidFile) {
  AddPlugIn();
  const char* pidDir = std::getenv("KX_PID_DIR");
  ASSERT_NE(pidDir, nullptr);
  const std::string statusPid = std::string(pidDir) + "/Arbiter.pid";
  const pid_t pid = StartHeldAt("KX_ARBITER_TEST_HOLD_STOP");
  ASSERT_TRUE(kxtest::WaitFor([&] { return Out().find("Listening\n") != std::string::npos; }, 60000)) << Err();
  kill(pid, SIGTERM);
  ASSERT_TRUE(kxtest::WaitFor([&] { return Out().find("Stopping\n") != std::string::npos; }, 60000)) << Err();
  kill(pid, SIGTERM);
  // The signal thread takes it while the stop is held.
  EXPECT_TRUE(kxtest::WaitFor([&] { return SignalTaken(pid, SIGTERM); }, 60000));
  Release();
  EXPECT_EQ(Wait(pid), 0) << Err();
  EXPECT_FALSE(fs::exists(statusPid));
}

TEST_F(ConsoleRunFixture, PortInUseAndMissingPlugInFailPlainly) {
  // Without a loadable datastore plug-in: nothing of the key stores is
  // touched. An empty file in the program's folder hides the real plug-in
  // beside the built programs.
  std::ofstream(m_dir->path() + "/libDatastorePlugin.so").close();
  EXPECT_EQ(Wait(Start()), 1);
  const std::string last = "Server terminated abnormally. See logs for details\n";
  const std::string err = Err();
  ASSERT_GE(err.size(), last.size());
  EXPECT_EQ(err.substr(err.size() - last.size()), last);
  EXPECT_FALSE(fs::exists(m_dir->path() + "/Arbiter.p12"));

  fs::remove(m_dir->path() + "/libDatastorePlugin.so");
  AddPlugIn();
  // Not inherited by the broker started below: a holder the broker shared
  // was named by the broker's pid, not this process's, whenever that pid
  // came first (pids wrap).
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;  // beside the reservation, as the broker binds
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_port);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  EXPECT_EQ(Wait(Start()), 1);
  // The refusal, then what holds the port: the test's listener among those
  // named (a connection of this host's other work may have been given the
  // same port number as its local port).
  const std::string lead = "Kestrion Arbiter Service cannot start because its port is in use; perhaps it is already "
                           "running.\nPort " + std::to_string(m_port) + " is held by ";
  const std::string listener = "a listener on 0.0.0.0:" + std::to_string(m_port) + " (pid " +
                               std::to_string(::getpid()) + ", ";
  const std::string err2 = Err();
  const std::size_t at = err2.find(lead);
  ASSERT_NE(at, std::string::npos) << err2;
  const std::string line = err2.substr(at + lead.size(), err2.find('\n', at + lead.size()) - at - lead.size());
  EXPECT_TRUE(line.compare(0, listener.size(), listener) == 0 || line.find("; " + listener) != std::string::npos)
      << err2;
  EXPECT_EQ(err2.find("ip_local_reserved_ports"), std::string::npos) << err2;
  ::close(taken);
}

// A port another program's connection was given as its local port, closed
// since and left in TIME_WAIT, keeps the broker out for about a minute
// whatever it asks: the refusal names it and says how to keep connections
// off the port. The broker's own connections left in TIME_WAIT by a stop
// never keep it from starting again on its port.
TEST_F(ConsoleRunFixture, APortHeldByAnotherProgramsConnectionIsNamedAndItsOwnLeftoversDoNotKeepItOut) {
  AddPlugIn();
  {
    SCOPED_TRACE("its own connections left in TIME_WAIT");
    pid_t pid = Start();
    ASSERT_TRUE(kxtest::WaitFor([&] { return Out().find("Listening\n") != std::string::npos; }, 60000)) << Err();
    std::unique_ptr<kxtest::LoopbackClient> client;
    ASSERT_TRUE(kxtest::WaitFor([&] {
      client = std::make_unique<kxtest::LoopbackClient>(m_port);
      return client->connectError() == 0;
    }, 60000)) << Err();
    // Accepted (a connection of the broker's own), not only queued: a
    // queued one is reset at its end, leaving nothing.
    ASSERT_TRUE(kxtest::WaitFor([&] {
      for (const auto& h : TcpPortHolders::Find("0.0.0.0", m_port)) {
        if (h.state == "ESTABLISHED" && h.pid == pid) return true;
      }
      return false;
    }, 60000)) << TcpPortHolders::Describe(TcpPortHolders::Find("0.0.0.0", m_port));
    kill(pid, SIGTERM);
    ASSERT_EQ(Wait(pid), 0) << Err();
    client.reset();  // closed after the broker's end: that end stays in TIME_WAIT
    ASSERT_TRUE(kxtest::WaitFor([&] {
      return TcpPortHolders::Describe(TcpPortHolders::Find("0.0.0.0", m_port)).find(" in TIME_WAIT ") != std::string::npos;
    })) << TcpPortHolders::Describe(TcpPortHolders::Find("0.0.0.0", m_port));
    fs::remove(m_dir->path() + "/out.txt");
    pid = Start();
    ASSERT_TRUE(kxtest::WaitFor([&] { return Out().find("Listening\n") != std::string::npos; }, 60000)) << Err();
    EXPECT_TRUE(kxtest::WaitFor([&] { return kxtest::LoopbackClient(m_port).connectError() == 0; }, 60000)) << Err();
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0) << Err();
  }
  SCOPED_TRACE("another program's connection in TIME_WAIT");
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);  // asks for no address reuse, as a client does
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::uint16_t serverPort = ntohs(a.sin_port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(client);  // closed here first: this end stays in TIME_WAIT
  ::close(accepted);
  ::close(server);
  const std::string held = "a connection 127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" +
                           std::to_string(serverPort) + " in TIME_WAIT";
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return TcpPortHolders::Describe(TcpPortHolders::Find("0.0.0.0", port)).find(held) != std::string::npos;
  }));
  m_dir.reset();
  MakeDir(port);
  AddPlugIn();
  EXPECT_EQ(Wait(Start()), 1);
  const std::string err = Err();
  // The kernel may have given the port to another connection too (of this
  // host's other work): the expected holder is one of those named.
  const std::string named = held + " (no process: the kernel keeps it for about a minute)";
  const auto namesIt = [&](const std::string& lead) {
    const std::size_t at = err.find(lead);
    if (at == std::string::npos) return false;
    const std::string line = err.substr(at, err.find('\n', at + lead.size()) - at);
    return line.compare(0, lead.size() + named.size(), lead + named) == 0 ||
           line.find("; " + named) != std::string::npos;
  };
  EXPECT_TRUE(namesIt("Kestrion Arbiter Service cannot start because its port is in use; perhaps it is already "
                      "running.\nPort " + std::to_string(port) + " is held by "))
      << err;
  EXPECT_NE(err.find(".\nAn outgoing connection was given it as its local port: reserve the port (sysctl "
                     "net.ipv4.ip_local_reserved_ports) so that none is.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(namesIt("(port " + std::to_string(port) + ": address already in use; held by ")) << err;
}

// A store whose objects table's pages are overwritten (its header and
// schema intact) is refused at start, naming the file, what SQLite found and
// the way back; an intact one is not (ServesUntilSigterm).
TEST_F(ConsoleRunFixture, ADamagedStoreIsRefusedAtStartNamingTheFile) {
  AddPlugIn();
  const std::string store = fs::canonical(m_dir->path()).string() + "/policy.db";
  kstr::PolicyBroker::PolicyDB::SqlDatastore::OpenSqlite(store);
  ASSERT_FALSE(kstr::PolicyBroker::PolicyDB::DamageTable(store, "objects").empty());
  const pid_t pid = Start();
  int status = 0;
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return ::waitpid(pid, &status, WNOHANG) == pid || Out().find("Listening\n") != std::string::npos;
  }, 60000)) << Err();
  ASSERT_EQ(std::string::npos, Out().find("Listening\n")) << "serves a damaged store";
  m_running = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string err = Err();
  EXPECT_NE(std::string::npos, err.find("The policy store cannot be read, so the broker does not start: the policy "
                                        "store " + store + " is damaged (SQLite's quick check: "))
      << err;
  EXPECT_NE(std::string::npos, err.find("Put its last backup in its place (docs/operations.md, \"Backing up the "
                                        "policy store\")"))
      << err;
}

}  // namespace
