// The whole road, between processes: a partner's HTTP lookups over TCP and
// UDP to the filtering service (SvcHost with libsieve, as scripts/run starts
// it), the decision, the log records at the log server and the usage monitor,
// a real browser on the block page, and a continue that lets the next lookup
// through. Everything stays on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RoadService.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace RoadTestFile {

constexpr int kLong = 120000;  // a generous bound for every wait (sanitizer builds)
// The blocked URL, and as the pages show it (HTML-escaped).
const char kBlocked[] = "http://blocked.example/x?a=1&b=2";
const char kBlockedShown[] = "http://blocked.example/x?a=1&amp;b=2";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kxroad::RoadService::Paths Paths() {
  return {SVCHOST_PATH, SIEVE_LIBRARY, PBSEED_PATH, MASTERDBGEN_PATH, RUN_DATA};
}

// `curl -i` of `url`: status line, headers and body.
std::string Curl(const std::string& dir, const std::string& url) {
  const std::string out = dir + "/curl.out";
  std::filesystem::remove(out);
  kxtest::RunProgram({"curl", "-s", "-i", "--max-time", "60", "-o", out, url}, dir + "/curl.log");
  return FileText(out);
}

// The session id of a block reply's Location, "" when it has none.
std::string SessionOf(const std::string& location) {
  const size_t at = location.find("kx-session=");
  return at == std::string::npos ? "" : location.substr(at + 11);
}

// A categorisation engine on 127.0.0.2, a thread for each connection. Each
// question is answered at once, held until the engine goes, or has its
// connection closed without a reply, as `act` says for its URL and its
// place on the connection (0: the first). A URL with "/custom" is in
// category 1 (blocked by the demo policy; the master database does not know
// the host of such a URL), any other in none.
class FakeEngine {
 public:
  enum class Act { kAnswer, kHold, kClose };
  using Decide = std::function<Act(const std::string& url, int onLink)>;

  explicit FakeEngine(Decide act) : m_act(std::move(act)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("FakeEngine: cannot listen on 127.0.0.2");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  // Held questions are answered as the connections end.
  ~FakeEngine() {
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopping = true;
      for (int fd : m_fds) ::shutdown(fd, SHUT_RD);
    }
    m_changed.notify_all();
    for (std::thread& t : m_threads) t.join();
    for (int fd : m_fds) ::close(fd);
    ::close(m_listen);
  }
  std::uint16_t port() const { return m_port; }
  // The questions asked so far whose URL holds `text`.
  int Questions(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const std::string& url : m_urls) n += url.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until `n` questions whose URL holds `text` have come.
  bool WaitQuestions(const std::string& text, int n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kLong), [&] {
      int seen = 0;
      for (const std::string& url : m_urls) seen += url.find(text) != std::string::npos ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(m_lock);
      m_fds.push_back(fd);
      m_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string in;
    for (int onLink = 0;; ++onLink) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        in.append(chunk, static_cast<size_t>(n));
      }
      const std::string question = in.substr(0, end);
      in.erase(0, end + 4);
      const size_t at = question.find("\r\nurl=");
      const std::string url = at == std::string::npos ? "" : question.substr(at + 6, question.find("\r\n", at + 6) - at - 6);
      const Act act = m_act(url, onLink);
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_urls.push_back(url);
        m_changed.notify_all();
        if (act == Act::kHold) m_changed.wait(lock, [&] { return m_stopping; });
      }
      if (act == Act::kClose) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      const std::string reply = question.substr(0, question.find("\r\n")) + "\r\nLKUP\r\n" +
                                (url.find("/custom") != std::string::npos ? "category=1,reason=0,pri=0,0"
                                                                          : "category=153,reason=0,pri=0,0") +
                                "\r\n\r\n";
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  }

  const Decide m_act;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopping = false;
  std::vector<std::string> m_urls;
  std::vector<int> m_fds;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

