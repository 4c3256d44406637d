/*
 * Runs the log agent in process against fake TCP log servers and scripted services, then checks
 * which requests arrive as records, which are dropped and which are counted. Requests enter
 * through log(), wait in the agent's queue, are completed (user, port, source server, a fresh
 * policy decision where needed) and go to two destinations, the log server and the usage monitor.
 * Since delivery happens on other threads, the tests wait for a record count or for a final marker
 * request before they look at results. Most share one fixture, whose fakes must be scripted before
 * Start() builds the agent. The admission, queue bound and selective logging tests build their own
 * objects, and platform state and ini parameters are reset so that one test does not leak into the
 * next.
 */
#include "KxLogAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "Clock.h"
#include "FakeLogServer.h"
#include "FakeService.h"
#include "KxCommException.h"
#include "KxConnectedBroker.h"
#include "KxDisposition.h"
#include "KxDynamicLogRequest.h"
#include "KxInspector.h"
#include "KxLogDestinationKit.h"
#include "KxLoggerThread.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxServiceTestSupport.h"
#include "KxTransIdServiceBase.h"
#include "KxUserMap.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "WaitFor.h"

namespace {

// Transparent identification: nobody is known; can throw as an unreachable
// service does.
class TransId : public kxtest::Recording<KxTransIdServiceBase> {
 public:
  // Returning 0 without touching the user name is how the fake says that the lookup worked but
  // nobody is known at the address.
  KxErrorCode GetUserForAddress(const KxInetAddress& address, KxWString&) override {
    Record("GetUserForAddress " + address.ToString());
    // The exchange disarms the flag in the same step that reads it, so one arming gives exactly
    // one throw even if several threads ask at once.
    if (m_throwOnce.exchange(false)) throw KxCommException("KxTransIdService unreachable", 0x30970001);
    return 0;
  }
  std::atomic<bool> m_throwOnce{false};
};

// Fresh decisions as scripted by URL.
class ScriptedPolicyAgent : public KxPolicyAgent {
 public:
  struct Answer {
    bool block = false;
    KxDisposition::eDisposition logging = KxDisposition::CATEGORY_NOT_BLOCKED;
    KX_CATEGORY_NUMBER category = 0;
    bool redo = false;   // the first lookup asks to be redone with a new user
    bool fails = false;  // the lookup throws
  };
  // Answers from the script by escaped URL. A URL that was never scripted gets a default Answer
  // through operator[], that is not blocked, category 0. The order matters: a failing answer
  // throws before anything is written to disp, and a redo answer returns before it too, so the
  // decision is filled in only by the call that returns LOOKUP_OK.
  int lookup(KxUrl& url, KxUser&, const KxInetAddress&, Method, KxDisposition& disp, bool&,
             const std::vector<unsigned short>&, const TftList_t&, const std::string&,
             KxDALTConnection*) override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_lookups;
    const Answer a = m_answers[url.getEscapedUrl()];
    if (a.fails) throw std::runtime_error("policy lookup failed");
    // insert().second is true only the first time a URL is seen, so the first lookup asks for a
    // redo and the second one falls through to the real answer.
    if (a.redo && m_redone.insert(url.getEscapedUrl()).second) return REDO_WITH_NEW_USER;
    disp.SetBlockRequest(a.block);
    disp.SetLoggingDisposition(a.logging);
    disp.SetBlockCategory(cKXCategory(a.category, 0, nullptr, 0, 0));
    disp.SetKeyword("kw");
    return LOOKUP_OK;
  }
  void Script(const std::string& url, Answer a) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answers[url] = a;
  }
  // Raised before the answer is examined, so lookups that throw or ask for a redo count as well.
  int m_lookups = 0;

 private:
  std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
  // URLs that have already asked for their one redo.
  std::set<std::string> m_redone;
};

// The default category 9 counts as already categorised, so such a request needs no policy lookup.
// Tests that want a fresh decision pass 65535 instead.
KxDynamicLogRequest Dynamic(const std::string& url, std::uint16_t category = 9) {
  KxDynamicLogRequest r;
  r.setUrl(url);
  r.setCategory(category);
  r.setDisposition(static_cast<KxLogRequest::DISPOSITION>(KxDisposition::CATEGORY_NOT_BLOCKED));
  return r;
}

