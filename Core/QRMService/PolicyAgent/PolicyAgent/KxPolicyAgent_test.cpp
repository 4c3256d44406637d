#include "KxPolicyAgent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InspectionProbe.h"
#include "KxDALTConnection.h"
#include "KxException.h"
#include "KxPolicyAgentTestWorld.h"
#include "LogCapture.h"

namespace {

using kxtest::KitCategoryAgent;
using kxtest::KitPolicy;
typedef KxDisposition D;

class PolicyAgentFrameTest : public ::testing::Test, public kxtest::PolicyAgentWorld {};

// The accessors differ once the agent is down: getData() throws, while the cache, lookup and
// exception manager getters return null. Callers of those getters have to test the pointer.
TEST_F(PolicyAgentFrameTest, GetDataBeforeInitAndAfterShutdownThrows) {
  kxtest::KitPolicyAgent fresh;
  // A try block instead of EXPECT_THROW, because the message text is checked too. FAIL() leaves
  // the test at once if nothing was thrown.
  try {
    fresh.getData();
    FAIL() << "no exception";
  } catch (const KxException& e) {
    EXPECT_STREQ("KxPolicyAgent::getData() data is NULL, startup/shutdown?", e.what());
  }
  EXPECT_NO_THROW(m_agent.getData());
  m_agent.shutdown();
  EXPECT_THROW(m_agent.getData(), KxException);
  EXPECT_EQ(nullptr, m_agent.GetPolicyCache());
  EXPECT_EQ(nullptr, m_agent.GetCloudAppCache());
  EXPECT_EQ(nullptr, m_agent.GetProtocolLookup());
  EXPECT_EQ(nullptr, m_agent.GetPolicyExceptionManager());
  // The caches' cleanup requests left the agent's timer with them.
  EXPECT_EQ(0u, m_agent.GetTimer().Count());
  // A second agent was constructed in this test and m_agent has been shut down, yet itself() still
  // returns m_agent. Neither event may change the registered instance.
  EXPECT_EQ(&m_agent, KxPolicyAgent::itself());
}

TEST_F(PolicyAgentFrameTest, InspectionKeysInOrderAndRealTimeRate) {
  auto values = kxtest::Inspect("FilteringService.Policies.PolicyAgent");
  // The order is part of the check: the reads of values[0], [1] and [12] below depend on it, with
  // 12 being realTimeLookupsSuccessRate.
  const std::vector<std::string> keys = {"downloadServerName",
                                         "downloadServerIP",
                                         "uncategorizedLookups",
                                         "checkReauthFromStateServer",
                                         "reauthFromStateServer",
                                         "checkQuotaFromStateServer",
                                         "quotaFromStateServer",
                                         "checkContinueFromStateServer",
                                         "continueFromStateServer",
                                         "totalLookups",
                                         "recommendedRealTimeLookups",
                                         "successfulRealTimeLookups",
                                         "realTimeLookupsSuccessRate",
                                         "trueFileTypeBlocks"};
  // Fatal on purpose: with fewer values than keys, the loop and the fixed indices below would read
  // past the end of the vector.
  ASSERT_EQ(keys.size(), values.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], values[i].first);
  EXPECT_EQ("dl.example.test", values[0].second);
  EXPECT_EQ("192.0.2.7", values[1].second);
  // No real-time lookup has been recommended yet, so the rate has a zero divisor and must still
  // print as a number.
  EXPECT_EQ("0.00%", values[12].second);
  // The last two arguments are the recommended and the successful lookups: 1 of 3 gives 33.33%,
  // rounded to two decimals.
  m_agent.SetLookupStatsForTests(0, 0, 3, 1);
  values = kxtest::Inspect("FilteringService.Policies.PolicyAgent");
  EXPECT_EQ("33.33%", values[12].second);
}