// A partner of the service: one TCP connection, or one UDP socket, for all
// its lookups.
class Partner {
 public:
  Partner(std::uint16_t port, bool udp) {
    if (udp) {
      m_udp = std::make_unique<kxroad::UdpClient>(port);
    } else {
      m_tcp = std::make_unique<kxroad::TcpClient>(port);
    }
  }
  // Whether a lookup of `url` was blocked (by the engine's category 1);
  // -1: no reply.
  int Blocked(const std::string& url) {
    const std::string request = kxroad::HttpLookup163(url, "127.0.0.1", ++m_id).Bytes();
    const kxroad::LookupReply reply =
        kxroad::ParseLookupReply(m_udp ? m_udp->Exchange(request, kLong) : m_tcp->Exchange(request, kLong));
    if (!reply.ok) return -1;
    return reply.lookupCode != 0 ? 1 : 0;
  }

 private:
  std::unique_ptr<kxroad::UdpClient> m_udp;
  std::unique_ptr<kxroad::TcpClient> m_tcp;
  std::uint32_t m_id = 0;
};

}  // namespace RoadTestFile

using namespace RoadTestFile;

// The filtering service with an engine of the test's own, its lookups over
// UDP (true) or TCP, as partners send them.
class RoadEngineTest : public ::testing::TestWithParam<bool> {
 protected:
  void Start(FakeEngine& engine, const std::string& more = "") {
    m_service = std::make_unique<kxroad::RoadService>(
        Paths(), m_dir.path(), true,
        "RuleDeskIp=127.0.0.2\nRuleDeskPort=" + std::to_string(engine.port()) + "\n" + more);
    ASSERT_TRUE(m_service->Started(kLong)) << m_service->Log();
  }
  // A lookup by the test's one partner.
  int Lookup(const std::string& url) {
    if (!m_partner) m_partner = std::make_unique<Partner>(m_service->DaltPort(), GetParam());
    return m_partner->Blocked(url);
  }

  kxtest::TempCwd m_dir;
  std::unique_ptr<kxroad::RoadService> m_service;
  std::unique_ptr<Partner> m_partner;
};

// Many partners at once, and the engine answers a few of them late: those
// lookups go without its categories, and only they. The late replies fail
// after questions asked later were answered, so the engine, which answers,
// is not declared down, and the next lookup gets its answer.
TEST_P(RoadEngineTest, LateRepliesAmongAnsweredOnesCostOnlyTheirOwnLookups) {
  FakeEngine engine([](const std::string& url, int) {
    return url.find("/late") != std::string::npos ? FakeEngine::Act::kHold : FakeEngine::Act::kAnswer;
  });
  Start(engine, "CatEngineConnectionTimeout=2000\n");
  ASSERT_EQ(Lookup("http://engine.example/custom/a"), 1) << m_service->Log();
  // More late ones than CatEngineNumFailuresBeforeDeclaringDown (5).
  constexpr int kLate = 6;
  std::vector<int> late(kLate, -2);
  std::vector<std::thread> partners;
  for (int i = 0; i < kLate; ++i) {
    partners.emplace_back([&, i] {
      late[i] = Partner(m_service->DaltPort(), GetParam()).Blocked("http://engine.example/custom/late" + std::to_string(i));
    });
  }
  EXPECT_TRUE(engine.WaitQuestions("/late", kLate));
  EXPECT_EQ(Lookup("http://engine.example/custom/b"), 1) << "asked after the late ones, answered at once";
  for (std::thread& t : partners) t.join();
  EXPECT_EQ(late, std::vector<int>(kLate, 0)) << "each late one decided without the engine's categories";
  EXPECT_EQ(Lookup("http://engine.example/custom/c"), 1) << m_service->Log();
  EXPECT_EQ(engine.Questions("/custom/c"), 1);
  const std::string log = m_service->Log();
  EXPECT_EQ(log.find("can't connect to the Rule Desk Categorization Engine"), std::string::npos) << log;
}

