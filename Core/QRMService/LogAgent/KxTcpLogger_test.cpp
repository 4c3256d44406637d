/*
 * Runs KxTcpLogger, and KxLoggerThread on top of it, against fake log servers on local ports and
 * compares what arrived on each connection with what the logger's counters say. A typical test
 * scripts a reply or a failure, points a TestLogConfig at the server's port, sends requests, waits
 * for the server's reading thread to catch up and only then compares. Connection boundaries matter
 * as much as the records, because they show where a batch broke off and where it resumed. The ini
 * parameters are static, so the fixtures set them before each test and restore them after it.
 */
#include "KxTcpLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeLogServer.h"
#include "FakeService.h"
#include "KxDynamicLogRequest.h"
#include "KxException.h"
#include "KxInspector.h"
#include "KxLogAgent.h"
#include "KxLoggerThread.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSandBoxLogRequest.h"
#include "KxUserPathCache.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScriptedUserService.h"
#include "WaitFor.h"

namespace {

// A destination the test moves; counts ConnectionFailure calls.
class TestLogConfig : public KxLogConfig {
 public:
  explicit TestLogConfig(unsigned short port, std::string host = "127.0.0.1") : m_host(host), m_port(port) {}
  // Host and port are copied under one lock, so a logger thread that asks while a test calls Set
  // gets the old pair or the new one, never a mixture.
  std::string& GetServer(std::string& host, unsigned short& port) override {
    std::lock_guard<std::mutex> g(m_mutex);
    host = m_host;
    port = m_port;
    return host;
  }
  void ConnectionFailure() override { ++m_failures; }
  void Inspect(std::ostream& os) const override { os << "test destination"; }
  void Set(const std::string& host, unsigned short port) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_host = host;
    m_port = port;
  }
  // Atomic because a logger thread may report failures while the test polls the count.
  std::atomic<int> m_failures{0};

 private:
  std::mutex m_mutex;
  std::string m_host;
  unsigned short m_port;
};

// Goes through the inspection interface, so the keys are the labels HandleInspection publishes and
// the values are text such as "3" or "true". A label that is not published makes at() throw, which
// fails the test.
std::map<std::string, std::string> Counters(KxTcpLogger& logger) {
  kstr::diag::KxInspector inspector;
  logger.HandleInspection(inspector);
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : inspector.GetValues()) values[key] = value;
  return values;
}

// `user` is a directory path, given by the tests that script the user lookups; the others leave it
// empty.
KxSmartPointer<KxLogRequest> Request(const std::string& url, const std::string& user = "") {
  auto* r = new KxDynamicLogRequest();
  r->setUrl(url);
  r->setUsername(user);
  r->setCategory(9);
  return KxSmartPointer<KxLogRequest>(r);
}

// The server reads on its own thread: wait for what the client sent.
void Await(const kxtest::FakeLogServer& server, std::size_t records) {
  // Waits for at least `records`, so a surplus ends the wait too and is left to the caller's exact
  // comparison. A timeout is not fatal: the test goes on and its later checks show what did
  // arrive.
  EXPECT_TRUE(kxtest::WaitFor([&] { return server.RecordCount() >= records; })) << records << " records";
}

std::vector<std::string> Urls(const std::vector<logwire::Record6>& records) {
  std::vector<std::string> urls;
  for (const auto& r : records) urls.push_back(r.url);
  return urls;
}

class TcpLoggerTest : public ::testing::Test {
 protected:
  TcpLoggerTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    // Must follow restoreDefaults, which would put the default back.
    KxQRMSvrIniParameters::setUseLoginID(false);
  }
  ~TcpLoggerTest() override { KxQRMSvrIniParameters::restoreDefaults(); }
};