// The record of `url` among `records`, or null.
const logwire::Record6* RecordOf(const std::vector<logwire::Record6>& records, const std::string& url) {
  // The result points into the caller's vector, so callers keep that vector in a local variable
  // for as long as they use the record.
  for (const logwire::Record6& r : records) {
    if (r.url == url) return &r;
  }
  return nullptr;
}

std::map<std::string, std::string> Inspect(kstr::diag::KxInspectable& object) {
  kstr::diag::KxInspector inspector;
  object.HandleInspection(inspector);
  std::map<std::string, std::string> values;
  // Copied into a map for lookup by name; if a key is reported twice, the later value wins.
  for (const auto& [key, value] : inspector.GetValues()) values[key] = value;
  return values;
}

// Fixture with a log server, a usage monitor and the services the agent consults. The constructor
// only prepares configuration; a test may still change it or script answers until it calls
// Start().
class LogAgentTest : public ::testing::Test {
 protected:
  LogAgentTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxQRMSvrIniParameters::setUseLoginID(false);
    KxQRMSvrIniParameters::setServerNamesForTests("10.0.0.5", "", "");
    // The fake servers choose their own ports, so the configuration is filled from them here,
    // before an agent exists to read it.
    m_logging.Set("127.0.0.1", m_server.port());
    m_usage.Set("127.0.0.1", m_monitor.port());
  }
  ~LogAgentTest() override {
    // The agent is stopped and destroyed while the fakes are still alive, because its threads use
    // them. It is null in a test that never called Start().
    if (m_agent) m_agent->shutdown();
    m_agent.reset();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // Kept out of the constructor so that a test can script the policy or redirect the log server
  // first. setYourself() comes before init().
  KxLogAgent& Start() {
    m_agent = std::make_unique<KxLogAgent>();
    m_agent->setYourself();
    m_agent->init();
    return *m_agent;
  }
  // Logs the requests and a last marker; returns the URLs the log server
  // got once the marker arrived.
  std::vector<std::string> LoggedUrls(kxtest::FakeLogServer& server, const std::vector<KxDynamicLogRequest>& requests) {
    // This relies on records arriving in the order they were logged: once the marker is there,
    // each earlier request has either arrived or been dropped, so a missing URL means a drop and
    // not a delay.
    for (const auto& r : requests) m_agent->log(r);
    m_agent->log(Dynamic("http://marker.test/"));
    // The fake server keeps the records of the whole test, so a second call on the same server
    // would find the old marker and return at once. Call this once per server in a test.
    EXPECT_TRUE(kxtest::WaitFor([&] {
      for (const auto& r : server.Records6())
        if (r.url == "http://marker.test/") return true;
      return false;
    }));
    std::vector<std::string> urls;
    for (const auto& r : server.Records6())
      if (r.url != "http://marker.test/") urls.push_back(r.url);
    return urls;
  }
  logwire::Record6 LoggedOne(const KxLogRequest& request) {
    m_agent->log(request);
    // Satisfied by the first record the server ever gets, so this helper suits only a test's first
    // request.
    EXPECT_TRUE(kxtest::WaitFor([&] { return m_server.RecordCount() >= 1; }));
    const auto records = m_server.Records6();
    // If nothing arrived, an empty record is returned, so the caller's comparisons fail instead of
    // back() being called on an empty vector.
    return records.empty() ? logwire::Record6() : records.back();
  }

  // The greeting lists the protocol versions on offer. With 6 and 8 offered here the agent's
  // connection uses 8; the monitor below offers 6 alone.
  kxtest::FakeLogServer m_server{"OK,6 8\r\n"};
  kxtest::FakeLogServer m_monitor{"OK,6\r\n"};
  kxtest::ScriptedLoggingConfig m_logging;
  kxtest::ScriptedUsageMonitorConfig m_usage;
  TransId m_transId;
  ScriptedPolicyAgent m_policy;
  // The service fakes and the policy slot hold pointers to the objects above, so they have to be
  // declared after them.
  kxtest::FakeService<KxLoggingConfigBase> m_loggingService{&m_logging};
  kxtest::FakeService<KxUsageMonitorConfigBase> m_usageService{&m_usage};
  kxtest::FakeService<KxTransIdServiceBase> m_transIdService{&m_transId};
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  // Declared last so that it would be destroyed first, ahead of everything its threads might
  // touch.
  std::unique_ptr<KxLogAgent> m_agent;
};

