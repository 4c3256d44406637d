/*
 * Runs the cloud-application agent client against a scripted loopback server and checks what it
 * sends, returns and logs. The fixture builds a throwaway directory tree and points the service
 * parameters at the fake peer. A test then writes the properties file, queues its replies and
 * creates the agent through Agent(), so parameters are set before that call. Status numbers are
 * compared as literals: 0 is success, 1 a reply that does not parse, 2 a reply of the wrong shape,
 * 3 switched off, 4 no credentials, 6 a refused connection, 9 a call held back during back-off.
 */
#include "CASBAgent.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "CASBConfig.h"
#include "FakeClock.h"
#include "InspectionProbe.h"
#include "KxBase64Decoder.h"
#include "KxQRMSvrIniParameters.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ResetPlatform.h"
#include "TempCwd.h"

namespace {

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;
using kxtest::LoopbackServer;
typedef KxQRMSvrIniParameters P;
typedef CASBTriggerDbDownloadRequest::DBDownloadProxyInfo_t Proxy;

// Dealt out in groups of four, this gives the password part 01234567012389ab and the user part
// abcd89ef4567cdef before hashing.
const char kGuid[] = "0123abcd-4567-89ef-0123-456789abcdef";
const char kPropertiesFile[] = "../cloudappagent/config/caa-config.properties";
const char kLookupPath[] = "/casbcatalog/thornvale/v1/getCloudAppJsonByAddresses";

std::string Http(int code, const std::string& body = "") {
  const char* reason = code == 200 ? "OK" : code == 204 ? "No Content" : "Error";
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  // A 204 carries no body, so the reply ends at the blank line; the other codes state the body's
  // length, even when it is 0.
  if (code == 204) return head + "\r\n";
  return head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One HTTP request taken apart: head keeps the raw request line and headers including the closing
// blank line, body the decoded JSON.
struct Request {
  std::string head;
  Json::Value body;
};

// Every complete request the fake received, in order.
std::vector<Request> Requests(const LoopbackServer& peer) {
  std::vector<Request> out;
  for (std::string bytes : peer.Received()) {
    // One received byte string may hold several requests back to back. The loop takes the first
    // complete one, erases its n bytes and ends when the length comes back as 0.
    while (size_t n = LoopbackServer::HttpRequestEnd(bytes)) {
      Request r;
      const size_t head = bytes.find("\r\n\r\n") + 4;
      r.head = bytes.substr(0, head);
      std::istringstream body(bytes.substr(head, n - head));
      Json::CharReaderBuilder builder;
      std::string errors;
      Json::parseFromStream(builder, body, &r.body, &errors);
      out.push_back(r);
      bytes.erase(0, n);
    }
  }
  return out;
}

// The name must match exactly, trailing space included. An absent name gives a text that equals no
// number, so the comparison in the test fails visibly.
std::string Inspected(const std::string& key) {
  for (const auto& [k, v] : kxtest::Inspect("FilteringService.CASBAgent"))
    if (k == key) return v;
  return "<missing>";
}

// The leading CRLF ties the match to a whole header line instead of the tail of a longer one. The
// last header matches too, since head ends with the blank line's CRLF.
bool HasHeader(const Request& r, const std::string& line) { return r.head.find("\r\n" + line + "\r\n") != std::string::npos; }

// User and password are hashed separately, joined with a colon and only then Base64-encoded.
std::string BasicOf(const std::string& guid) {
  std::string user, password;
  CASBConfig::SplitGUID(guid, user, password);
  return "Authorization: Basic " + KxBase64Decoder::encode(Hash_Sha256(user) + ":" + Hash_Sha256(password));
}

// The service's directory "svc" beside the agent's "cloudappagent", a fake
// agent speaking HTTP/1.1 and generous time-outs (no test waits for one).
class CASBAgentTest : public ::testing::Test {
 protected:
  CASBAgentTest() {
    kxtest::ResetPlatform();
    ::mkdir("svc", 0700);
    ::mkdir("cloudappagent", 0700);
    ::mkdir("cloudappagent/config", 0700);
    // The directories above are made relative to the temporary directory, so the change into svc
    // comes last; from there the ../cloudappagent path resolves.
    EXPECT_EQ(::chdir("svc"), 0);
    P::setCASBServerPort(m_peer.port());
    P::setCASBServerTimeOut(3000);
  }
  ~CASBAgentTest() override {
    m_agent.reset();
    P::restoreDefaults();
  }

  void WriteGuid(const std::string& line) { kxtest::WriteFile(kPropertiesFile, "# agent settings\n" + line + "\n"); }
  // Creates and initialises the agent on first use only. To apply other parameters a test resets
  // m_agent first, which also ends the life of any reference returned earlier.
  CASBAgent& Agent() {
    if (!m_agent) {
      m_agent = std::make_unique<CASBAgent>();
      m_agent->init();
    }
    return *m_agent;
  }

  // Declaration order matters: the temporary directory is created first and destroyed last, and
  // the peer outlives the agent that talks to it.
  kxtest::TempCwd m_cwd;
  LoopbackServer m_peer{LoopbackServer::Mode::kScripted, LoopbackServer::HttpRequestEnd};
  std::unique_ptr<CASBAgent> m_agent;
};

TEST_F(CASBAgentTest, CredentialsFromTheAgentGuid) {
  WriteGuid(std::string("http.guid=") + kGuid);
  CASBConfig dashed;
  ASSERT_TRUE(dashed.Init());
  EXPECT_EQ(dashed.GetUser().size(), 64u);
  EXPECT_EQ(dashed.GetPassword().size(), 64u);
  EXPECT_EQ(dashed.GetUser().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(dashed.GetUser(), dashed.GetPassword());

  // Removing the dashes must change nothing, because SplitGUID drops them before it counts off
  // groups of four.
  std::string plain(kGuid);
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  WriteGuid("http.guid=" + plain);
  CASBConfig undashed;
  ASSERT_TRUE(undashed.Init());
  EXPECT_EQ(undashed.GetUser(), dashed.GetUser());
  EXPECT_EQ(undashed.GetPassword(), dashed.GetPassword());

  struct Case {
    const char* file;  // null: no file
    const char* logged;
    const char* notLogged;
  };
  // Init fails at a different place in each row. An empty value is found, so no error is logged
  // and Init stops on the empty GUID. Four dashes leave nothing after the split, so
  // HashCredentials refuses them. A missing key and a missing file each log an error of their own.
  const Case cases[] = {
      {"http.guid=", nullptr, "Cannot find "},
      {"http.guid=----", nullptr, nullptr},
      {"other=1", "Cannot find http.guid in ../cloudappagent/config/caa-config.properties", nullptr},
      {nullptr, "Cannot open file ../cloudappagent/config/caa-config.properties", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    if (c.file) {
      WriteGuid(c.file);
    } else {
      ::unlink(kPropertiesFile);
    }
    kxtest::LogCapture log("FilteringService.CASBConfig", LV_DEBUG);
    CASBConfig config;
    EXPECT_FALSE(config.Init());
    EXPECT_FALSE(config.HasAuth());
    if (c.logged) {
      EXPECT_TRUE(log.Has(LV_ERROR, c.logged));
    }
    if (c.notLogged) {
      EXPECT_FALSE(log.Contains(c.notLogged));
    }
    if (c.logged) {
      EXPECT_TRUE(log.Has(LV_ERROR, "Cannot do CASB lookup, please restart Cloud App Agent and Filtering Service"));
    }
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("0123"), std::string::npos) << line;
  }
}

// Sixteen threads share one config and spin on Init until the file exists. They then read the
// strings without a lock, which works because a successful load is never repeated and the flag is
// set after both strings are complete.
TEST_F(CASBAgentTest, InitOnManyThreadsWhileThePropertiesFileAppears) {
  CASBConfig config;
  std::atomic<bool> go{false};
  // Each thread writes its own element and the main thread reads them after the joins, so the
  // vector needs no lock.
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      while (!config.Init()) std::this_thread::yield();
      seen[i] = config.GetUser() + ":" + config.GetPassword();
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  WriteGuid(std::string("http.guid=") + kGuid);
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
  // Two digests of 64 hex digits and the colon: 64 + 1 + 64 = 129.
  EXPECT_EQ(seen[0].size(), 129u);
}

TEST_F(CASBAgentTest, LookupRequestAndReplyTable) {
  WriteGuid(std::string("http.guid=") + kGuid);
  const std::string app = R"({"serviceId": 42, "name": "Files", "category": "Storage", "appRiskNum": 3})";
  // The expected ids: 0 is the not-matched marker written for an accepted reply without
  // application data, -1 is what a rejected reply leaves behind.
  struct Case {
    const char* name;
    bool check;
    std::string reply;
    int status;
    int id, embeddedId;
    bool sanctioned = false;
  };
  // The sanctioned key must be in the reply exactly when check is set, so both mismatches give 2.
  // In the row past 63 bits the id is 2^63 + 42, which keeps 42 in its low 32 bits, and 1e19
  // counts as integral because it is a whole number below 2^64.
  const Case cases[] = {
      {"full result", false, Http(200, R"({"status": "success", "details": {}, "result": )" + app + "}"), 0, 42, 0},
      {"no content", false, Http(204), 0, 0, 0},
      {"sanctioned without data", true,
       Http(200, R"({"status": "success", "details": "", "result": {}, "sanctionedAppMatch": "true"})"), 0, 0, 0, true},
      {"sanctioned key unasked", false,
       Http(200, R"({"status": "success", "details": {}, "result": )" + app + R"(, "sanctionedAppMatch": "false"})"), 2,
       -1, -1},
      {"sanctioned key missing", true, Http(200, R"({"status": "success", "details": {}, "result": )" + app + "}"), 2,
       -1, -1},
      {"embedded only", false, Http(200, R"({"status": "success", "details": {}, "e_result": )" + app + "}"), 0, 0,
       42},
      {"no risk number", false,
       Http(200, R"({"status": "success", "details": {}, "result": {"serviceId": 1, "name": "a", "category": "b"}})"),
       2, -1, -1},
      {"id given as text", false,
       Http(200, R"({"status": "success", "details": {}, "result": {"serviceId": "1", "name": "a", "category": "b",
                      "appRiskNum": 1}})"),
       2, -1, -1},
      {"numbers past 63 bits", false,
       Http(200, R"({"status": "success", "details": {}, "result": {"serviceId": 9223372036854775850, "name": "a",
                      "category": "b", "appRiskNum": 1e19}})"),
       0, 42, 0},
      {"no details", false, Http(200, R"({"status": "success", "result": )" + app + "}"), 2, -1, -1},
      {"status an object", false, Http(200, R"({"status": {}, "details": {}, "result": )" + app + "}"), 2, -1, -1},
      {"array reply", false, Http(200, "[1, 2]"), 2, -1, -1},
      {"server error", false, Http(500, "oops"), 2, -1, -1},
      {"invalid JSON", false, Http(200, "{not json"), 1, -1, -1},
      {"empty body", false, Http(200, ""), 1, -1, -1},
      {"nested past the reader's limit", false, Http(200, std::string(2000, '[')), 1, -1, -1},
  };
  // The last seven rows are all rejected one after another, which is more than the default
  // threshold of 5.
  P::setCASBServerMaxRetryTimes(100);  // keep the back-off out of this table
  CASBAgent& agent = Agent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_peer.AddReply(c.reply);
    // Each row needs fresh dispositions: one that already holds an answer is returned without a
    // request, and the queued reply would then be left for the next row.
    KxDisposition full, embedded;
    full.m_cloudAppName = "untouched";
    EXPECT_EQ(agent.LookupWithEmbeddedUrl("http://files.test/a", "10.1.2.3", full, "", "", embedded, c.check),
              c.status);
    EXPECT_EQ(full.m_cloudAppId, c.id);
    EXPECT_EQ(embedded.m_cloudAppId, c.embeddedId);
    EXPECT_EQ(full.m_cloudAppIsSanctionedApp, c.sanctioned);
    // Without a matched application the name is not written, so it keeps the value the caller put
    // there.
    if (c.id <= 0) {
      EXPECT_EQ(full.m_cloudAppName, "untouched");
    }
  }
  const std::vector<Request> sent = Requests(m_peer);
  // One request per row: a rejected reply is not asked for again, and no row is answered without
  // the server.
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].head.compare(0, std::string("POST ").size() + std::strlen(kLookupPath),
                                 std::string("POST ") + kLookupPath),
            0)
      << sent[0].head;
  EXPECT_TRUE(HasHeader(sent[0], "Content-Type: application/json")) << sent[0].head;
  EXPECT_TRUE(HasHeader(sent[0], BasicOf(kGuid))) << sent[0].head;
  Json::Value expected;
  expected["url"] = "http://files.test/a";
  expected["ip"] = "10.1.2.3";
  // Comparing the whole object also shows that the empty embedded values and the unrequested
  // sanctioned key are left out, not sent as empty strings.
  EXPECT_EQ(sent[0].body, expected);
  EXPECT_EQ(sent[2].body["sanctionedAppMatch"], "1");
}