// Each reply gets a fresh server and logger, so connections and counters start from zero. Version
// 8 wins wherever it is offered, in either order and even without the closing line break. "OK,7"
// offers no version the logger speaks and "NO,6 8" does not begin with "OK,"; both use up three
// attempts, while "OK" and "OK," are expected to cost one connection and no retry.
TEST_F(TcpLoggerTest, HandshakeRepliesChooseTheVersionOrFail) {
  struct Case {
    std::string reply;
    int version;           // 0: no connection
    std::size_t attempts;  // connections the server saw
    const char* retries;
  };
  const Case cases[] = {
      {"OK,6\r\n", 6, 1, "0"},  {"OK,8 6\r\n", 8, 1, "0"}, {"OK,6 8\r\n", 8, 1, "0"}, {"OK,8", 8, 1, "0"},
      {"OK,7\r\n", 0, 3, "3"},  {"OK", 0, 1, "0"},         {"OK,", 0, 1, "0"},         {"NO,6 8\r\n", 0, 3, "3"},
  };
  for (const Case& c : cases) {
    kxtest::FakeLogServer server(c.reply);
    TestLogConfig config(server.port());
    KxTcpLogger logger(config);
    logRequestQueue_t batch{Request("http://a.test/"), Request("http://b.test/")};
    logSandBoxQueue_t sandbox{KxSmartPointer<KxSandBoxLogRequest>(new KxSandBoxLogRequest())};
    logger.logRequests(batch);
    if (c.version) {
      logger.logRequests(sandbox);
      // Two ordinary records, plus the sandbox record on version 8. Version 6 drops that one, so
      // waiting for a third there would only time out.
      Await(server, c.version == 8 ? 3 : 2);
    }
    const std::vector<kxtest::FakeLogServer::Connection> seen = server.Parsed();
    const auto counters = Counters(logger);
    // Fatal, because seen[0] is read below.
    ASSERT_GE(seen.size(), 1u) << c.reply;
    EXPECT_EQ(c.attempts, seen.size()) << c.reply;
    EXPECT_TRUE(seen[0].greeted) << c.reply;
    EXPECT_EQ(c.version, seen[0].version) << c.reply;
    EXPECT_EQ(c.retries, counters.at("retries")) << c.reply;
    EXPECT_EQ(c.version ? "1" : "0", counters.at("validResponses")) << c.reply;
    EXPECT_EQ(2u, batch.size()) << "the batch belongs to the caller";
    if (c.version) {
      EXPECT_EQ(2u, seen[0].records6.size()) << c.reply;
      EXPECT_EQ(c.version == 8 ? 1u : 0u, seen[0].records8.size()) << c.reply;
      EXPECT_EQ(c.version == 8 ? "1" : "0", counters.at("logSandBoxing")) << c.reply;
    }
  }
}

TEST_F(TcpLoggerTest, TheGreetingIsExactlyTwelveBytes) {
  kxtest::FakeLogServer server(kxtest::FakeLogServer::Mode::kSilent);
  TestLogConfig config(server.port());
  KxTcpLogger logger(config);
  // Each of the three attempts waits out the whole timeout, so 20 ms gives about 60 ms of waiting
  // where the default of 2 seconds would give 6 seconds.
  logger.SetHandshakeTimeout(KxTimePeriod::FromMilliseconds(20));
  logRequestQueue_t batch{Request("http://a.test/")};
  logger.logRequests(batch);
  // The logger is done once its third greeting is sent; the server's thread
  // may accept and read that connection later.
  kxtest::WaitFor([&] {
    const std::vector<std::string> seen = server.Received();
    return seen.size() >= 3 &&
           std::all_of(seen.begin(), seen.end(), [](const std::string& b) { return b.size() >= 12; });
  });
  const std::vector<std::string> received = server.Received();
  ASSERT_EQ(3u, received.size()) << "a silent server is tried three times";
  // Equality, not a prefix check: it also shows that no record is written before the server has
  // answered.
  for (const std::string& bytes : received) EXPECT_EQ("KX LOGDATA\r\n", bytes);
  EXPECT_EQ("3", Counters(logger).at("retries"));
}

TEST_F(TcpLoggerTest, RefusedConnectionsAreReportedToTheDestination) {
  kxtest::FakeLogServer refusing(kxtest::FakeLogServer::Mode::kRefuse);
  TestLogConfig config(refusing.port());
  KxTcpLogger logger(config);
  logRequestQueue_t batch{Request("http://a.test/")};
  logger.logRequests(batch);
  const auto counters = Counters(logger);
  // Three attempts fail and each counts as a network error and a retry, yet the destination is
  // told only twice.
  EXPECT_EQ(2, config.m_failures.load());
  EXPECT_EQ("2", counters.at("connectionFailureCalls"));
  EXPECT_EQ("3", counters.at("multipleNetworkErrors"));
  EXPECT_EQ("3", counters.at("retries"));
  EXPECT_EQ("false", counters.at("connectionActive"));
}

