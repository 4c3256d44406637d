/*
 * Checks single requests of the synchronisation client at the level of HTTP: method, path, headers
 * and body of uploads, the mapping of failures to result codes, the reading of status answers,
 * time-outs and certificate checks. Most tests talk to a fake service in the same process; the
 * time-out test uses a silent loopback server and the TLS test real openssl processes. The fixture
 * resets the process-wide platform state, opens the run gate and writes three small files to
 * upload. Log counts serve as evidence where a result code alone would not tell the cases apart.
 */
#include "KxDASSyncService.h"

#include <gtest/gtest.h>

#include <memory>

#include "DirsyncTestLog.h"
#include "DirsyncUidConfig.h"
#include "EventLogCapture.h"
#include "FakeSyncService.h"
#include "KxBase64Decoder.h"
#include "KxDASConfig.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxInetAddress.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PortReservation.h"

namespace {

class KxDASSyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    Configure({{"SyncServiceAuthName", "name"}, {"SyncServiceAuthPasswd", "password"}});
    KxDASSyncService::Start();
    kxtest::WriteFile("DAS-1.ldif", "abc");
    kxtest::WriteFile("post.ldif", "post body");
    kxtest::WriteFile("empty.ldif", "");
  }
  void TearDown() override { kxtest::ResetPlatform(); }
  // Port 0 selects the fixture's fake service. No credentials are set unless `extra` brings them,
  // so a test that calls this again drops the name and password from SetUp().
  void Configure(const kxtest::IniEntries& extra, std::uint16_t port = 0, const std::string& address = "127.0.0.1") {
    kxtest::IniEntries das = extra;
    das.emplace_back("HttpsEnabled", "0");
    kxtest::WriteUidConfig(das, {{"SyncServiceAddress", address}, {"SyncServicePort", std::to_string(port ? port : fake.Port())}},
                           {}, params, config);
  }
  KxDASSyncService::Result_t Send(KxDASSyncService& client, const std::string& file, bool post = false) {
    return client.SendFile(post, "127.0.0.1", fake.Port(), "./", file);
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }

  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  kxtest::EventLogCapture events;
  kxtest::FakeSyncService fake;
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
};

TEST_F(KxDASSyncServiceTest, UploadsChangeFilesWithPutAndThePostFileWithPost) {
  KxDASSyncService client(config);
  ASSERT_EQ(KxDASSyncService::Success, Send(client, "DAS-1.ldif"));
  EXPECT_TRUE(client.m_bFileIsSent);
  ASSERT_EQ(KxDASSyncService::Success, Send(client, "post.ldif", true));
  const auto requests = fake.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("PUT", requests[0].method);
  EXPECT_EQ("/users/DAS-1.ldif", requests[0].path);
  EXPECT_EQ("abc", requests[0].body);
  EXPECT_EQ("text/ldif", requests[0].headers.at("content-type"));
  // Digest and length belong to the body "abc" that SetUp() writes to DAS-1.ldif; change one and
  // the others must follow.
  EXPECT_EQ("kAFQmDzST7DWlj99KOF/cg==", requests[0].headers.at("content-md5"));
  EXPECT_EQ("3", requests[0].headers.at("content-length"));
  EXPECT_EQ("Basic " + KxBase64Decoder::encode("name:password"), requests[0].headers.at("authorization"));
  EXPECT_EQ("POST", requests[1].method);
  EXPECT_EQ("post body", requests[1].body);
  EXPECT_TRUE(events.HasEvent(0x115C003E, 0x15C8000));
  // Debug output of the transfers never shows the credentials.
  EXPECT_GT(Count("curl: "), 0);
  // The encoded pair was sent, as checked above, but must not appear in the log; the masked header
  // must.
  EXPECT_EQ(0, Count(KxBase64Decoder::encode("name:password")));
  EXPECT_GT(Count("Authorization: ****"), 0);
}