TEST_F(LogAgentTest, AdmissionAndTheQueueBound) {
  KxLogAgent agent;  // not started: requests stay queued
  struct Case {
    const char* what;
    unsigned disposition;
    bool logManAuth, enhanced, protocol, enhancedReq;
    bool admitted;
  };
  // A 1041 request is admitted only when LogManAuthFailure is on, and 1053 is refused even then.
  // With enhanced logging on, an ordinary request is refused, while protocol and enhanced requests
  // still pass.
  const Case cases[] = {
      {"1041", KxDisposition::AUTHENTICATION_REQUIRED_BLOCKED, false, false, false, false, false},
      {"1041 with LogManAuthFailure", KxDisposition::AUTHENTICATION_REQUIRED_BLOCKED, true, false, false, false, true},
      {"1053", KxDisposition::SAFE_SEARCH_REDIRECT, true, false, false, false, false},
      {"enhanced, ordinary", 1026, false, true, false, false, false},
      {"enhanced, protocol", 1026, false, true, true, false, true},
      {"enhanced, enhanced request", 1026, false, true, false, true, true},
  };
  for (const Case& c : cases) {
    KxQRMSvrIniParameters::setLogManAuthFailure(c.logManAuth);
    agent.GetEnhancedLogCache().SetEnhancedLoggingEnabled(c.enhanced);
    KxLogRequest r;
    r.setUrl("http://a.test/");
    r.setDisposition(static_cast<KxLogRequest::DISPOSITION>(c.disposition));
    r.setIsProtoLogReq(c.protocol);
    r.setIsEnhancedLogReq(c.enhancedReq);
    // The queue carries over from case to case, so each case is judged by its growth and not by an
    // absolute size.
    const std::size_t before = agent.QueuedRequests();
    agent.log(r);
    EXPECT_EQ(before + (c.admitted ? 1 : 0), agent.QueuedRequests()) << c.what;
  }
  // Must be off again before the fill loop: ordinary requests would be refused, the queue would
  // not grow and the loop would not end.
  agent.GetEnhancedLogCache().SetEnhancedLoggingEnabled(false);
  KxLogRequest r;
  r.setUrl("http://a.test/");
  while (agent.QueuedRequests() < 2048) agent.log(r);
  // The bound is tested before adding, and a queue of exactly 2048 still accepts one more, so the
  // greatest length is 2049 with nothing discarded yet.
  agent.log(r);
  EXPECT_EQ(2049u, agent.QueuedRequests());
  EXPECT_EQ(0u, agent.DiscardedRequests());
  EXPECT_EQ(0u, agent.SpareRequests());
  // From here on a request is traded for a discarded one: the length stays at 2049 and the discard
  // count goes to 1.
  agent.log(r);
  EXPECT_EQ(2049u, agent.QueuedRequests());
  EXPECT_EQ("1", Inspect(agent).at("nbrDiscardMsg"));
  // The record dropped is kept, and the next request goes into it.
  EXPECT_EQ(1u, agent.SpareRequests());
  // The spare record is taken for this request and the one dropped in turn becomes the new spare,
  // so the count of spares stays at 1 while discards reach 2.
  agent.log(r);
  EXPECT_EQ(1u, agent.SpareRequests());
  EXPECT_EQ("2", Inspect(agent).at("nbrDiscardMsg"));
  const auto values = Inspect(agent);
  // Queue overflow and selective logging are counted apart, so two overflow discards leave the
  // selective figures empty.
  EXPECT_EQ("<none>", values.at("selectiveLoggingRequestsDiscarded"));
  EXPECT_EQ("0", values.at("nbrSelectiveLoggingRequestsDiscarded"));
}

