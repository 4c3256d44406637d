// User identification, categories and keywords, and the cloud-application
// and policy decisions of the policy agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxPolicyAgentTestWorld.h"
#include "KxFixedCategories.h"
#include "KxOutsideWait.h"
#include "LogCapture.h"

namespace {

using kxtest::KitCategoryAgent;
using kxtest::KitCloudPolicy;
using kxtest::KitPolicy;
typedef KxDisposition D;

class PolicyAgentIdentifyTest : public ::testing::Test, public kxtest::PolicyAgentWorld {
 protected:
  bool Identify(KxUser& user, KxPolicyAgent::Method method, bool https, KxDisposition& disp) {
    KxUrl url("http://www.example.test/");
    KxPolicyAgent::HttpLookupCommonData data(url, user, m_source, method, disp);
    return m_agent.CheckAndUpdateUser(data, https);
  }
  void SetManual(std::time_t expiry) {
    KxUserMap::Itself().ResetForTests();
    KxUserMap::userAuth_t auth;
    auth.name = L"WinNT://corp/manual";
    auth.duration = 600;
    auth.timeout = expiry;
    KxUserMap::Itself().SetUserAuth(m_source, auth);
  }
  void SelectiveType(int type) {
    SelectiveAuthConfig_wt config;
    config.selectiveAuthClientList.push_back({KxInetAddress("10.1.1.0"), KxInetAddress("10.1.1.255"),
                                              static_cast<KxSelectiveAuthType>(type)});
    KxQRMSvrIniParameters::setSelectiveManualAuthEnabled(true);
    m_agent.GetSelectiveAuthForTests().Load(config);
  }
  // A statistic as the inspection reports it ("" when missing).
  static std::string Stat(const char* inspectable, const char* key) {
    for (const auto& kv : kxtest::Inspect(inspectable)) {
      if (kv.first == key) return kv.second;
    }
    return std::string();
  }
  static std::string AgentStat(const char* key) { return Stat("FilteringService.Policies.PolicyAgent", key); }
  // A lookup that must hand off: the peer it handed off at ("" when it did
  // not). A numeric host, so no name server comes first.
  std::string HandsOffAt() {
    KxDisposition disp;
    try {
      Lookup("http://192.0.2.10/", disp);
    } catch (const KxOutsideWait::HandOff& handOff) {
      return handOff.what;
    }
    return std::string();
  }
};

TEST_F(PolicyAgentIdentifyTest, AccountOverrideWinsUnlessTheStateServerCancelledIt) {
  const std::time_t now = kxtest::kAgentWorldMonday;
  KxOverrideUserMap::Itself().Set(m_source, L"WinNT://corp/boss", 600, now + 600);
  SelectiveType(2);
  KxUser user(L"WinNT://corp/ann");
  KxDisposition disp;
  EXPECT_FALSE(Identify(user, KxPolicyAgent::GET, false, disp));
  EXPECT_EQ(L"WinNT://corp/boss", user.getPath());
  EXPECT_EQ(1u, m_state.Calls().size());

  // Cancelled: the state server answers a change and empties the map.
  m_state.SetReauth(true);
  m_state.m_onReauth = [] { KxOverrideUserMap::Itself().ResetForTests(); };
  KxUser ann(L"WinNT://corp/ann");
  SelectiveType(0);
  EXPECT_FALSE(Identify(ann, KxPolicyAgent::GET, false, disp));
  EXPECT_EQ(L"WinNT://corp/ann", ann.getPath());
}

// A lookup that meets a remote peer on a thread that may not wait is handed
// on and decided again from its start: the request counts once, and the
// remote transaction-id service is asked once, by the run that may wait.
TEST_F(PolicyAgentIdentifyTest, AHandedOffLookupCountsOnceAndAsksTheRemotePeerOnce) {
  using Mode = KxOutsideWait::Mode;
  m_transId.SetRemote(true);
  m_transId.Set(L"WinNT://corp/xid");
  const std::uint32_t requests = m_agent.GetLookupRateCounter().GetCount();
  KxOutsideWait::Counted counted;
  {
    KxOutsideWait::Scope loop(Mode::kHandOff, &counted);
    KxDisposition disp;
    EXPECT_THROW(Lookup("http://www.example.test/", disp), KxOutsideWait::HandOff);
  }
  EXPECT_EQ(requests + 1, m_agent.GetLookupRateCounter().GetCount()) << "counted before the hand-off";
  EXPECT_EQ(0, m_transId.Count("GetUserForAddress")) << "asked on a thread that may not wait";
  {
    KxOutsideWait::Scope worker(Mode::kWait, &counted);
    KxDisposition disp;
    EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, Lookup("http://www.example.test/", disp));
  }
  EXPECT_EQ(requests + 1, m_agent.GetLookupRateCounter().GetCount());
  EXPECT_EQ(1, m_transId.Count("GetUserForAddress"));

