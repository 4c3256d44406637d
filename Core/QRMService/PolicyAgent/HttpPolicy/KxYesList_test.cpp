/*
 * Tests yes lists alone and combined, and the choice of a strategy by time of week. Strategies are
 * asked directly through Decide or, in the last test, through a policy under a fake clock. The
 * expected values cover the block flag together with the logging code, since different reasons can
 * lead to the same flag.
 */
#include "KxYesList.h"

#include <gtest/gtest.h>

#include <vector>

#include "FakeClock.h"
#include "KxAlwaysBlock.h"
#include "KxCategoryAgent.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxPolicy.h"
#include "KxStrategySet.h"
#include "LogCapture.h"
#include "ScopedTimeZone.h"

namespace {

using namespace KxPolicyDefs;

// The default reputation serves as "no reputation", which the security override requires; passing
// 3 instead switches the override off for that category.
cKXCategory YesCat(std::uint16_t number, std::uint16_t reputation = 65535) {
  return cKXCategory(number, 0, nullptr, 0, reputation);
}

class YesListTest : public ::testing::Test {
 protected:
  KxDisposition Decide(const KxStrategy& s, const char* url, const std::vector<cKXCategory>& cats = {}) {
    KxDisposition d;
    s.GetDisposition(cats, KxUrl(url), d);
    return d;
  }
  kxtest::PolicyWorld m_world;
};

TEST_F(YesListTest, PermitsOnlyItsUrlsAndExpressions) {
  KxYesList yes(L"Y");
  yes.AddUrl(L"http://ok.example/");
  yes.AddUrlRegEx(L"allowed");
  struct {
    const char* url;
    std::vector<cKXCategory> cats;
    bool block;
    KxDisposition::eDisposition code;
  } cases[] = {
      {"http://ok.example/page", {YesCat(3)}, false, KxDisposition::PERMITTED_BY_YES_LIST},
      {"http://other.example/allowed", {}, false, KxDisposition::PERMITTED_BY_YES_LIST},
      {"http://other.example/", {}, true, KxDisposition::PERMIT_LIST_ONLY},
      {"http://other.example/", {YesCat(10)}, true, KxDisposition::PERMIT_LIST_ONLY},
      // Security category without reputation, override on (the default).
      {"http://ok.example/", {YesCat(10)}, true, KxDisposition::SECURITY_OVERRIDE_BLOCKED},
      {"http://ok.example/", {YesCat(10, 3)}, false, KxDisposition::PERMITTED_BY_YES_LIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Created anew for each case, so a message logged by an earlier case cannot satisfy the check
    // below.
    kxtest::LogCapture log("FilteringService.Policies.Lookup", kstr::diag::LV_INFO);
    const KxDisposition d = Decide(yes, c.url, c.cats);
    EXPECT_EQ(c.block, d.GetBlockRequest());
    EXPECT_EQ(c.code, d.GetLoggingDisposition());
    EXPECT_EQ(BLOCK, d.GetBlockResponse().BlockingMode());
    EXPECT_TRUE(d.GetBlockResponse().KeywordsBlocked());
    EXPECT_EQ(c.code == KxDisposition::SECURITY_OVERRIDE_BLOCKED,
              log.Contains("KxYesList::GetDisposition: overriding yes list with security cat 10"));
  }
  KxQRMSvrIniParameters::setSecurityCategoryOverride(false);
  // The same URL and category were blocked in the table above; only the setting differs.
  EXPECT_FALSE(Decide(yes, "http://ok.example/", {YesCat(10)}).GetBlockRequest());
}

TEST_F(YesListTest, CombiningYesListsAndCategorySets) {
  auto yes = [](const wchar_t* name, const wchar_t* url) {
    KxYesList* y = new KxYesList(name);
    y->AddUrl(url);
    return strategyRef_t(y);
  };
  const strategyRef_t a = yes(L"A", L"http://a.example/"), b = yes(L"B", L"http://b.example/");
  KxStrategySet combiner;
  // With true the stricter result is wanted and the lists are intersected: A and B share no URL,
  // so both are blocked. With false they are united and both pass.
  const strategyRef_t most = combiner.Combine({a, b}, true), least = combiner.Combine({a, b}, false);
  EXPECT_EQ(L"A,B", most->GetName());
  EXPECT_TRUE(Decide(*most, "http://a.example/").GetBlockRequest());
  EXPECT_TRUE(Decide(*most, "http://b.example/").GetBlockRequest());
  EXPECT_FALSE(Decide(*least, "http://a.example/").GetBlockRequest());
  EXPECT_FALSE(Decide(*least, "http://b.example/").GetBlockRequest());
  // The result must be a new object, or the union would have changed list A itself.
  EXPECT_NE(a.Get(), least.Get());

  KxCategoryAgent agent;
  kxtest::ScopedSingleton<KxCategoryAgent> slot{&agent};
  const std::uint16_t known = 7, missing = 8;
  agent.GetCatManager().addCategory(known, 0, "Seven", "");
  KxCategorySet* setA = new KxCategorySet(L"CA");
  setA->SetBlockResponse(known, KxBlockResponse(BLOCK, KxPolicyDefs::NONE, 0, 0, true, KxFileSet_t()));
  // Both categories get a blocking entry in CA, but only 7 is known to the agent, which separates
  // the two outcomes below.
  setA->SetBlockResponse(missing, KxBlockResponse(BLOCK, KxPolicyDefs::NONE, 0, 0, true, KxFileSet_t()));
  const strategyRef_t ca(setA), cb(new KxCategorySet(L"CB"));
  const strategyRef_t blockMost = combiner.Combine({ca, cb}, true), blockLeast = combiner.Combine({ca, cb}, false);
  EXPECT_EQ(L"CA,CB", blockMost->GetName());
  EXPECT_TRUE(Decide(*blockMost, "http://x/", {YesCat(known)}).GetBlockRequest());
  // CB has no entry for 7 and so permits it; the less strict combination follows CB.
  EXPECT_FALSE(Decide(*blockLeast, "http://x/", {YesCat(known)}).GetBlockRequest());
  // Not in the agent's list: no entry, so the neutral response permits.
  EXPECT_FALSE(Decide(*blockMost, "http://x/", {YesCat(missing)}).GetBlockRequest());
  // A yes list among category sets wins outright here, and the very same object comes back instead
  // of a copy.
  EXPECT_EQ(a.Get(), combiner.Combine({ca, cb, a}, true).Get());
}

TEST_F(YesListTest, PolicyLookupUsesTheLocalWeekSlot) {
  kxtest::ScopedTimeZone zone("XST-2");
  // Monday 2026-12-14 23:30 UTC is Tuesday 01:30 local: slot 96 + 6.
  kxtest::FakeClock clock(1797291000);
  KxPolicy policy;
  // Day 2, 01:30 is 178200 seconds after Sunday 00:00, and 178200 / 900 is slot 198. Taken in UTC,
  // the clock would give Monday 23:30, slot 190, and miss this strategy.
  policy.SetStrategy(KxTimePeriod(2, 1, 30, 0), strategyRef_t(new KxAlwaysBlock(L"late")));
  KxDisposition d;
  policy.Lookup({YesCat(3)}, KxUrl("http://x/"), d);
  EXPECT_EQ(KxDisposition::ALWAYS_BLOCKED, d.GetLoggingDisposition());
  // 900 seconds later it is 01:45, slot 199, where no strategy is set.
  clock.Set(1797291000 + 900);
  KxDisposition untouched;
  policy.Lookup({YesCat(3)}, KxUrl("http://x/"), untouched);
  EXPECT_FALSE(untouched.GetBlockRequest());
  EXPECT_EQ(KxDisposition::FILTERED_AND_PASSED, untouched.GetLoggingDisposition());
}

}  // namespace