TEST_F(LogAgentTest, LoggerThreadsKeepTheNewest2048) {
  KxLogServerConfig config;
  struct Case {
    std::size_t already, inserted, kept, discarded;
  };
  // The limit applies to what is queued plus what is inserted: 0 + 3000 - 2048 = 952 discarded,
  // and 2000 + 100 - 2048 = 52.
  for (const Case& c : {Case{0, 3000, 2048, 952}, Case{2000, 100, 2048, 52}}) {
    KxLoggerThread t(config);
    logRequestQueue_t first, batch;
    for (std::size_t i = 0; i < c.already; ++i) first.push_back(KxSmartPointer<KxLogRequest>(new KxLogRequest()));
    for (std::size_t i = 0; i < c.inserted; ++i) batch.push_back(KxSmartPointer<KxLogRequest>(new KxLogRequest()));
    t.Insert(first);
    t.Insert(batch);
    EXPECT_EQ(c.kept, t.QueuedRequests());
    EXPECT_EQ(c.discarded, t.DiscardedRequests());
    // Insert must leave its argument whole, because the same batch is handed to more than one
    // logger thread.
    EXPECT_EQ(c.inserted, batch.size()) << "the agent's batch is not changed";
    EXPECT_EQ(batch.back(), KxSmartPointer<KxLogRequest>(batch.back())) << "handles share the objects";
  }
}

TEST_F(LogAgentTest, ADynamicRequestReachesTheLogServerAsOneVersion6Record) {
  Start();
  KxDynamicLogRequest r = Dynamic("https://shop.test/cart", 153);
  r.setSourceAddress(KxInetAddress(0x0A000007, 0));
  r.setSrcServerAddress(KxInetAddress(0x0A000008, 0));
  // No port or protocol was set on the request, so the 443 and "https" expected below are derived
  // from the URL.
  const logwire::Record6 record = LoggedOne(r);
  EXPECT_EQ("https://shop.test/cart", record.url);
  EXPECT_EQ(153, record.category);
  EXPECT_EQ(1026, record.disposition);
  EXPECT_EQ(443, record.port);
  EXPECT_EQ("https", record.protocolName);
  EXPECT_EQ("10.0.0.7", record.source.ToString());
  EXPECT_EQ("10.0.0.8", record.sourceServer.ToString());
  const auto connections = m_server.Parsed();
  ASSERT_EQ(1u, connections.size());
  // The connection uses the higher version on offer, yet this kind of request still travels as a
  // version 6 record.
  EXPECT_EQ(8, connections[0].version);
  // The monitor is served separately from the log server, so its copy may come later and needs a
  // wait of its own.
  EXPECT_TRUE(kxtest::WaitFor([&] { return m_monitor.RecordCount() == 1; })) << "the usage monitor gets it too";
}

TEST_F(LogAgentTest, CompletionFillsSourceServerProtocolAndPort) {
  Start();
  struct Case {
    std::string url;
    KxInetAddress srcServer;
    std::uint16_t port;
    std::uint16_t loggedPort;
    std::string loggedServer;
  };
  const Case cases[] = {
      // The framework's own address is 127.0.0.1 in process; the wire writes
      // it as ::1.
      {"http://a.test/", KxInetAddress(std::string("::1")), 0, 80, "::1"},
      {"http://b.test/", KxInetAddress(0x7F000001, 80), 0, 80, "::1"},
      {"https://c.test:8443/", KxInetAddress(0x0A000001, 0), 0, 8443, "10.0.0.1"},
      {"ftp://d.test/", KxInetAddress(0x0A000001, 0), 2121, 2121, "10.0.0.1"},
  };
  std::vector<KxDynamicLogRequest> requests;
  for (const Case& c : cases) {
    KxDynamicLogRequest r = Dynamic(c.url);
    r.setSrcServerAddress(c.srcServer);
    r.SetPort(c.port);
    requests.push_back(r);
  }
  LoggedUrls(m_server, requests);
  const auto records = m_server.Records6();
  for (const Case& c : cases) {
    const logwire::Record6* record = RecordOf(records, c.url);
    ASSERT_NE(record, nullptr) << c.url;
    EXPECT_EQ(c.loggedPort, record->port) << c.url;
    EXPECT_EQ(c.loggedServer, record->sourceServer.ToString()) << c.url;
  }
}