TEST_F(PolicyAgentFrameTest, ServerNamesResolveThroughTheResolver) {
  EXPECT_EQ("192.0.2.7", m_agent.GetDownloadServerIP());
  EXPECT_EQ("192.0.2.8", m_agent.GetRegkeyInfoServerIP());
  m_agent.shutdown();
  // The second name is one the resolver does not know. init() must still succeed, leave that
  // server's address text empty and resolve the other server as before.
  KxQRMSvrIniParameters::setServerNamesForTests("bp.example.test", "unknown.example.test", "info.example.test");
  EXPECT_NO_THROW(m_agent.init());
  EXPECT_EQ("", m_agent.GetDownloadServerIP());
  EXPECT_EQ("192.0.2.8", m_agent.GetRegkeyInfoServerIP());
}

TEST_F(PolicyAgentFrameTest, CountersCarryTheirNames) {
  // Expected values for each counter. The three per-second counters have type 0 and the percentage
  // has type 1; the category and the scale of 0 are common to all rows and are checked in the
  // loop.
  struct Row {
    const KxCounter& counter;
    const wchar_t* name;
    const wchar_t* description;
    std::uint32_t type;
  } rows[] = {
      {m_agent.GetLookupRateCounter(), L"Total Requests/sec", L"Total HTTP requests per second", 0},
      {m_agent.GetAllowedRateCounter(), L"Permitted Requests/sec", L"Total HTTP requests that are permitted per second",
       0},
      {m_agent.GetBlockedRateCounter(), L"Blocked Requests/sec", L"Total HTTP requests that are blocked per second", 0},
      {m_agent.GetUncategorizedRawCounter(), L"Uncategorized Requests (percent)",
       L"Percentage of requests that are uncategorized", 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(L"Kestrion", r.counter.GetCategory());
    EXPECT_EQ(r.name, r.counter.GetName());
    EXPECT_EQ(r.description, r.counter.GetDescription());
    EXPECT_EQ(r.type, r.counter.GetType());
    EXPECT_EQ(0, r.counter.GetScale());
  }
}

class PolicyAgentRoadTest : public ::testing::Test, public kxtest::PolicyAgentWorld {};

TEST_F(PolicyAgentRoadTest, SpecialCasesArePermittedBeforeAnyIdentification) {
  KxDisposition disp;
  // The host is written in mixed case to show that matching a server name ignores case.
  ASSERT_EQ(KxPolicyAgent::LOOKUP_OK, Lookup("http://BP.Example.TEST/x", disp));
  EXPECT_FALSE(disp.m_blockRequest);
  EXPECT_EQ(D::CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT, disp.m_loggingDisposition);
  EXPECT_EQ(146, disp.m_blockCategory.getNumber());
  // Zero role calls prove that the permit came before the user's roles were asked for. The request
  // still counts in the lookup rate, as the next check shows.
  EXPECT_EQ(0, m_roles.Calls());
  EXPECT_EQ(1u, m_agent.GetLookupRateCounter().GetCount());

  // The same address is passed twice; the set read back holds it once.
  m_agent.setPermittedHosts({KxInetAddress("192.0.2.50"), KxInetAddress("192.0.2.50")}, {"ok.example.test"});
  KxPolicyAgent::IpSet_t ips;
  KxPolicyAgent::DomainSet_t domains;
  m_agent.GetPermittedHosts(ips, domains);
  EXPECT_EQ(1u, ips.size());
  EXPECT_TRUE(m_agent.checkSpecialCases(KxUrl("http://ok.example.test/")));
  EXPECT_TRUE(m_agent.checkSpecialCases(KxUrl("http://192.0.2.50/")));
  m_agent.setPermittedHosts({KxInetAddress("192.0.2.51")}, {});
  EXPECT_FALSE(m_agent.checkSpecialCases(KxUrl("http://ok.example.test/")));
  EXPECT_FALSE(m_agent.checkSpecialCases(KxUrl("http://192.0.2.50/")));
  EXPECT_TRUE(m_agent.checkSpecialCases(KxUrl("http://192.0.2.51/")));
  // The agent's own servers, by name or by resolved address, stay special whatever the permitted
  // lists hold.
  EXPECT_TRUE(m_agent.checkSpecialCases(KxUrl("http://dl.example.test/")));
  EXPECT_TRUE(m_agent.checkSpecialCases(KxUrl("http://192.0.2.8/")));
}

// An unresolved server leaves an empty address text. If a URL without a host were compared with
// it, the two would be equal and the request would be permitted as a custom permit. The single
// role call shows that the request went on to the normal road.
TEST_F(PolicyAgentRoadTest, EmptyHostIsNotSpecialWithAnUnresolvedServer) {
  m_agent.shutdown();
  KxQRMSvrIniParameters::setServerNamesForTests("bp.example.test", "unknown.example.test", "info.example.test");
  m_agent.init();
  ASSERT_EQ("", m_agent.GetDownloadServerIP());
  KxDisposition disp;
  Lookup("example.test:443", disp);
  EXPECT_NE(D::CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT, disp.m_loggingDisposition);
  EXPECT_EQ(1, m_roles.Calls());
}

// A scripted protocol answer that blocks. The flag says whether the protocol policy asks for
// logging, which the lookup hands back through its logProtocol argument.
KxProtocolResult BlockedProtocol(bool logRequested) {
  KxProtocolResult r;
  r.m_disp.m_blockRequest = true;
  r.m_disp.m_loggingDisposition = D::PROTO_BLOCKED;
  r.m_logRequested = logRequested;
  return r;
}

TEST_F(PolicyAgentRoadTest, ProtocolRequestsGoToTheProtocolPolicyFirst) {
  // HTTPS without a protocol id: straight to the HTTP road.
  KxDisposition disp;
  Lookup("https://www.example.test/", disp);
  EXPECT_EQ(0, m_agent.Protocols().Calls());
  EXPECT_EQ(1, m_categories.Lookups());

  // With a protocol id set, the ftp request below is decided by the scripted protocol answer; the
  // category lookup count stays at 1.
  m_agent.Data().SetProtocolIds(0, 7, 0);
  m_agent.Protocols().Script({{KxProtocolLookup::LOOKUP_OK, BlockedProtocol(true)}});
  // The override ends 60 seconds after the world's Monday, so it is still running. It turns the
  // scripted block into a permit and clears logProtocol, although the script asked for logging.
  m_agent.Cache().Entry().SetPasswordOverrideTimeout(kxtest::kAgentWorldMonday + 60);
  KxUrl ftp("ftp://files.example.test/a.zip");
  bool logProtocol = true;
  EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, m_agent.lookup(ftp, m_user, m_source, KxPolicyAgent::GET, disp, logProtocol, nullptr));
  EXPECT_FALSE(disp.m_blockRequest);
  EXPECT_EQ(D::PASSWORD_OVERRIDER_NOT_BLOCKED, disp.m_loggingDisposition);
  EXPECT_FALSE(logProtocol);
  EXPECT_EQ(1, m_categories.Lookups());  // no HttpLookup

  // Without an override the same request keeps its block, the logging wish and the file type taken
  // from the URL's extension. The disposition is reset first so that nothing from the permitted
  // lookup can satisfy these checks.
  m_agent.Cache().Entry().SetPasswordOverrideTimeout(0);
  disp = KxDisposition();
  EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, m_agent.lookup(ftp, m_user, m_source, KxPolicyAgent::GET, disp, logProtocol, nullptr));
  EXPECT_TRUE(disp.m_blockRequest);
  EXPECT_EQ(1801, disp.m_blockCategory.getNumber());
  EXPECT_EQ(KxFileTypes::Instance().GetFileTypeId("zip"), disp.m_fileType);
  EXPECT_TRUE(logProtocol);
  // A find() result of 0 means that the response starts with this text, so the redirect to the
  // block page comes first.
  EXPECT_EQ(0u, disp.m_responseData.find("HTTP/1.0 302 Moved\r\nLocation: http://bp.example.test:15871/"));
  EXPECT_EQ(1u, m_agent.Cache().Calls().size());

  // A new user from the protocol lookup: asked twice, never more.
  KxProtocolResult redo;
  m_agent.Protocols().Script({{KxProtocolLookup::REDO_WITH_NEW_USER, redo},
                              {KxProtocolLookup::REDO_WITH_NEW_USER, redo},
                              {KxProtocolLookup::REDO_WITH_NEW_USER, redo}});
  // Earlier lookups have already raised the call count, so the limit is measured as a difference.
  // The third scripted answer is there to be used up, and counted, if the limit were to fail.
  const int before = m_agent.Protocols().Calls();
  KxProtocolResult result;
  m_agent.ProtocolLookup(7, 21, m_source, KxInetAddress(), m_user, nullptr, result);
  EXPECT_EQ(before + 2, m_agent.Protocols().Calls());
}

