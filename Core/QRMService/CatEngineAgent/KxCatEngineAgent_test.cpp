#include "KxCatEngineAgent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string_view>
#include <thread>

#include "CatEngineSim.h"
#include "CustomDBBuilder.h"
#include "FakeClock.h"
#include "KxCatEngineLoopClient.h"
#include "KxCatEngineTestSupport.h"
#include "KxCategoryTestSupport.h"
#include "LogCapture.h"
#include "LoopbackClient.h"
#include "LoopbackServer.h"
#include "ScopedSingleton.h"
#include "ScopedTimeZone.h"
#include "TempCwd.h"
#include "KxMasterDbDescription.h"
#include "KxNetworkException.h"
#include "KxOutsideWait.h"

namespace {

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;
using kxenginetest::RuleDesk;
typedef KxQRMSvrIniParameters P;
typedef std::vector<std::pair<int, int>> NumReasons;

const char kLogger[] = "FilteringService.CatEngineAgent";

// A reply; a first line "#" stands for the number of the request it answers
// (Numbered).
std::string Reply(const std::string& line3, const std::string& line1 = "#", const std::string& line2 = "LKUP") {
  return line1 + "\r\n" + line2 + "\r\n" + line3 + "\r\n\r\n";
}

// The number of a request as the engine reads it: its first line.
std::string NumberOf(std::string_view request) { return std::string(request.substr(0, request.find("\r\n"))); }

// `reply` with each "#" line made the number of `request`, each "+#" line
// that number signed, and each "-#" line the negative number that wraps to
// it.
std::string Numbered(std::string_view request, std::string reply) {
  const std::string number = NumberOf(request);
  const std::pair<std::string, std::string> signs[] = {
      {"+#", "+" + number},
      {"-#", "-" + std::to_string((std::uint64_t{1} << 32) - std::strtoull(number.c_str(), nullptr, 10))}};
  for (const auto& [line, text] : signs) {
    for (size_t at = reply.find(line + "\r\n"); at != std::string::npos; at = reply.find(line + "\r\n", at + 1)) {
      if (at == 0 || reply[at - 1] == '\n') reply.replace(at, 2, text);
    }
  }
  for (size_t at = reply.find("#\r\n"); at != std::string::npos; at = reply.find("#\r\n", at + number.size())) {
    if (at == 0 || reply[at - 1] == '\n') {
      reply.replace(at, 1, number);
    } else {
      ++at;
    }
  }
  return reply;
}

// An engine peer that answers each request with the next queued reply,
// numbered for it (Numbered); a request that finds none has its connection
// closed.
class NumberingEngine {
 public:
  std::uint16_t port() const { return m_server.port(); }
  void AddReply(std::string bytes, bool close = false) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies.push_back({std::move(bytes), close});
  }
  std::vector<std::string> Received() const { return m_server.Received(); }
  size_t Requests() const { return m_server.Requests(); }

 private:
  std::string Answer(std::string_view request, bool& close) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_replies.empty()) {
      close = true;
      return std::string();
    }
    kxtest::LoopbackServer::Reply reply = std::move(m_replies.front());
    m_replies.pop_front();
    close = reply.close;
    return Numbered(request, std::move(reply.bytes));
  }

  std::mutex m_lock;
  std::deque<kxtest::LoopbackServer::Reply> m_replies;
  kxtest::LoopbackServer m_server{[this](std::string_view request, bool& close) { return Answer(request, close); },
                                  kxtest::LoopbackServer::LineRequestEnd};
};

using kxenginetest::AnswerList;

// The lookups an engine peer was sent, over all its connections.
size_t EngineLookups(const std::string& bytes) {
  size_t n = 0;
  for (size_t at = bytes.find("\r\nLKUP\r\n"); at != std::string::npos; at = bytes.find("\r\nLKUP\r\n", at + 1)) ++n;
  return n;
}
size_t EngineLookups(const kxtest::LoopbackServer& engine) {
  size_t n = 0;
  for (const std::string& bytes : engine.Received()) n += EngineLookups(bytes);
  return n;
}

// The records at info level or above: what a default log gets.
size_t LoudLines(const kxtest::LogCapture& log) {
  const std::vector<kstr::diag::LogRecord> all = log.Records();
  return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.level >= LV_INFO; });
}

// An engine peer that runs a script of its own on each connection it
// accepts, on a thread of the connection's own: for what a scripted peer
// cannot send (replies late, doubled, cut, without end).
class ScriptedLinks {
 public:
  class Link {
   public:
    // The number of the next request; "" once the client has closed.
    std::string NextRequest() {
      for (;;) {
        const size_t end = m_buffered.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::string number = NumberOf(m_buffered);
          m_buffered.erase(0, end + 4);
          return number;
        }
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::string();
        m_buffered.append(chunk, static_cast<size_t>(n));
      }
    }
    // False once the client has gone.
    bool Send(const std::string& bytes) {
      for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
      return true;
    }
    explicit Link(int fd) : m_fd(fd) {}

