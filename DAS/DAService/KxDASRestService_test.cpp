/*
 * Drives the REST trigger end to end: a real scheduler serves a reserved local port, curl sends
 * the requests, and a test body counts the agent's jobs. Start writes the configuration and starts
 * the scheduler, whose monitor in UID mode queues a first job by itself, so the tests that count
 * jobs begin by waiting for that one. Results are read from the answer, the job count and the
 * captured log. StopScheduler lifts the hold before it stops the scheduler, because Stop waits for
 * the loop that runs the job.
 */
#include "KxDASRestService.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "CurlRequest.h"
#include "DirsyncTestLog.h"
#include "DirsyncUidConfig.h"
#include "PortReservation.h"
#include "KxDASConfig.h"
#include "KxDASDirSvc.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxInetAddress.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace das_rest_test {

const char kSyncPath[] = "/api/das/v1.0/sync";

// Another socket listening on 127.0.0.1:port (SO_REUSEADDR, so it binds
// beside a reservation of the port; listening, it still keeps servers off).
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    // The option has to be set before the bind, and a failed step skips the rest and leaves ok()
    // false.
    m_ok = ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
           ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 1) == 0;
  }
  ~PortHolder() { ::close(m_fd); }
  bool ok() const { return m_ok; }

 private:
  int m_fd;
  bool m_ok = false;
};

class KxDASRestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    // The port is static state that the scheduler reads while starting, so it is set before any
    // Start.
    KxDASScheduler::SetRestPort(port);
    // Every job of the agent is counted here; a held one waits for release.
    KxDASDirSvc::SetTestBody([this](KxDASDirSvc& job) {
      ++jobs;
      while (hold && job.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  void TearDown() override {
    StopScheduler();
    kxtest::ResetPlatform();
  }
  // Stop once (a second Stop would wait for the monitor for ever), then delete.
  void StopScheduler() {
    hold = false;
    if (scheduler) scheduler->Stop();
    scheduler.reset();
  }
  void Start(const kxtest::IniEntries& das) {
    kxtest::IniEntries entries = das;
    // A poll period of 1 keeps the waits short. The test's own entries come first in the list.
    entries.insert(entries.end(), {{"SchedulerPollPeriod", "1"}, {"BackupPollPeriod", "1"},
                                   {"SnapshotDir", "./snapshots/"}, {"DiffDir", "./diffs/"}});
    kxtest::WriteUidConfig(entries, {}, {}, params, config);
    scheduler = std::make_unique<KxDASScheduler>(config, *params);
    ASSERT_EQ(0u, scheduler->Start());
  }
  kxtest::CurlAnswer Request(const std::string& path, const std::vector<std::string>& args = {},
                             const std::string& host = "127.0.0.1") {
    return kxtest::Curl(cwd.path(), "http://" + host + ":" + std::to_string(port) + path, args);
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }

  struct Reset {
    // Runs before the members below are built, since members are constructed in the order of
    // declaration. They therefore start on a reset platform.
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  // Held until the test ends: the REST server binds beside it.
  kxtest::PortReservation reserved;
  // Initialized from the reservation, which must stay declared above it.
  std::uint16_t port = reserved.Port();
  // Changed by the job's pool thread and read by the test thread, as is hold the other way round;
  // hence atomic.
  std::atomic<int> jobs{0};
  std::atomic<bool> hold{false};
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
  // Declared last and so destroyed first, ahead of the parameters and configuration it refers to.
  std::unique_ptr<KxDASScheduler> scheduler;
};

TEST_F(KxDASRestServiceTest, EachRequestLeadsToOneUpdateWhenIdle) {
  Start({});
  // The monitor's first check counts as a change of das.ini.
  ASSERT_TRUE(kxtest::WaitFor([&] { return jobs == 1; }));
  const struct {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{}, kSyncPath},
      {{"-X", "POST", "--data-binary", "ignored"}, std::string(kSyncPath) + "/below"},
      {{"-X", "PUT", "--data-binary", "ignored"}, kSyncPath},
  };
  // Starts at 1 for the monitor's own first job. Each case then waits for its job before the next
  // request goes out, since a request during a job would be refused. The second case posts to a
  // path below the registered one, which the server also hands to the trigger.
  int expected = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = Request(c.path, c.args);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("Config Updated", answer.body);
    EXPECT_EQ("text/plain", answer.contentType);
    ++expected;
    ASSERT_TRUE(kxtest::WaitFor([&] { return jobs == expected; }));
    ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Manually update DS and send it to sync server") == expected; }));
  }
  // Outside the registered path the server answers by itself.
  EXPECT_EQ(404, Request("/api/das/v1.0/syncx").status);
  EXPECT_EQ(404, Request("/api/das").status);
  StopScheduler();
  EXPECT_EQ(expected, jobs.load());
  // Exit code 7 is curl's failure to connect, so nothing listens any more.
  EXPECT_EQ(7, Request(kSyncPath).exitCode);  // stopped with the scheduler
}

TEST_F(KxDASRestServiceTest, ARequestDuringAJobStartsNoSecond) {
  hold = true;
  Start({});
  ASSERT_TRUE(kxtest::WaitFor([&] { return jobs == 1; }));
  // Either of two log lines can report the refusal, so both are summed. The count is taken before
  // the request, because only an increase shows that this request was refused.
  const int refusedBefore = Count("Failed to schedule an update. Another job is in progress") +
                            Count("DAS is currently synching with DS.  Cannot update at this time.");
  const auto answer = Request(kSyncPath, {"-X", "POST"});
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("Config Updated", answer.body);
  // The monitor takes the request and is refused: a job runs.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return Count("Failed to schedule an update. Another job is in progress") +
               Count("DAS is currently synching with DS.  Cannot update at this time.") >
           refusedBefore;
  }));
  StopScheduler();
  EXPECT_EQ(1, jobs.load());
}

