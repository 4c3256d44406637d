/*
 * Checks how a policy's slots are filled, combined and listed, and how it registers for
 * inspection. Rule sets here carry only a name, because the tests compare object identity and
 * names, never decisions. Identity matters: it shows whether a slot shares an input's set or holds
 * a merged copy.
 */
#include "KxProtocolPolicy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "InspectionProbe.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolRuleSet.h"
#include "ResetPlatform.h"

namespace {

typedef KxProtocolPolicy::protocolPolicyRef_t protocolPolicyRef_t;

class ProtocolPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  KxPolicyDefs::RuleSetRef_t Rules(const wchar_t* name) {
    KxPolicyDefs::RuleSetRef_t rules(new KxProtocolRuleSet(m_definitions));
    ProtocolSet_t record;
    record.name = name;
    rules->Load(record);
    return rules;
  }
  // Seconds from the start of the week: slot 128 is 115200 seconds, or 32 hours, Monday 08:00.
  static KxTimePeriod Slot(int i) { return KxTimePeriod(0, 0, 0, i * 900); }
  // Each live policy reports one "protocolPolicy" value under the common name, so the count equals
  // the number of registered policies.
  static std::size_t Registered() {
    std::size_t n = 0;
    for (const auto& entry : kxtest::Inspect("FilteringService.Policies.ProtocolPolicy")) {
      if (entry.first == "protocolPolicy") ++n;
    }
    return n;
  }
  KxProtocolMgtDefn m_definitions;
};

TEST_F(ProtocolPolicyTest, SlotsCombinationAndFilling) {
  const KxPolicyDefs::RuleSetRef_t a = Rules(L"A"), b = Rules(L"B"), fill = Rules(L"F");
  protocolPolicyRef_t p1(new KxProtocolPolicy), p2(new KxProtocolPolicy);
  p1->SetRuleSet(Slot(1), a);
  p2->SetRuleSet(Slot(1), a);
  p1->SetRuleSet(Slot(2), b);
  // Slots 2 and 3 both meet B and then A, so they share one merged set based on B.
  p2->SetRuleSet(Slot(2), a);
  p1->SetRuleSet(Slot(3), b);
  p2->SetRuleSet(Slot(3), a);
  p2->SetRuleSet(Slot(4), b);
  KxProtocolPolicy out;
  // Set beforehand to show that combining leaves alone a slot no input fills.
  out.SetRuleSet(Slot(5), fill);
  out.CombineWithPolicies({p1, p2}, true);
  EXPECT_EQ(a.Get(), out.GetRuleSet(1).Get());
  // Several: a new set, a copy of the first, shared by slots meeting the same sets.
  EXPECT_NE(b.Get(), out.GetRuleSet(2).Get());
  EXPECT_NE(a.Get(), out.GetRuleSet(2).Get());
  EXPECT_EQ(L"B", out.GetRuleSet(2)->GetProtocolRuleSetName());
  EXPECT_EQ(out.GetRuleSet(2).Get(), out.GetRuleSet(3).Get());
  EXPECT_EQ(b.Get(), out.GetRuleSet(4).Get());
  EXPECT_EQ(fill.Get(), out.GetRuleSet(5).Get());  // empty in every input
  EXPECT_EQ(nullptr, out.GetRuleSet(0).Get());

  KxProtocolPolicy filled;
  // Slot 4 is taken before `out` is added, so it must keep A although `out` has B there.
  filled.SetRuleSet(Slot(4), a);
  filled.AddPolicyTimes(out);
  filled.FillInEmptySpaces(fill);
  EXPECT_EQ(a.Get(), filled.GetRuleSet(4).Get());
  EXPECT_EQ(out.GetRuleSet(2).Get(), filled.GetRuleSet(2).Get());
  EXPECT_EQ(fill.Get(), filled.GetRuleSet(0).Get());
}

TEST_F(ProtocolPolicyTest, WeekListingAndOwnRegistrations) {
  auto first = std::make_unique<KxProtocolPolicy>();
  first->SetPolicyName(L"first");
  // Four separate objects with the same name, yet the listing shows one stretch, as it compares
  // names. Slot 132 is empty and yields the nameless line at 900.
  for (int i = 128; i < 132; ++i) first->SetRuleSet(Slot(i), Rules(L"Work"));
  first->SetRuleSet(Slot(671), Rules(L"Late"));
  const std::string listing =
      "    My protocol rule beginning: Mon, at 800\t is: Work\n"
      "    My protocol rule beginning: Mon, at 900\t is: \n"
      "    My protocol rule beginning: Sat, at 2345\t is: Late\n";
  {
    KxProtocolPolicy second;
    EXPECT_EQ(2u, Registered());
  }
  // The second one's destruction left the first one registered.
  const auto values = kxtest::Inspect("FilteringService.Policies.ProtocolPolicy");
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ(listing, values[0].second);
  const std::string details = kxtest::PrintSelfOf(*first, KxPrintSelf::eDetails);
  EXPECT_NE(std::string::npos, details.find(listing + "Protocol Policy complete\n"));
  EXPECT_EQ(std::string::npos, kxtest::PrintSelfOf(*first, KxPrintSelf::eGeneral).find("My protocol"));
  first.reset();
  EXPECT_EQ(0u, Registered());
}

}  // namespace