TEST_F(KxDASSyncServiceTest, FailuresAndTheClosedGate) {
  {
    KxDASSyncService client(config);
    // An empty file and a missing one are both refused before a connection is made, so the service
    // has seen nothing yet.
    EXPECT_EQ(KxDASSyncService::FileCopyProblem, Send(client, "empty.ldif"));
    EXPECT_EQ(KxDASSyncService::FileCopyProblem, Send(client, "missing.ldif"));
    EXPECT_EQ(1, Count("Failed to send file: missing.ldif. "));
    EXPECT_TRUE(fake.Requests().empty());
    fake.AddReply(500);
    EXPECT_EQ(KxDASSyncService::ResponseProblem, Send(client, "DAS-1.ldif"));
    EXPECT_TRUE(events.HasEvent(0x315C0014, 0x15C8000));
    EXPECT_FALSE(client.m_bFileIsSent);
    // An empty address is a network problem without a request, which Send() relies on to end its
    // rounds early.
    EXPECT_EQ(KxDASSyncService::NetworkProblem, client.SendFile(false, "", 1, "./", "DAS-1.ldif"));
  }
  KxDASSyncService::Stop();
  // A new client, so that its m_bFileIsSent starts as false and shows that the closed gate did not
  // set it.
  KxDASSyncService closed(config);
  EXPECT_EQ(KxDASSyncService::Success, Send(closed, "DAS-1.ldif"));
  EXPECT_FALSE(closed.m_bFileIsSent);
  std::string file;
  EXPECT_EQ(KxDASSyncService::TrSuccess, closed.GetLastStatus(file));
  // The one request is the upload answered with 500; neither the empty address nor the closed gate
  // added another.
  EXPECT_EQ(1u, fake.Requests().size());
}

// With a name but no password, the name is not used: the Basic credentials are the service's
// address and port joined by a colon.
TEST_F(KxDASSyncServiceTest, NameWithoutPasswordSendsAddressAndPort) {
  Configure({{"SyncServiceAuthName", "name"}});
  KxDASSyncService client(config);
  ASSERT_EQ(KxDASSyncService::Success, Send(client, "DAS-1.ldif"));
  EXPECT_EQ("Basic " + KxBase64Decoder::encode("127.0.0.1:" + std::to_string(fake.Port())),
            fake.Requests().at(0).headers.at("authorization"));
}