  // Refused (the waiting workers full): decided without asking, counted once.
  {
    KxOutsideWait::Scope refused(Mode::kRefuse);
    KxDisposition disp;
    EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, Lookup("http://www.example.test/", disp));
  }
  EXPECT_EQ(requests + 2, m_agent.GetLookupRateCounter().GetCount());
  EXPECT_EQ(1, m_transId.Count("GetUserForAddress"));
}

// Handed off at the state server's re-authentication check: the loop's run
// counted the check, the run that waits counts the answer; each once.
TEST_F(PolicyAgentIdentifyTest, AReauthAnswerIsCountedByTheRunThatWaitedForIt) {
  using Mode = KxOutsideWait::Mode;
  KxOverrideUserMap::Itself().Set(m_source, L"WinNT://corp/boss", 600, kxtest::kAgentWorldMonday + 600);
  m_state.SetRemote(true);
  m_state.SetReauth(true);
  const std::string checks = AgentStat("checkReauthFromStateServer");
  const std::string answers = AgentStat("reauthFromStateServer");
  ASSERT_EQ("0", checks);
  ASSERT_EQ("0", answers);
  KxOutsideWait::Counted counted;
  {
    KxOutsideWait::Scope loop(Mode::kHandOff, &counted);
    EXPECT_EQ("state server", HandsOffAt());
  }
  EXPECT_EQ("1", AgentStat("checkReauthFromStateServer"));
  EXPECT_EQ(0u, m_state.Calls().size()) << "asked on a thread that may not wait";
  {
    KxOutsideWait::Scope worker(Mode::kWait, &counted);
    KxDisposition disp;
    EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, Lookup("http://192.0.2.10/", disp));
  }
  EXPECT_EQ(1u, m_state.Calls().size());
  EXPECT_EQ("1", AgentStat("checkReauthFromStateServer"));
  EXPECT_EQ("1", AgentStat("reauthFromStateServer")) << "the answer the waiting run had";
}

// The override ends between the loop's run (counted the request and the
// check, then handed off) and the waiting run (no check now, but the
// selective-authentication lookup): each count made once, none lost.
TEST_F(PolicyAgentIdentifyTest, AChangeBetweenTheRunsDoesNotMoveWhatIsSkipped) {
  using Mode = KxOutsideWait::Mode;
  KxOverrideUserMap::Itself().Set(m_source, L"WinNT://corp/boss", 600, kxtest::kAgentWorldMonday + 600);
  m_state.SetRemote(true);
  const char* const kSelective = "FilteringService.Policies.SelectiveAuth";
  const std::uint32_t requests = m_agent.GetLookupRateCounter().GetCount();
  ASSERT_EQ("0", Stat(kSelective, "numLookups"));
  KxOutsideWait::Counted counted;
  {
    KxOutsideWait::Scope loop(Mode::kHandOff, &counted);
    EXPECT_EQ("state server", HandsOffAt());
  }
  EXPECT_EQ("0", Stat(kSelective, "numLookups")) << "the override comes first";
  KxOverrideUserMap::Itself().ResetForTests();
  {
    KxOutsideWait::Scope worker(Mode::kWait, &counted);
    KxDisposition disp;
    EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, Lookup("http://192.0.2.10/", disp));
  }
  EXPECT_EQ(requests + 1, m_agent.GetLookupRateCounter().GetCount());
  EXPECT_EQ("1", AgentStat("checkReauthFromStateServer"));
  EXPECT_EQ("1", Stat(kSelective, "numLookups")) << "first made by the second run";
}