   private:
    int m_fd;
    std::string m_buffered;
  };
  // Runs on connection number `connection` (0 first); the connection
  // closes when it returns.
  using Script = std::function<void(int connection, Link& link)>;

  explicit ScriptedLinks(Script script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("ScriptedLinks: cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  // Ends every connection (a script's Send and NextRequest fail) and waits
  // for the scripts.
  ~ScriptedLinks() {
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopping = true;
      for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    }
    m_stopped.notify_all();
    for (std::thread& t : m_threads) t.join();
    for (int fd : m_fds) ::close(fd);
    ::close(m_listen);
  }
  std::uint16_t port() const { return m_port; }
  int Accepted() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_fds.size());
  }
  // For scripts: waits until `ready()` holds (under the peer's lock) or the
  // peer stops; false when it stopped.
  template <class Ready>
  bool WaitUntil(Ready ready) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_stopped.wait(lock, [&] { return m_stopping || ready(); });
    return !m_stopping;
  }
  // Runs `change` under the peer's lock and wakes the scripts that wait.
  template <class Change>
  void Tell(Change change) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      change();
    }
    m_stopped.notify_all();
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(m_lock);
      const int connection = static_cast<int>(m_fds.size());
      m_fds.push_back(fd);
      m_threads.emplace_back([this, fd, connection] {
        Link link(fd);
        m_script(connection, link);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  const Script m_script;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  mutable std::mutex m_lock;
  std::condition_variable m_stopped;
  bool m_stopping = false;
  std::vector<int> m_fds;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

// The platform clock, a millisecond later each time it is read.
class SteppingClock : public kstr::Clock::Source {
 public:
  explicit SteppingClock(std::int64_t startMs) : m_ms(startMs), m_previous(kstr::Clock::SetSource(this)) {}
  ~SteppingClock() override { kstr::Clock::SetSource(m_previous); }
  timespec Now() const override {
    const std::int64_t ms = m_ms.fetch_add(1);
    return timespec{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  }

 private:
  mutable std::atomic<std::int64_t> m_ms;
  const kstr::Clock::Source* m_previous;
};

// A category agent that knows 9 and 12, a server manager listing a running
// engine host on 127.0.0.1, a scripted engine peer and a fixed clock.
class CatEngineAgentTest : public ::testing::Test {
 protected:
  CatEngineAgentTest() {
    kxtest::RoleBuilder root = m_broker.fx.Root();
    for (int n : {9, 12, 153}) root.Category(n, "cat" + std::to_string(n)).CategoryDetails(n, 1, 40);
    m_broker.Connect();
    m_cats.GetCatManager().Load();
    P::setRuleDeskPort(m_peer.port());
    // Generous: the sanitizer build on a loaded machine is slow, and no
    // test here waits for the time-out to pass.
    P::setCatEngineConnectionTimeout(3000);
  }
  ~CatEngineAgentTest() override {
    m_agent.reset();
    P::restoreDefaults();
  }

  KxCatEngineAgent& Agent() {
    if (!m_agent) {
      m_agent = std::make_unique<KxCatEngineAgent>();
      m_agent->init();
    }
    return *m_agent;
  }
  NumReasons Lookup(const std::string& url, const char* ip = "10.1.2.3") {
    std::vector<cKXCategory> cats;
    if (m_onLoop) {
      LoopLookup(KxUrl(url), KxInetAddress(std::string(ip)), cats);
    } else {
      Agent().CatEngineLookup(KxUrl(url), KxInetAddress(std::string(ip)), cats);
    }
    NumReasons out;
    for (const cKXCategory& c : cats) out.emplace_back(c.getNumber(), c.getReason());
    return out;
  }
  static std::string Inspected(const std::string& key) { return kxcattest::Inspected(kLogger, key); }

  // A lookup as a request decided on an event loop makes it: the decision
  // stops at the engine with its question, the loop asks it, and the
  // decision made again takes the answer.
  void LoopLookup(const KxUrl& url, const KxInetAddress& address, std::vector<cKXCategory>& cats) {
    if (!m_client) m_client = std::make_unique<KxCatEngineLoopClient>(2);
    Agent().setYourself();  // the loop client asks the published agent
    KxOutsideWait::Scope onLoop(KxOutsideWait::Mode::kHandOff);
    AnswerList waiter;
    KxCatEngineLoopClient::Question question;
    {
      KxCatEngineLoopClient::Scope decision(nullptr);
      try {
        Agent().CatEngineLookup(url, address, cats);
        return;  // asked nothing
      } catch (const KxOutsideWait::HandOff&) {
      }
      ASSERT_TRUE(decision.TakeQuestion(question));
    }
    KxCatEngineLoopClient::Answer now;
    if (m_client->Ask(std::move(question), &waiter, now) == KxCatEngineLoopClient::Asked::kAnswered) {
      waiter.answers.push_back(std::move(now));
    }
    ASSERT_TRUE(m_loop.RunUntil([&] { return !waiter.answers.empty(); }));
    KxCatEngineLoopClient::Scope again(&waiter.answers);
    Agent().CatEngineLookup(url, address, cats);
  }

  kxcattest::PlatformReset m_reset;
  kxtest::FakeClock m_clock{1700000000};
  kxcattest::Broker m_broker;
  KxCategoryAgent m_cats;
  kxtest::ScopedSingleton<KxCategoryAgent> m_slot{&m_cats};
  kxenginetest::RuleDeskServers m_servers;
  NumberingEngine m_peer;
  std::unique_ptr<KxCatEngineAgent> m_agent;
  bool m_onLoop = false;
  kxenginetest::TestEventLoop m_loop;
  std::unique_ptr<KxCatEngineLoopClient> m_client;
};

// The exchange made by a thread that waits for it, and by an event loop
// that does not: the same bytes, replies, counts and log lines.
class CatEngineExchangeTest : public CatEngineAgentTest, public ::testing::WithParamInterface<bool> {
 protected:
  CatEngineExchangeTest() { m_onLoop = GetParam(); }
  ~CatEngineExchangeTest() override { m_client.reset(); }
};

TEST_F(CatEngineAgentTest, RequestBytesAndSequenceNumbersAcrossThreads) {
  for (int i = 0; i < 3; ++i) m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  EXPECT_EQ(Lookup("http://a.test/p?q=1"), (NumReasons{{9, 3}}));
  ASSERT_EQ(m_peer.Received().size(), 1u);
  EXPECT_EQ(m_peer.Received()[0], "2\r\nLKUP\r\nurl=http://a.test/p?q=1\r\nip=10.1.2.3\r\n\r\n");

  std::thread a([&] { Lookup("http://b.test/"); });
  std::thread b([&] { Lookup("http://c.test/"); });
  a.join();
  b.join();
  std::string all;
  for (const std::string& r : m_peer.Received()) all += r;
  EXPECT_NE(all.find("\r\n3\r\nLKUP\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n4\r\nLKUP\r\n"), std::string::npos) << all;
  EXPECT_EQ(m_peer.Requests(), 3u);
}

TEST_P(CatEngineExchangeTest, ReplyTable) {
  struct Case {
    std::string reply;
    NumReasons cats;
    int status;  // 0: no trouble reported
    const char* warning = nullptr;
  };
  const Case cases[] = {
      {Reply("category=9,reason=3,pri=1,x"), {{9, 3}}, 0},
      {Reply("category=153,reason=0,pri=0,0"), {}, 0},
      {Reply("category=9,reason=3,pri=1,x;category=12,reason=5,pri=2,y"), {{9, 3}, {12, 5}}, 0},
      {Reply("category=9,reason=3,pri=1,x;"), {{9, 3}}, 1},
      {Reply("category=9,reason=3,pri=1"), {}, 1},
      {Reply("category=9,reason=3,pri=1,x,y"), {}, 1},
      {Reply("category=9,reason3,pri=1,x"), {}, 1, "KxCatEngineAgent - wrong respond "},
      {Reply("category=nine,reason=3,pri=1,x"), {}, 1, "KxCatEngineAgent - Convert err: "},
      {Reply("category=65535,reason=65536,pri=1,x"), {}, 1, "KxCatEngineAgent - Convert err: "},
      {Reply("category=1500000000000000000000,reason=3,pri=1,x"), {}, 1, "KxCatEngineAgent - Convert err: "},
      // Digits alone: no sign, nothing that wraps.
      {Reply("category=-4294967287,reason=3,pri=1,x"), {}, 1, "KxCatEngineAgent - Convert err: category is"},
      {Reply("category=+9,reason=3,pri=1,x"), {}, 1, "KxCatEngineAgent - Convert err: category is"},
      {Reply("category=9,reason=-4294967293,pri=1,x"), {}, 1, "KxCatEngineAgent - Convert err: reason is"},
      {Reply("category=9,reason=3,pri= 1,x"), {}, 1, "KxCatEngineAgent - Convert err: pri is"},
      {Reply("category=9,reason=3,pri=1,x", "-#"), {}, 1, "KxCatEngineAgent - Convert err: the reply's number is \"-"},
      {Reply("category=9,reason=3,pri=1,x", "+#"), {}, 1, "KxCatEngineAgent - Convert err: the reply's number is \"+"},
      {Reply("category=9,kx-reason=3,pri=1,x"), {}, 1},
      {Reply("category=9,reasons=3,pri=1,x"), {{9, 3}}, 0},
      {Reply("category=9,reason=3,pri=1,x", "two"), {}, 1, "KxCatEngineAgent - Convert err: "},
      {Reply("category=9,reason=3,pri=1,x", "#", "LKUP "), {}, 1, "KxCatEngineAgent - can't find LKUP stringLKUP "},
      {Reply("nothing known"), {}, 4, "KxCatEngineAgent - No category,  nothing known"},
      // Bytes that are not printable ASCII are escaped: the log stays text.
      {Reply("category=9,reason=3,pri=1,x", "\xE9\xFF\x01"), {}, 1,
       "KxCatEngineAgent - Convert err: the reply's number is \"%E9%FF%01\""},
      {Reply("category=9\x80,reason=3,pri=1,x"), {}, 1, "KxCatEngineAgent - Convert err: category is \"9%80\""},
      {Reply("category=9,reason=3,pri=1,x", "#", "LK\xC3\x28P"), {}, 1, "KxCatEngineAgent - can't find LKUP stringLK%C3(P"},
      {Reply("cat\xE9gory\x7F"), {}, 4, "KxCatEngineAgent - No category,  cat%E9gory%7F"},
  };
  // Not declared down amid the table: each case asks the engine. No row,
  // and a good answer after each bad one: the bad ones are never half.
  P::setCatEngineNumFailuresBeforeDeclaringDown(1000);
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  size_t connections = 0;
  bool pooled = false;  // the last exchange left a connection in the pool
  bool firstWarning = true;
  int bad = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    log.Clear();
    m_peer.AddReply(c.reply);
    EXPECT_EQ(Lookup("http://a.test/"), c.cats);
    const std::string trouble = "Trouble accessing CatEngine Agent - result = ";
    if (c.status == 0) {
      EXPECT_FALSE(log.Contains(trouble));
    } else {
      // Each lookup's own line, at debug level: the episode's line names
      // the cause.
      EXPECT_TRUE(log.Has(LV_DEBUG, trouble + std::to_string(c.status)));
      ++bad;
    }
    if (c.warning) {
      // A malformed reply is said at WARN once per retry wait: an engine
      // gone wrong sends one per lookup.
      EXPECT_TRUE(log.Has(firstWarning ? LV_WARN : LV_DEBUG, c.warning));
      firstWarning = false;
    }
    for (const std::string& line : log.Lines()) {
      EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
          << line;
    }
    // A rejected reply destroys its connection: the next lookup connects anew.
    if (!pooled) ++connections;
    EXPECT_EQ(m_peer.Received().size(), connections);
    pooled = c.status == 0;
    if (pooled) continue;
    EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "1");
    m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
    EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
    EXPECT_EQ(m_peer.Received().size(), ++connections);
    pooled = true;
  }
  EXPECT_EQ(Inspected("Number of Bad Responses "), std::to_string(bad));
  EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "0");
  EXPECT_EQ(Agent().GetHealthData().value, L"false");
}

