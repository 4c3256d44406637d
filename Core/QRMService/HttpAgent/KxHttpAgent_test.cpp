/*
 * Runs a real block-page agent on reserved loopback ports and checks its answers byte for byte,
 * along with its counters, logs, traces and events. A test writes an ini file through Configure,
 * builds and initialises the agent through Start, adds block entries to the shared map and then
 * requests pages by their session number. Clients range from raw sockets to curl and openssl, so
 * plain HTTP, TLS and half-finished connections are covered. Fake services stand in for
 * configuration and users. The block map, page engine and ini parameters are process-wide, so the
 * fixture resets them around each test.
 */
#include "KxHttpAgent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CurlRequest.h"
#include "EventLogCapture.h"
#include "FakeService.h"
#include "PortReservation.h"
#include "KxBlockPageKit.h"
#include "KxBlockServerConfig.h"
#include "KxDiagManager.h"
#include "KxHttpBlockOption.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpCasbBlockReason.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxHttpMasterBlockPage.h"
#include "KxHttpServer.h"
#include "KxLineTrace.h"
#include "KxQRMConfigurationBase.h"
#include "KxQRMSvrIniParameters.h"
#include "KxServiceTestSupport.h"
#include "KxTraceFactory.h"
#include "KxUniqueID.h"
#include "KxUserMap.h"
#include "LogCapture.h"
#include "LoopbackClient.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScriptedUserService.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "WaitFor.h"
#include "TestCa.h"