TEST_F(PolicyAgentRoadTest, ShortFormLeavesTheCloudIdSkipped) {
  KxDisposition disp;
  KxUrl url("http://www.example.test/");
  bool logProtocol = false;
  m_agent.lookup(url, m_user, m_source, KxPolicyAgent::GET, disp, logProtocol, nullptr);
  EXPECT_EQ(-2, disp.m_cloudAppId);
  EXPECT_EQ(0, m_casb.Requests());
}

TEST_F(PolicyAgentRoadTest, DestinationAddressText) {
  // Starts with text in it, to prove that a URL without an address clears the output instead of
  // leaving it alone.
  std::string ip = "x";
  KxPolicyAgent::GetDestIpFromUrl(KxUrl("http://example.test/"), ip);
  EXPECT_EQ("", ip);
  KxUrl resolved("http://example.test/");
  resolved.setIpAddress(KxInetAddress("192.0.2.7"));
  KxPolicyAgent::GetDestIpFromUrl(resolved, ip);
  EXPECT_EQ("192.0.2.7", ip);
}

// Either cause is enough alone: category 151 without a recommendation, or a recommendation with
// category 100. Category 100 without one is the control case and must leave the attribute off.
TEST_F(PolicyAgentRoadTest, DynamicContentOrRecommendationSetsTheAttribute) {
  KitCategoryAgent::Answer dynamic;
  dynamic.numbers = {151};
  m_categories.Script("http://dyn.example.test/", dynamic);
  KitCategoryAgent::Answer recommended;
  recommended.numbers = {100};
  recommended.recommend = true;
  m_categories.Script("http://rec.example.test/", recommended);
  KitCategoryAgent::Answer plain;
  plain.numbers = {100};
  m_categories.Script("http://plain.example.test/", plain);
  for (const auto& [url, expected] : std::vector<std::pair<std::string, bool>>{
           {"http://dyn.example.test/", true}, {"http://rec.example.test/", true}, {"http://plain.example.test/", false}}) {
    KxDisposition disp;
    Lookup(url, disp);
    EXPECT_EQ(expected, disp.m_urlAttributes.getRecommendRealTimeContentScanning()) << url;
  }
}