TEST_P(CatEngineExchangeTest, DeclaredDownAfterTheSixthNetworkFailureAndUpAgainAfterTheWait) {
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  P::setRuleDeskPort(refusing.port());
  KxCatEngineAgent& agent = Agent();
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) Lookup("http://a.test/");
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  Lookup("http://a.test/");
  EXPECT_EQ(agent.GetHealthData().value, L"true");
  EXPECT_EQ(agent.GetHealthData().key, L"HEALTH_CAT_ENGINE_DOWN");
  EXPECT_EQ(Inspected("Number of Requests Errors "), "6");

  // Within the wait no exchange is tried, and the loss is told only once.
  m_clock.Advance(KxTimePeriod(0, 0, 0, 9, 999));
  Lookup("http://a.test/");
  EXPECT_EQ(Inspected("Number of Requests "), "6");
  EXPECT_TRUE(log.Has(LV_DEBUG, "CatEngine connection Down for 9 seconds"));

  P::setRuleDeskPort(m_peer.port());
  agent.init();
  m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  m_clock.Advance(KxTimePeriod::FromMilliseconds(1));
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  EXPECT_EQ(Inspected("Categorization Engine Delay Connection "), "False");
  EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "0");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t*** Filtering Service can't connect to the Rule Desk Categorization Engine.\n"
            "\t*** Filtering Service now connects to the Rule Desk Categorization Engine.\n");
  EXPECT_TRUE(log.Has(LV_WARN, "Filtering Service can't connect to the Rule Desk Categorization Engine."));
  EXPECT_TRUE(log.Has(LV_WARN, "Filtering Service now connects to the Rule Desk Categorization Engine."));
}

// An engine that stops answering (a stopped process: connections are
// accepted, nothing comes back) or refuses connections leaves decisions
// without its categories: one warning naming its address per episode, and
// one info line when it answers again.
TEST_P(CatEngineExchangeTest, AnEngineThatDoesNotAnswerIsReportedOncePerEpisode) {
  kxtest::LoopbackServer silent(kxtest::LoopbackServer::Mode::kSilent);
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  P::setCatEngineConnectionTimeout(50);  // each silent exchange waits this long
  P::setRuleDeskPort(silent.port());
  KxCatEngineAgent& agent = Agent();
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  const auto lines = [&](const std::string& text) {
    const std::vector<std::string> all = log.Lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const auto usePort = [&](std::uint16_t port) {
    P::setRuleDeskPort(port);
    agent.init();
  };
  const std::string notAnswering = "): custom categories are not applied until it does";
  const std::string answering = " answers again: custom categories are applied again";

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_TRUE(log.Has(LV_WARN, "The categorization engine at 127.0.0.1:" + std::to_string(silent.port()) +
                                   " does not answer (Read timed out: "));
  EXPECT_EQ(lines(notAnswering), 1);
  EXPECT_EQ(lines(answering), 0);

  usePort(m_peer.port());
  for (int i = 0; i < 2; ++i) {
    m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
    EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  }
  EXPECT_TRUE(log.Has(LV_INFO, "The categorization engine at 127.0.0.1:" + std::to_string(m_peer.port()) + answering));
  EXPECT_EQ(lines(answering), 1);

  usePort(refusing.port());
  m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));  // one told episode per retry wait
  for (int i = 0; i < 2; ++i) Lookup("http://a.test/");
  EXPECT_EQ(lines(notAnswering), 2) << "a new episode";
}

// A hung engine (it accepts and reads, never answers): each reply that does
// not come in time is a failed exchange, so the engine is declared down
// after the setting's count of them; lookups then do not ask it (nor wait)
// until the retry wait has passed since the last failure.
TEST_P(CatEngineExchangeTest, AHungEngineIsDeclaredDownAndAskedAgainAfterTheRetryWait) {
  kxtest::LoopbackServer hung(kxtest::LoopbackServer::Mode::kSilent);
  P::setCatEngineConnectionTimeout(30);
  P::setRuleDeskPort(hung.port());
  KxCatEngineAgent& agent = Agent();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "5");
  Lookup("http://a.test/");
  EXPECT_EQ(agent.GetHealthData().value, L"true") << "the sixth time-out in a row";
  EXPECT_EQ(Inspected("Number of Requests Errors "), "6");
  EXPECT_EQ(Inspected("Number of Bad Responses "), "0");
  EXPECT_EQ(EngineLookups(hung), 6u);

  // Down: nothing is sent, so nothing waits.
  m_clock.Advance(KxTimePeriod(0, 0, 0, 9, 999));
  for (int i = 0; i < 20; ++i) Lookup("http://a.test/");
  EXPECT_EQ(EngineLookups(hung), 6u);
  EXPECT_EQ(Inspected("Number of Requests "), "6");

  // The wait passed: asked again; its time-out restarts the wait.
  m_clock.Advance(KxTimePeriod::FromMilliseconds(1));
  Lookup("http://a.test/");
  EXPECT_EQ(EngineLookups(hung), 7u);
  for (int i = 0; i < 5; ++i) Lookup("http://a.test/");
  EXPECT_EQ(EngineLookups(hung), 7u);
  EXPECT_EQ(agent.GetHealthData().value, L"true");

  // Answering again after the next wait: up.
  P::setRuleDeskPort(m_peer.port());
  agent.init();
  m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t*** Filtering Service can't connect to the Rule Desk Categorization Engine.\n"
            "\t*** Filtering Service now connects to the Rule Desk Categorization Engine.\n");
}

// While the engine is away or flapping the log gets a few lines per retry
// wait, not lines per lookup: an engine that answers twice and hangs once by
// turns (too seldom to be declared down), and one that refuses
// connections.
TEST_P(CatEngineExchangeTest, TheLogWhileTheEngineFlapsOrIsAwayIsBoundedByTheRetryWait) {
  std::atomic<int> requests{0};
  kxtest::LoopbackServer flapping(
      [&](std::string_view request, bool&) {
        return requests++ % 3 != 0 ? Numbered(request, Reply("category=9,reason=3,pri=1,x")) : std::string();
      },
      kxtest::LoopbackServer::LineRequestEnd);
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  P::setCatEngineConnectionTimeout(30);
  P::setRuleDeskPort(flapping.port());
  KxCatEngineAgent& agent = Agent();
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  testing::internal::CaptureStdout();
  const std::string notAnswering = "): custom categories are not applied until it does";
  const std::string answering = " answers again: custom categories are applied again";
  for (int window = 0; window < 2; ++window) {
    SCOPED_TRACE(window);
    log.Clear();
    for (int i = 0; i < 20; ++i) Lookup("http://a.test/");
    EXPECT_EQ(requests.load(), 20 * (window + 1));
    // The first hang: the episode's warning, naming its cause; the next
    // answer: the episode's end. The rest at debug level.
    EXPECT_EQ(LoudLines(log), 2u);
    EXPECT_TRUE(log.Has(LV_WARN, " does not answer (Read timed out: "));
    EXPECT_TRUE(log.Has(LV_DEBUG, "Accessing CatEngineServer - NetworkException - Read timed out"));
    EXPECT_TRUE(log.Has(LV_WARN, notAnswering));
    EXPECT_TRUE(log.Has(LV_INFO, answering));
    m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));
  }
  EXPECT_EQ(Inspected("Number of Requests Errors "), "14");
  EXPECT_EQ(agent.GetHealthData().value, L"false");

  // Away (connections refused): the episode, the down declaration, then
  // nothing while the retry waits come and go.
  P::setRuleDeskPort(refusing.port());
  agent.init();
  log.Clear();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) Lookup("http://a.test/");
    m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));
  }
  EXPECT_EQ(LoudLines(log), 2u);
  EXPECT_TRUE(log.Has(LV_WARN, "Filtering Service can't connect to the Rule Desk Categorization Engine."));
  EXPECT_EQ(Inspected("Number of Requests Errors "), "21") << "the last hang and five, then one a retry wait";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t*** Filtering Service can't connect to the Rule Desk Categorization Engine.\n");
}