// The account override at a request's source address names its user,
// whatever the partner sent; a loopback source too (the wire writes
// 127.0.0.1 as ::1).
TEST_F(LogAgentTest, AnAccountOverrideAtTheSourceNamesTheLoggedUser) {
  Start();
  struct OverrideCase {
    std::string url;
    KxInetAddress source;
    std::string sent;
    std::string logged;
    std::string loggedSource;
  };
  const OverrideCase cases[] = {
      {"http://a.test/", KxInetAddress(0x7F000001, 0), "", "WinNT://CORP/jdoe", "::1"},
      {"http://b.test/", KxInetAddress(std::string("::1")), "", "WinNT://CORP/jdoe", "::1"},
      {"http://c.test/", KxInetAddress(0x0A000003, 0), "WinNT://CORP/other", "WinNT://CORP/ann", "10.0.0.3"},
      {"http://d.test/", KxInetAddress(0x0A000004, 0), "", "", "10.0.0.4"},
  };
  // The overrides end ten minutes from now, well after the test is over.
  const std::time_t end = kstr::Clock::Time() + 600;
  KxOverrideUserMap::Itself().Set(KxInetAddress(0x7F000001, 0), L"WinNT://CORP/jdoe", 600, end);
  KxOverrideUserMap::Itself().Set(KxInetAddress(0x0A000003, 0), L"WinNT://CORP/ann", 600, end);
  std::vector<KxDynamicLogRequest> requests;
  for (const OverrideCase& c : cases) {
    KxDynamicLogRequest r = Dynamic(c.url);
    r.setSourceAddress(c.source);
    r.setUsername(c.sent);
    requests.push_back(r);
  }
  LoggedUrls(m_server, requests);
  // The override map is shared by the whole process. It is cleared before the checks, since a
  // failing ASSERT leaves the test at once and would skip a later reset.
  KxOverrideUserMap::Itself().ResetForTests();
  const auto records = m_server.Records6();
  for (const OverrideCase& c : cases) {
    const logwire::Record6* record = RecordOf(records, c.url);
    ASSERT_NE(record, nullptr) << c.url;
    EXPECT_EQ(c.logged, record->userName) << c.url;
    EXPECT_EQ(c.loggedSource, record->source.ToString()) << c.url;
  }
}

TEST_F(LogAgentTest, BlockPageVisitsAndEmptyUrlsAreNotLogged) {
  Start();
  EXPECT_EQ("http://10.0.0.5", m_agent->GetBlockPageServer());
  // A protocol log has no URL and is logged.
  KxDynamicLogRequest protocol = Dynamic("");
  // This flag is what separates the request from the plain empty URL in the same list, which is
  // dropped.
  protocol.setIsProtoLogReq(true);
  const std::vector<std::string> urls =
      LoggedUrls(m_server, {Dynamic(""), Dynamic("http://10.0.0.5:15871/blockpage?x=1"), Dynamic("http://10.0.0.5"),
                            Dynamic("http://10.0.0.55/x"), Dynamic("https://10.0.0.5/y"), protocol});
  EXPECT_EQ((std::vector<std::string>{"http://10.0.0.55/x", "https://10.0.0.5/y", ""}), urls);
}