TEST_F(PolicyAgentIdentifyTest, SourcesInTheirOrder) {
  const std::time_t now = kxtest::kAgentWorldMonday;
  // Type 0 with a user: kept, transparent identification not asked.
  SelectiveType(0);
  KxUser ann(L"WinNT://corp/ann");
  KxDisposition disp;
  EXPECT_FALSE(Identify(ann, KxPolicyAgent::GET, false, disp));
  EXPECT_EQ(L"WinNT://corp/ann", ann.getPath());
  EXPECT_EQ(0, m_transId.Count("GetUserForAddress"));

  // No user: the transparent-identification answer, no manual check.
  m_transId.Set(L"WinNT://corp/xid");
  KxUser nobody{KxWString()};
  EXPECT_FALSE(Identify(nobody, KxPolicyAgent::GET, false, disp));
  EXPECT_EQ(L"WinNT://corp/xid", nobody.getPath());

  // Type 2 drops the user and checks manual authentication: no map entry.
  SelectiveType(2);
  KxUser dropped(L"WinNT://corp/ann");
  EXPECT_TRUE(Identify(dropped, KxPolicyAgent::GET, false, disp));
  EXPECT_TRUE(dropped.getPath().empty());
  EXPECT_TRUE(disp.m_blockRequest);
  EXPECT_EQ(D::AUTHENTICATION_REQUIRED_BLOCKED, disp.m_loggingDisposition);

  // An entry that expired 60 s ago: found by a POST (grace 120 s), not a GET.
  SetManual(now - 60);
  KxUser post{KxWString()}, get{KxWString()};
  KxDisposition postDisp, getDisp;
  EXPECT_FALSE(Identify(post, KxPolicyAgent::POST, false, postDisp));
  EXPECT_EQ(L"WinNT://corp/manual", post.getPath());
  EXPECT_TRUE(Identify(get, KxPolicyAgent::GET, false, getDisp));

  // HTTPS grace 300 s wins over the POST grace.
  SetManual(now - 200);
  KxQRMSvrIniParameters::setManualAuthGracesForTests(120, 300);
  KxUser httpsPost{KxWString()};
  EXPECT_FALSE(Identify(httpsPost, KxPolicyAgent::POST, true, postDisp));
  KxQRMSvrIniParameters::setManualAuthGracesForTests(120, 0);
  KxUser plainPost{KxWString()};
  KxDisposition plainDisp;
  EXPECT_TRUE(Identify(plainPost, KxPolicyAgent::POST, false, plainDisp));
}

class PolicyAgentCategoryTest : public ::testing::Test, public kxtest::PolicyAgentWorld {
 protected:
  std::vector<cKXCategory> Categorise(const std::string& url, KxDisposition& disp,
                                      const std::vector<unsigned short>& partner = {},
                                      std::vector<cKXCategory>* original = nullptr, bool* securityCats = nullptr) {
    KxUrl u(url);
    std::vector<cKXCategory> categories, originals;
    KxUrl embedded;
    bool a = false, b = false, c = false, d = false, e = false;
    KxPolicyAgent::HttpLookupCategoryCommonFlags flags(a, b, c, d, e);
    KxPolicyAgent::KeywordMatches_t keywords;
    m_agent.HandleCategoriesAndKeywords(u, categories, embedded, flags, keywords, originals, disp, {}, partner, 0,
                                        nullptr);
    if (original) *original = originals;
    if (securityCats) *securityCats = d;
    return categories;
  }
  static std::vector<int> Numbers(const std::vector<cKXCategory>& cats) {
    std::vector<int> out;
    for (const cKXCategory& c : cats) out.push_back(c.getNumber());
    return out;
  }
  static std::vector<int> Reasons(const std::vector<cKXCategory>& cats) {
    std::vector<int> out;
    for (const cKXCategory& c : cats) out.push_back(c.getReason());
    return out;
  }
  std::string Stat(const std::string& key) {
    for (const auto& kv : kxtest::Inspect("FilteringService.Policies.PolicyAgent")) {
      if (kv.first == key) return kv.second;
    }
    return "<none>";
  }
};