TEST_F(CatEngineAgentTest, SwitchedOffSendsNothingAndAConfiguredHostIsUsedAsItIs) {
  P::setLookupCatEngineCats(false);
  m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  {
    kxtest::LogCapture log(kLogger, LV_DEBUG);
    EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
    EXPECT_TRUE(log.Has(LV_WARN, "KxCatEngineAgent::CatEngineLookup - CatEngineAgent shut off by ini file!"));
  }
  EXPECT_TRUE(m_peer.Received().empty());
  EXPECT_EQ(Inspected("LookupCatEngineCats in qrmserver.ini "), "Off");

  m_agent.reset();
  const int listed = m_servers.Count("GetServers");
  P::setRuleDeskIp("10.9.8.7");
  Agent();
  EXPECT_EQ(m_servers.Count("GetServers"), listed);
  EXPECT_EQ(Inspected("Categorization Engine Address "), "10.9.8.7");
  EXPECT_EQ(Inspected("\nRule Desk "), "Running");
  m_servers.Fire(L"StateChange");
  EXPECT_EQ(m_servers.Count("GetServers"), listed);
}

TEST_F(CatEngineAgentTest, LoopbackAddressFollowsTheRunningEngineHost) {
  m_servers.Set({RuleDesk("10.0.0.4", KxServer_wt::NOT_RUNNING), RuleDesk("10.0.0.5", KxServer_wt::RUNNING),
                 RuleDesk("10.0.0.6", KxServer_wt::RUNNING)});
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  Agent();
  EXPECT_EQ(Inspected("Categorization Engine Address "), "10.0.0.5");
  EXPECT_TRUE(log.Has(LV_INFO, "Rule Desk is running, and will change IP 127.0.0.1 to 10.0.0.5 on port " +
                                   std::to_string(m_peer.port())));

  m_servers.Set({RuleDesk("10.0.0.7", KxServer_wt::RUNNING)});
  m_servers.Fire(L"StateChange");
  EXPECT_EQ(Inspected("Categorization Engine Address "), "10.0.0.7");

  log.Clear();
  m_servers.Set({RuleDesk("10.0.0.7", KxServer_wt::NOT_RESPONDING)});
  m_servers.Fire(L"Start");
  EXPECT_TRUE(log.Has(LV_INFO, "Rule Desk is not running."));
  EXPECT_EQ(Inspected("\nRule Desk "), "Not Running");
  log.Clear();
  EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_TRUE(log.Has(LV_WARN, "Rule Desk is not running."));
  EXPECT_EQ(Inspected("Number of Requests "), "0");
}

TEST_P(CatEngineExchangeTest, PooledConnectionServesRepliesWithTheirClosingLineAndUnchangedServerLists) {
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  m_peer.AddReply(Reply("category=12,reason=1,pri=1,x", "3"));
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  m_servers.Fire(L"StateChange");
  EXPECT_EQ(Lookup("http://b.test/"), (NumReasons{{12, 1}}));
  EXPECT_EQ(m_peer.Received().size(), 1u) << "one connection, kept through the notice";
  EXPECT_FALSE(log.Contains("will change IP"));
  EXPECT_FALSE(log.Contains("Trouble accessing CatEngine Agent"));
}

// The simulated engine with a custom database from the real writer answers
// the pooled client as it answers the API server's.
TEST_F(CatEngineAgentTest, SimulatedEngineAnswersFromItsCustomDatabase) {
  kxtest::TempCwd dir;
  CustomDBBuilder builder(dir.path() + "/cdb1.db", false, "", "");
  kxdbgen::LoadCustomDbDescription(R"({"customDb": {"categories": [],
      "urls": [{"url": "http://shop.example/", "categories": [9]},
               {"url": "https://pay.example/checkout", "categories": [12]}],
      "ipv4": [{"first": "192.0.2.0", "last": "192.0.2.15", "categories": [9]}],
      "ipv6": [{"first": "2001:db8::", "last": "2001:db8::ff", "categories": [12]}]}})",
                                   builder);
  ASSERT_EQ(builder.BuildDatabase(), 0);
  kxpeers::CatEngineSim sim(kxpeers::CatEngineTable(), 0);
  {
    kxtest::LoopbackClient load(sim.port(), 10000);
    ASSERT_TRUE(load.Send("1\r\nCLOAD\r\nfile=" + dir.path() + "/cdb1.db\r\n\r\n"));
    ASSERT_EQ(load.ReadUntil("\r\n\r\n"), "1\r\nstatus=ok\r\n\r\n");
  }
  P::setRuleDeskPort(sim.port());
  EXPECT_EQ(Lookup("http://shop.example/a"), (NumReasons{{9, 6}}));
  EXPECT_EQ(Lookup("https://pay.example/checkout"), (NumReasons{{12, 6}}));
  EXPECT_EQ(Lookup("http://other.example/", "192.0.2.9"), (NumReasons{{9, 6}}));
  EXPECT_EQ(Lookup("http://other.example/", "2001:db8::7"), (NumReasons{{12, 6}}));
  EXPECT_EQ(Lookup("http://other.example/", "198.51.100.1"), NumReasons{});  // the table's 153
}

TEST_P(CatEngineExchangeTest, ControlBytesInTheUrlAreEscaped) {
  m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  m_peer.AddReply(Reply("category=12,reason=1,pri=1,x"));
  // Unescaped, this URL would end the request early and add a request of
  // its own.
  EXPECT_EQ(Lookup("http://a.test/%0D%0A%0D%0A9%0D%0ASTAT%0D%0A"), (NumReasons{{9, 3}}));
  ASSERT_EQ(m_peer.Received().size(), 1u);
  EXPECT_EQ(m_peer.Received()[0], "2\r\nLKUP\r\nurl=http://a.test/%0D%0A%0D%0A9%0D%0ASTAT%0D%0A\r\nip=10.1.2.3\r\n\r\n");
  EXPECT_EQ(m_peer.Requests(), 1u);
}

// A reply whose closing empty line comes late, with the next reply: the
// connection is kept and the empty line is not read as a line of the next
// reply.
TEST_P(CatEngineExchangeTest, ALateClosingLineOfTheReplyBeforeIsDropped) {
  m_peer.AddReply("2\r\nLKUP\r\ncategory=9,reason=3,pri=1,x\r\n");
  m_peer.AddReply("\r\n" + Reply("category=12,reason=1,pri=1,x", "3"));
  m_peer.AddReply(Reply("category=9,reason=2,pri=1,x", "4"));
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(Lookup("http://b.test/"), (NumReasons{{12, 1}}));
  EXPECT_EQ(Lookup("http://c.test/"), (NumReasons{{9, 2}}));
  EXPECT_EQ(m_peer.Received().size(), 1u) << "one connection";
  EXPECT_FALSE(log.Contains("Trouble accessing CatEngine Agent"));
}

// The k-th request to a scripted engine gets category 9 with reason k.
std::string ReplyForRequest(int k, const std::string& number) {
  return Reply("category=9,reason=" + std::to_string(k) + ",pri=1,x", number);
}