TEST_F(CASBAgentTest, ApplicationFieldsAndMarkers) {
  WriteGuid(std::string("http.guid=") + kGuid);
  m_peer.AddReply(Http(200, R"({"status": "success", "details": {}, "result": {"serviceId": 7, "name": "Mail",
      "category": "Webmail", "appRiskNum": 70000}, "e_result": {"serviceId": 8, "name": "Docs", "category": "Office",
      "appRiskNum": 2}})"));
  CASBAgent& agent = Agent();
  KxDisposition full, embedded;
  // The full URL comes without an address and the embedded one with both, so the body must lack ip
  // but hold e_url and e_ip.
  EXPECT_EQ(agent.LookupWithEmbeddedUrl("http://m.test/", "", full, "http://d.test/", "10.0.0.1", embedded, false), 0);
  EXPECT_EQ(full.m_cloudAppId, 7);
  EXPECT_EQ(full.m_cloudAppName, "Mail");
  EXPECT_EQ(full.m_cloudAppTypeName, "Webmail");
  // The reply gives the category as text without a number, so the type id is set to -1.
  EXPECT_EQ(full.m_cloudAppTypeId, -1);
  // The risk number is cut to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(full.m_cloudAppRiskLevel, 4464);
  EXPECT_EQ(embedded.m_cloudAppId, 8);
  EXPECT_EQ(embedded.m_cloudAppName, "Docs");
  const Json::Value body = Requests(m_peer).at(0).body;
  EXPECT_FALSE(body.isMember("ip"));
  EXPECT_EQ(body["e_url"], "http://d.test/");
  EXPECT_EQ(body["e_ip"], "10.0.0.1");

  // Looked up already: no request.
  EXPECT_EQ(agent.Lookup("http://m.test/", "", full, false), 0);
  // The not-matched marker counts as an answer too, so a URL known to have no application is not
  // asked about again.
  KxDisposition notMatched;
  notMatched.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppNotMatched;
  EXPECT_EQ(agent.Lookup("http://m.test/", "", notMatched, false), 0);
  EXPECT_EQ(m_peer.Requests(), 1u);

  // Switched off: skipped marker on both, also over an id; no request.
  m_agent.reset();
  // Set between the reset and the next Agent() call, so the new agent starts out disabled.
  P::setDisableCASBAgent(true);
  KxDisposition off, offEmbedded;
  // full still holds id 7 here. The switch takes precedence over the stored answer, which would
  // otherwise give 0 as it did above.
  EXPECT_EQ(Agent().LookupWithEmbeddedUrl("http://m.test/", "", full, "", "", offEmbedded, false), 3);
  EXPECT_EQ(full.m_cloudAppId, KxExtendedCloudApplicationLog::s_cloudAppSkipped);
  EXPECT_EQ(offEmbedded.m_cloudAppId, KxExtendedCloudApplicationLog::s_cloudAppSkipped);
  EXPECT_EQ(Agent().TriggerDbDownload(Proxy(), ""), 3);
  EXPECT_EQ(m_peer.Requests(), 1u);
}