TEST_F(LogAgentTest, UncategorisedRequestsGetAFreshDecision) {
  // The values are in the order of Answer's fields: block, logging, category, redo, fails.
  // Scripting comes before Start().
  m_policy.Script("http://blocked.test/", {true, KxDisposition::CATEGORY_BLOCKED, 66});
  m_policy.Script("http://auth.test/", {true, KxDisposition::AUTHENTICATION_REQUIRED_BLOCKED, 66});
  m_policy.Script("http://redo.test/", {false, KxDisposition::CATEGORY_NOT_BLOCKED, 77, true});
  m_policy.Script("http://fails.test/", {false, KxDisposition::CATEGORY_NOT_BLOCKED, 0, false, true});
  Start();
  const std::vector<std::string> urls =
      LoggedUrls(m_server, {Dynamic("http://blocked.test/", 65535), Dynamic("http://auth.test/", 65535),
                            Dynamic("http://redo.test/", 65535), Dynamic("http://fails.test/", 65535),
                            Dynamic("http://known.test/", 12)});
  // auth.test is missing because its fresh disposition is 1041, which is not logged with default
  // parameters, so admission is judged again after the lookup. fails.test is missing because its
  // lookup threw.
  EXPECT_EQ((std::vector<std::string>{"http://blocked.test/", "http://redo.test/", "http://known.test/"}), urls);
  for (const auto& r : m_server.Records6()) {
    if (r.url == "http://blocked.test/") {
      EXPECT_EQ(1026, r.disposition);
      EXPECT_EQ(66, r.category);
    } else if (r.url == "http://redo.test/") {
      EXPECT_EQ(77, r.category) << "the second lookup decided";
    } else if (r.url == "http://known.test/") {
      EXPECT_EQ(12, r.category);
    }
  }
  // blocked, auth and fails take one lookup each and redo takes two, which makes 5; known.test and
  // the marker carry a category and take none.
  EXPECT_EQ(5, m_policy.m_lookups) << "one each, two for the redo, none for a categorised request";
  EXPECT_EQ(1u, m_agent->CompletionFailures());
}

TEST_F(LogAgentTest, AnIdentificationFailureDropsOneRequestAndTheThreadGoesOn) {
  Start();
  // Armed before any request is logged, so the first one to be identified, lost.test, meets the
  // exception. The marker arriving afterwards proves that the completing thread survived.
  m_transId.m_throwOnce = true;
  const std::vector<std::string> urls = LoggedUrls(m_server, {Dynamic("http://lost.test/"), Dynamic("http://kept.test/")});
  EXPECT_EQ((std::vector<std::string>{"http://kept.test/"}), urls);
  EXPECT_EQ(1u, m_agent->CompletionFailures());
}

TEST_F(LogAgentTest, AnUnreachableLogServerHoldsUpNeitherTheAgentNorTheMonitor) {
  kxtest::FakeLogServer refusing(kxtest::FakeLogServer::Mode::kRefuse);
  // Replaces the port the fixture set, so it has to happen before Start().
  m_logging.Set("127.0.0.1", refusing.port());
  Start();
  const std::vector<std::string> urls =
      LoggedUrls(m_monitor, {Dynamic("http://one.test/"), Dynamic("http://two.test/"), Dynamic("http://three.test/")});
  EXPECT_EQ((std::vector<std::string>{"http://one.test/", "http://two.test/", "http://three.test/"}), urls);
  EXPECT_LE(m_agent->GetLogServerLogger()->QueuedRequests(), KxLoggerThread::s_maxLogQueue);
}

// Joins the record's fields into one string, so that a single comparison shows any field that
// differs, the record length included.
std::string Summary(const logwire::Record6& r) {
  std::ostringstream os;
  os << r.length << ' ' << r.source.ToString() << ' ' << r.destination.ToString() << ' ' << r.sourceServer.ToString()
     << ' ' << r.time << ' ' << r.disposition << ' ' << r.url << ' ' << r.port << ' ' << r.protocolId << ' '
     << r.protocolName << ' ' << r.category << ' ' << r.bytesSent << ' ' << r.bytesReceived << ' ' << r.durationMs
     << ' ' << r.fileName << ' ' << r.policyNames << ' ' << r.userName;
  return os.str();
}