TEST_F(PolicyAgentCategoryTest, UncategorisedAndKeywordOnly) {
  KxDisposition disp;
  std::vector<cKXCategory> original;
  EXPECT_EQ(std::vector<int>{153}, Numbers(Categorise("http://none.example.test/", disp, {}, &original)));
  EXPECT_EQ(std::vector<int>{153}, Numbers(original));
  EXPECT_TRUE(disp.m_urlAttributes.getRecommendRealTimeContentScanning());
  EXPECT_EQ("1", Stat("uncategorizedLookups"));
  EXPECT_EQ("1", Stat("recommendedRealTimeLookups"));

  m_keywords.Script("http://kw.example.test/", 300, "kw");
  KxDisposition kwDisp;
  const auto cats = Categorise("http://kw.example.test/", kwDisp);
  EXPECT_EQ(std::vector<int>{300}, Numbers(cats));
  EXPECT_EQ(std::vector<int>{8}, Reasons(cats));
  EXPECT_EQ("2", Stat("uncategorizedLookups"));
}

// A run that categorised an uncategorised URL, then handed off at a later
// wait, and the run after it: the request's statistics count once.
TEST_F(PolicyAgentCategoryTest, AnUncategorisedLookupCountsOnceOverAHandOff) {
  KitCategoryAgent::Answer recommend;
  recommend.recommend = true;
  m_categories.Script("http://scan.example.test/", recommend);
  struct Case {
    const char* url;
    const char* recommended;  // the engine's advice and the empty answer each count
  };
  int requests = 0;
  for (const Case& c : {Case{"http://none.example.test/", "1"}, Case{"http://scan.example.test/", "3"}}) {
    SCOPED_TRACE(c.url);
    ++requests;
    KxOutsideWait::Counted counted;
    {
      KxOutsideWait::Scope loop(KxOutsideWait::Mode::kHandOff, &counted);
      KxDisposition disp;
      Categorise(c.url, disp);
      EXPECT_THROW(KxOutsideWait::Allowed("state server"), KxOutsideWait::HandOff);
    }
    {
      KxOutsideWait::Scope worker(KxOutsideWait::Mode::kWait, &counted);
      KxDisposition disp;
      Categorise(c.url, disp);
      EXPECT_TRUE(disp.m_urlAttributes.getRecommendRealTimeContentScanning());
    }
    EXPECT_EQ(c.recommended, Stat("recommendedRealTimeLookups"));
    EXPECT_EQ(std::to_string(requests), Stat("totalLookups"));
    EXPECT_EQ(std::to_string(requests), Stat("uncategorizedLookups"));
  }
}

TEST_F(PolicyAgentCategoryTest, PartnerCategoriesComeFirst) {
  KitCategoryAgent::Answer answer;
  answer.numbers = {100};
  answer.reasons = {3};
  m_categories.Script("http://p.example.test/", answer);
  KxDisposition disp;
  std::vector<cKXCategory> original;
  const auto cats = Categorise("http://p.example.test/", disp, {200, 999, 300}, &original);
  EXPECT_EQ((std::vector<int>{200, 300, 100}), Numbers(original));
  EXPECT_EQ((std::vector<int>{9, 9, 3}), Reasons(original));
  EXPECT_EQ("1", Stat("successfulRealTimeLookups"));
  EXPECT_EQ(200, disp.m_blockCategory.getNumber());
}

TEST_F(PolicyAgentCategoryTest, StatisticsHalve) {
  m_agent.SetLookupStatsForTests(1048576, 524288, 0, 0);
  KxDisposition disp;
  Categorise("http://none.example.test/", disp);
  EXPECT_EQ("524288", Stat("totalLookups"));
  EXPECT_EQ("262144", Stat("uncategorizedLookups"));
  EXPECT_EQ(50u, m_agent.GetUncategorizedRawCounter().GetCount());
}