TEST_F(CASBAgentTest, TriggerAndDomainList) {
  WriteGuid(std::string("http.guid=") + kGuid);
  // One attempt per push; each failure starts a back-off of 0 ms that the
  // clock then leaves behind.
  P::setCASBServerMaxRetryTimes(1);
  P::setCASBServerRetryWaitTime(0);
  // The clock is replaced before the agent exists, so the back-off runs on fake time and Advance
  // takes the place of sleeping.
  kxtest::FakeClock clock(1700000000);
  CASBAgent& agent = Agent();
  Proxy proxy;
  proxy.m_host = "proxy.test";
  proxy.m_port = 8080;
  proxy.m_username = "pu";
  proxy.m_password = "secret-pw";

  kxtest::LogCapture log("FilteringService.CASBAgent", LV_DEBUG);
  m_peer.AddReply(Http(200, "[1]"));
  EXPECT_EQ(agent.TriggerDbDownload(proxy, "http://dl.test"), 8);
  // The health value reports trouble: true after a failure, false after a success.
  EXPECT_EQ(agent.GetDBDownloadHealthData().value, L"true");
  clock.Advance(KxTimePeriod::FromMilliseconds(1));
  m_peer.AddReply(Http(204));
  // With a user name but no password, both are left out of the request while the proxy itself is
  // still sent.
  proxy.m_password.clear();
  EXPECT_EQ(agent.TriggerDbDownload(proxy, ""), 0);
  EXPECT_EQ(agent.GetDBDownloadHealthData().value, L"false");
  // Port 0 makes the whole proxy member disappear from the request.
  proxy.m_port = 0;
  m_peer.AddReply(Http(200, R"({"status": "success", "details": {}})"));
  EXPECT_EQ(agent.TriggerDbDownload(proxy, ""), 0);

  m_peer.AddReply(Http(204));
  // A 204 is a success for the download trigger but not for a domain list push. With a threshold
  // of one it also starts the back-off, hence the advance that follows.
  EXPECT_EQ(agent.UpdateSanctionedAppsDomainList({"a.test"}), 2);
  clock.Advance(KxTimePeriod::FromMilliseconds(1));
  m_peer.AddReply(Http(200, R"({"status": "success", "details": {}, "result": {"added": 3}})"));
  EXPECT_EQ(agent.UpdateSanctionedAppsDomainList({"a.test", "b.test"}), 0);
  m_peer.AddReply(Http(200, R"({"status": "success", "details": {}})"));
  EXPECT_EQ(agent.UpdateSanctionedAppsDomainList({}), 0);
  // The reply carried only the added count, so the other two appear as empty text.
  EXPECT_TRUE(log.Has(LV_DEBUG, "UpdateSanctionedAppsDomainList result: added: 3, updated: , deleted: "));
  // The password did go out in the first request's body, so this covers the log lines of a call
  // that really used it.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;

  const std::vector<Request> sent = Requests(m_peer);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_NE(sent[0].head.find("POST /casbcatalog/thornvale/v1/doCatalogDownload "), std::string::npos);
  EXPECT_EQ(sent[0].body["downloadUrl"], "http://dl.test");
  EXPECT_EQ(sent[0].body["proxy"]["host"], "proxy.test");
  EXPECT_EQ(sent[0].body["proxy"]["port"], 8080);
  EXPECT_EQ(sent[0].body["proxy"]["password"], "secret-pw");
  EXPECT_EQ(sent[1].body["downloadUrl"], "http://download.kestrion.com");
  EXPECT_TRUE(sent[1].body.isMember("proxy"));
  EXPECT_FALSE(sent[1].body["proxy"].isMember("username"));
  EXPECT_FALSE(sent[1].body["proxy"].isMember("password"));
  EXPECT_FALSE(sent[2].body.isMember("proxy"));
  EXPECT_NE(sent[3].head.find("POST /casbcatalog/thornvale/v1/loadDomainList "), std::string::npos);
  Json::Value customers = sent[4].body["customers"];
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["web-id"], "1");
  EXPECT_EQ(customers[0]["domains"][1], "b.test");
  // An empty list is still sent as an array, not as null or a missing member.
  EXPECT_TRUE(sent[5].body["customers"][0]["domains"].isArray());
  EXPECT_EQ(sent[5].body["customers"][0]["domains"].size(), 0u);
}