// A reply that is not its question's (a reply sent twice whose copy comes
// after the next question, one with another number) answers no lookup: it
// is a bad reply and its connection is dropped.
TEST_P(CatEngineExchangeTest, AReplyNotItsQuestionsIsAppliedToNoLookup) {
  std::atomic<int> requests{0};
  ScriptedLinks engine([&](int, ScriptedLinks::Link& link) {
    std::string copy;
    for (std::string number; !(number = link.NextRequest()).empty();) {
      const int k = ++requests;
      const std::string reply = ReplyForRequest(k, k == 4 ? "999" : number);
      if (!link.Send((k == 2 ? copy : std::string()) + reply)) return;
      copy = reply;
    }
  });
  P::setRuleDeskPort(engine.port());
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 1}}));
  EXPECT_EQ(Lookup("http://b.test/"), NumReasons{}) << "the copy of the reply before";
  EXPECT_TRUE(log.Has(LV_WARN, "KxCatEngineAgent - reply numbered 2 to the request numbered 3"));
  EXPECT_EQ(Lookup("http://c.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(engine.Accepted(), 2) << "the link that carried the copy is dropped";
  EXPECT_EQ(Lookup("http://d.test/"), NumReasons{}) << "numbered 999";
  // Within the retry wait of the first such warning: at debug level.
  EXPECT_TRUE(log.Has(LV_DEBUG, "KxCatEngineAgent - reply numbered 999 to the request numbered 5"));
  EXPECT_EQ(Lookup("http://e.test/"), (NumReasons{{9, 5}}));
  EXPECT_EQ(engine.Accepted(), 3);
  EXPECT_EQ(Inspected("Number of Bad Responses "), "2");
}

// A reply of which only a part came when the time-out passed fails its
// exchange, whatever that part held; its tail, coming later, reaches no
// lookup.
TEST_P(CatEngineExchangeTest, AReplyCutByTheTimeOutFailsItsExchange) {
  bool firstEnded = false;
  std::atomic<int> requests{0};
  ScriptedLinks* peer = nullptr;
  ScriptedLinks engine([&](int, ScriptedLinks::Link& link) {
    for (std::string number; !(number = link.NextRequest()).empty();) {
      const int k = ++requests;
      if (k != 1) {
        if (!link.Send(ReplyForRequest(k, number))) return;
        continue;
      }
      if (!link.Send(number + "\r\nLKUP\r\ncategory=9,reason=1,pri=1,x")) return;
      if (!peer->WaitUntil([&] { return firstEnded; })) return;
      if (!link.Send(";category=12,reason=1,pri=1,x\r\n\r\n")) return;
    }
  });
  peer = &engine;
  // The socket's own time-out is what ends the first lookup.
  P::setCatEngineConnectionTimeout(100);
  P::setRuleDeskPort(engine.port());
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_TRUE(log.Contains("Accessing CatEngineServer - NetworkException - Read timed out"));
  engine.Tell([&] { firstEnded = true; });
  P::setCatEngineConnectionTimeout(3000);  // no more time-outs
  EXPECT_EQ(Lookup("http://b.test/"), (NumReasons{{9, 2}}));
  EXPECT_EQ(Lookup("http://c.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(engine.Accepted(), 2);
  EXPECT_FALSE(log.Contains("Convert err"));
  EXPECT_EQ(Inspected("Number of Requests Errors "), "1");
}

// A reply longer than any good one (a 4 MB category line, a line without
// end) is a bad reply once the bound is passed; the next lookup gets its own.
TEST_P(CatEngineExchangeTest, AReplyBeyondTheBoundIsBad) {
  const std::string group = ";category=9,reason=1,pri=1,x";
  std::string block;
  while (block.size() < 65536) block += group;
  for (const bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "without end" : "4 MB");
    std::atomic<int> requests{0};
    ScriptedLinks engine([&](int, ScriptedLinks::Link& link) {
      for (std::string number; !(number = link.NextRequest()).empty();) {
        const int k = ++requests;
        if (k != 1) {
          if (!link.Send(ReplyForRequest(k, number))) return;
          continue;
        }
        if (!link.Send(number + "\r\nLKUP\r\ncategory=9,reason=1,pri=1,x")) return;
        // Without end: until the client goes (at most 64 MB, so that a
        // client that never does still ends).
        for (size_t sent = 0; sent < (endless ? 64u << 20 : 4u << 20); sent += block.size()) {
          if (!link.Send(block)) return;
        }
        if (!link.Send("\r\n\r\n")) return;
      }
    });
    P::setRuleDeskPort(engine.port());
    Agent().init();
    m_servers.StopAndStart();  // the connections kept to the engine before go
    m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));  // a warning a retry wait
    kxtest::LogCapture log(kLogger, LV_DEBUG);
    EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
    EXPECT_TRUE(log.Has(LV_WARN, "KxCatEngineAgent - reply longer than 16384 bytes"));
    EXPECT_EQ(Lookup("http://b.test/"), (NumReasons{{9, 2}}));
    EXPECT_EQ(engine.Accepted(), 2);
  }
}

// An engine that sends a reply a little at a time, never letting a read
// wait its time-out, holds a lookup for the time-out in all.
TEST_P(CatEngineExchangeTest, AnExchangeGetsTheTimeOutInAll) {
  ScriptedLinks engine([&](int, ScriptedLinks::Link& link) {
    const std::string number = link.NextRequest();
    if (number.empty() || !link.Send(number + "\r\nLKUP\r\ncategory=9,reason=1,pri=1,x")) return;
    // A group each 20 ms until the client goes, for 3 s at most.
    for (int i = 0; i < 150; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!link.Send(";category=9,reason=1,pri=1,x")) return;
    }
    link.Send("\r\n\r\n");
  });
  // The socket's own time-out is what is tested: each read gets what is
  // left of it.
  P::setCatEngineConnectionTimeout(200);
  P::setRuleDeskPort(engine.port());
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_TRUE(log.Contains("Accessing CatEngineServer - NetworkException - Read timed out"));
}

// An engine that fails again within a retry wait of the last episode told
// and stays away: that episode is told (its cause at error level) at its
// first failure once the wait has passed.
TEST_P(CatEngineExchangeTest, ALastingEpisodeBegunWithinTheRetryWaitIsToldOnceItHasPassed) {
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  KxCatEngineAgent& agent = Agent();
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  const std::string notAnswering = "): custom categories are not applied until it does";
  const auto told = [&] {
    const std::vector<std::string> all = log.Lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.find(notAnswering) != std::string::npos; });
  };
  const auto usePort = [&](std::uint16_t port) {
    P::setRuleDeskPort(port);
    agent.init();
  };
  usePort(refusing.port());
  Lookup("http://a.test/");
  EXPECT_EQ(told(), 1);
  usePort(m_peer.port());
  m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  m_clock.Advance(KxTimePeriod(0, 0, 0, 1, 0));
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  usePort(refusing.port());
  m_servers.StopAndStart();  // the connection kept to the engine goes
  m_clock.Advance(KxTimePeriod(0, 0, 0, 1, 0));
  testing::internal::CaptureStdout();  // the down declaration's line
  for (int i = 0; i < 6; ++i) Lookup("http://a.test/");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(told(), 1) << "within the retry wait of the last told";
  EXPECT_EQ(agent.GetHealthData().value, L"true");
  log.Clear();
  m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));
  Lookup("http://a.test/");
  EXPECT_EQ(told(), 1);
  EXPECT_TRUE(log.Has(LV_WARN, " does not answer (Connect failed: "));
}

// The cause a "does not answer" line names for each way an engine fails an
// exchange on a new connection, the same from both clients, as the
// operations guide quotes it.
TEST_P(CatEngineExchangeTest, AFailedExchangeIsToldWithACauseAnOperatorCanRead) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<kxtest::LoopbackServer>()> engine;
    std::string cause;
  };
  const Case cases[] = {
      {"reads the question and closes",
       [] {
         return std::make_unique<kxtest::LoopbackServer>(
             [](std::string_view, bool& close) {
               close = true;
               return std::string();
             },
             kxtest::LoopbackServer::LineRequestEnd);
       },
       "it closed the connection without a reply"},
      {"reads the question and says nothing",
       [] { return std::make_unique<kxtest::LoopbackServer>(kxtest::LoopbackServer::Mode::kSilent); },
       "Read timed out: no whole reply within 50 ms"},
      {"cuts its reply",
       [] {
         return std::make_unique<kxtest::LoopbackServer>(
             [](std::string_view request, bool& close) {
               close = true;
               return NumberOf(request) + "\r\nLKUP\r\ncategory=9,rea";
             },
             kxtest::LoopbackServer::LineRequestEnd);
       },
       "a bad reply, result = 1"},
  };
  P::setCatEngineConnectionTimeout(50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_client.reset();
    m_agent.reset();
    const std::unique_ptr<kxtest::LoopbackServer> engine = c.engine();
    P::setRuleDeskPort(engine->port());
    kxtest::LogCapture log(kLogger, LV_DEBUG);
    EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
    EXPECT_TRUE(log.Has(LV_WARN, "The categorization engine at 127.0.0.1:" + std::to_string(engine->port()) +
                                     " does not answer (" + c.cause +
                                     "): custom categories are not applied until it does"));
    EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "1");
  }
}