TEST_F(PolicyAgentCategoryTest, FilterByReputationAndSecurityOverride) {
  auto cat = [](int n, int rep, int reason) {
    cKXCategory c(n, 0, nullptr, 0, rep);
    c.setReason(reason);
    return c;
  };
  m_agent.GetValueClassData().SetForTests({{4, 50}});
  struct Case {
    const char* name;
    std::vector<cKXCategory> in;
    bool override;
    std::vector<int> out;
    bool securityOverride;
  } cases[] = {
      {"reputations", {cat(1, 90, 0), cat(2, 90, 0), cat(3, 40, 0)}, false, {1, 2}, false},
      {"unrated top keeps zero", {cat(1, 65535, 0), cat(2, 0, 0), cat(3, 40, 0)}, false, {1, 2}, false},
      {"custom plus security", {cat(7, 90, 6), cat(50, 65535, 0)}, true, {7, 50}, true},
      {"custom alone", {cat(7, 90, 6), cat(8, 65535, 0)}, true, {7}, false},
      {"permitted custom dropped", {cat(7, 90, 6), cat(9, 90, 5)}, true, {7}, false},
  };
  for (Case& c : cases) {
    kxtest::LogCapture log("FilteringService.Policies.Lookup");
    bool found = false, foundOverride = false;
    m_agent.FilterCategories(c.in, c.override, found, foundOverride);
    EXPECT_EQ(c.out, Numbers(c.in)) << c.name;
    EXPECT_EQ(c.securityOverride, foundOverride) << c.name;
    EXPECT_EQ(c.securityOverride,
              log.Has(kstr::diag::LV_INFO, "KxPolicyAgent::FilterCategories: overriding custom URL with security cat 50"))
        << c.name;
  }
  KitCategoryAgent::Answer single;
  single.numbers = {50};
  m_categories.Define(50, 65535);
  m_categories.Script("http://sec.example.test/", single);
  KxDisposition disp;
  bool security = false;
  EXPECT_EQ(std::vector<int>{50}, Numbers(Categorise("http://sec.example.test/", disp, {}, nullptr, &security)));
  EXPECT_TRUE(security);
}

TEST_F(PolicyAgentCategoryTest, FileTypeFromTheEmbeddedUrlAndMaskedLog) {
  KitCategoryAgent::Answer answer;
  answer.numbers = {100};
  answer.embedded = "http://inner.example.test/setup.exe";
  m_categories.Script("http://outer.example.test/page.html", answer);
  KxDisposition disp;
  Categorise("http://outer.example.test/page.html", disp);
  EXPECT_EQ(KxFileTypes::Instance().GetFileTypeId("exe"), disp.m_fileType);

  kxtest::LogCapture log("FilteringService.Policies.Lookup");
  KxDisposition masked;
  Categorise("http://u:secret@h.example.test/x", masked);
  EXPECT_TRUE(log.Contains("KxPolicyAgent::HttpLookup: Categories for http://u:****@h.example.test/x: 153 (0) "));
  EXPECT_FALSE(log.Contains("secret"));
}

// The broker's category data may lack 153: the lookup still decides, and the
// gap is warned about once, not per lookup.
const kxtest::ResetHook g_fixedCategoriesReset("KxFixedCategories", [] { KxFixedCategories::ResetForTests(); });

TEST_F(PolicyAgentCategoryTest, MissingUncategorisedCategoryStillDecides) {
  m_categories.Undefine(153);
  kxtest::LogCapture log("FilteringService.Categories.Lookup");
  for (int i = 0; i < 3; ++i) {
    KxDisposition disp;
    EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, Lookup("http://none.example.test/", disp)) << i;
    EXPECT_TRUE(disp.m_urlAttributes.getRecommendRealTimeContentScanning());
  }
  int warnings = 0;
  for (const auto& line : log.Lines()) warnings += line.find("category 153 is not in the category data") != std::string::npos;
  EXPECT_EQ(1, warnings);
}

class PolicyAgentCloudTest : public ::testing::Test, public kxtest::PolicyAgentWorld {};

