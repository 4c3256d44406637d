/*
 * Checks weekly schedules that map quarter-hour slots to a strategy or a cloud application set,
 * and the rules for merging several of them. Policies are filled slot by slot, then queried by
 * time, topped up from one another or combined. Results are mostly compared by object address,
 * because sharing an unchanged object instead of building a new one is part of the behaviour
 * tested. When inputs differ, the combiner picks a winning kind by restrictiveness and merges the
 * members of that kind under their joined names.
 */
#include "KxPolicy.h"

#include <gtest/gtest.h>

#include <vector>

#include "CloudAppPolicy.h"
#include "KxAlwaysBlock.h"
#include "KxCategorySet.h"
#include "KxNeverBlock.h"
#include "KxStrategySet.h"
#include "KxYesList.h"

namespace {

typedef KxPolicy::policyRef_t policyRef_t;

strategyRef_t Always(const wchar_t* name) { return strategyRef_t(new KxAlwaysBlock(name)); }
strategyRef_t Never(const wchar_t* name) { return strategyRef_t(new KxNeverBlock(name)); }
strategyRef_t Yes(const wchar_t* name) { return strategyRef_t(new KxYesList(name)); }
strategyRef_t Cats(const wchar_t* name) { return strategyRef_t(new KxCategorySet(name)); }
// A period given purely in seconds from the start of the week: 900 seconds is one slot, so
// Slot(97) is Monday 00:15 when day 0 is Sunday.
KxTimePeriod Slot(int i) { return KxTimePeriod(0, 0, 0, i * 900); }

// The slot is day * 96 + hour * 4 + minute / 15, seconds ignored. Day 1 at 10:00 gives 96 + 40 =
// 136, and 00:14:59 is still slot 96.
TEST(KxPolicyTest, DefinedFollowsTheSlotTable) {
  struct {
    int day, h, m, s, slot;
  } cases[] = {{0, 0, 0, 0, 0}, {6, 23, 59, 59, 671}, {1, 0, 15, 0, 97}, {1, 0, 14, 59, 96}, {1, 10, 0, 0, 136}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    KxPolicy web;
    CloudAppPolicy cloud;
    web.SetStrategy(Slot(c.slot), Cats(L"c"));
    cloud.SetCloudAppSet(Slot(c.slot), cloudAppSetRef_t(new CloudApplicationSet(L"a", false)));
    const KxDate date(static_cast<KxDate::eDayOfWeek>(c.day));
    EXPECT_TRUE(web.Defined(KxTime(c.h, c.m, c.s), date));
    EXPECT_TRUE(cloud.Defined(KxTime(c.h, c.m, c.s), date));
    // The next slot must stay empty, which catches a write that spills over. After 671 the modulo
    // leads back to slot 0.
    const int other = (c.slot + 1) % KxPolicy::kSlots;
    // Turns the slot back into a time: 98 gives day 1, hour 98 % 96 / 4 = 0 and minute 98 % 4 * 15
    // = 30.
    EXPECT_FALSE(web.Defined(KxTime(other % 96 / 4, other % 4 * 15, 0), KxDate(static_cast<KxDate::eDayOfWeek>(other / 96))));
  }
  // A whole week wraps to slot 0; a span past Saturday wraps into Sunday.
  CloudAppPolicy cloud;
  EXPECT_EQ(0, cloud.GetIndex(KxTimePeriod(7, 0)));
  // 6 * 96 + 24 * 4 + 3 = 675, and 675 - 672 = 3.
  EXPECT_EQ(3, cloud.GetIndex(KxTimePeriod(6, 24, 45)));
}

TEST(KxPolicyTest, SlotFillingNeverOverwrites) {
  const strategyRef_t a = Cats(L"a"), b = Cats(L"b"), fill = Never(L"fill");
  KxPolicy first, second;
  first.SetStrategy(Slot(1), a);
  second.SetStrategy(Slot(1), b);
  second.SetStrategy(Slot(2), b);
  // Slot 1 is taken and keeps `a`; slot 2 is free and receives `b`. This has to precede the
  // filling, which would leave no free slot for `second` to supply.
  first.AddPolicyTimes(second);
  first.FillInEmptySpaces(fill);
  EXPECT_EQ(a.Get(), first.GetStrategy(1).Get());
  EXPECT_EQ(b.Get(), first.GetStrategy(2).Get());
  EXPECT_EQ(fill.Get(), first.GetStrategy(0).Get());
  EXPECT_EQ(fill.Get(), first.GetStrategy(671).Get());
}

TEST(KxPolicyTest, CombinePoliciesSharesIdenticalStrategiesAndKeepsUntouchedSlots) {
  const strategyRef_t shared = Cats(L"shared"), kept = Cats(L"kept"), always = Always(L"x"), cats = Cats(L"y");
  policyRef_t p1(new KxPolicy), p2(new KxPolicy);
  p1->SetStrategy(Slot(5), shared);
  p2->SetStrategy(Slot(5), shared);
  // Two neighbouring slots with the same pair of inputs, so the test can check that both end up
  // with one and the same result object.
  for (int i : {10, 11}) {
    p1->SetStrategy(Slot(i), cats);
    p2->SetStrategy(Slot(i), always);
  }
  KxPolicy out;
  // Seeds the output itself: combining must not clear a slot for which no input has anything to
  // say.
  out.SetStrategy(Slot(7), kept);
  KxPolicy::CombinePolicies(out, {p1, p2}, true);
  EXPECT_EQ(shared.Get(), out.GetStrategy(5).Get());  // one object: not combined
  EXPECT_EQ(kept.Get(), out.GetStrategy(7).Get());    // empty in every input
  EXPECT_EQ(always.Get(), out.GetStrategy(10).Get());
  EXPECT_EQ(out.GetStrategy(10).Get(), out.GetStrategy(11).Get());
  EXPECT_EQ(nullptr, out.GetStrategy(0).Get());
}

// Only strategies of the winning kind survive. A single survivor is returned as it is, and of two
// always-block strategies the first is returned. A yes list outranks category sets when the most
// restrictive result is wanted; otherwise the category sets win and, being two, are merged.
TEST(KxStrategySetTest, CombineKeepsTheWinningPrecedence) {
  const strategyRef_t always = Always(L"always"), always2 = Always(L"always2"), never = Never(L"never"),
                      yesA = Yes(L"A"), yesB = Yes(L"B"), catsA = Cats(L"CA"), catsB = Cats(L"CB");
  struct {
    std::vector<strategyRef_t> in;
    bool mostRestrictive;
    strategyRef_t expected;
  } cases[] = {
      {{catsA, always}, true, always},  {{catsA, always}, false, catsA},
      {{catsA, never}, true, catsA},    {{catsA, never}, false, never},
      {{always, always2}, true, always}, {{catsA, catsB, yesA}, true, yesA},
      {{yesA}, false, yesA},
  };
  KxStrategySet combiner;
  for (const auto& c : cases) {
    SCOPED_TRACE(combiner.CombineNames(c.in) + (c.mostRestrictive ? L" most" : L" least"));
    EXPECT_EQ(c.expected.Get(), combiner.Combine(c.in, c.mostRestrictive).Get());
  }
  // Several of one kind: a new strategy under their joined names.
  const strategyRef_t sets = combiner.Combine({catsA, catsB, yesA}, false);
  EXPECT_EQ(BaseStrategy::CATEGORY_SET_PRECEDENCE, sets->GetPrecedence());
  EXPECT_EQ(L"CA,CB", sets->GetName());
  // The joined name follows input order, not the alphabet: B was passed before A.
  const strategyRef_t lists = combiner.Combine({yesB, yesA}, true);
  EXPECT_EQ(L"B,A", lists->GetName());
  EXPECT_NE(yesB.Get(), lists.Get());
  // With nothing to combine the result is a real never-block strategy rather than null, so callers
  // can use it unchecked.
  const strategyRef_t failure = combiner.Combine({}, true);
  EXPECT_EQ(BaseStrategy::NEVER_BLOCK_PRECEDENCE, failure->GetPrecedence());
  EXPECT_EQ(L"CombineFailure", failure->GetName());
  EXPECT_EQ(L"CA,CB", combiner.CombineNames({catsA, catsB}));
}

// Slot 3 holds the same object in both policies and is passed through; slot 4 holds two different
// ones and needs a merge.
TEST(CloudAppPolicyTest, CombinePoliciesWalksSlotsByIdentity) {
  const cloudAppSetRef_t a(new CloudApplicationSet(L"a", false)), b(new CloudApplicationSet(L"b", false));
  CloudAppPolicy::CloudAppPolicyRef_t p1(new CloudAppPolicy), p2(new CloudAppPolicy);
  p1->SetCloudAppSet(Slot(3), a);
  p2->SetCloudAppSet(Slot(3), a);
  p1->SetCloudAppSet(Slot(4), b);
  p2->SetCloudAppSet(Slot(4), a);
  std::vector<cloudAppSetRef_t> sets;
  KxWString key;
  CloudAppPolicy::GetCloudAppSetFromPolicies({p1, p2}, 4, sets, key);
  // Each set adds its name plus a fixed separator, in the order of the policies, so the same sets
  // in another order give another key.
  EXPECT_EQ(L"b_ _ _a_ _ _", key);
  ASSERT_EQ(2u, sets.size());
  CloudAppPolicy out(L"out");
  CloudAppPolicy::CombinePolicies(out, {p1, p2}, false);
  EXPECT_EQ(a.Get(), out.GetCloudAppSet(3).Get());
  EXPECT_NE(b.Get(), out.GetCloudAppSet(4).Get());  // several: a combined copy
  EXPECT_EQ(L"b,a", out.GetCloudAppSet(4)->GetName());
  EXPECT_EQ(nullptr, out.GetCloudAppSet(5).Get());
  // The cloud counterpart of the empty strategy merge: a placeholder set that never blocks.
  const cloudAppSetRef_t failure = CloudAppPolicy::Combine({}, true);
  EXPECT_EQ(L"CombineFailure", failure->GetName());
  EXPECT_TRUE(failure->GetNeverBlock());
}

}  // namespace