// One record object goes round: made for the first request, reused for the
// second once both loggers let go of it, and again for the third. The third
// logs exactly as the first did: nothing of the second shows.
TEST_F(LogAgentTest, AReusedRecordShowsNothingOfItsFirstRequest) {
  Start();
  KxLogRequest small;
  small.setUrl("http://small.test/");
  KxLogRequest big;
  // The big request gives non-default values and long texts to many fields that the small one
  // leaves alone, so anything left behind in the reused record would change the third summary.
  big.setUrl("ftp://big.test/" + std::string(500, 'b'));
  big.setSourceAddress(KxInetAddress(0x0A000007, 0));
  big.setDestAddress(KxInetAddress(0x0A000009, 0));
  big.setSrcServerAddress(KxInetAddress(0x0A000008, 0));
  big.setTime(1797242400);
  big.setDisposition(static_cast<KxLogRequest::DISPOSITION>(KxDisposition::CATEGORY_BLOCKED));
  big.setCategory(12);
  big.SetPort(2121);
  big.SetProtocolID(7);
  big.SetProtocol(std::string("a long protocol name"));
  big.SetApplType(std::string("an application type"));
  big.setBytesSent(5);
  big.setBytesReceived(6);
  big.setDuration(7);
  std::vector<std::string> logged;
  for (const KxLogRequest* request : {&small, &big, &small}) {
    m_agent->log(*request);
    const std::size_t count = logged.size() + 1;
    ASSERT_TRUE(kxtest::WaitFor([&] { return m_server.RecordCount() >= count && m_monitor.RecordCount() >= count; }));
    // A spare count of 1 means both loggers have released the record. Without this wait the next
    // request could find no spare and get a new record, and reuse would go untested.
    ASSERT_TRUE(kxtest::WaitFor([&] { return m_agent->SpareRequests() == 1; }));
    logged.push_back(Summary(m_server.Records6().back()));
  }
  // Guards the next check: if the big request had not come through with its own values, the equal
  // summaries would prove nothing.
  EXPECT_NE(logged[0], logged[1]);
  EXPECT_EQ(logged[0], logged[2]);
  EXPECT_NE(std::string::npos, logged[1].find("a long protocol name"));
}

TEST(LogAgentSelectiveLoggingTest, NotLoggedCategoriesAreDroppedAndCounted) {
  kxtest::ResetPlatform();
  KxQRMSvrIniParameters::restoreDefaults();
  KxQRMSvrIniParameters::setUseLoginID(false);
  kxtest::FakeLogServer server("OK,6\r\n");
  kxtest::ScriptedLoggingConfig logging;
  logging.Set("127.0.0.1", server.port());
  kxtest::FakeService<KxLoggingConfigBase> loggingService(&logging);
  TransId transId;
  kxtest::FakeService<KxTransIdServiceBase> transIdService(&transId);
  kxtest::BrokerFixture fx;
  fx.Root().Category(7, "Seven").Category(9, "Nine");
  // Switches logging off for category 7; category 9 has no such entry and stays logged.
  fx.Role("Super Administrator").CategoryNotification(7, false);
  // The broker has to be connected before the agent is built, because the selective logging
  // categories are loaded during construction. Declared earlier, it also outlives the agent.
  kxtest::ConnectedBroker broker(fx);
  KxLogAgent agent;
  agent.setYourself();
  agent.init();
  agent.log(Dynamic("http://seven.test/", 7));
  agent.log(Dynamic("http://nine.test/", 9));
  // The category 7 request was logged first, so by the time the category 9 record arrives it has
  // already been dealt with.
  EXPECT_TRUE(kxtest::WaitFor([&] { return server.RecordCount() == 1; }));
  agent.shutdown();
  // Counted again after shutdown, when no further record can follow.
  ASSERT_EQ(1u, server.Records6().size());
  EXPECT_EQ("http://nine.test/", server.Records6()[0].url);
  std::ostringstream printed;
  agent.PrintSelf(printed, KxPrintSelf::eGeneral);
  EXPECT_NE(std::string::npos, printed.str().find("  selective logging messages discarded: \r\n    cat 7: 1\r\n"
                                                  "  total selective logging messages discarded: 1\r\n"));
  EXPECT_EQ("    cat 7: 1\r\n", Inspect(agent).at("selectiveLoggingRequestsDiscarded"));
  // The parameters are process-wide, so they are put back for the tests that follow.
  KxQRMSvrIniParameters::restoreDefaults();
}

}  // namespace
