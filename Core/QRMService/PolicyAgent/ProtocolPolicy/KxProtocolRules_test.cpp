/*
 * Exercises the path from policy records to rule sets, the cache codes derived from several sets,
 * and the loading of protocol definitions from a policy view. The first two tests build their
 * records in memory with the two helpers below. The last one seeds a broker fixture and reads the
 * definitions back through a view. It then provokes failed lookups on purpose, to find them again
 * in the printed counters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "BrokerFixture.h"
#include "InspectionProbe.h"
#include "IWorkspace.h"
#include "KxProtocolCachingRule.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolRuleSet.h"
#include "ResetPlatform.h"

namespace {

ProtocolBlocking_t Entry(KxInt16 id, std::uint8_t blocking, bool log = false, std::uint8_t bw = 0,
                         std::uint8_t value = 0) {
  ProtocolBlocking_t e;
  e.protocolId = id;
  e.log = log;
  e.blockingInfo.blocking = blocking;
  e.blockingInfo.bandwidthBlocking = bw;
  e.blockingInfo.bandwidthBlockingValue = value;
  return e;
}

// The caching test uses the same name as the map key, since BuildRule is given names and finds the
// sets by them.
KxPolicyDefs::RuleSetRef_t RuleSet(const KxProtocolMgtDefn& defs, const wchar_t* name,
                                   std::vector<ProtocolBlocking_t> entries) {
  KxPolicyDefs::RuleSetRef_t set(new KxProtocolRuleSet(defs));
  set->Load(ProtocolSet_t{name, std::move(entries)});
  return set;
}

TEST(ProtocolRuleSet, LoadsFirstEntryPerIdAndMapsModes) {
  kxtest::ResetPlatform();
  KxProtocolMgtDefn defs;
  // Id 5 comes twice and its first entry, BLOCK, must survive. Id 6 has a block mode that turns
  // into CONTINUE and a bandwidth mode of 7, which no case in Load accepts, so its value 9 is
  // dropped.
  KxPolicyDefs::RuleSetRef_t set = RuleSet(
      defs, L"s", {Entry(5, KxPolicyDefs::BLOCK), Entry(5, KxPolicyDefs::PERMIT), Entry(6, KxPolicyDefs::QUOTA, true, 7, 9)});
  EXPECT_EQ(L"s", set->GetProtocolRuleSetName());
  EXPECT_EQ(KxPolicyDefs::BLOCK, set->GetRule(KxInt16(5)).GetBlockRule());
  const KxProtocolRule quota = set->GetRule(KxInt16(6));
  EXPECT_EQ(KxPolicyDefs::CONTINUE, quota.GetBlockRule());
  EXPECT_EQ(KxPolicyDefs::NONE, quota.GetBWRule());
  EXPECT_EQ(0, quota.GetBWNetValue());
  EXPECT_EQ(0, quota.GetBWProtoValue());
  EXPECT_TRUE(quota.GetLogRule());
  const KxProtocolRule missing = set->GetRule(KxInt16(7));
  EXPECT_FALSE(missing.RuleDefined());
  // The id is 0 and not the 7 asked for, so the returned id cannot tell which protocol was
  // missing.
  EXPECT_EQ(0, missing.GetProtocolID());
  std::vector<KxInt16> ids;
  set->GetProtocols(ids);
  EXPECT_EQ((std::vector<KxInt16>{5, 6}), ids);
}

TEST(ProtocolCachingRule, CodesAgreeAcrossTheSetsInUse) {
  kxtest::ResetPlatform();
  KxProtocolMgtDefn defs;
  KxPolicyDefs::ProtocolMgtSetDefn_t sets;
  // Ids 1 and 2 are each listed in one set only and still get a code, so a set that does not list
  // a protocol does not count as disagreeing. Id 13 is BLOCK in one and PERMIT in the other, which
  // gives 0.
  sets[L"a"] = RuleSet(defs, L"a", {Entry(12, KxPolicyDefs::BLOCK, true), Entry(13, KxPolicyDefs::BLOCK),
                                    Entry(1, KxPolicyDefs::BLOCK, true), Entry(14, KxPolicyDefs::PERMIT, false, 2, 5)});
  sets[L"b"] = RuleSet(defs, L"b", {Entry(12, KxPolicyDefs::BLOCK, true), Entry(13, KxPolicyDefs::PERMIT),
                                    Entry(2, KxPolicyDefs::QUOTA)});
  KxProtocolCachingRule rules;
  rules.BuildRule({L"a", L"b"}, sets);
  struct Case {
    short protocol;
    int code;
  };
  // 1 blocked with log, 2 continue without log or limit, 12 agreed, 13 not,
  // 14 limited, 99 unlisted.
  for (const Case& c : {Case{1, 1}, Case{2, 4}, Case{12, 1}, Case{13, 0}, Case{14, 0}, Case{99, 0}}) {
    EXPECT_EQ(c.code, rules.GetCacheRule(c.protocol)) << c.protocol;
  }
  // A missing name keeps the old table and counts.
  rules.BuildRule({L"a", L"missing"}, sets);
  EXPECT_EQ(1, rules.GetCacheRule(12));
  EXPECT_EQ(1u, rules.InvalidProtoNameCount());
  // Unlike a missing name, an empty list does replace the table: protocol 12 goes from code 1 to
  // 0.
  rules.BuildRule({}, sets);
  EXPECT_EQ(0, rules.GetCacheRule(12));
}

TEST(ProtocolMgtDefn, LoadsGroupsProtocolsAndCountsFailures) {
  kxtest::ResetPlatform();
  kxtest::BrokerFixture fx;
  // The two gopher names differ in case and id, and no https protocol is seeded, so its id is
  // expected to stay 0.
  fx.Root()
      .ProtocolGroup(3, "Web")
      .ProtocolGroup(1, "Empty")
      .Protocol(80, "http", 3)
      .Protocol(70, "GOPHER", 3)
      .Protocol(71, "gopher", 3)
      .Protocol(21, "Ftp", 3);
  // Must come before the view is created, so that the latest view contains the seeded groups.
  fx.CommitSeed();
  kstr::PolicyBroker::IWorkspacePtr ws = fx.NewWorkspace();
  kstr::PolicyBroker::IViewPtr view = ws->CreateView(kstr::PolicyBroker::IWorkspace::LatestView);
  KxProtocolMgtDefn loaded;
  loaded.Load(kstr::refcnt_ptr<const kstr::PolicyBroker::IView>(view.get(), true));
  EXPECT_EQ(71, loaded.GetGopherProtocolId());  // any case; the last one wins
  EXPECT_EQ(80, loaded.GetHTTPProtocolId());
  EXPECT_EQ(21, loaded.GetFTPProtocolId());
  EXPECT_EQ(0, loaded.GetHTTPSProtocolId());
  std::vector<short> cats;
  loaded.GetProtocolCategoriesAll(cats);
  // Group 1 has no protocols, so it is not listed here although its name can still be looked up.
  EXPECT_EQ(std::vector<short>{3}, cats);
  EXPECT_EQ(L"Empty", loaded.GetProtocolCategoryName(1));
  std::vector<short> protocols;
  // The empty result also counts as a failed category lookup, which the printed text must show
  // below.
  loaded.GetProtocolsInCat(protocols, 1);
  EXPECT_TRUE(protocols.empty());
  // Starts with a value in it to show that the call empties the vector. Protocol 80 is known but
  // has no ports, which is not counted as a failure.
  std::vector<unsigned short> ports{1};
  loaded.GetPortsInProto(ports, 80);
  EXPECT_TRUE(ports.empty());
  // The unknown id -3 is printed later as an unsigned 32-bit number: 4294967296 - 3 = 4294967293.
  EXPECT_EQ(-1, loaded.GetCategoryForProtocol(-3));

  KxProtocolMgtDefn live;
  // The failures happened on the loaded object but are read from this one, so assignment has to
  // carry the counters along.
  live = loaded;
  std::string text = kxtest::PrintSelfOf(live, KxPrintSelf::eErrors);
  EXPECT_NE(text.find("  Failure to find protocol ID in GetCategoryForProtocol: 1\n    Last protocol ID not found: 4294967293"),
            std::string::npos);
  EXPECT_NE(text.find("  Failure to find category ID in GetProtocolsInCat: 1\n"), std::string::npos);
  EXPECT_NE(text.find("  Failure to find protocol ID in GetPortsInProto: 0\n"), std::string::npos);
  // A fresh load's copy restarts the counters.
  KxProtocolMgtDefn fresh;
  live = fresh;
  text = kxtest::PrintSelfOf(live, KxPrintSelf::eErrors);
  EXPECT_NE(text.find("  Failure to find protocol ID in GetCategoryForProtocol: 0\n"), std::string::npos);
}

}  // namespace