TEST_F(CASBAgentTest, BackOffAfterTheFailureThreshold) {
  WriteGuid(std::string("http.guid=") + kGuid);
  LoopbackServer dead(LoopbackServer::Mode::kRefuse);
  P::setCASBServerPort(dead.port());
  P::setCASBServerMaxRetryTimes(-1);  // below 1: the default 5 instead
  kxtest::FakeClock clock(1700000000);
  kxtest::LogCapture log("FilteringService.CASBAgent", LV_DEBUG);
  CASBAgent& agent = Agent();
  EXPECT_TRUE(log.Has(LV_WARN, "CASBServerMaxRetryTimes -1 is out of range, using 5"));

  KxDisposition d;
  // Each lookup makes one attempt. The fifth failure reaches the threshold but still returns 6;
  // only the calls after it are held back.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(agent.Lookup("http://a.test/", "", d, false), 6);
  EXPECT_EQ(agent.GetAgentHealthData().value, L"true");
  EXPECT_TRUE(log.Has(LV_WARN, "Cloud App Agent failure threshold reached - triggering delay"));
  // The limit belongs to the wait: at exactly 5000 ms calls are still refused, one millisecond
  // later they go out.
  clock.Advance(KxTimePeriod::FromMilliseconds(5000));
  EXPECT_EQ(agent.Lookup("http://a.test/", "", d, false), 9);
  // A gate refusal leaves the download health as it was.
  EXPECT_EQ(agent.TriggerDbDownload(Proxy(), ""), 9);
  EXPECT_EQ(agent.GetDBDownloadHealthData().value, L"false");
  // Refused calls are not counted, so the total stays at the five lookups.
  EXPECT_EQ(Inspected("Number of Total Requests "), "5") << "no request during the wait";

  clock.Advance(KxTimePeriod::FromMilliseconds(1));
  EXPECT_EQ(agent.TriggerDbDownload(Proxy(), ""), 6) << "the wait has passed: a request goes out";
  EXPECT_EQ(agent.GetDBDownloadHealthData().value, L"true");
  // A single failure after the wait does not start another one, so this call goes out and returns
  // 6 instead of 9.
  EXPECT_EQ(agent.Lookup("http://a.test/", "", d, false), 6);

  // Back on the live fake: a success restores the agent.
  m_agent.reset();
  P::setCASBServerPort(m_peer.port());
  CASBAgent& live = Agent();
  // The new agent has no failures behind it, so the flag is cleared by hand to make the next
  // success count as a reconnect.
  live.m_matchingServiceRunning = false;
  m_peer.AddReply(Http(204));
  EXPECT_EQ(live.Lookup("http://a.test/", "", d, false), 0);
  EXPECT_TRUE(log.Has(LV_WARN, "Filtering Service now connects to the Cloud App Agent."));
  EXPECT_EQ(live.GetAgentHealthData().value, L"false");
}