namespace {

using kxtest::BlockEntryBuilder;

// For answers that must come however slow the machine is: only a guard
// against a hang, which a healthy run never approaches.
constexpr int kHangGuardMs = 120000;

// Sends `request` to 127.0.0.1:port from the loopback address `from` (another
// host to the server) and returns the whole reply.
std::string ExchangeFrom(const char* from, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the source port is 0 and the kernel picks a free one while bind fixes
  // just the source address.
  sockaddr_in at{}, to{};
  at.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &at.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  std::string reply;
  // The chain stops at the first failing call, and the function then returns an empty reply, the
  // same result as a connection closed unanswered.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Limits each recv to five seconds. A time-out gives -1 and ends the loop below, so the reply
    // then holds what had arrived until that point.
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Each test gets its own temporary working directory, template tree, certificates and two ports.
// Nothing is started until the test calls Start, so templates and ini entries can be prepared
// first.
class HttpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxBlockMap::Itself().Clear();
    KxHttpBlockPageHandler::Itself().ResetForTests();
    m_tree.WriteStandard();
  }
  // The agent goes first, because its workers use the block map and the page engine that are
  // cleared next.
  void TearDown() override {
    m_agent.reset();
    KxBlockMap::Itself().Clear();
    KxHttpBlockPageHandler::Itself().ResetForTests();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // The ini file with the ports and `extra`, read.
  void Configure(const kxtest::IniEntries& extra = {}) {
    // Both ports come from the reservations, and the entries in `extra` follow these three in the
    // same section. The file must be written and read before Start, since the agent takes its
    // settings from the parameters loaded here.
    kxtest::IniEntries entries{{"BlockPageServerPort", std::to_string(m_port)},
                               {"SecureHTTPServerPort", std::to_string(m_securePort)},
                               {"BlockPageServerName", "127.0.0.1"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", entries}});
    ASSERT_TRUE(KxQRMSvrIniParameters("qrmserver.ini").readIniFile());
  }
  // Publishes the agent before init starts the servers, so code that reaches it through
  // KxHttpAgent::itself(), such as the socket factory, can find it. The template path is relative
  // and depends on the working directory m_dir sets.
  void Start() {
    m_agent = std::make_unique<KxHttpAgent>("../BlockPages");
    m_agent->setYourself();
    m_agent->init();
  }
  // Turns the three choices into ini entries. An invalid key is a path to a file that does not
  // exist, while the certificate stays good, so a failure comes from the key alone.
  kxtest::IniEntries Tls(bool blockPages, bool manualAuth, bool validKey) {
    return {{"SSLBlockPage", blockPages ? "true" : "false"},
            {"SSLManualAuth", manualAuth ? "on" : "off"},
            {"SSLKeyFileLoc", validKey ? m_ca.ServerKeyFile() : m_dir.path() + "/missing.pem"},
            {"SSLCertFileLoc", m_ca.ServerCertFile()}};
  }
  // The whole answer to a raw request on the block-page port; each read
  // waits at most `readMs`.
  std::string Exchange(const std::string& request, int readMs = 5000) {
    kxtest::LoopbackClient client(m_port, readMs);
    EXPECT_EQ(client.connectError(), 0);
    client.Send(request);
    // Reads up to 1 MiB, far above the size of these pages, so the limit does not cut an answer
    // short.
    return client.Read(1 << 20);
  }
  // The target goes in unescaped, and each line in `headers` must bring its own CRLF, since only
  // the closing blank line is added here. HTTP/1.0 lets the end of the connection mark the end of
  // the answer.
  std::string Get(const std::string& target, const std::string& headers = "", int readMs = 5000) {
    return Exchange("GET " + target + " HTTP/1.0\r\n" + headers + "\r\n", readMs);
  }
  // Builds the exact answer expected for an HTML page, so a comparison covers header order and
  // length as well as the body. For the body "custom master:5" the length is 14 + 1 = 15.
  static std::string Page(const std::string& body, const std::string& charset = "UTF8") {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html; charset=" + charset + "\r\n\r\n" + body;
  }

  // Declaration order matters from here on. The tree needs the directory's path, the port numbers
  // come from the reservations, and the agent is last so that it is destroyed before the things it
  // uses.
  kxtest::TempCwd m_dir;
  kxtest::BlockPageTree m_tree{m_dir.path()};
  kxtest::TestCa m_ca;
  // Held until the test ends: the servers bind beside them (SO_REUSEADDR).
  const kxtest::PortReservation m_reserved, m_secureReserved;
  const std::uint16_t m_port = m_reserved.Port();
  const std::uint16_t m_securePort = m_secureReserved.Port();
  std::unique_ptr<KxHttpAgent> m_agent;
};

// Starts the agent once for each combination of settings and checks the protocols, ports and
// failure state it reports. The rows share the same two ports, so each agent must be gone before
// the next starts.
TEST_F(HttpAgentTest, TlsModes) {
  struct Row {
    bool blockPages, manualAuth, validKey;
    const char *blockProtocol, *authProtocol;
    bool securePort, failed, secureServer;
  };
  // Reading two rows: with plain block pages, manual authentication on and a good key,
  // authentication moves to https on the second port with its own server. With the same settings
  // and a missing key, both protocols fall back to http on the first port and one failure is
  // counted.
  const std::vector<Row> rows{
      {false, false, true, "http://", "http://", false, false, false},
      {true, false, true, "https://", "https://", false, false, false},
      {true, true, true, "https://", "https://", false, false, false},
      {true, true, false, "http://", "http://", false, true, false},
      {false, true, true, "http://", "https://", true, false, true},
      {false, true, false, "http://", "http://", false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.blockPages << row.manualAuth << row.validKey);
    Configure(Tls(row.blockPages, row.manualAuth, row.validKey));
    kxtest::LogCapture log("FilteringService.BlockPages");
    kxtest::EventLogCapture events;
    ::testing::internal::CaptureStderr();
    Start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(m_agent->GetBlockPageProtocol(), row.blockProtocol);
    EXPECT_STREQ(m_agent->GetManAuthProtocol(), row.authProtocol);
    EXPECT_EQ(m_agent->GetBlockPagePort(), m_port);
    EXPECT_EQ(m_agent->GetManAuthPort(), row.securePort ? m_securePort : m_port);
    EXPECT_EQ(m_agent->SecureManAuthFailed(), row.failed);
    EXPECT_EQ(m_agent->SslFailures(), row.failed ? 1u : 0u);
    EXPECT_EQ(m_agent->GetSecureAuthServer() != nullptr, row.secureServer);
    const int ignoring = static_cast<int>(
        log.Has(kstr::diag::LV_WARN, "Ignoring SSLManualAuth setting because SSLBlockPage is enabled"));
    // The warning is expected in one of the six rows, {true, false, true}: TLS block pages with
    // manual authentication off and a good key.
    EXPECT_EQ(ignoring, row.blockPages && !row.manualAuth && row.validKey ? 1 : 0);
    if (row.failed) {
      // Standard error also carries the log's own lines.
      const std::string event = events.ArgsOf(0x10010001);
      // rfind with position 0 can match only at the start, so comparing its result with 0 is a
      // prefix test. The same idiom is used for status lines further down.
      EXPECT_EQ(event.rfind("HTTPS error: ", 0), 0u) << event;
      EXPECT_TRUE(events.HasEvent(0x10010001, 0x14B8000));
      // The newlines on both sides require the event text to stand alone on a line, which a log
      // line with a prefix would not satisfy.
      EXPECT_NE(err.find("\n" + event + "\n"), std::string::npos) << err;
      EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "HTTPS error: "));
    }
    if (row.secureServer) {
      // The authentication path is not served on the block-page port.
      EXPECT_EQ(Get("/cgi-bin/authenticate.cgi").rfind("HTTP/1.0 404 Not Found", 0), 0u);
    }
    m_agent->shutdown();
    m_agent.reset();
  }
}

TEST_F(HttpAgentTest, MasterPageOverLoopback) {
  Configure({{"ThreadTimeout", "0"}});
  Start();
  KxHttpMasterBlockPage* master = m_agent->GetMasterBlockPage();
  const std::string body =
"<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF8\">\r\n"
      "<title>M29</title>\r\n</head>\r\n<body>\r\n<h1>M30</h1>\r\n</body>\r\n</html>\r\n";
  // Differs from what Page builds in having no charset in the Content-Type header; the charset
  // appears just in the page's meta tag.
  const std::string invalid = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: text/html\r\n\r\n" + body;
  kxtest::LogCapture log("FilteringService.BlockPages");
  // A missing, empty, zero or non-numeric session number gives the same page, because each of them
  // ends up as session zero.
  for (const char* target : {"/cgi-bin/blockpage.cgi", "/cgi-bin/blockpage.cgi?kx-session=",
                             "/cgi-bin/blockpage.cgi?kx-session=0", "/cgi-bin/blockpage.cgi?kx-session=abc"}) {
    EXPECT_EQ(Get(target), invalid) << target;
  }
  EXPECT_EQ(master->BlockEntryZero(), 4u);
  // One log line for each of the four bad requests. A number that merely has no entry, as in the
  // next request, is counted as timed out and logs nothing.
  EXPECT_EQ(log.Lines().size(), 4u);
  log.Clear();
  const std::string timedOut = Get("/cgi-bin/blockpage.cgi?kx-session=77");
  EXPECT_NE(timedOut.find("<h1>M31</h1>"), std::string::npos) << timedOut;
  EXPECT_EQ(master->BlockEntryTimedOut(), 1u);
  EXPECT_TRUE(log.Lines().empty());

  const unsigned long id = BlockEntryBuilder().AddWithId(0x1000000Cul);
  ASSERT_EQ(id, 0x1000000Cu);
  // The id is 268435468 in decimal and the request sends "268435468abc". Reading stops at the
  // first non-digit, so the entry is still found.
  EXPECT_EQ(Get("/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id) + "abc"),
            Page("custom master:" + std::to_string(id)));
  // One 64-bit value in two spellings. 2^64 - 2063597567 = 18446744071645954049, so the negative
  // text wraps to the same id, and the page prints the unsigned form for both.
  const unsigned long high = BlockEntryBuilder().AddWithId(0xFFFFFFFF85000001ul);
  for (const char* text : {"18446744071645954049", "-2063597567"}) {
    EXPECT_EQ(Get(std::string("/cgi-bin/blockpage.cgi?kx-session=") + text), Page("custom master:18446744071645954049"))
        << text;
  }
  // Exact path only; WML only when allowed.
  EXPECT_EQ(Get("/cgi-bin/BlockPage.cgi?kx-session=5").rfind("HTTP/1.0 404 Not Found", 0), 0u);
  const std::string wml = Get("/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(high),
                              "Accept: text/vnd.wap.wml\r\n");
  EXPECT_EQ(wml, Page("custom master:18446744071645954049"));
  // Four bad sessions, one timed out, one with trailing letters, two spellings of the high id and
  // one with the WML header make nine. The request with the wrong path case got a 404 and is not
  // counted.
  EXPECT_EQ(master->TotalRequests(), 9u);
}

TEST_F(HttpAgentTest, WmlPagesWhenAllowed) {
  Configure({{"AllowNonHTMLBlockPage", "true"}});
  Start();
  const unsigned long id = BlockEntryBuilder().AddWithId(0x20000003ul);
  // For id 0x20000003, which is 536870915, the body is 11 + 9 = 20 characters long. The expected
  // status line says HTTP/1.1 although the request was HTTP/1.0.
  const std::string body = "master.wml:" + std::to_string(id);
  EXPECT_EQ(Get("/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id), "Accept: text/vnd.wap.wml\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Type: text/vnd.wap.wml; charset=UTF8\r\n\r\n" + body);
}

// Answers depend on what was blocked, not on the requested page: an image gets a gif, so that no
// HTML lands where a picture belongs, a style sheet gets an empty text/css body, and the rest get
// the normal page.
TEST_F(HttpAgentTest, ImagesAndStyleSheetsGetTheirSpecialAnswers) {
  Configure();
  Start();
  const std::string gif = kxtest::BlockPageTree::Gif();
  const std::string image =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(gif.size()) + "\r\nContent-Type: image/gif\r\n\r\n" + gif;
  struct Row {
    std::string name;
    BlockEntryBuilder entry;
    bool image;
  };
  std::vector<Row> rows;
  // The category alone decides here, since the URL ends in .html.
  rows.push_back({"advertisement", BlockEntryBuilder().Category(29).Url("http://ads.example/banner.html"), true});
  // The query is cut off before the extension is read, so "pic.gif?x=1" counts as gif. The next
  // four rows show endings that do not count: upper case, an empty extension, a trailing slash and
  // a hyphen inside the extension.
  rows.push_back({"query", BlockEntryBuilder().Url("http://e.com/pic.gif?x=1"), true});
  rows.push_back({"upper case", BlockEntryBuilder().Url("http://e.com/pic.GIF"), false});
  rows.push_back({"dot", BlockEntryBuilder().Url("http://e.com/pic."), false});
  rows.push_back({"slash", BlockEntryBuilder().Url("http://e.com/pic/"), false});
  rows.push_back({"hyphen", BlockEntryBuilder().Url("http://e.com/pic.g-f"), false});
  // The embedded URL can decide as well. The page is .html but the embedded object is .png, and
  // the answer is the same gif.
  rows.push_back({"embedded", BlockEntryBuilder().Url("http://e.com/a.html").Embedded("http://e.com/b.png"), true});
  for (Row& row : rows) {
    const unsigned long id = row.entry.Add();
    const std::string answer = Get("/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id));
    if (row.image) {
      EXPECT_EQ(answer, image) << row.name;
    } else {
      EXPECT_EQ(answer, Page("custom master:" + std::to_string(id))) << row.name;
    }
  }
  const unsigned long css = BlockEntryBuilder().Url("http://e.com/site.css").Add();
  EXPECT_EQ(Get("/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(css)),
            "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/css\r\n\r\n");
}

// Blocks inside its answer until released; counts its deletion.
class LatchHandler : public KxHttpRequestHandler {
 public:
  // Keeps a reference, so the counter must outlive the handler; it still has to be there when the
  // destructor adds to it.
  explicit LatchHandler(std::atomic<int>& deleted) : m_deleted(deleted) {}
  ~LatchHandler() override { ++m_deleted; }
  void handleRequest(KxHttpRequest&, KxBStream& out) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_entered = true;
    m_cv.notify_all();
    // The predicate is checked before sleeping, so a Release that came first is not missed, and a
    // spurious wake-up does not end the wait.
    m_cv.wait(lock, [this] { return m_released; });
    out << "latched";
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    // Notifies with the mutex still held. The waiting request cannot return, and so let the
    // handler be deleted, until this call is over.
    m_cv.notify_all();
  }

 private:
  std::atomic<int>& m_deleted;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_entered = false;
  bool m_released = false;
};

TEST_F(HttpAgentTest, AReplacedHandlerGoesWhenItsLastRequestEnds) {
  std::atomic<int> deleted{0};
  KxHttpMasterBlockPage master;
  // The raw pointer is kept to steer the handler, while ownership goes to the master page through
  // registerMimeTypeHandler.
  auto* first = new LatchHandler(deleted);
  master.registerMimeTypeHandler("image/gif", first);
  KxBlockEntry entry = BlockEntryBuilder().Url("http://e.com/x.gif").Build();
  kxtest::FakeBlockPageRequest request("kx-session=1");
  std::string out;
  std::thread serving([&] {
    out = kxtest::Written([&](KxBStream& s) { master.checkForSpecialHandler(entry, request.Get(), s); });
  });
  // Without this wait the replacement could happen before the request reaches the first handler,
  // and the second one would then block with nobody to release it.
  first->WaitEntered();
  master.registerMimeTypeHandler("image/gif", new LatchHandler(deleted));
  EXPECT_EQ(deleted, 0) << "still answering";
  first->Release();
  serving.join();
  EXPECT_EQ(out, "latched");
  // Just the first handler has been deleted. Its replacement is still registered in `master`,
  // which is alive at this point.
  EXPECT_EQ(deleted, 1);
}

TEST_F(HttpAgentTest, CurlAndOpensslReachThePagesOverHttpAndHttps) {
  // The entry lives in the shared block map, not in the agent, so the same session number works
  // for the plain agent and for the TLS agent that follows.
  const unsigned long id = BlockEntryBuilder().Add();
  const std::string page = "/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id);
  Configure();
  Start();
  kxtest::CurlAnswer plain = kxtest::Curl(m_dir.path(), "http://127.0.0.1:" + std::to_string(m_port) + page);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "custom master:" + std::to_string(id));
  kxtest::CurlAnswer frame = kxtest::Curl(
      m_dir.path(), "http://127.0.0.1:" + std::to_string(m_port) + "/cgi-bin/block_message.cgi?kx-session=" +
                        std::to_string(id));
  EXPECT_EQ(frame.body, "block.html:" + std::to_string(id));
  // Frees the port, which the TLS agent binds next.
  m_agent.reset();

  Configure(Tls(true, false, true));
  Start();
  kxtest::CurlAnswer secure = kxtest::Curl(m_dir.path(), "https://127.0.0.1:" + std::to_string(m_port) + page,
                                           {"--cacert", m_ca.CaCertFile()});
  EXPECT_EQ(secure.exitCode, 0);
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(secure.contentType.rfind("text/html", 0), 0u) << secure.contentType;
  EXPECT_EQ(secure.body, plain.body);
  // Both frames of the page, over TLS too.
  const std::string session = "?kx-session=" + std::to_string(id);
  for (const char* frame : {"/cgi-bin/block_message.cgi", "/cgi-bin/blockOptions.cgi"}) {
    kxtest::CurlAnswer answer = kxtest::Curl(
        m_dir.path(), "https://127.0.0.1:" + std::to_string(m_port) + frame + session, {"--cacert", m_ca.CaCertFile()});
    EXPECT_EQ(answer.status, 200) << frame;
    // Wrapping one side in std::string compares the text; two char pointers would be compared by
    // address. blockOptions.cgi answers with blockFrame.html and block_message.cgi with
    // block.html.
    EXPECT_EQ(answer.body, std::string(frame == std::string("/cgi-bin/blockOptions.cgi") ? "blockFrame" : "block") +
                               ".html:" + std::to_string(id))
        << frame;
  }
  const std::string out = m_dir.path() + "/s_client.txt";
  // Fixes the client to TLS 1.2, which makes the protocol line in the output predictable. With
  // -verify_return_error a bad certificate chain ends the handshake, so an exit code of 0 covers
  // verification too.
  EXPECT_EQ(0, kxtest::RunProgram({"openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:" + std::to_string(m_port),
                                   "-CAfile", m_ca.CaCertFile(), "-verify_return_error", "-brief"},
                                  out));
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("Protocol version: TLSv1.2"), std::string::npos) << text;
  EXPECT_NE(text.find("Verification: OK"), std::string::npos) << text;
}

// Follows a language change from the configuration callback to the reloaded templates and the
// stored time locale, counting calls on the fakes to show when Execute returned early.
TEST_F(HttpAgentTest, LanguageChangesReloadTheTemplates) {
  kxtest::FakeConfigService config;
  kxtest::FakeService<KxConfigServiceBase> configService(&config);
  kxtest::FakeQRMConfiguration qrm;
  kxtest::FakeService<KxQRMConfigurationBase> qrmService(&qrm);
  KxUniqueID uid{"kestrion.ini"};
  kxtest::ScopedSingleton<KxUniqueID> uidSlot(&uid);
  // Execute needs a server id before it touches the QRM information; without one the counts below
  // would stay at 0.
  uid.SetQRMServerUID(L"uid-1");
  Configure();
  Start();
  EXPECT_EQ(KxHttpBlockPageHandler::Itself().GetCurrentLanguage(), "en");
  EXPECT_EQ(qrm.Count("SetQRMInfo"), 0) << "the monitor's first call finds the language unchanged";

  config.Fire(KxHttpAgent::I18nUpdate::kLanguagePath);
  // The callback fired but the language is still "en", so Execute returned at its comparison and
  // never reached the QRM service.
  EXPECT_EQ(qrm.Count("GetQRMInfo"), 0);
  config.SetLanguage("de");
  config.Fire(KxHttpAgent::I18nUpdate::kLanguagePath);
  EXPECT_EQ(KxHttpBlockPageHandler::Itself().GetCurrentLanguage(), "de");
  EXPECT_EQ(KxHttpBlockPageHandler::Itself().GetMessageFile().Get(29), "de-M29");
  EXPECT_EQ(qrm.Count("SetQRMInfo"), 1);
  // A connection runs Execute again. It finds "de" already stored, so the count stays at 1.
  config.FireConnection(KxRemoteObject::CONNECTED);
  EXPECT_EQ(qrm.Count("SetQRMInfo"), 1);

  // Removes both callbacks while the fakes still exist. They are locals of this test, whereas the
  // agent is a fixture member and is destroyed later.
  m_agent->shutdown();
  EXPECT_EQ(config.Count("GetValue"), config.Count("GetValue"));
  config.SetLanguage("en");
  config.Fire(KxHttpAgent::I18nUpdate::kLanguagePath);
  EXPECT_EQ(KxHttpBlockPageHandler::Itself().GetCurrentLanguage(), "de") << "unregistered";
}

// Sends passwords, credentials, an authorization header and a live session number, then searches
// the trace and the log for them. Harmless parameters must still be there, which proves that the
// requests were traced at all.
TEST_F(HttpAgentTest, TracesCarryNoSecrets) {
  // The session number in the page's links and form fields too.
  m_tree.Write("en", "Custom", "master.html",
               "<a href=\"/cgi-bin/moreBlockInfo.cgi?kx-session=$*KX_SESSIONID*$\">i</a>"
               "<input type=\"hidden\" name=\"kx-session\" value=\"$*KX_SESSIONID*$\">");
  KxLineTrace trace(1 << 20);
  trace.enableTrace();
  // The trace is installed just while the agent is built and started, yet the later requests are
  // found in it. What writes the trace must therefore pick it up during Start.
  KxTraceFactory::SetTraceForTests(&trace);
  Configure();
  Start();
  KxTraceFactory::SetTraceForTests(nullptr);
  kxtest::LogCapture log("");
  const std::string live = std::to_string(BlockEntryBuilder().AddWithId(987654321ul));
  const std::string page =
      Get("/cgi-bin/blockpage.cgi?kx-session=" + live + "&kx-password=s3cretA&kx-credentials=s3cretB&shown=visible",
          "Referer: http://h/cgi-bin/blockOptions.cgi?kx-session=" + live + "\r\n");
  EXPECT_NE(page.find("value=\"" + live + "\""), std::string::npos) << "the page itself has it";
  const std::string form = "kx-session=9&kx-password=s3cretC&kx-credentials=s3cretD&other=alsoshown";
  Exchange("POST /cgi-bin/blockpage.cgi HTTP/1.0\r\nAuthorization: Basic s3cretE\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + form);
  std::string dump(trace.getBufferLimit(), '\0');
  // dumpTrace returns the length it wrote, and the string is cut to that, so unused zero bytes are
  // not searched.
  dump.resize(trace.dumpTrace(dump.data(), dump.size()));
  EXPECT_NE(dump.find("shown=visible"), std::string::npos);
  EXPECT_NE(dump.find("other=alsoshown"), std::string::npos);
  EXPECT_NE(dump.find("kx-session=****"), std::string::npos);
  // The live session number is treated as a secret too, since whoever has it can act on that block
  // entry.
  for (const std::string& secret : {std::string("s3cretA"), std::string("s3cretB"), std::string("s3cretC"),
                                    std::string("s3cretD"), std::string("s3cretE"), live}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // The trace is a local and the agent may still write to it, so the agent must go first.
  m_agent.reset();
}

TEST_F(HttpAgentTest, MoreInformationAndContinuePages) {
  // The brackets mark where the inserted policy information begins and ends, so the checks on head
  // and tail can tell it from the rest of the answer.
  m_tree.Write("en", "Custom", "moreInfo.html", "[$*KX_POLICYINFO*$]");
  Configure();
  Start();
  const unsigned long id = BlockEntryBuilder().Add();
  const std::string answer = Get("/cgi-bin/moreBlockInfo.cgi?kx-session=" + std::to_string(id));
  const std::string head = "Content-Type: text/html; charset=UTF8\r\n\r\n[\r\n<!--\r\n\tM13  M14 10.1.2.3 M15 ";
  EXPECT_NE(answer.find(head), std::string::npos) << answer;
  const std::string tail = "\n\tM17\n\tM49\n\tM50\r\n-->\n]";
  EXPECT_EQ(answer.substr(answer.size() - tail.size()), tail) << answer;
  const std::string invalid = Get("/cgi-bin/moreBlockInfo.cgi?kx-session=abc");
  // 19 is the blank line's 4 characters plus the 15 of "Invalid request", so the message must be
  // the whole body.
  EXPECT_EQ(invalid.substr(invalid.size() - 19), "\r\n\r\nInvalid request") << invalid;  // the engine answers

  // An entry in continue mode is answered with a redirect to the URL that was blocked, taken from
  // the entry and not from the request.
  const unsigned long cont = BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Url("http://cont.example/x").Add();
  EXPECT_EQ(Get("/cgi-bin/continue.cgi?kx-session=" + std::to_string(cont)),
            "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: http://cont.example/x\r\n\r\n");
}

TEST_F(HttpAgentTest, CredentialsAreRefusedAfterATlsFallback) {
  // A key that does not belong to the certificate.
  kxtest::IniEntries tls = Tls(true, false, true);
  for (auto& entry : tls) {
    // The file exists and holds a key, but not the one for the server's certificate. This reaches
    // the mismatch case, unlike the missing file that Tls uses.
    if (entry.first == "SSLKeyFileLoc") entry.second = m_ca.Directory() + "/ca.key";
  }
  Configure(tls);
  ::testing::internal::CaptureStderr();
  Start();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m_agent->SecureManAuthFailed());
  const unsigned long id = BlockEntryBuilder().Add();
  const std::string session = "?kx-session=" + std::to_string(id);
  // The fallback does not stop block pages, which are now served over plain HTTP; just the paths
  // that take credentials are refused.
  EXPECT_EQ(Get("/cgi-bin/blockpage.cgi" + session), Page("custom master:" + std::to_string(id)));
  // Covers both override pages with credentials in the query and the authentication page with and
  // without a session. The header sent along would otherwise be accepted as a login attempt.
  for (const std::string& target : {"/cgi-bin/password_overrider.cgi" + session + "&kx-password=Basic-czNjcmV0",
                                    "/cgi-bin/useraccount_overrider.cgi" + session + "&kx-credentials=Basic-YTpi",
                                    "/cgi-bin/authenticate.cgi" + session, std::string("/cgi-bin/authenticate.cgi")}) {
    const std::string refused = Get(target, "Authorization: Basic YTpi\r\n");
    EXPECT_NE(refused.find("M48"), std::string::npos) << target << refused;
  }
}

TEST_F(HttpAgentTest, ManualAuthenticationOnTheSecureServer) {
  kxtest::ScriptedUserService users;
  kxtest::FakeService<KxUserServiceBase> service(&users);
  users.AddCredentials(L"ann", L"pw", 0, L"CORP\\ann", true);
  Configure(Tls(false, true, true));
  Start();
  ASSERT_NE(m_agent->GetSecureAuthServer(), nullptr);
  const unsigned long id = BlockEntryBuilder().Url("http://a.example/").Add();
  const std::string url = "https://127.0.0.1:" + std::to_string(m_securePort) +
                          "/cgi-bin/authenticate.cgi?kx-session=" + std::to_string(id);
  // Without credentials the server answers with a challenge, and the same URL with the scripted
  // user's name and password then leads to a redirect.
  kxtest::CurlAnswer challenge = kxtest::Curl(m_dir.path(), url, {"--cacert", m_ca.CaCertFile()});
  EXPECT_EQ(challenge.status, 401);
  EXPECT_NE(challenge.body.find("<h2>M32</h2>"), std::string::npos) << challenge.body;
  kxtest::CurlAnswer accepted = kxtest::Curl(m_dir.path(), url, {"--cacert", m_ca.CaCertFile(), "-u", "ann:pw"});
  EXPECT_EQ(accepted.status, 302);
  KxWString name;
  // curl connects from loopback, yet the name is filed under 10.1.2.3. The address comes from the
  // block entry, so the user is tied to the blocked client and not to whoever opened the
  // connection.
  EXPECT_TRUE(KxUserMap::Itself().Get(KxInetAddress("10.1.2.3"), name, 0));
  EXPECT_EQ(name, L"CORP\\ann");
  // The user map is shared by the whole process, so the name must not stay for the next test.
  KxUserMap::Itself().ResetForTests();
}

TEST_F(HttpAgentTest, BlockMessageOptionsAndCloudPages) {
  kxtest::ScriptedBlockMsgConfig scripted;
  kxtest::FakeService<KxBlockMsgConfigBase> service(&scripted);
  KxBlockServerConfig config;
  config.SetYourself();
  // Changes the scripted settings and loads them at once, so the next request sees them while the
  // agent keeps running.
  auto custom = [&](const std::string& url, bool useDefault) {
    HttpBlockMsgConfig_wt settings;
    settings.httpUseDefault = useDefault;
    settings.httpUrl = makeWideString(url);
    scripted.Set(settings);
    config.Load();
  };
  KxLineTrace trace(1 << 20);
  trace.enableTrace();
  KxTraceFactory::SetTraceForTests(&trace);
  Configure();
  Start();
  KxTraceFactory::SetTraceForTests(nullptr);
  auto session = [](unsigned long id) { return "?kx-session=" + std::to_string(id); };
  auto idText = [](unsigned long id) { return std::to_string(id); };

  const unsigned long https = BlockEntryBuilder().Protocol("https").Add();
  custom("http://custom.example/blocked", false);
  EXPECT_EQ(Get("/cgi-bin/block_message.cgi" + session(https)),
            "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: http://custom.example/blocked\r\n\r\n");
  EXPECT_EQ(Get("/cgi-bin/casb-block.cgi" + session(https)),
            "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: http://custom.example/blocked\r\n\r\n");
  custom("http://custom.example/x\r\nX: y", false);
  // The line break in the configured URL comes out as %0D%0A. Written raw, it would end the
  // Location header and turn "X: y" into a header of its own.
  EXPECT_EQ(Get("/cgi-bin/block_message.cgi" + session(https)),
            "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: http://custom.example/x%0D%0AX: y\r\n\r\n");
  // The default flag wins over a URL that is still set.
  custom("http://custom.example/blocked", true);
  EXPECT_EQ(Get("/cgi-bin/block_message.cgi" + session(https)), Page("block.html:" + idText(https)));
  custom("", false);
  EXPECT_EQ(Get("/cgi-bin/block_message.cgi" + session(https)), Page("block.html:" + idText(https)));
  EXPECT_EQ(Get("/cgi-bin/casb-block.cgi" + session(https)), Page("casbBlock.html:" + idText(https)));
  EXPECT_EQ(Get("/cgi-bin/casb-more-info.cgi" + session(https)), Page("casbMoreInfo.html:" + idText(https)));
  kxtest::EventLogCapture events;
  // The protocol name is compared with its case: "https" above is served, "HTTP" is not. The
  // connection then closes without an answer, and the reason goes to the event log.
  EXPECT_EQ(Get("/cgi-bin/block_message.cgi" + session(BlockEntryBuilder().Protocol("HTTP").Add())),
            "")
      << "nothing is written: the connection ends";
  EXPECT_EQ(events.ArgsOf(0x10010001), "Protocol request unknown");
  EXPECT_NE(Get("/cgi-bin/block_message.cgi?kx-session=").find("<h1>M30</h1>"), std::string::npos);

  struct Row {
    KxPolicyDefs::KxBlockingMode mode;
    KxDisposition::eDisposition code;
    std::string frame;
  };
  // The continue and quota frames appear just when their mode meets CATEGORY_BLOCKED. Continue
  // mode with a keyword block, for instance, gets the plain block frame, as do the other
  // combinations listed.
  const std::vector<Row> rows{
      {KxPolicyDefs::CONTINUE, KxDisposition::KEYWORD_BLOCKED, "blockFrame"},
      {KxPolicyDefs::CONTINUE, KxDisposition::CATEGORY_BLOCKED, "continueFrame"},
      {KxPolicyDefs::QUOTA, KxDisposition::CATEGORY_BLOCKED, "quotaFrame"},
      {KxPolicyDefs::QUOTA, KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED, "blockFrame"},
      {KxPolicyDefs::CONTINUE, KxDisposition::CLOUD_APPLICATION_BLOCKED, "blockFrame"},
      {KxPolicyDefs::QUOTA, KxDisposition::CLOUD_APPLICATION_BLOCKED, "blockFrame"},
      {KxPolicyDefs::DEFER, KxDisposition::CATEGORY_BLOCKED, "blockFrame"},
      {KxPolicyDefs::BLOCK, KxDisposition::CATEGORY_BLOCKED, "blockFrame"},
  };
  for (const Row& row : rows) {
    const unsigned long id = BlockEntryBuilder().Mode(row.mode).Code(row.code).Add();
    EXPECT_EQ(Get("/cgi-bin/blockOptions.cgi" + session(id)), Page(row.frame + ".html:" + idText(id)))
        << row.mode << " " << row.code;
  }
  std::string dump(trace.getBufferLimit(), '\0');
  dump.resize(trace.dumpTrace(dump.data(), dump.size()));
  for (const char* line : {"Sending continue frame", "Sending quota frame", "Sending block frame",
                           "Redirecting to <http://custom.example/blocked>"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line;
  }

  std::ostringstream report;
  KxHttpCasbBlockReason page;
  page.PrintSelf(report, KxPrintSelf::eDetails);
  EXPECT_EQ(report.str().rfind("HttpCasbBlockReason\r\n", 0), 0u);
  // The page object is still in scope here, and its name is expected in the diagnostic list under
  // the block-page prefix.
  const std::vector<std::string> names = kstr::diag::KxDiagManager::GetInspectableNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "FilteringService.BlockPages.HttpCasbBlockReason"), names.end());
  // The fakes, the configuration and the trace are locals, so the agent that uses them is
  // destroyed before they are.
  m_agent.reset();
}

TEST_F(HttpAgentTest, ABusyPoolLetsTheNextClientWaitForTheWorkerFinishingItsRequest) {
  Configure({{"MinHTTPConnections", "1"}, {"MaxHTTPConnections", "1"}});
  Start();
  const unsigned long id = BlockEntryBuilder().Add();
  const std::string target = "/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id);
  // The one worker is busy with the first client when the second comes.
  kxtest::LoopbackClient first(m_port, 5000);
  // Leaves out the blank line that ends the head, so the single worker keeps waiting for the rest
  // and stays busy with this client.
  ASSERT_TRUE(first.Send("GET " + target + " HTTP/1.0\r\n"));
  kxtest::LoopbackClient second(m_port, 5000);
  ASSERT_TRUE(second.Send("GET " + target + " HTTP/1.0\r\n\r\n"));
  // Gives the second connection time to reach the server while the worker is taken. The blank line
  // sent next frees the worker, and both clients must then get full answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(first.Send("\r\n"));
  const std::string expected = Page("custom master:" + std::to_string(id));
  EXPECT_EQ(first.Read(1 << 20), expected);
  EXPECT_EQ(second.Read(1 << 20), expected);
}

TEST_F(HttpAgentTest, SilentClientsOfOneAddressLeaveRoomForOthersAndGoAtTheHeadDeadline) {
  Configure({{"MaxHTTPConnectionsPerClient", "2"}, {"BlockMsgServerHeadTimeout", "1"}});
  Start();
  const unsigned long id = BlockEntryBuilder().Add();
  const std::string request = "GET /cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id) + " HTTP/1.0\r\n\r\n";
  const std::string expected = Page("custom master:" + std::to_string(id));
  std::vector<std::unique_ptr<kxtest::LoopbackClient>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<kxtest::LoopbackClient>(m_port, 5000));
  const auto start = std::chrono::steady_clock::now();
  // A third from that address is closed unanswered; another address is served.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    kxtest::LoopbackClient third(m_port, 5000);
    third.Send(request);
    return third.Read(1 << 20).empty();
  }));
  EXPECT_EQ(ExchangeFrom("127.0.0.2", m_port, request), expected);
  // The silent ones go at the head deadline, long before the idle time-out.
  for (auto& client : silent) {
    EXPECT_EQ(client->Read(1), "");
    EXPECT_TRUE(client->closed());
  }
  // Measured from before the third client's attempts. Ten seconds leaves ample room above the
  // one-second deadline for a slow machine.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  // The share of this address must be free again once the silent clients are gone. It is retried,
  // since a closed connection may be counted for a moment longer.
  EXPECT_TRUE(kxtest::WaitFor([&] {
    kxtest::LoopbackClient again(m_port, 5000);
    again.Send(request);
    return again.Read(1 << 20) == expected;
  }));
}