TEST_F(KxDASRestServiceTest, ListensOnTheConfiguredAddressInUidModeOnly) {
  const std::string portText = std::to_string(port);
  const struct {
    const char* name;
    kxtest::IniEntries das;
    bool loopback1, loopback2;
    std::string line;
  } cases[] = {
      {"default: loopback", {}, true, false, "REST service listening on 127.0.0.1:" + portText},
      {"configured", {{"RestListenAddress", "127.0.0.2"}}, false, true,
       "REST service listening on 127.0.0.2:" + portText},
      {"not an address", {{"RestListenAddress", "dc.example"}}, false, false,
       "Failed to start the REST service on dc.example:" + portText + ": Not an IPv4 address"},
      {"outside UID mode", {{"SupportUIDService", "0"}}, false, false, ""},
      {"a port that does not parse: the default", {{"RestListenPort", "5003 #x"}}, true, false,
       "REST service listening on 127.0.0.1:" + portText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case, so the lines of the previous case have to go.
    capture.Clear();
    Start(c.das);
    // One line about the server, or none outside UID mode.
    const int lines = Count("REST service listening on") + Count("Failed to start the REST service");
    EXPECT_EQ(c.line.empty() ? 0 : 1, lines);
    if (!c.line.empty()) {
      EXPECT_EQ(1, Count(c.line));
    }
    const auto one = Request(kSyncPath, {}, "127.0.0.1");
    const auto two = Request(kSyncPath, {}, "127.0.0.2");
    EXPECT_EQ(c.loopback1 ? 200 : 0, one.status);
    EXPECT_EQ(c.loopback2 ? 200 : 0, two.status);
    StopScheduler();
  }
}

TEST_F(KxDASRestServiceTest, AHeldPortIsLoggedAndTheAgentWorksOn) {
  // The reservation alone would let the server bind; the listening holder is what makes the bind
  // fail.
  PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  Start({});
  EXPECT_EQ(1, Count("Failed to start the REST service on 127.0.0.1:" + std::to_string(port) +
                     ": Failed to bind to port " + std::to_string(port) + ": Address already in use"));
  ASSERT_TRUE(kxtest::WaitFor([&] { return jobs == 1; }));  // the monitor still runs
}

TEST_F(KxDASRestServiceTest, RestListenPortMovesTheTriggerOffTheDefaultPort) {
  // The default port is taken (another agent on the host); das.ini names another.
  PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  const kxtest::PortReservation ownReserved;
  // Differs from the default port, which the holder keeps occupied for the whole test.
  const std::uint16_t own = ownReserved.Port();
  ASSERT_NE(port, own);
  Start({{"RestListenPort", std::to_string(own)}});
  EXPECT_EQ(1, Count("REST service listening on 127.0.0.1:" + std::to_string(own)));
  EXPECT_EQ(0, Count("Failed to start the REST service"));
  // Request builds its address from port, so it is pointed at the configured one. The scheduler's
  // default stays the held port.
  port = own;
  EXPECT_EQ(200, Request(kSyncPath).status);
}

}  // namespace das_rest_test