// While the log server is away the logger thread keeps what it could not
// send, within its bound (the oldest dropped first and counted), and sends
// it once the server is back.
TEST_F(TcpLoggerTest, TheLoggerThreadKeepsUnsentRequestsForTheNextConnection) {
  kxtest::FakeLogServer refusing(kxtest::FakeLogServer::Mode::kRefuse);
  TestLogConfig config(refusing.port());
  KxLoggerThread thread(config);
  thread.Start();
  logRequestQueue_t early;
  for (int i = 0; i < 5; ++i) early.push_back(Request("http://early" + std::to_string(i) + ".test/"));
  thread.Insert(early);
  // Both conditions are needed: five queued requests could also mean that the thread has not
  // picked them up yet, while a reported failure shows that a connection was tried and the
  // requests were kept.
  ASSERT_TRUE(kxtest::WaitFor([&] { return config.m_failures.load() > 0 && thread.QueuedRequests() == 5; }))
      << "a batch that could not connect was dropped";
  logRequestQueue_t later;
  // Fills the queue to its bound on top of the five already kept, so exactly five have to go, and
  // the oldest are the early ones.
  for (std::uint32_t i = 0; i < KxLoggerThread::s_maxLogQueue; ++i) {
    later.push_back(Request("http://later" + std::to_string(i) + ".test/"));
  }
  thread.Insert(later);
  ASSERT_TRUE(kxtest::WaitFor([&] { return thread.DiscardedRequests() == 5; }));

  kxtest::FakeLogServer server;
  // The running thread is not restarted; moving the destination is enough for it to reach the new
  // server.
  config.Set("127.0.0.1", server.port());
  Await(server, KxLoggerThread::s_maxLogQueue);
  thread.Shutdown();
  const std::vector<std::string> urls = Urls(server.Records6());
  ASSERT_EQ(KxLoggerThread::s_maxLogQueue, urls.size());
  // With the full count above, later0 in front shows that only early requests were discarded and
  // that the order was kept.
  EXPECT_EQ("http://later0.test/", urls.front());
  EXPECT_EQ(5u, thread.DiscardedRequests());
}

// A user service that fails the lookups of chosen paths a number of times.
class FailingUsers : public kxtest::ScriptedUserService {
 public:
  // Throws rather than returning an error code, because KxUserPathCache lets exceptions through
  // and the failure so reaches the logger in the middle of writing a record.
  KxErrorCode GetUserFullAndLoginName(const KxWString& path, KxWString& fullName, KxWString& loginName) override {
    {
      std::lock_guard<std::mutex> g(m_failMutex);
      auto it = m_failures.find(makeString(path));
      if (it != m_failures.end() && it->second != 0) {
        // A positive count falls to 0, where lookups succeed again; -1 is not 0 and is never
        // decremented. After Fail(path, 1) the first lookup throws and leaves 0, and the second is
        // answered by the base class.
        if (it->second > 0) --it->second;
        throw std::runtime_error("user service unreachable");
      }
    }
    return kxtest::ScriptedUserService::GetUserFullAndLoginName(path, fullName, loginName);
  }
  // -1: for ever.
  void Fail(const std::string& path, int times) {
    std::lock_guard<std::mutex> g(m_failMutex);
    m_failures[path] = times;
  }

 private:
  std::mutex m_failMutex;
  std::map<std::string, int> m_failures;
};

class TcpLoggerBatchTest : public TcpLoggerTest {
 protected:
  // Runs after the base constructor and so overrides its setUseLoginID(false). The cache is new
  // for each test: a name kept from an earlier one would be answered without asking m_users, and
  // the scripted failure would not happen.
  TcpLoggerBatchTest() {
    KxQRMSvrIniParameters::setUseLoginID(true);
    m_agent.SetUserPathCache(std::make_shared<KxUserPathCache>(10, 3600));
  }
  // The declaration order counts: m_service points to m_users and m_slot to m_agent, so each is
  // destroyed before the object it points to.
  FailingUsers m_users;
  kxtest::FakeService<KxUserServiceBase> m_service{&m_users};
  KxLogAgent m_agent;
  kxtest::ScopedSingleton<KxLogAgent> m_slot{&m_agent};
};