// An engine that answers, but badly, fails its exchanges as one that does
// not answer in time: declared down after the setting's count of them, then
// not asked until the retry wait has passed.
TEST_P(CatEngineExchangeTest, AnEngineThatAnswersBadlyIsDeclaredDownAndNotAskedForTheRetryWait) {
  using Answer = std::function<std::string(std::string_view, bool&)>;
  const std::pair<const char*, Answer> kinds[] = {
      {"numbered for another question",
       [](std::string_view, bool&) { return Reply("category=9,reason=3,pri=1,x", "999999"); }},
      {"longer than the bound",
       [](std::string_view request, bool&) {
         return NumberOf(request) + "\r\nLKUP\r\n" + std::string(20000, 'x') + "\r\n\r\n";
       }},
      {"cut short",
       [](std::string_view request, bool& close) {
         close = true;
         return NumberOf(request) + "\r\nLKUP\r\ncategory=9,rea";
       }},
      {"unreadable",
       [](std::string_view request, bool&) { return Numbered(request, Reply("category=nine,reason=3,pri=1,x")); }},
  };
  for (const auto& [name, answer] : kinds) {
    SCOPED_TRACE(name);
    m_client.reset();
    m_agent.reset();
    kxtest::LoopbackServer engine(answer, kxtest::LoopbackServer::LineRequestEnd);
    P::setRuleDeskPort(engine.port());
    KxCatEngineAgent& agent = Agent();
    kxtest::LogCapture log(kLogger, LV_DEBUG);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
    EXPECT_EQ(agent.GetHealthData().value, L"true") << "the sixth bad reply in a row";
    EXPECT_EQ(Inspected("Number of Bad Responses "), "6");
    EXPECT_TRUE(log.Has(LV_WARN, " does not answer (a bad reply, result = 1): "));
    for (int i = 0; i < 20; ++i) Lookup("http://a.test/");
    EXPECT_EQ(EngineLookups(engine), 6u) << "not asked within the retry wait";
    m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));
    Lookup("http://a.test/");
    EXPECT_EQ(EngineLookups(engine), 7u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\t*** Filtering Service can't connect to the Rule Desk Categorization Engine.\n");
  }
}

// An engine (or something between) that closes the connections kept between
// exchanges, as one that restarts does: a kept connection found closed
// before any of the reply came is no answer, so the lookup asks again on a
// new connection and gets its categories; nothing is the engine's failure.
// When the new connection too ends without a reply, that one is the
// engine's failure, told with its cause.
TEST_P(CatEngineExchangeTest, AKeptConnectionTheEngineClosedIsAskedAgainOnANewOne) {
  for (int i = 0; i < 12; ++i) m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"), true);
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}})) << "lookup " << i;
  EXPECT_EQ(Agent().GetHealthData().value, L"false");
  EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "0");
  EXPECT_EQ(Inspected("Number of Requests Errors "), "0");
  EXPECT_EQ(Inspected("Number of Bad Responses "), "0");
  EXPECT_FALSE(log.Contains(" does not answer ("));
  for (const std::string& bytes : m_peer.Received()) {
    EXPECT_LE(EngineLookups(bytes), 1u) << "a question a connection: " << bytes;
  }

  // The next lookup finds its kept connection closed, and the new one is
  // closed without a reply (the queue is empty): asked twice, one failure.
  const size_t asked = m_peer.Requests();
  EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "1");
  EXPECT_TRUE(log.Has(LV_WARN, " does not answer (it closed the connection without a reply): "));
  EXPECT_EQ(m_peer.Requests(), asked + 1);
}