TEST_F(PolicyAgentRoadTest, StageMarksOnARealConnection) {
  KitCategoryAgent::Answer answer;
  answer.numbers = {100};
  m_categories.Script("http://www.example.test/", answer);
  KitCategoryAgent::Answer blocked;
  blocked.numbers = {200};
  m_categories.Script("http://bad.example.test/", blocked);
  // This policy blocks category 200 alone, so of the two scripted hosts only bad.example.test is
  // blocked.
  m_agent.Cache().SetPolicy(new KitPolicy(L"Default", KitPolicy::Blocks(200)));
  struct Case {
    const char* url;
    std::vector<int> stages;
    const char* last;
  } cases[] = {
      {"http://www.example.test/", {19, 21, 22, 23, 24, 25, 26, 61, 27, 30, 29, 31}, "checking post conditions"},
      {"http://bad.example.test/", {19, 21, 22, 23, 24, 25, 26, 61, 27, 30, 29, 31, 32}, "creating block redirect"},
  };
  for (const Case& c : cases) {
    // A new connection for each case, so the stage counts start afresh. Each listed stage must be
    // marked exactly once; their order is not checked, apart from the text of the last state. A
    // block adds stage 32.
    KxDALTConnection connection;
    KxDisposition disp;
    Lookup(c.url, disp, KxPolicyAgent::GET, {}, &connection);
    for (int stage : c.stages) EXPECT_EQ(1u, connection.m_stateCount[stage].load()) << c.url << " stage " << stage;
    EXPECT_STREQ(c.last, connection.m_state.get()) << c.url;
  }
}

}  // namespace
