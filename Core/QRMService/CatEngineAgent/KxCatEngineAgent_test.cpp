#include "KxCatEngineAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

std::string Reply(const std::string& line3, const std::string& line1 = "2", const std::string& line2 = "LKUP") {
  return line1 + "\r\n" + line2 + "\r\n" + line3 + "\r\n\r\n";
}

using kxenginetest::AnswerList;

// The lookups an engine peer was sent, over all its connections.
size_t EngineLookups(const kxtest::LoopbackServer& engine) {
  size_t n = 0;
  for (const std::string& bytes : engine.Received()) {
    for (size_t at = bytes.find("\r\nLKUP\r\n"); at != std::string::npos; at = bytes.find("\r\nLKUP\r\n", at + 1)) ++n;
  }
  return n;
}

// The records at info level or above: what a default log gets.
size_t LoudLines(const kxtest::LogCapture& log) {
  const std::vector<kstr::diag::LogRecord> all = log.Records();
  return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.level >= LV_INFO; });
}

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
  kxtest::LoopbackServer m_peer;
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
      {Reply("category=9,kx-reason=3,pri=1,x"), {}, 1},
      {Reply("category=9,reasons=3,pri=1,x"), {{9, 3}}, 0},
      {Reply("category=9,reason=3,pri=1,x", "two"), {}, 1, "KxCatEngineAgent - Convert err: "},
      {Reply("category=9,reason=3,pri=1,x", "2", "LKUP "), {}, 1, "KxCatEngineAgent - can't find LKUP stringLKUP "},
      {Reply("nothing known"), {}, 4, "KxCatEngineAgent - No category,  nothing known"},
  };
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  size_t connections = 0;
  bool pooled = false;  // the last exchange left a connection in the pool
  bool firstTrouble = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    log.Clear();
    m_peer.AddReply(c.reply);
    EXPECT_EQ(Lookup("http://a.test/"), c.cats);
    const std::string trouble = "Trouble accessing CatEngine Agent - result = ";
    if (c.status == 0) {
      EXPECT_FALSE(log.Contains(trouble));
    } else {
      // The first rejected reply opens the episode the log tells of; the
      // others are each lookup's own, at debug level.
      EXPECT_TRUE(log.Has(firstTrouble ? LV_WARN : LV_DEBUG, trouble + std::to_string(c.status)));
      firstTrouble = false;
    }
    if (c.warning) {
      EXPECT_TRUE(log.Has(LV_WARN, c.warning));
    }
    // A rejected reply destroys its connection: the next lookup connects anew.
    if (!pooled) ++connections;
    EXPECT_EQ(m_peer.Received().size(), connections);
    pooled = c.status == 0;
  }
  EXPECT_EQ(Inspected("Number of Bad Responses "), "11");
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
  const std::string notAnswering = " does not answer: custom categories are not applied until it does";
  const std::string answering = " answers again: custom categories are applied again";

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Lookup("http://a.test/"), NumReasons{});
  EXPECT_TRUE(log.Has(LV_WARN, "The categorization engine at 127.0.0.1:" + std::to_string(silent.port()) + notAnswering));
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
// wait, not lines per lookup: an engine that answers and hangs by turns, and
// one that refuses connections.
TEST_P(CatEngineExchangeTest, TheLogWhileTheEngineFlapsOrIsAwayIsBoundedByTheRetryWait) {
  std::atomic<int> requests{0};
  kxtest::LoopbackServer flapping(
      [&](std::string_view, bool&) {
        return requests++ % 2 == 1 ? Reply("category=9,reason=3,pri=1,x") : std::string();
      },
      kxtest::LoopbackServer::LineRequestEnd);
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  P::setCatEngineConnectionTimeout(30);
  P::setRuleDeskPort(flapping.port());
  KxCatEngineAgent& agent = Agent();
  kxtest::LogCapture log(kLogger, LV_DEBUG);
  testing::internal::CaptureStdout();
  const std::string notAnswering = " does not answer: custom categories are not applied until it does";
  const std::string answering = " answers again: custom categories are applied again";
  for (int window = 0; window < 2; ++window) {
    SCOPED_TRACE(window);
    log.Clear();
    for (int i = 0; i < 20; ++i) Lookup("http://a.test/");
    EXPECT_EQ(requests.load(), 20 * (window + 1));
    // The first hang: its cause (two lines) and the episode's warning; the
    // next answer: the episode's end. The rest at debug level.
    EXPECT_EQ(LoudLines(log), 4u);
    EXPECT_TRUE(log.Has(LV_ERROR, "Accessing CatEngineServer - NetworkException - Read timed out"));
    EXPECT_TRUE(log.Has(LV_DEBUG, "Accessing CatEngineServer - NetworkException - Read timed out"));
    EXPECT_TRUE(log.Has(LV_WARN, notAnswering));
    EXPECT_TRUE(log.Has(LV_INFO, answering));
    m_clock.Advance(KxTimePeriod(0, 0, 0, 10, 0));
  }
  EXPECT_EQ(Inspected("Number of Requests Errors "), "20");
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
  EXPECT_EQ(LoudLines(log), 4u);
  EXPECT_TRUE(log.Has(LV_WARN, "Filtering Service can't connect to the Rule Desk Categorization Engine."));
  EXPECT_EQ(Inspected("Number of Requests Errors "), "28") << "six, then one a retry wait";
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

INSTANTIATE_TEST_SUITE_P(Thread, CatEngineExchangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OnLoop" : "Waiting"; });

// Beyond its connections, the loop's questions wait for one in order; the
// connection stays for the next ones.
TEST_F(CatEngineAgentTest, LoopClientQueuesBeyondItsConnectionsAndKeepsThem) {
  // No reply before all three are asked.
  std::mutex gateLock;
  std::condition_variable gate;
  bool open = false;
  int answered = 0;
  kxtest::LoopbackServer engine(
      [&](std::string_view, bool&) {
        std::unique_lock<std::mutex> lock(gateLock);
        gate.wait(lock, [&] { return open; });
        return Reply("category=" + std::to_string(answered++ == 1 ? 12 : 9) + ",reason=3,pri=1,x");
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