// The engine's first reply comes only once it has been declared down (other
// exchanges failed meanwhile): that exchange began before the declaration,
// so it says nothing of the engine now. The declaration holds for the retry
// wait, told once; the first exchange begun after the wait ends it.
TEST_P(CatEngineExchangeTest, ADeclarationHoldsItsRetryWaitWhateverExchangesBegunBeforeReport) {
  std::atomic<int> asked{0};
  bool release = false;
  ScriptedLinks* peer = nullptr;
  ScriptedLinks engine([&](int, ScriptedLinks::Link& link) {
    for (std::string number; !(number = link.NextRequest()).empty();) {
      ++asked;
      if (!peer->WaitUntil([&] { return release; })) return;
      if (!link.Send(Reply("category=9,reason=3,pri=1,x", number))) return;
    }
  });
  peer = &engine;
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  P::setRuleDeskPort(engine.port());
  KxCatEngineAgent& agent = Agent();
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  testing::internal::CaptureStdout();
  const auto lines = [&](const std::string& text) {
    const std::vector<std::string> all = log.Lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const auto usePort = [&](std::uint16_t port) {
    P::setRuleDeskPort(port);
    agent.init();
  };
  // The early exchange: a lookup waiting on a thread of its own, or a
  // question on the loop.
  NumReasons early;
  std::thread asker;
  AnswerList waiter;
  if (m_onLoop) {
    m_client = std::make_unique<KxCatEngineLoopClient>(2);
    agent.setYourself();
    KxCatEngineLoopClient::Question question;
    {
      KxCatEngineLoopClient::Scope decision(nullptr);
      KxCatEngineLoopClient::NoteQuestion(agent, KxUrl("http://early.test/"), KxInetAddress(std::string("10.1.2.3")));
      EXPECT_TRUE(decision.TakeQuestion(question));
    }
    KxCatEngineLoopClient::Answer now;
    EXPECT_EQ(m_client->Ask(question, &waiter, now), KxCatEngineLoopClient::Asked::kPending);
    EXPECT_TRUE(m_loop.RunUntil([&] { return asked.load() == 1; }));
  } else {
    asker = std::thread([&] { early = Lookup("http://early.test/"); });
    for (int i = 0; i < 2000 && asked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(asked.load(), 1);

  usePort(refusing.port());
  for (int i = 0; i < 6; ++i) Lookup("http://a.test/");
  EXPECT_EQ(agent.GetHealthData().value, L"true");
  engine.Tell([&] { release = true; });
  if (m_onLoop) {
    EXPECT_TRUE(m_loop.RunUntil([&] { return !waiter.answers.empty(); }));
    for (const cKXCategory& c : waiter.answers.empty() ? std::vector<cKXCategory>() : waiter.answers[0].cats) {
      early.emplace_back(c.getNumber(), c.getReason());
    }
  } else {
    asker.join();
  }
  EXPECT_EQ(early, (NumReasons{{9, 3}})) << "a good reply is applied";
  EXPECT_EQ(agent.GetHealthData().value, L"true") << "the declaration holds";
  EXPECT_EQ(Inspected("Categorization Engine Delay Connection "), "True");
  usePort(engine.port());
  m_clock.Advance(KxTimePeriod(0, 0, 0, 9, 999));
  EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_EQ(asked.load(), 1) << "not asked within the retry wait";
  EXPECT_EQ(lines("answers again"), 0);

  m_clock.Advance(KxTimePeriod::FromMilliseconds(1));
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  EXPECT_EQ(lines(" does not answer ("), 1);
  EXPECT_EQ(lines(" answers again: "), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t*** Filtering Service can't connect to the Rule Desk Categorization Engine.\n"
            "\t*** Filtering Service now connects to the Rule Desk Categorization Engine.\n");
}

// CatEngineConnectionTimeout below 0 is not a time-out: said at start,
// naming the key, and both clients use the default.
TEST_P(CatEngineExchangeTest, ANegativeConnectionTimeoutIsReportedAndTheDefaultUsed) {
  P::setCatEngineConnectionTimeout(-5);
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  KxCatEngineAgent& agent = Agent();
  EXPECT_TRUE(log.Has(LV_WARN, "CatEngineConnectionTimeout=-5 in qrmserver.ini is negative: the default, 200 ms, is used"));
  m_peer.AddReply(Reply("category=9,reason=3,pri=1,x"));
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  kxtest::LoopbackServer hung(kxtest::LoopbackServer::Mode::kSilent);
  P::setRuleDeskPort(hung.port());
  agent.init();
  m_servers.StopAndStart();  // the connection kept to the engine before goes
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "not waited for ever";
  EXPECT_TRUE(log.Has(LV_DEBUG, "Accessing CatEngineServer - NetworkException - Read timed out"));
}

INSTANTIATE_TEST_SUITE_P(Thread, CatEngineExchangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OnLoop" : "Waiting"; });

// All of the pool's connections in use (CatEngineMaxConnections) is the
// service's own limit: a lookup that finds none free within the time-out
// goes without the engine's categories, and the engine is not blamed.
TEST_F(CatEngineAgentTest, AFullPoolIsTheServicesOwnLimitNotTheEnginesFailure) {
  std::atomic<int> asked{0};
  bool release = false;
  ScriptedLinks* peer = nullptr;
  ScriptedLinks engine([&](int, ScriptedLinks::Link& link) {
    for (std::string number; !(number = link.NextRequest()).empty();) {
      ++asked;
      if (!peer->WaitUntil([&] { return release; })) return;
      if (!link.Send(Reply("category=9,reason=3,pri=1,x", number))) return;
    }
  });
  peer = &engine;
  P::setCatEngineMaxConnections(1);
  // The held exchange waits for its reply however long it takes.
  P::setCatEngineConnectionTimeout(0);
  P::setRuleDeskPort(engine.port());
  KxCatEngineAgent& agent = Agent();
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  testing::internal::CaptureStdout();
  NumReasons early;
  std::thread asker([&] { early = Lookup("http://early.test/"); });
  for (int i = 0; i < 2000 && asked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(asked.load(), 1);
  P::setCatEngineConnectionTimeout(30);  // how long the others wait for the one connection
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  EXPECT_EQ(Inspected("Number of Failures when Performing Categorization Engine Lookup "), "0");
  EXPECT_EQ(Inspected("Number of Requests Errors "), "0");
  EXPECT_FALSE(log.Contains(" does not answer ("));
  const std::vector<std::string> all = log.Lines();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) {
                            return l.find("All 1 connections to the categorization engine (CatEngineMaxConnections) "
                                          "are in use") != std::string::npos;
                          }),
            8);
  EXPECT_TRUE(log.Has(LV_WARN, "All 1 connections to the categorization engine (CatEngineMaxConnections) are in use"));
  engine.Tell([&] { release = true; });
  asker.join();
  EXPECT_EQ(early, (NumReasons{{9, 3}}));
  EXPECT_EQ(Lookup("http://b.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Whether a thread is asleep (in a wait), from /proc.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Lookups waiting for a pooled connection when the engine is declared down
// (it stalls: every connection is held) get one only within the
// declaration: they do not ask the engine then, as a lookup that came after
// does not. Asked, they would fail against the stalled engine, and those
// failures, counted after the declaration, would declare it down again at
// its first late reply after the wait.
TEST_F(CatEngineAgentTest, LookupsThatWaitedForAConnectionThroughADeclarationDoNotAsk) {
  enum class Engine { kStalls, kCloses, kAnswers };
  Engine mode = Engine::kStalls;  // under the peer's lock
  std::atomic<int> asked{0};
  ScriptedLinks* peer = nullptr;
  ScriptedLinks engine([&](int, ScriptedLinks::Link& link) {
    for (std::string number; !(number = link.NextRequest()).empty();) {
      ++asked;
      Engine now = Engine::kStalls;
      if (!peer->WaitUntil([&] { return (now = mode) != Engine::kStalls; })) return;
      if (now == Engine::kCloses || !link.Send(Reply("category=9,reason=3,pri=1,x", number))) return;
    }
  });
  peer = &engine;
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  const int kPool = 4;  // the share's window: 20 questions
  const int kWaiting = 20;
  P::setCatEngineMaxConnections(kPool);
  // Long enough that no lookup here gives up waiting for a connection or a
  // reply; none waits for it to pass.
  P::setCatEngineConnectionTimeout(60000);
  P::setRuleDeskPort(engine.port());
  KxCatEngineAgent& agent = Agent();
  testing::internal::CaptureStdout();
  std::vector<std::thread> lookups;
  std::vector<NumReasons> got(kPool + kWaiting, NumReasons{{0, 0}});
  std::vector<std::atomic<pid_t>> tids(kWaiting);
  for (int i = 0; i < kPool; ++i) lookups.emplace_back([&, i] { got[i] = Lookup("http://held.test/"); });
  for (int i = 0; i < 2000 && asked.load() < kPool; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(asked.load(), kPool) << "every connection held by the stalled engine";
  for (int i = 0; i < kWaiting; ++i) {
    lookups.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      got[kPool + i] = Lookup("http://waiting.test/");
    });
  }
  // Each waits for a connection: asleep, twice in a row.
  for (int settled = 0, i = 0; settled < 2 && i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool all = std::all_of(tids.begin(), tids.end(), [](const auto& t) { return t != 0 && Sleeping(t); });
    settled = all ? settled + 1 : 0;
  }
  EXPECT_EQ(asked.load(), kPool);

  // Declared down by lookups of an event loop, on connections of its own.
  P::setRuleDeskPort(refusing.port());
  agent.init();
  for (int i = 0; i < 6; ++i) {
    std::vector<cKXCategory> cats;
    LoopLookup(KxUrl("http://a.test/"), KxInetAddress(std::string("10.1.2.3")), cats);
  }
  m_client.reset();
  EXPECT_EQ(agent.GetHealthData().value, L"true");
  P::setRuleDeskPort(engine.port());
  agent.init();
  // The stall ends with the held exchanges failing; the waiting lookups get
  // their connections.
  engine.Tell([&] { mode = Engine::kCloses; });
  for (std::thread& t : lookups) t.join();
  for (const NumReasons& cats : got) EXPECT_EQ(cats, NumReasons{});
  EXPECT_EQ(asked.load(), kPool) << "asked within the declaration";

  // After the wait the engine answers; one late reply (a failure) does not
  // declare it down again.
  m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));
  engine.Tell([&] { mode = Engine::kAnswers; });
  EXPECT_EQ(Lookup("http://a.test/"), (NumReasons{{9, 3}}));
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  engine.Tell([&] { mode = Engine::kCloses; });
  EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_EQ(agent.GetHealthData().value, L"false");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t*** Filtering Service can't connect to the Rule Desk Categorization Engine.\n"
            "\t*** Filtering Service now connects to the Rule Desk Categorization Engine.\n");
}

// Beyond its connections, the loop's questions wait for one in order; the
// connection stays for the next ones.
TEST_F(CatEngineAgentTest, LoopClientQueuesBeyondItsConnectionsAndKeepsThem) {
  // No reply before all three are asked.
  std::mutex gateLock;
  std::condition_variable gate;
  bool open = false;
  int answered = 0;
  kxtest::LoopbackServer engine(
      [&](std::string_view request, bool&) {
        std::unique_lock<std::mutex> lock(gateLock);
        gate.wait(lock, [&] { return open; });
        return Numbered(request, Reply("category=" + std::to_string(answered++ == 1 ? 12 : 9) + ",reason=3,pri=1,x"));
      },
      kxtest::LoopbackServer::LineRequestEnd);
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(gateLock);
      open = true;
    }
    gate.notify_all();
  };
  // Opened however the test ends: the engine's thread must not wait on.
  struct Opener {
    decltype(release)& open;
    ~Opener() { open(); }
  } opener{release};
  P::setRuleDeskPort(engine.port());
  KxCatEngineLoopClient client(1);
  Agent().setYourself();
  AnswerList waiter;
  const char* urls[] = {"http://a.test/", "http://b.test/", "http://c.test/"};
  for (const char* url : urls) {
    KxCatEngineLoopClient::Question question;
    {
      KxCatEngineLoopClient::Scope decision(nullptr);
      KxCatEngineLoopClient::NoteQuestion(Agent(), KxUrl(url), KxInetAddress(std::string("10.1.2.3")));
      ASSERT_TRUE(decision.TakeQuestion(question));
    }
    KxCatEngineLoopClient::Answer now;
    ASSERT_EQ(client.Ask(std::move(question), &waiter, now), KxCatEngineLoopClient::Asked::kPending);
  }
  release();
  ASSERT_TRUE(m_loop.RunUntil([&] { return waiter.answers.size() == 3; }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(waiter.answers[i].key, std::string(urls[i]) + "\n10.1.2.3");
    ASSERT_EQ(waiter.answers[i].cats.size(), 1u);
    EXPECT_EQ(waiter.answers[i].cats[0].getNumber(), i == 1 ? 12 : 9);
  }
  EXPECT_EQ(engine.Received().size(), 1u) << "one connection";
  EXPECT_EQ(engine.Requests(), 3u);
  EXPECT_EQ(client.OpenConnections(), 1);
  EXPECT_EQ(Inspected("Number of Requests "), "3");
}