// An engine that closes a kept link when the next question comes, without a
// reply (as one that closes its links after each answer, or restarted,
// does): each lookup asks again on a new link and gets the engine's answer;
// the engine is not told as failing.
TEST_P(RoadEngineTest, ALinkTheEngineClosedIsAskedAgainOnANewOne) {
  FakeEngine engine([](const std::string&, int onLink) {
    return onLink == 0 ? FakeEngine::Act::kAnswer : FakeEngine::Act::kClose;
  });
  // A deadline a loaded machine meets: the default 200 ms was missed by a
  // slow answer, not a closed link.
  Start(engine, "CatEngineConnectionTimeout=2000\n");
  std::vector<int> blocked;
  for (int i = 0; i < 8; ++i) blocked.push_back(Lookup("http://engine.example/custom/" + std::to_string(i)));
  EXPECT_EQ(blocked, std::vector<int>(8, 1));
  const std::string log = m_service->Log();
  EXPECT_EQ(log.find("does not answer ("), std::string::npos) << log;
}

// Many partners at once, each lookup on a URL of its own; the results by
// partner, in order.
std::vector<std::vector<int>> ManyPartners(std::uint16_t port, bool udp, int partners, int each,
                                           const std::function<std::string(int partner, int lookup)>& url) {
  std::vector<std::vector<int>> results(partners);
  std::vector<std::thread> threads;
  for (int i = 0; i < partners; ++i) {
    threads.emplace_back([&, i] {
      Partner partner(port, udp);
      for (int j = 0; j < each; ++j) results[i].push_back(partner.Blocked(url(i, j)));
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// An engine that answers 1 question in 5 in time and never the others,
// asked by many partners at once: though an answer comes among its
// failures all the time (no failures in a row), most of its questions fail,
// so it is declared down, and lookups then do not ask it (nor wait for it).
// Each answer it gave in time was applied to its lookup.
TEST_P(RoadEngineTest, AnEngineThatAnswersOneQuestionInFiveIsDeclaredDown) {
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  FakeEngine engine([&](const std::string& url, int) {
    // The service's own probes at its start are answered.
    if (url.find("/custom/") == std::string::npos) return FakeEngine::Act::kAnswer;
    if (asked++ % 5 != 0) return FakeEngine::Act::kHold;
    ++answered;
    return FakeEngine::Act::kAnswer;
  });
  // The declaration holds for the test.
  Start(engine, "CatEngineConnectionTimeout=2000\nCatEngineRetryWaitTime=3600\n");
  const std::vector<std::vector<int>> results = ManyPartners(
      m_service->DaltPort(), GetParam(), 32, 8,
      [](int i, int j) { return "http://engine.example/custom/" + std::to_string(i) + "-" + std::to_string(j); });
  int blocked = 0;
  for (const std::vector<int>& partner : results) {
    EXPECT_EQ(std::count(partner.begin(), partner.end(), -1), 0) << "every lookup answered";
    blocked += static_cast<int>(std::count(partner.begin(), partner.end(), 1));
  }
  const std::string log = m_service->Log();
  EXPECT_EQ(blocked, answered.load()) << "each answer in time applied\n" << log;
  EXPECT_NE(log.find("can't connect to the Rule Desk Categorization Engine"), std::string::npos) << log;

  const int before = asked.load();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Lookup("http://engine.example/custom/during/" + std::to_string(i)), 0);
  EXPECT_EQ(asked.load(), before) << "not asked while declared down";
}

// An engine late on 1 reply in 10 among many partners at once is not
// declared down: each lookup it answers in time gets its category.
TEST_P(RoadEngineTest, AnEngineLateOnATenthKeepsItsCategoriesOnTheOthers) {
  FakeEngine engine([](const std::string& url, int) {
    return url.find("/late") != std::string::npos ? FakeEngine::Act::kHold : FakeEngine::Act::kAnswer;
  });
  Start(engine, "CatEngineConnectionTimeout=2000\n");
  const auto late = [](int i, int j) { return (i + j) % 10 == 0; };
  const std::vector<std::vector<int>> results =
      ManyPartners(m_service->DaltPort(), GetParam(), 32, 20, [&](int i, int j) {
        return "http://engine.example/custom/" + std::string(late(i, j) ? "late" : "quick") + std::to_string(i) + "-" +
               std::to_string(j);
      });
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 20; ++j) EXPECT_EQ(results[i][j], late(i, j) ? 0 : 1) << i << " " << j;
  }
  const std::string log = m_service->Log();
  EXPECT_EQ(log.find("can't connect to the Rule Desk Categorization Engine"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Partners, RoadEngineTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Tcp"; });

TEST(RoadTest, LookupLogBlockPageAndContinue) {
  kxtest::TempCwd dir;
  kxroad::RoadService service(Paths(), dir.path());
  ASSERT_TRUE(service.Started(kLong)) << service.Log();
  const std::string blockPage = "http://127.0.0.1:" + std::to_string(service.BlockPagePort());

  // Step 1: a blocked URL over TCP and over UDP.
  const std::regex location("HTTP/1\\.0 302 Moved\r\nLocation: " + std::regex_replace(blockPage, std::regex("\\."), "\\.") +
                            "/cgi-bin/blockpage\\.cgi\\?kx-session=(-?[0-9]+)\r\n"
                            "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
  std::vector<std::string> locations;
  std::set<std::string> ids;
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    const std::string request = kxroad::HttpLookup163(kBlocked, "127.0.0.1", udp ? 2 : 1).Bytes();
    const kxroad::LookupReply reply = kxroad::ParseLookupReply(
        udp ? kxroad::SendUdp(service.DaltPort(), request, 20000) : kxroad::SendTcp(service.DaltPort(), request, 20000));
    ASSERT_TRUE(reply.ok) << service.Log();
    EXPECT_EQ(reply.command, 163);
    EXPECT_EQ(reply.lookupCode, 1);
    EXPECT_EQ(reply.lookupResult, 0);
    EXPECT_EQ(reply.loggingCode, 1);
    EXPECT_EQ(reply.disposition, 1025);
    EXPECT_EQ(reply.category, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply.message, m, location)) << reply.message;
    ids.insert(m[1].str());
    locations.push_back(reply.message.substr(reply.message.find("http://"),
                                             reply.message.find("\r\nPragma") - reply.message.find("http://")));
  }
  EXPECT_EQ(ids.size(), 2u) << "a fresh session each time";

  // Step 2: a permitted URL.
  const kxroad::LookupReply ok = kxroad::ParseLookupReply(
      kxroad::SendTcp(service.DaltPort(), kxroad::HttpLookup163("http://ok.example/", "127.0.0.1", 3).Bytes(), 20000));
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.lookupCode, 0);
  EXPECT_EQ(ok.disposition, 1026);

  // Step 3: the log server and the usage monitor get the records.
  for (kxtest::FakeLogServer* server : {&service.LogServer(), &service.UsageMonitor()}) {
    SCOPED_TRACE(server == &service.LogServer() ? "log server" : "usage monitor");
    const auto blockedRecords = [&] {
      int n = 0;
      for (const auto& r : server->Records6()) n += r.url == kBlocked ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(kxtest::WaitFor([&] { return blockedRecords() >= 2; }, kLong)) << service.Log();
    const auto connections = server->Parsed();
    ASSERT_FALSE(connections.empty());
    EXPECT_TRUE(connections[0].greeted);
    EXPECT_EQ(connections[0].version, 8);
    EXPECT_NE(server->Received()[0].find("KX LOGDATA\r\n8\r\n"), std::string::npos);
    for (const auto& r : server->Records6()) {
      if (r.url != kBlocked) continue;
      EXPECT_EQ(r.disposition, 1025);
      EXPECT_EQ(r.category, 1);
      EXPECT_EQ(r.source.ToString(), "::1");
    }
  }

  // Step 4: a browser on each block page, and the two frames by curl.
  const std::string chromium = kxtest::FindProgram("chromium");
  ASSERT_FALSE(chromium.empty()) << "scripts/install-deps installs chromium";
  for (size_t i = 0; i < locations.size(); ++i) {
    SCOPED_TRACE(locations[i]);
    const std::string profile = dir.path() + "/profile" + std::to_string(i);
    const std::string dom = dir.path() + "/dom" + std::to_string(i) + ".html";
    const std::string png = dir.path() + "/blockpage" + std::to_string(i) + ".png";
    const std::vector<std::string> browser{"timeout", "120", chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                           "--no-first-run", "--user-data-dir=" + profile};
    std::vector<std::string> dump = browser;
    dump.push_back("--dump-dom");
    dump.push_back(locations[i]);
    // The DOM goes to standard output, with the browser's own messages.
    EXPECT_EQ(kxtest::RunProgram(dump, dom), 0) << FileText(dom);
    const std::string page = FileText(dom);
    EXPECT_NE(page.find(kBlockedShown), std::string::npos) << page;
    EXPECT_NE(page.find("Adult Material"), std::string::npos) << page;
    EXPECT_NE(page.find("because it is in the category Adult Material"), std::string::npos) << page;

    std::vector<std::string> shot = browser;
    shot.push_back("--window-size=1024,768");
    shot.push_back("--screenshot=" + png);
    shot.push_back(locations[i]);
    EXPECT_EQ(kxtest::RunProgram(shot, dir.path() + "/chromium.log"), 0) << FileText(dir.path() + "/chromium.log");
    const std::string image = FileText(png);
    ASSERT_GT(image.size(), 8u);
    EXPECT_EQ(image.substr(1, 3), "PNG");
    if (const char* keep = std::getenv("KX_ROAD_SCREENSHOT")) std::filesystem::copy_file(png, keep,
                                                                  std::filesystem::copy_options::overwrite_existing);

    const std::string session = SessionOf(locations[i]);
    const std::string message = Curl(dir.path(), blockPage + "/cgi-bin/block_message.cgi?kx-session=" + session);
    EXPECT_EQ(message.rfind("HTTP/1.0 200", 0), 0u) << message;
    EXPECT_NE(message.find(kBlockedShown), std::string::npos) << message;
    const std::string options = Curl(dir.path(), blockPage + "/cgi-bin/blockOptions.cgi?kx-session=" + session);
    EXPECT_EQ(options.rfind("HTTP/1.0 200", 0), 0u) << options;
    EXPECT_NE(options.find("Go back"), std::string::npos) << options;
  }

  // Step 5: a continue, and the next lookup passes.
  const std::string contUrl = "http://cont.example/page";
  const kxroad::LookupReply cont = kxroad::ParseLookupReply(
      kxroad::SendTcp(service.DaltPort(), kxroad::HttpLookup163(contUrl, "127.0.0.1", 4).Bytes(), 20000));
  ASSERT_TRUE(cont.ok);
  EXPECT_EQ(cont.lookupCode, 1);
  EXPECT_EQ(cont.disposition, 1054) << "a continue category's block";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cont.message, m, location)) << cont.message;
  const std::string options = Curl(dir.path(), blockPage + "/cgi-bin/blockOptions.cgi?kx-session=" + m[1].str());
  EXPECT_NE(options.find("action=\"/cgi-bin/continue.cgi\""), std::string::npos) << options;
  // The demo policy asks for the continue all week: the message offers the
  // continue and names no time without a prompt (none comes).
  const std::string contMessage = Curl(dir.path(), blockPage + "/cgi-bin/block_message.cgi?kx-session=" + m[1].str());
  EXPECT_NE(contMessage.find("You can continue to this site."), std::string::npos) << contMessage;
  EXPECT_EQ(contMessage.find("without a prompt"), std::string::npos) << contMessage;
  const std::string redirect = Curl(dir.path(), blockPage + "/cgi-bin/continue.cgi?kx-session=" + m[1].str());
  EXPECT_EQ(redirect, "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: " + contUrl + "\r\n\r\n");
  const kxroad::LookupReply after = kxroad::ParseLookupReply(
      kxroad::SendTcp(service.DaltPort(), kxroad::HttpLookup163(contUrl, "127.0.0.1", 5).Bytes(), 20000));
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.lookupCode, 0);
  EXPECT_EQ(after.disposition, 1040);

  // An unknown session gets the session page.
  const std::string gone = Curl(dir.path(), blockPage + "/cgi-bin/blockpage.cgi?kx-session=12345");
  EXPECT_NE(gone.find("Your block page session has ended"), std::string::npos) << gone;

  // Step 6: SIGINT stops the service cleanly.
  EXPECT_EQ(service.Stop(SIGINT), 0) << service.Log();
}