TEST_F(PolicyAgentCloudTest, BothMatchedTable) {
  using namespace KxPolicyDefs;
  struct Row {
    KxBlockingMode full, embedded, result;
    bool copy;
    const char* line;
    kstr::diag::KxLevel level;
  } rows[] = {
      {CLOUDAPP_PERMIT, CLOUDAPP_PERMIT, CLOUDAPP_PERMIT, false,
       "Full URL and embedded URL both permitted, will return permit and cloud app for full URL", kstr::diag::LV_DEBUG},
      {CLOUDAPP_PERMIT, CLOUDAPP_BLOCK, CLOUDAPP_BLOCK, true,
       "Full URL permitted, embedded URL blocked, will return block and cloud app for embedded URL", kstr::diag::LV_DEBUG},
      {CLOUDAPP_PERMIT, CLOUDAPP_NO_POLICY_MATCH, CLOUDAPP_PERMIT, false,
       "Full URL permitted, embedded URL not matched, will return permit and cloud app for full URL",
       kstr::diag::LV_DEBUG},
      {CLOUDAPP_BLOCK, CLOUDAPP_PERMIT, CLOUDAPP_BLOCK, false,
       "Full URL blocked, embedded URL permitted, will return block and cloud app for full URL", kstr::diag::LV_DEBUG},
      {CLOUDAPP_BLOCK, CLOUDAPP_BLOCK, CLOUDAPP_BLOCK, false,
       "Full URL and embedded URL both blocked, will return block and cloud app for full URL", kstr::diag::LV_DEBUG},
      {CLOUDAPP_BLOCK, PERMIT, CLOUDAPP_BLOCK, false,
       "Full URL blocked, embedded URL not matched, will return block and cloud app for full URL", kstr::diag::LV_DEBUG},
      {CLOUDAPP_NO_POLICY_MATCH, CLOUDAPP_PERMIT, CLOUDAPP_PERMIT, true,
       "Full URL not matched, embedded URL permitted, will return permit and cloud app for embedded URL",
       kstr::diag::LV_DEBUG},
      {CLOUDAPP_NO_POLICY_MATCH, CLOUDAPP_BLOCK, CLOUDAPP_BLOCK, true,
       "Full URL not matched, embedded URL blcoked, will return block and cloud app for embedded URL",
       kstr::diag::LV_DEBUG},
      {CLOUDAPP_NO_POLICY_MATCH, QUOTA, CLOUDAPP_NO_POLICY_MATCH, false,
       "Full URL and embedded URL both not matched, do nothing", kstr::diag::LV_DEBUG},
      {QUOTA, CLOUDAPP_BLOCK, QUOTA, false, "Unexpected full URL disposition, do nothing", kstr::diag::LV_WARN},
  };
  for (const Row& r : rows) {
    kxtest::LogCapture log("FilteringService.Policies.Lookup");
    KxDisposition full, embedded;
    full.m_cloudAppId = 1;
    embedded.m_cloudAppId = 2;
    EXPECT_EQ(r.result, m_agent.GetCloudPolicyDispWhenBothMatched(full, r.full, embedded, r.embedded)) << r.line;
    EXPECT_EQ(r.copy ? 2 : 1, full.m_cloudAppId) << r.line;
    EXPECT_TRUE(log.Has(r.level, r.line)) << r.line;
  }
}

TEST_F(PolicyAgentCloudTest, EmbeddedFlagTable) {
  struct Row {
    int full, embedded;
    bool one, both;
    int idAfter;
  } rows[] = {{5, 6, false, true, 5}, {5, 0, true, false, 5}, {0, 6, true, false, 6}, {0, 0, false, false, 0}};
  for (const Row& r : rows) {
    KxDisposition full, embedded;
    full.m_cloudAppId = r.full;
    embedded.m_cloudAppId = r.embedded;
    bool one = false, both = false;
    m_agent.CheckEmbeddedUrlCloudPolicyLookupFlag(full, embedded, one, both);
    EXPECT_EQ(r.one, one) << r.full << "/" << r.embedded;
    EXPECT_EQ(r.both, both) << r.full << "/" << r.embedded;
    EXPECT_EQ(r.idAfter, full.m_cloudAppId);
  }
}

TEST_F(PolicyAgentCloudTest, SkippingTheAgent) {
  kxtest::LogCapture log("FilteringService.Policies.Lookup");
  CloudAppCacheEntry entry;
  entry.SetPolicy(CloudAppPolicyRef_t(new KitCloudPolicy(L"C", 0, false)));
  KxUrl url("http://app.example.test/");
  bool a = false, b = false, c = false, d = false;
  KxPolicyAgent::HttpLookupCloudAppCommonFlags flags(a, b, c, d);
  KxDisposition disp, embedded;
  disp.m_cloudAppId = 0;
  m_agent.HandleCasbAppLookup(url, KxUrl(), entry, disp, embedded, flags);
  EXPECT_EQ(-2, disp.m_cloudAppId);
  EXPECT_EQ(-2, embedded.m_cloudAppId);
  EXPECT_TRUE(log.Contains("CASB lookup was skipped!"));

  // Conditional lookup with no rule; a private address; no set loaded.
  m_casb.SetSwitches(true, false);
  EXPECT_FALSE(m_agent.ShouldDoCasbLookup(url, entry));
  m_casb.SetSwitches(false, true);
  KxUrl privateUrl("http://10.0.0.5/");
  privateUrl.setIpAddress(KxInetAddress("10.0.0.5"));
  EXPECT_FALSE(m_agent.ShouldDoCasbLookup(privateUrl, entry));
  m_casb.SetSwitches(false, false);
  log.Clear();
  EXPECT_FALSE(m_agent.ShouldDoCasbLookup(url, entry));
  EXPECT_TRUE(log.Contains("No CASB filter loaded from Policy DB"));
  EXPECT_EQ(0, m_casb.Requests());
}