TEST_F(TcpLoggerBatchTest, ABatchResumesWithTheRequestThatFailed) {
  m_users.Fail("LDAP://srv/cn=three", 1);
  kxtest::FakeLogServer server("OK,6 8\r\n");
  TestLogConfig config(server.port());
  KxTcpLogger logger(config);
  logRequestQueue_t batch;
  for (const char* name : {"one", "two", "three", "four", "five"}) {
    batch.push_back(Request(std::string("http://") + name + ".test/", std::string("LDAP://srv/cn=") + name));
  }
  logger.logRequests(batch);
  Await(server, 5);
  const auto connections = server.Parsed();
  ASSERT_EQ(2u, connections.size());
  // The two records ahead of the failure leave on the first connection and are not repeated. The
  // second connection begins with three, whose second lookup succeeds.
  EXPECT_EQ((std::vector<std::string>{"http://one.test/", "http://two.test/"}), Urls(connections[0].records6));
  EXPECT_EQ((std::vector<std::string>{"http://three.test/", "http://four.test/", "http://five.test/"}),
            Urls(connections[1].records6));
  EXPECT_EQ("1", Counters(logger).at("multipleOtherErrors"));
}

TEST_F(TcpLoggerBatchTest, ARequestThatAlwaysFailsIsDroppedAfterTwoTries) {
  m_users.Fail("LDAP://srv/cn=bad", -1);
  kxtest::FakeLogServer server("OK,6\r\n");
  TestLogConfig config(server.port());
  KxTcpLogger logger(config);
  logRequestQueue_t batch{Request("http://one.test/", "LDAP://srv/cn=one"),
                          Request("http://bad.test/", "LDAP://srv/cn=bad"),
                          Request("http://two.test/", "LDAP://srv/cn=two")};
  logger.logRequests(batch);
  Await(server, 2);
  EXPECT_EQ((std::vector<std::string>{"http://one.test/", "http://two.test/"}), Urls(server.Records6()));
  // Pass 1 sends one and fails on bad; pass 2 starts at bad, fails again and drops it; pass 3
  // sends two. That makes three passes and two errors.
  const auto counters = Counters(logger);
  EXPECT_EQ("2", counters.at("multipleOtherErrors"));
  EXPECT_EQ("3", counters.at("multipleLogRequests")) << "two failed passes, then the rest";
}

// A logger whose stream breaks once, while the request for `url` is written.
class BreakingLogger : public KxTcpLogger {
 public:
  BreakingLogger(KxLogConfig& config, std::string url) : KxTcpLogger(config), m_url(std::move(url)) {}

 protected:
  void sendLogRequest(KxLogRequest& request) override {
    if (!m_broken && request.getUrl() == m_url) {
      // Set before the throw, so the second try goes through and the request is not dropped. The
      // throw precedes the base call, so this record never reaches the old stream.
      m_broken = true;
      throw KxStreamException("stream broken");
    }
    KxTcpLogger::sendLogRequest(request);
  }

 private:
  std::string m_url;
  bool m_broken = false;
};

TEST_F(TcpLoggerTest, ABrokenWriteResendsTheGroupNotYetWrittenOut) {
  // r40 lies in the second group, r32 to r63, so the resend starts at r32 and carries 100 - 32 =
  // 68 records.
  static_assert(KxTcpLogger::kRecordsPerWrite == 32, "the groups below");
  kxtest::FakeLogServer server("OK,6\r\n");
  TestLogConfig config(server.port());
  BreakingLogger logger(config, "http://r40.test/");
  logRequestQueue_t batch;
  std::vector<std::string> all;
  for (int i = 0; i < 100; ++i) {
    all.push_back("http://r" + std::to_string(i) + ".test/");
    batch.push_back(Request(all.back()));
  }
  EXPECT_EQ(100u, logger.logRequests(batch));
  // Await would not do here: up to eight records can arrive twice, so a total of 100 may be
  // reached with 40 on the first connection and only 60 of the 68 on the second.
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const auto parsed = server.Parsed();
    return parsed.size() == 2 && parsed[1].records6.size() >= 68;
  }));
  const auto connections = server.Parsed();
  ASSERT_EQ(2u, connections.size());
  // r0-r31 were written out; r32-r39 only buffered when the stream broke
  // (they may still leave as the old stream closes), so the new connection
  // begins with r32: nothing is lost.
  const std::vector<std::string> first = Urls(connections[0].records6), second = Urls(connections[1].records6);
  ASSERT_GE(first.size(), 32u);
  // The first connection may carry 32 to 40 records, so it is compared with as many from the front
  // of the list.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 32, all.end()), second);
  EXPECT_EQ("1", Counters(logger).at("multipleStreamingErrors"));
}