// A client that stalls its TLS handshake after `sent` bytes of its hello,
// from local address `from`.
class StalledHandshake {
 public:
  // Binding to `from` makes the server count the connection under that address. An empty `sent`
  // leaves a client that connects and stays silent.
  StalledHandshake(const char* from, std::uint16_t port, const std::string& sent)
      : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{}, to{};
    at.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &at.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    if (!sent.empty()) {
      EXPECT_EQ(::send(m_fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    }
  }
  ~StalledHandshake() { ::close(m_fd); }
  // The object owns the socket, and a copy would close the same descriptor twice.
  StalledHandshake(const StalledHandshake&) = delete;
  StalledHandshake& operator=(const StalledHandshake&) = delete;
  // True when the server ended the connection within `ms`.
  bool Closed(int ms) const {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    // 0 means an orderly close and -1 a reset, and both count as ended. A received byte means the
    // server is still talking. With `ms` 0 the poll returns at once, which makes this a check of
    // the present state.
    return ::recv(m_fd, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int m_fd;
};

TEST_F(HttpAgentTest, StalledTlsHandshakesHoldNoWorkerAndCountTowardTheirAddressCap) {
  // Two workers, and a head deadline far beyond the test: a stalled
  // handshake on a worker would hold it throughout.
  kxtest::IniEntries entries = Tls(true, false, true);
  entries.insert(entries.end(), {{"MinHTTPConnections", "1"},
                                 {"MaxHTTPConnections", "2"},
                                 {"MaxHTTPConnectionsPerClient", "6"},
                                 {"BlockMsgServerHeadTimeout", "600"}});
  Configure(entries);
  Start();
  const unsigned long id = BlockEntryBuilder().Add();
  std::vector<std::unique_ptr<StalledHandshake>> stalled;
  // Twelve stalled clients against two workers, six from each address to fill the cap exactly.
  // They alternate between sending nothing and sending one byte, so both a silent and a started
  // handshake are tried.
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 6; ++i) {
      stalled.push_back(std::make_unique<StalledHandshake>(from, m_port, i % 2 ? "\x16" : ""));
    }
  }
  // The seventh from one address is refused at once, handshake or not.
  StalledHandshake seventh("127.0.0.2", m_port, "");
  EXPECT_TRUE(seventh.Closed(5000));
  const std::string url =
      "https://127.0.0.1:" + std::to_string(m_port) + "/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id);
  for (int round = 0; round < 3; ++round) {
    kxtest::CurlAnswer answer = kxtest::Curl(m_dir.path(), url, {"--cacert", m_ca.CaCertFile()});
    EXPECT_EQ(answer.status, 200) << round;
    EXPECT_EQ(answer.body, "custom master:" + std::to_string(id));
  }
  for (const auto& client : stalled) EXPECT_FALSE(client->Closed(0)) << "still waiting, on no worker";
  // With the deadline at 600 seconds none may have expired yet, so the closings checked after the
  // reset come from stopping the server.
  EXPECT_EQ(m_agent->GetExpiredHandshakes(), 0u);
  m_agent.reset();
  for (const auto& client : stalled) EXPECT_TRUE(client->Closed(5000)) << "closed when the server stops";
}

TEST_F(HttpAgentTest, StalledTlsHandshakesAreClosedAtTheHeadDeadline) {
  kxtest::IniEntries entries = Tls(true, false, true);
  entries.push_back({"BlockMsgServerHeadTimeout", "1"});
  Configure(entries);
  Start();
  // Both come from one address and stop at different points, one before its first byte and one
  // after two. The deadline must close both, and each adds one to the counter.
  StalledHandshake silent("127.0.0.2", m_port, "");
  StalledHandshake partial("127.0.0.2", m_port, "\x16\x03");
  EXPECT_TRUE(silent.Closed(kHangGuardMs));
  EXPECT_TRUE(partial.Closed(kHangGuardMs));
  EXPECT_EQ(m_agent->GetExpiredHandshakes(), 2u);
}

// Loads the server with 32 clients while another thread keeps switching the language, to show that
// a reload never leaves a request with a missing or half-loaded template.
TEST_F(HttpAgentTest, ManyClientsWhileTheLanguageChanges) {
  kxtest::FakeConfigService config;
  kxtest::FakeService<KxConfigServiceBase> configService(&config);
  m_tree.Write("en", "Default", "block.inl", "inner");
  // Just the "en" tree gets these two templates, yet the answers must equal `expected` while the
  // language flips to "de" and back.
  m_tree.Write("en", "Custom", "master.html", "outer:$*KX_SESSIONID*$[$*KX_BLOCKMESSAGE_INLINE*$]");
  // More workers than clients: a worker still closing its last connection
  // must not make the pool refuse the next one.
  Configure({{"MinHTTPConnections", "4"}, {"MaxHTTPConnections", "100"}});
  Start();
  KxHttpBlockPageHandler& engine = KxHttpBlockPageHandler::Itself();
  // The page engine is shared by the process, so its count is compared as a difference. The master
  // page belongs to this agent and is compared directly.
  const std::uint32_t before = engine.TotalRequests();
  const unsigned long id = BlockEntryBuilder().Add();
  const std::string expected = Page("outer:" + std::to_string(id) + "[inner]");
  constexpr int kClients = 32, kRequests = 50;
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::thread reloads([&] {
    bool german = false;
    while (!done) {
      german = !german;
      config.SetLanguage(german ? "de" : "en");
      config.Fire(KxHttpAgent::I18nUpdate::kLanguagePath);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int r = 0; r < kRequests; ++r) {
        // However slow the machine, every answer must come whole.
        const std::string answer = Get("/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(id), "", kHangGuardMs);
        // The first wrong answer alone is printed, because wrong++ yields 0 once; the others are
        // just counted, which keeps a broken run readable.
        if (answer != expected && wrong++ == 0) ADD_FAILURE() << answer;
      }
    });
  }
  // The clients are joined before `done` is set, so reloads go on for as long as requests are
  // being made.
  for (std::thread& t : clients) t.join();
  done = true;
  reloads.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(m_agent->GetMasterBlockPage()->TotalRequests(), static_cast<std::uint32_t>(kClients * kRequests));
  // 32 clients times 50 requests make 1600 answers. The engine counts 3200, since each answer
  // takes the outer page and the inline part within it.
  EXPECT_EQ(engine.TotalRequests() - before, static_cast<std::uint32_t>(2 * kClients * kRequests));
  EXPECT_EQ(engine.TotalErrors(), 0u);
  m_agent.reset();  // before the configuration service goes
}

}  // namespace