// The format is strict. A doubled blank, a carriage return before the line feed, an unknown word,
// a missing word or an empty body makes the answer bad, while a missing final line feed is
// accepted. "fail" counts as TrError only when a file line follows it.
TEST_F(KxDASSyncServiceTest, StatusBodies) {
  const struct {
    const char* body;
    KxDASSyncService::TransactionStatus_t status;
    const char* file;
  } cases[] = {
      {"x status success\n", KxDASSyncService::TrSuccess, ""},
      {"x status pending", KxDASSyncService::TrPending, ""},
      {"x status fail\nx file a.ldif\n", KxDASSyncService::TrError, "a.ldif"},
      {"x status fail\n", KxDASSyncService::TrSyncService, ""},
      {"x status  success\n", KxDASSyncService::TrSyncService, ""},
      {"x status success\r\n", KxDASSyncService::TrSyncService, ""},
      {"x status maybe\n", KxDASSyncService::TrSyncService, ""},
      {"x status\n", KxDASSyncService::TrSyncService, ""},
      {"", KxDASSyncService::TrSyncService, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    kxtest::FakeSyncService service;
    service.AddStatusBody(c.body);
    Configure({}, service.Port());
    // The capture keeps lines from earlier cases, so the count is taken first and must grow by
    // exactly one for a bad body and not at all otherwise.
    const int bad = Count("Received bad response from Sync.Service: ");
    KxDASSyncService client(config);
    std::string file;
    EXPECT_EQ(c.status, client.GetLastStatus(file));
    EXPECT_EQ(c.file, file);
    const bool isBad = c.status == KxDASSyncService::TrSyncService;
    EXPECT_EQ(bad + (isBad ? 1 : 0), Count("Received bad response from Sync.Service: "));
    DASStatusData status;
    KxDASLogger::s_tLogger.GetStatus(status);
    if (isBad) {
      EXPECT_EQ(static_cast<int>(STATUS_OTHER), static_cast<int>(status.lastSSStatus));
    }
    ASSERT_EQ(1u, service.Requests().size());
    EXPECT_EQ("GET", service.Requests()[0].method);
    EXPECT_EQ("/dasstatus", service.Requests()[0].path);
  }
}

// The server sends no answer, so the transfer can end only through the low-speed limit, here 1
// second for both directions. Libcurl reports that as code 28, operation timed out. The client
// maps it to ResponseProblem, which Send() does not retry.
TEST_F(KxDASSyncServiceTest, StalledServiceEndsAfterTheLowSpeedTime) {
  kxtest::LoopbackServer stalled(kxtest::LoopbackServer::Mode::kSilent);
  Configure({{"SyncServiceReadTimeout", "1"}, {"SyncServiceWriteTimeout", "1"}}, stalled.port());
  KxDASSyncService client(config);
  EXPECT_EQ(KxDASSyncService::ResponseProblem, client.SendFile(false, "127.0.0.1", stalled.port(), "./", "DAS-1.ldif"));
  EXPECT_EQ(1, Count("curl_easy_perform encounters code<28>"));
}

// An "openssl s_server -www" with the test CA's server certificate (for
// 127.0.0.1 and localhost) on `address`; stopped at destruction.
class SyncTlsPeer {
 public:
  SyncTlsPeer(const kxtest::TestCa& ca, const std::string& address)
      : m_address(address), m_port(m_reserved.Port()) {
    m_pid = kxtest::StartProgram({"openssl", "s_server", "-quiet", "-www", "-accept", address + ":" + std::to_string(m_port),
                                  "-cert", ca.ServerCertFile(), "-key", ca.ServerKeyFile()},
                                 "/dev/null");
    // The process takes a moment to bind, so the peer counts as ready only when a connection to it
    // succeeds.
    m_ready = m_pid > 0 && kxtest::WaitFor([this] { return Accepts(); });
  }
  ~SyncTlsPeer() {
    // The pid must be positive: kill() with 0 or -1 signals a whole set of processes, the test
    // itself included. The wait afterwards collects the ended child.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      kxtest::WaitProgram(m_pid);
    }
  }
  bool Ready() const { return m_ready; }
  std::uint16_t Port() const { return m_port; }

 private:
  // Opens a new socket for each probe, because a socket whose connect() failed cannot be relied on
  // for another try.
  bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    inet_pton(AF_INET, m_address.c_str(), &sa.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
  }
  std::string m_address;
  // Held while the peer runs: s_server binds beside it (SO_REUSEADDR).
  kxtest::PortReservation m_reserved;
  // Declared after m_reserved, since the constructor reads the port from it and members are
  // initialised in declaration order.
  std::uint16_t m_port;
  pid_t m_pid = -1;
  bool m_ready = false;
};

TEST_F(KxDASSyncServiceTest, TlsPeersAreVerified) {
  kxtest::TestCa ca, otherCa;
  SyncTlsPeer peer(ca, "127.0.0.1"), otherHost(ca, "127.0.0.2");
  ASSERT_TRUE(peer.Ready());
  ASSERT_TRUE(otherHost.Ready());
  const struct {
    const char* name;
    std::string certFile, verifyHost, address;
    bool delivered;
  } cases[] = {
      {"the peer's CA", ca.CaCertFile(), "1", "127.0.0.1", true},
      {"another CA", otherCa.CaCertFile(), "1", "127.0.0.1", false},
      {"no.cert: the system's trust store", "no.cert", "1", "127.0.0.1", false},
      {"another host name", ca.CaCertFile(), "1", "127.0.0.2", false},
      {"another host name, not checked", ca.CaCertFile(), "0", "127.0.0.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, as the capture adds up over the loop: a refused peer has to add
    // exactly one libcurl error.
    const int failures = Count("curl_easy_perform encounters");
    const std::uint16_t port = c.address == "127.0.0.1" ? peer.Port() : otherHost.Port();
    // s_server -www answers only GET: a delivered status ask reads its page.
    std::string file;
    Configure({{"HttpsEnabled", "1"}, {"HttpsCertFile", c.certFile}, {"HttpsVerifyHostName", c.verifyHost}}, port,
              c.address);
    KxDASSyncService asker(config);
    // The result is ignored, because the page served is no valid status body even when the
    // transfer works. Only the libcurl error count tells whether the peer was accepted.
    asker.GetLastStatus(file);
    EXPECT_EQ(c.delivered ? failures : failures + 1, Count("curl_easy_perform encounters"));
  }
}

}  // namespace