TEST_F(TcpLoggerTest, ARecordTooLongIsDroppedAndTheConnectionStays) {
  kxtest::LogCapture log("FilteringService.TCPLogger");
  kxtest::FakeLogServer server("OK,6\r\n");
  TestLogConfig config(server.port());
  KxTcpLogger logger(config);
  // The middle URL has 7 + 65500 + 1 = 65508 characters, which the version-6 writer refuses. The
  // batch path and the single path are both tried, as each has its own error counter.
  logRequestQueue_t batch{Request("http://one.test/"), Request("http://" + std::string(65500, 'x') + "/"),
                          Request("http://two.test/")};
  logger.logRequests(batch);
  KxSmartPointer<KxLogRequest> single = Request("http://" + std::string(65500, 'y') + "/");
  logger.logRequest(*single);
  logger.logRequest(*Request("http://three.test/"));
  Await(server, 3);
  // One connection for all five requests: a refused record must leave nothing in the stream that
  // would spoil the records after it.
  EXPECT_EQ(1u, server.Connections());
  EXPECT_EQ((std::vector<std::string>{"http://one.test/", "http://two.test/", "http://three.test/"}),
            Urls(server.Records6()));
  const auto counters = Counters(logger);
  EXPECT_EQ("1", counters.at("multipleOtherErrors"));
  EXPECT_EQ("1", counters.at("singleOtherErrors"));
  EXPECT_EQ("true", counters.at("connectionActive"));
  int dropped = 0;
  // rfind from position 0 matches only at the start of the text, and the comparison adds 0 or 1.
  for (const auto& r : log.Records()) dropped += r.text.rfind("Log record dropped", 0) == 0;
  EXPECT_EQ(2, dropped);
}

TEST_F(TcpLoggerTest, ANewDestinationIsConnectedOnTheNextSend) {
  kxtest::FakeLogServer first("OK,6\r\n");
  kxtest::FakeLogServer second("OK,6\r\n");
  TestLogConfig config(first.port());
  KxTcpLogger logger(config);
  logger.logRequest(*Request("http://one.test/"));
  config.Set("127.0.0.1", second.port());
  // The logger is still connected to the first server here, so this send has to notice the change
  // and reconnect before it writes.
  logger.logRequest(*Request("http://two.test/"));
  Await(first, 1);
  Await(second, 1);
  EXPECT_EQ((std::vector<std::string>{"http://one.test/"}), Urls(first.Records6()));
  EXPECT_EQ((std::vector<std::string>{"http://two.test/"}), Urls(second.Records6()));
  // With an empty host there is nowhere to connect, and the request is counted once under
  // hostNameEmpty.
  config.Set("", 0);
  logger.logRequest(*Request("http://three.test/"));
  EXPECT_EQ("1", Counters(logger).at("hostNameEmpty"));
}

TEST_F(TcpLoggerTest, PrintSelfByLevel) {
  // Port 1 is never contacted, since the logger connects only when something is sent.
  TestLogConfig config(1);
  KxTcpLogger logger(config);
  std::ostringstream general;
  logger.PrintSelf(general, KxPrintSelf::eGeneral);
  EXPECT_EQ("TcpLogger\r\n\r\n", general.str());
  std::ostringstream errors;
  logger.PrintSelf(errors, KxPrintSelf::eErrors);
  EXPECT_EQ(0u, errors.str().find("TcpLogger\r\n  single log request network errors: 0\r\n"));
  EXPECT_EQ(std::string::npos, errors.str().find("connection currently active"));
  std::ostringstream details;
  logger.PrintSelf(details, KxPrintSelf::eDetails);
  EXPECT_EQ(0u, details.str().find("TcpLogger\r\n  connection currently active: no\r\n"));
  // The detailed level puts the connection state and the destination's Inspect text ahead of the
  // counters with which the error level begins.
  EXPECT_NE(std::string::npos, details.str().find("test destination\r\n  single log request network errors: 0"));
}

}  // namespace