// The count is used whole: none wraps to another in a narrower unit, and
// one below 1 falls back to the default with a warning.
TEST_F(CASBAgentTest, RetryCountIsUsedWhole) {
  struct Case {
    int configured;
    unsigned used;
  };
  // Cut to 16 bits, 65537 and -65535 would both become 1 and 65536 would become 0. The last two
  // rows are below 1 and use 5.
  const Case cases[] = {{65537, 65537}, {65536, 65536}, {2147483647, 2147483647u}, {1, 1}, {0, 5}, {-65535, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    m_agent.reset();
    P::setCASBServerMaxRetryTimes(c.configured);
    // The capture has to exist before Agent(), because init writes the lines checked here.
    kxtest::LogCapture log("FilteringService.CASBAgent", LV_DEBUG);
    Agent();
    EXPECT_TRUE(log.Has(LV_DEBUG, "init CASBAgent max retry times = " + std::to_string(c.used)));
    EXPECT_EQ(log.Has(LV_WARN, "CASBServerMaxRetryTimes " + std::to_string(c.configured) + " is out of range"),
              c.configured < 1);
  }
  // 65537 failures before the back-off, not 1.
  WriteGuid(std::string("http.guid=") + kGuid);
  LoopbackServer dead(LoopbackServer::Mode::kRefuse);
  P::setCASBServerPort(dead.port());
  P::setCASBServerMaxRetryTimes(65537);
  m_agent.reset();
  kxtest::LogCapture log("FilteringService.CASBAgent", LV_DEBUG);
  KxDisposition d;
  // With a count wrapped to 1, the first failure would start the back-off and the second call
  // would return 9.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Agent().Lookup("http://a.test/", "", d, false), 6);
  EXPECT_FALSE(log.Contains("failure threshold reached"));
}

TEST_F(CASBAgentTest, DomainListPushAgainstADeadAgentMakesTheConfiguredAttempts) {
  WriteGuid(std::string("http.guid=") + kGuid);
  LoopbackServer dead(LoopbackServer::Mode::kRefuse);
  P::setCASBServerPort(dead.port());
  P::setCASBServerRetryWaitTime(1);
  kxtest::LogCapture log("FilteringService.CASBAgent", LV_DEBUG);
  CASBAgent& agent = Agent();
  // Unlike a lookup, one push makes all the attempts itself: the first and four retries, five in
  // total.
  EXPECT_EQ(agent.UpdateSanctionedAppsDomainList({"a.test"}), 6);
  EXPECT_TRUE(log.Has(LV_ERROR, "UpdateSanctionedAppsDomainList 5 requests failed"));
  EXPECT_TRUE(log.Has(LV_DEBUG, "Retrying 4 time(s)"));
  EXPECT_EQ(Inspected("Number of Total Requests "), "5");
}

TEST_F(CASBAgentTest, NoCredentialsAnswersFourWithoutTraffic) {
  CASBAgent& agent = Agent();
  KxDisposition d;
  // No properties file has been written yet, so the call ends before anything is sent.
  EXPECT_EQ(agent.Lookup("http://a.test/", "", d, false), 4);
  EXPECT_EQ(d.m_cloudAppId, KxExtendedCloudApplicationLog::s_cloudAppNotChecked);
  WriteGuid(std::string("http.guid=") + kGuid);
  m_peer.AddReply(Http(204));
  // The same disposition is used again: its not-checked marker does not count as an answer, so
  // this lookup goes out.
  EXPECT_EQ(agent.Lookup("http://a.test/", "", d, false), 0) << "the gate loads them once they appear";
  EXPECT_EQ(m_peer.Requests(), 1u);
}

}  // namespace