// Questions queued for the loop's one connection while a hung engine is
// declared down are answered at once, without an exchange of their own.
TEST_F(CatEngineAgentTest, LoopClientAnswersQuestionsQueuedWhileTheEngineIsDownAtOnce) {
  kxtest::LoopbackServer hung(kxtest::LoopbackServer::Mode::kSilent);
  P::setCatEngineConnectionTimeout(30);
  P::setRuleDeskPort(hung.port());
  KxCatEngineLoopClient client(1);
  Agent().setYourself();
  AnswerList waiter;
  for (int i = 0; i < 9; ++i) {
    KxCatEngineLoopClient::Question question;
    {
      KxCatEngineLoopClient::Scope decision(nullptr);
      KxCatEngineLoopClient::NoteQuestion(Agent(), KxUrl("http://a.test/"), KxInetAddress(std::string("10.1.2.3")));
      ASSERT_TRUE(decision.TakeQuestion(question));
    }
    KxCatEngineLoopClient::Answer now;
    ASSERT_EQ(client.Ask(std::move(question), &waiter, now), KxCatEngineLoopClient::Asked::kPending);
  }
  ASSERT_TRUE(m_loop.RunUntil([&] { return waiter.answers.size() == 9; }));
  for (const auto& answer : waiter.answers) EXPECT_TRUE(answer.cats.empty());
  EXPECT_EQ(EngineLookups(hung), 6u);
  EXPECT_EQ(Inspected("Number of Requests "), "6");
  EXPECT_EQ(Agent().GetHealthData().value, L"true");
  EXPECT_EQ(client.OpenConnections(), 0);
}

// The loop's client decides once whether to ask: a retry wait that ends
// between two looks must not leave the question queued with no exchange
// begun to start it.
TEST_F(CatEngineAgentTest, LoopClientDecidesOnceWhetherToAsk) {
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  P::setRuleDeskPort(refusing.port());
  for (int i = 0; i < 6; ++i) Lookup("http://a.test/");
  ASSERT_EQ(Agent().GetHealthData().value, L"true");
  KxCatEngineLoopClient client(1);
  Agent().setYourself();
  KxCatEngineLoopClient::Question question;
  {
    KxCatEngineLoopClient::Scope decision(nullptr);
    KxCatEngineLoopClient::NoteQuestion(Agent(), KxUrl("http://a.test/"), KxInetAddress(std::string("10.1.2.3")));
    ASSERT_TRUE(decision.TakeQuestion(question));
  }
  AnswerList waiter;
  KxCatEngineLoopClient::Answer now;
  {
    // The retry wait ends a millisecond after the first look.
    const std::int64_t failedMs = std::int64_t{1700000000} * 1000;
    SteppingClock clock(failedMs + std::int64_t{P::getCatEngineRetryWaitTime()} * 1000 - 1);
    EXPECT_EQ(client.Ask(question, &waiter, now), KxCatEngineLoopClient::Asked::kAnswered);
  }
  EXPECT_TRUE(now.cats.empty());
  EXPECT_EQ(now.key, "http://a.test/\n10.1.2.3");
}

// The engine answering (on another thread) while the episode's "does not
// answer" is being written: "answers again" comes after it, not before.
TEST_F(CatEngineAgentTest, AnAnswerWhileTheLossIsWrittenIsToldAfterIt) {
  struct Capture : kxtest::LogCapture {
    using kxtest::LogCapture::LogCapture;
    void Write(const kstr::diag::LogRecord& record) override {
      kxtest::LogCapture::Write(record);
      if (!answer || record.text.find(" does not answer (") == std::string::npos) return;
      // The log is busy writing this record: the answer cannot be written
      // until it is done, so it is waited for a while only.
      std::thread other(std::move(answer));
      answer = nullptr;
      std::mutex m;
      std::unique_lock<std::mutex> lock(m);
      done.wait_for(lock, std::chrono::seconds(1), [&] { return answered.load(); });
      lock.unlock();
      answering = std::move(other);  // joined once the lookup is done
    }
    std::function<void()> answer;
    std::thread answering;
    std::condition_variable done;
    std::atomic<bool> answered{false};
  };
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  P::setRuleDeskPort(refusing.port());
  KxCatEngineAgent& agent = Agent();
  // At info level: the answering thread itself writes nothing else.
  Capture log(kLogger, LV_INFO);
  log.answer = [&] {
    agent.NoteReply(KxCatEngineAgent::CATAGENT_NO_ERROR, "127.0.0.1", refusing.port(), agent.NoteExchange());
    log.answered = true;
    log.done.notify_all();
  };
  Lookup("http://a.test/");
  if (log.answering.joinable()) log.answering.join();
  const std::vector<std::string> lines = log.Lines();
  const auto last = [&](const std::string& text) {
    for (size_t i = lines.size(); i-- > 0;) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(last(" does not answer ("), 0);
  EXPECT_GT(last(" answers again: "), last(" does not answer (")) << ::testing::PrintToString(lines);
}

// Many lookups at once end out of order: failures count in a row in the
// order their questions were asked. A failure of a question asked before
// one the engine has answered (a late reply among quick ones) is no sign
// that it stopped answering; an answer to a question asked before a row of
// failures does not end the row. "answers again" follows an answer to a
// question asked after the failures.
TEST_F(CatEngineAgentTest, FailuresInARowGoByTheOrderTheQuestionsWereAsked) {
  struct Case {
    const char* name;
    // "+N": exchange N begins; "sN": it is answered; "fN": it fails.
    std::vector<std::string> script;
    bool declared;
    bool answersAgain;
  };
  const Case cases[] = {
      {"six asked before an answered one fail after it",
       {"+1", "+2", "+3", "+4", "+5", "+6", "+7", "s7", "f1", "f2", "f3", "f4", "f5", "f6"}, false, false},
      {"six asked after the last answered one fail",
       {"+1", "s1", "+2", "+3", "+4", "+5", "+6", "+7", "f2", "f3", "f4", "f5", "f6", "f7"}, true, false},
      {"an answer to one asked before them does not end their row",
       {"+1", "+2", "+3", "+4", "+5", "+6", "+7", "f2", "f3", "f4", "s1", "f5", "f6", "f7"}, true, false},
      {"an answer to one asked after them ends it",
       {"+1", "+2", "+3", "+4", "f1", "f2", "f3", "+5", "s5", "f4", "+6", "+7", "+8", "f6", "f7", "f8"}, false, true},
      {"the engine asked again answers",
       {"+1", "+2", "f2", "s1", "+3", "s3"}, false, true},
  };
  const std::string host = "127.0.0.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_agent.reset();
    KxCatEngineAgent& agent = Agent();
    kxtest::LogCapture log(kLogger, LV_INFO);
    testing::internal::CaptureStdout();
    std::map<std::string, KxCatEngineAgent::Exchange> begun;
    for (const std::string& step : c.script) {
      const std::string n = step.substr(1);
      if (step[0] == '+') {
        begun[n] = agent.NoteExchange();
      } else if (step[0] == 's') {
        agent.NoteReply(KxCatEngineAgent::CATAGENT_NO_ERROR, host, m_peer.port(), begun.at(n));
      } else {
        agent.NoteFailure(KxNetworkException("Read timed out: no whole reply within 200 ms", ETIMEDOUT), host,
                          m_peer.port(), begun.at(n));
      }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(agent.GetHealthData().value, std::wstring(c.declared ? L"true" : L"false"));
    EXPECT_TRUE(log.Has(LV_WARN, " does not answer (Read timed out: no whole reply within 200 ms)"));
    EXPECT_EQ(log.Contains(" answers again: "), c.answersAgain);
  }
}

TEST_F(CatEngineAgentTest, InspectionKeysInOrder) {
  kxtest::ScopedTimeZone utc("UTC");
  Agent();
  std::vector<std::string> keys;
  for (const auto& kv : kxtest::Inspect(kLogger)) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"\nRule Desk ", "Categorization Engine Address ",
                                            "Categorization Engine Port ", "LookupCatEngineCats in qrmserver.ini ",
                                            "Categorization Engine Declaring Down ",
                                            "Categorization Engine Last Connect Failure ",
                                            "Categorization Engine Delay Connection ", "Number of Requests ",
                                            "Number of Requests Errors ", "Number of Bad Responses ",
                                            "Number of Failures when Performing Categorization Engine Lookup "}));
  EXPECT_EQ(Inspected("Categorization Engine Last Connect Failure "), "Tue Nov 14 22:13:20 2023\n");
  EXPECT_EQ(Inspected("Categorization Engine Port "), std::to_string(m_peer.port()));
}

}  // namespace