TEST_F(PolicyAgentCloudTest, SanctionedOnlyClearsTheApplicationData) {
  m_agent.Data().SetSessionSettings(60, true, true);
  kxtest::KitCasbAgent::App sanctioned;
  sanctioned.id = 0;
  sanctioned.sanctioned = true;
  sanctioned.typeId = 12;
  sanctioned.name = "x";
  for (int code : {D::FILTERED_AND_PASSED, D::CLOUD_APPLICATION_BLOCKED}) {
    KxDisposition cloud;
    cloud.m_cloudAppIsSanctionedApp = true;
    cloud.m_cloudAppName = "x";
    cloud.m_cloudAppTypeName = "t";
    cloud.m_cloudAppRiskLevel = 3;
    cloud.m_cloudAppTypeId = 12;
    cloud.m_loggingDisposition = code;
    bool a = false, b = false, c = false, only = true;
    KxPolicyAgent::HttpLookupCloudAppCommonFlags flags(a, b, c, only);
    m_agent.SetSanctionedAppDisp(cloud, KxDisposition(), false, flags);
    EXPECT_EQ(0, cloud.m_cloudAppId);
    EXPECT_EQ("", cloud.m_cloudAppName);
    EXPECT_EQ("", cloud.m_cloudAppTypeName);
    EXPECT_EQ(0, cloud.m_cloudAppRiskLevel);
    EXPECT_EQ(12, cloud.m_cloudAppTypeId);
    EXPECT_EQ(code == D::CLOUD_APPLICATION_BLOCKED ? D::CLOUD_APPLICATION_BLOCKED : D::SANCTIONED_APPLICATION_FORWARD,
              cloud.m_loggingDisposition);
  }
}

class PolicyAgentDecisionTest : public ::testing::Test, public kxtest::PolicyAgentWorld {
 protected:
  PolicyAgentDecisionTest() {
    KitCategoryAgent::Answer answer;
    answer.numbers = {200};
    m_categories.Script("http://app.example.test/", answer);
    m_agent.Cache().SetPolicy(new KitPolicy(L"Http", KitPolicy::Blocks(200)));
    m_agent.Data().SetSessionSettings(60, false, true);  // "selected": the agent is asked
    kxtest::KitCasbAgent::App app;
    app.id = 42;
    app.name = "Box";
    m_casb.Script("http://app.example.test/", app);
  }
};

TEST_F(PolicyAgentDecisionTest, ExceptionsDecideFirst) {
  kxtest::LogCapture log("FilteringService.Policies.Lookup");
  m_agent.Exceptions().m_script = {true, true, D::BLOCKED_BY_POLICY_EXCEPTION, "Exc", false};
  m_agent.CloudCache().SetPolicy(new KitCloudPolicy(L"Cloud", KxPolicyDefs::CLOUDAPP_PERMIT));
  KxDisposition disp;
  Lookup("http://app.example.test/", disp);
  EXPECT_TRUE(disp.m_blockRequest);
  EXPECT_EQ(D::BLOCKED_BY_POLICY_EXCEPTION, disp.m_loggingDisposition);
  EXPECT_EQ("Exc", disp.m_policyDetail);
  EXPECT_FALSE(log.Contains("Policy Exception matched:"));

  m_agent.Exceptions().m_script = {};
  m_agent.ReferExceptions().m_script = {true, false, D::REFERRER_OVERRIDER_NOT_BLOCKED, "Ref", false};
  KxDisposition refer;
  Lookup("http://app.example.test/", refer);
  EXPECT_FALSE(refer.m_blockRequest);
  EXPECT_EQ(D::REFERRER_OVERRIDER_NOT_BLOCKED, refer.m_loggingDisposition);
  EXPECT_TRUE(log.Contains("Policy Exception matched: false, no URL Policy Exception matched: true"));

  // A permitting exception with security override is passed over when
  // security categories were found.
  m_agent.ReferExceptions().m_script = {};
  m_agent.Exceptions().m_script = {true, false, D::PERMITTED_BY_POLICY_EXCEPTION, "Sec", true};
  m_agent.GetValueClassData().SetForTests({{4, 200}});
  m_agent.CloudCache().SetPolicy(new KitCloudPolicy(L"Cloud", 0));
  KxDisposition passed;
  Lookup("http://app.example.test/", passed);
  EXPECT_TRUE(passed.m_blockRequest);
  EXPECT_NE("Sec", passed.m_policyDetail);
}

