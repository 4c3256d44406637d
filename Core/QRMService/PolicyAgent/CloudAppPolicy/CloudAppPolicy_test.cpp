/*
 * Checks how a cloud-application rule set decides a disposition, how a policy picks the set for
 * the current time slot, and how sets and policies are combined. The set tests fill a
 * CloudApplicationSet, pass dispositions through GetDisposition and read back the block flag,
 * logging disposition and response. The combination tests put a marker byte into each input's
 * rules, so the result shows which input a surviving rule came from. The slot test also fixes the
 * time zone and the clock, because Lookup depends on the current time.
 */
#include "CloudAppPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedTimeZone.h"

namespace {

using namespace KxPolicyDefs;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

// Starting at midnight lets offsets read as times of day: adding 15 * 60 gives 00:15:00.
const std::time_t kCloudSunday = 1797120000;  // Sunday 2026-12-13 00:00:00 UTC

// The marker comes back through NetworkBandwidth(), so a test can tell apart two responses that
// have the same blocking mode.
KxBlockResponse CloudResponse(KxBlockingMode mode, KxByte marker = 0) {
  return KxBlockResponse(mode, KxPolicyDefs::NONE, marker, 0, false, KxFileSet_t());
}

KxDisposition CloudDisposition(std::int32_t id, const std::string& type = "", std::int16_t risk = 0) {
  KxDisposition d;
  d.SetCloudAppId(id);
  d.SetCloudAppTypeName(type);
  d.SetCloudAppRiskLevel(risk);
  return d;
}

// The lookups descend through the rule levels: id 42 is permitted although Mail is blocked, id 7
// falls through to the Mail rule, "mail" falls through to risk level 3, and "MAIL" with level 4
// finds nothing.
TEST(CloudApplicationSetTest, RulesByIdThenTypeThenRisk) {
  kxtest::ResetPlatform();
  CloudApplicationSet set(L"S", false);
  set.SetAppBlockResponse(42, CloudResponse(CLOUDAPP_PERMIT));
  set.SetTypeBlockResponse(L"Mail", CloudResponse(CLOUDAPP_BLOCK));
  set.SetRiskLevelBlockResponse(3, CloudResponse(CLOUDAPP_BLOCK, 1));
  set.SetRiskLevelBlockResponse(3, CloudResponse(CLOUDAPP_BLOCK, 2));  // replaces
  EXPECT_EQ(CLOUDAPP_PERMIT, set.GetBlockResponse(42, L"Mail", 3).BlockingMode());
  EXPECT_EQ(CLOUDAPP_BLOCK, set.GetBlockResponse(7, L"Mail", 0).BlockingMode());
  EXPECT_EQ(2, set.GetBlockResponse(7, L"mail", 3).NetworkBandwidth());  // case counts: risk decides
  EXPECT_EQ(CLOUDAPP_NO_POLICY_MATCH, set.GetBlockResponse(7, L"MAIL", 4).BlockingMode());

  KxDisposition blocked = CloudDisposition(7, "Mail");
  set.GetDisposition(blocked);
  EXPECT_TRUE(blocked.GetBlockRequest());
  EXPECT_EQ(KxDisposition::CLOUD_APPLICATION_BLOCKED, blocked.GetLoggingDisposition());
  KxDisposition permitted = CloudDisposition(42);
  set.GetDisposition(permitted);
  EXPECT_FALSE(permitted.GetBlockRequest());
  EXPECT_EQ(KxDisposition::CLOUD_APPLICATION_PERMITTED, permitted.GetLoggingDisposition());
}

TEST(CloudApplicationSetTest, EmptySetLogsAndAnswersNoMatch) {
  kxtest::ResetPlatform();
  kxtest::LogCapture log("FilteringService.Policies.CloudApplicationSetLookup", LV_DEBUG);
  CloudApplicationSet set(L"S", false);
  EXPECT_FALSE(set.HasDispositions());
  KxDisposition d = CloudDisposition(42, "Mail", 3);
  // Starts as a block request so that the reset to false below is visible.
  d.SetBlockRequest(true);
  set.GetDisposition(d);
  // One line per empty map in lookup order, then the no-match line from GetBlockResponse, then the
  // reset line from GetDisposition. The 7 is the numeric value of CLOUDAPP_NO_POLICY_MATCH, so
  // renumbering the modes breaks this text.
  const std::vector<std::string> expected = {
      "Disposition map is empty in Cloud App set: S, for Cloud App ID:42",
      "Disposition map is empty in Cloud App set: S, for Cloud App type:Mail",
      "Disposition map is empty in Cloud App set: S, for Cloud App risk level:3",
      "Returning CLOUDAPP_NO_POLICY_MATCH for Cloud App ID: 42, Cloud App type: Mail, Cloud App risk level: 3, in "
      "Cloud App set: S",
      "Got block mode: 7, for Cloud App: 42, will reset disposition object"};
  EXPECT_EQ(expected, log.Lines());
  EXPECT_EQ(CLOUDAPP_NO_POLICY_MATCH, d.m_blockResponse.BlockingMode());
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_EQ(KxDisposition::FILTERED_AND_PASSED, d.GetLoggingDisposition());
}

TEST(CloudApplicationSetTest, NeverBlockAndUnidentifiedApplications) {
  kxtest::ResetPlatform();
  CloudApplicationSet never(L"N", true);
  KxDisposition d;  // no application id
  d.SetBlockRequest(true);
  // The never-block flag is tested before the id, so even a disposition without an application is
  // marked and loses its block request.
  never.GetDisposition(d);
  EXPECT_EQ(KxDisposition::NEVER_BLOCKED, d.GetLoggingDisposition());
  EXPECT_FALSE(d.GetBlockRequest());
  EXPECT_EQ(PERMIT, d.m_blockResponse.BlockingMode());

  CloudApplicationSet set(L"S", false);
  set.SetTypeBlockResponse(L"", CloudResponse(CLOUDAPP_BLOCK));
  // Ids of 0 and below return before any rule is looked up, so the type rule just added has no
  // say.
  for (std::int32_t id : {0, -1, -2}) {
    KxDisposition before = CloudDisposition(id);
    // An earlier result must survive; starting from CATEGORY_BLOCKED makes an overwrite show up.
    before.SetLoggingDisposition(KxDisposition::CATEGORY_BLOCKED);
    KxDisposition after = before;
    set.GetDisposition(after);
    EXPECT_EQ(before.GetLoggingDisposition(), after.GetLoggingDisposition()) << id;
    EXPECT_EQ(before.GetBlockRequest(), after.GetBlockRequest()) << id;
    EXPECT_TRUE(before.m_blockResponse == after.m_blockResponse) << id;
  }
}

TEST(CloudAppPolicySlotsTest, CurrentSlotDecides) {
  kxtest::ResetPlatform();
  kxtest::ScopedTimeZone zone("UTC");
  // 00:14:59 is the last second of the first 15-minute slot; one second later the second set takes
  // over.
  kxtest::FakeClock clock(kCloudSunday + 14 * 60 + 59);
  cloudAppSetRef_t first(new CloudApplicationSet(L"first", false)), second(new CloudApplicationSet(L"second", false));
  first->SetAppBlockResponse(42, CloudResponse(CLOUDAPP_BLOCK));
  CloudAppPolicy policy(L"p");
  policy.SetCloudAppSet(KxTimePeriod(0, 0, 0, 0), first);
  policy.SetCloudAppSet(KxTimePeriod(0, 0, 15, 0), second);  // no rules

  KxDisposition d = CloudDisposition(42);
  EXPECT_TRUE(policy.HasDispositions());
  policy.Lookup(d);
  EXPECT_EQ(KxDisposition::CLOUD_APPLICATION_BLOCKED, d.GetLoggingDisposition());

  clock.Set(kCloudSunday + 15 * 60);
  // HasDispositions follows the clock too: the set in this slot holds no rules, although the one
  // in the first slot still does.
  EXPECT_FALSE(policy.HasDispositions());
  KxDisposition d1 = CloudDisposition(42);
  policy.Lookup(d1);
  EXPECT_EQ(CLOUDAPP_NO_POLICY_MATCH, d1.m_blockResponse.BlockingMode());

  clock.Set(kCloudSunday + 30 * 60);  // empty slot
  KxDisposition d2 = CloudDisposition(42);
  d2.SetLoggingDisposition(KxDisposition::CATEGORY_BLOCKED);
  // With no set in the slot, Lookup leaves the disposition as it came, unlike the set without
  // rules above, which overwrites the response.
  policy.Lookup(d2);
  EXPECT_EQ(KxDisposition::CATEGORY_BLOCKED, d2.GetLoggingDisposition());
  EXPECT_FALSE(policy.HasDispositions());
}

// With most set, a block on either side wins and a permit survives only if both sides permit.
// Without it, a permit on either side wins and a block survives only if both sides block. Where
// both sides have the same mode, the target's own response stays.
TEST(CloudAppCombineTest, IdOutcomes) {
  kxtest::ResetPlatform();
  // Target T (the set built so far), source S; the marker tells whose rule.
  enum Rule { NO_RULE, BLOCKED, PERMITTED, OTHER };
  struct Case {
    Rule t, s;
    Rule most, least;
    char whoMost, whoLeast;  // 'T' or 'S'; ignored without a rule
  };
  // In row 3 (counted from 0) T permits and S blocks: most ends with S's block, least keeps T's
  // permit. An OTHER rule in the target counts as no rule and is removed, as rows 8 and 9 show.
  const Case cases[] = {
      {BLOCKED, BLOCKED, BLOCKED, BLOCKED, 'T', 'T'},
      {PERMITTED, PERMITTED, PERMITTED, PERMITTED, 'T', 'T'},
      {BLOCKED, PERMITTED, BLOCKED, PERMITTED, 'T', 'S'},
      {PERMITTED, BLOCKED, BLOCKED, PERMITTED, 'S', 'T'},
      {BLOCKED, NO_RULE, BLOCKED, NO_RULE, 'T', '-'},
      {NO_RULE, BLOCKED, BLOCKED, NO_RULE, 'S', '-'},
      {PERMITTED, NO_RULE, NO_RULE, PERMITTED, '-', 'T'},
      {NO_RULE, PERMITTED, NO_RULE, PERMITTED, '-', 'S'},
      {OTHER, BLOCKED, BLOCKED, NO_RULE, 'S', '-'},
      {OTHER, NO_RULE, NO_RULE, NO_RULE, '-', '-'},
  };
  // OTHER becomes PERMIT, a different mode from CLOUDAPP_PERMIT. The calls below never pass
  // NO_RULE.
  auto mode = [](Rule r) { return r == BLOCKED ? CLOUDAPP_BLOCK : r == PERMITTED ? CLOUDAPP_PERMIT : PERMIT; };
  int row = 0;
  for (const Case& c : cases) {
    for (bool most : {true, false}) {
      // The combination changes the target in place, so each pass starts from new sets.
      cloudAppSetRef_t target(new CloudApplicationSet(L"T", false)), source(new CloudApplicationSet(L"S", false));
      if (c.t != NO_RULE) target->SetAppBlockResponse(9, CloudResponse(mode(c.t), 'T'));
      if (c.s != NO_RULE) source->SetAppBlockResponse(9, CloudResponse(mode(c.s), 'S'));
      source->SetAppBlockResponse(10, CloudResponse(PERMIT, 'S'));  // other modes are never taken over
      CloudAppPolicy::CombineAppBlockResponses(source, target, most);
      const auto& ids = target->GetAppBlockMap();
      const Rule want = most ? c.most : c.least;
      EXPECT_EQ(0u, ids.count(10)) << row;
      auto it = ids.find(9);
      if (want == NO_RULE) {
        EXPECT_TRUE(it == ids.end()) << row << " most=" << most;
        continue;
      }
      // This has to be an ASSERT, because the next checks dereference the iterator.
      ASSERT_TRUE(it != ids.end()) << row << " most=" << most;
      EXPECT_EQ(mode(want), it->second.BlockingMode()) << row << " most=" << most;
      EXPECT_EQ(most ? c.whoMost : c.whoLeast, static_cast<char>(it->second.NetworkBandwidth()))
          << row << " most=" << most;
    }
    ++row;
  }
}

TEST(CloudAppCombineTest, TypesRiskLevelsAndSharedCombinations) {
  kxtest::ResetPlatform();
  cloudAppSetRef_t a(new CloudApplicationSet(L"A", false)), b(new CloudApplicationSet(L"B", false));
  a->SetTypeBlockResponse(L"Mail", CloudResponse(CLOUDAPP_PERMIT, 'A'));
  b->SetTypeBlockResponse(L"Mail", CloudResponse(CLOUDAPP_BLOCK, 'B'));
  b->SetTypeBlockResponse(L"Chat", CloudResponse(CLOUDAPP_BLOCK, 'B'));
  a->SetRiskLevelBlockResponse(4, CloudResponse(CLOUDAPP_BLOCK, 'A'));
  CloudAppPolicy::CloudAppPolicyRef_t pa(new CloudAppPolicy), pb(new CloudAppPolicy);
  // The same pair of sets fills two slots, so the policies can share one combined set between
  // them. Slot 10 starts at 10 * 900 = 9000 seconds.
  for (int slot : {10, 11}) {
    pa->SetCloudAppSet(KxTimePeriod(0, 0, 0, slot * 900), a);
    pb->SetCloudAppSet(KxTimePeriod(0, 0, 0, slot * 900), b);
  }
  for (bool most : {true, false}) {
    CloudAppPolicy out;
    CloudAppPolicy::CombinePolicies(out, {pa, pb}, most);
    const cloudAppSetRef_t& ab = out.GetCloudAppSet(10);
    // Compares pointers, not content: both slots must hold the very same combined set.
    EXPECT_EQ(ab.Get(), out.GetCloudAppSet(11).Get());
    EXPECT_EQ(L"A,B", ab->GetName());
    // A permits Mail and B blocks it, yet A's response stays in both passes. Unlike with the id
    // rules, the mode does not decide here.
    EXPECT_EQ('A', ab->GetTypeBlockMap().at(L"Mail").NetworkBandwidth()) << most;  // first set's response
    // Only B has Chat, so it is kept when rules are united and dropped when they are intersected.
    EXPECT_EQ(most ? 1u : 0u, ab->GetTypeBlockMap().count(L"Chat"));
    EXPECT_EQ(most ? 1u : 0u, ab->GetRiskLevelBlockMap().size());  // least: the rule only A had goes
  }
  EXPECT_EQ(1u, a->GetTypeBlockMap().size());  // inputs untouched
  EXPECT_EQ(1u, a->GetRiskLevelBlockMap().size());

  kxtest::LogCapture log("FilteringService.PolicyAgent.CloudAppPolicy", LV_DEBUG);
  cloudAppSetRef_t two1(new CloudApplicationSet(L"X", false)), two2(new CloudApplicationSet(L"Y", false));
  for (short level : {1, 2}) {
    two1->SetRiskLevelBlockResponse(level, CloudResponse(CLOUDAPP_PERMIT, 'X'));
    two2->SetRiskLevelBlockResponse(level, CloudResponse(CLOUDAPP_BLOCK, 'Y'));
  }
  // Two risk levels on both sides make Combine log an error and leave that map uncombined, so the
  // result keeps X's two permits although most is set and Y blocks.
  const cloudAppSetRef_t xy = CloudAppPolicy::Combine({two1, two2}, true);
  EXPECT_TRUE(log.Has(LV_ERROR, "Unexpected disposition map size, source: 2, target: 2, will not do combination"));
  EXPECT_EQ(2u, xy->GetRiskLevelBlockMap().size());
  EXPECT_EQ('X', xy->GetRiskLevelBlockMap().at(1).NetworkBandwidth());
  EXPECT_EQ(L"X,Y", CloudAppPolicy::CombineNames({two1, two2}));
  EXPECT_EQ(L"", CloudAppPolicy::CombineNames({}));
}

}  // namespace