TEST_F(PolicyAgentDecisionTest, CloudPolicyAndHttpPolicy) {
  m_agent.CloudCache().SetPolicy(new KitCloudPolicy(L"Cloud", KxPolicyDefs::CLOUDAPP_BLOCK));
  m_agent.Cache().SetPolicy(new KitPolicy(L"Http"));  // permits
  KxUrl url("http://app.example.test/");
  KxUser user{KxWString()};
  KxDisposition disp;
  KxPolicyAgent::HttpLookupCommonData data(url, user, m_source, KxPolicyAgent::GET, disp);
  bool a = false, b = false, c = false, d = false, e = false;
  KxPolicyAgent::HttpLookupCategoryCommonFlags catFlags(a, b, c, d, e);
  bool one = true, both = false, matched = false, only = false;
  KxPolicyAgent::HttpLookupCloudAppCommonFlags cloudFlags(one, both, matched, only);
  KxDisposition cloud, embedded;
  cloud.m_cloudAppId = 42;
  const KxPolicyCacheEntry entry = m_agent.Cache().GetPolicy(user, m_source, nullptr);
  const CloudAppCacheEntry cloudEntry = m_agent.CloudCache().GetPolicy(user, m_source, nullptr);
  m_agent.HandlePolicyLookup(entry, cloudEntry, data, 0, KxUrl(), KxUrl(), {}, catFlags, cloudFlags, cloud, embedded,
                             nullptr);
  EXPECT_TRUE(matched);
  EXPECT_EQ(D::CLOUD_APPLICATION_BLOCKED, cloud.m_loggingDisposition);
  EXPECT_EQ("Cloud", cloud.m_policyDetail);
  EXPECT_EQ(D::CATEGORY_NOT_BLOCKED, disp.m_loggingDisposition);
  EXPECT_EQ("", disp.m_policyDetail);

  // Mode 7 or an empty slot: the HTTP answer and name.
  for (int mode : {int(KxPolicyDefs::CLOUDAPP_NO_POLICY_MATCH), 0}) {
    m_agent.CloudCache().SetPolicy(new KitCloudPolicy(L"Cloud", mode));
    const CloudAppCacheEntry e2 = m_agent.CloudCache().GetPolicy(user, m_source, nullptr);
    KxDisposition d2, c2, em2;
    KxPolicyAgent::HttpLookupCommonData data2(url, user, m_source, KxPolicyAgent::GET, d2);
    matched = false;
    m_agent.HandlePolicyLookup(entry, e2, data2, 0, KxUrl(), KxUrl(), {}, catFlags, cloudFlags, c2, em2, nullptr);
    EXPECT_FALSE(matched) << mode;
    EXPECT_EQ("Http", d2.m_policyDetail) << mode;
  }

  // An empty HTTP slot leaves the disposition but writes the name.
  m_agent.Cache().SetPolicy(new KitPolicy(L"Empty", [](const std::vector<cKXCategory>&, const KxTimePeriod*,
                                                      KxDisposition&) {}));
  const KxPolicyCacheEntry emptyEntry = m_agent.Cache().GetPolicy(user, m_source, nullptr);
  KxDisposition d3;
  d3.m_loggingDisposition = D::KEYWORD_BLOCKED;
  KxPolicyAgent::HttpLookupCommonData data3(url, user, m_source, KxPolicyAgent::GET, d3);
  one = false;
  KxDisposition c3, em3;
  m_agent.HandlePolicyLookup(emptyEntry, cloudEntry, data3, 0, KxUrl(), KxUrl(), {}, catFlags, cloudFlags, c3, em3,
                             nullptr);
  EXPECT_EQ(D::KEYWORD_BLOCKED, d3.m_loggingDisposition);
  EXPECT_EQ("Empty", d3.m_policyDetail);
}

}  // namespace
