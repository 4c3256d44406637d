/*
 * Checks a lookup that was built before its definitions were loaded: its tables stay empty, and it
 * answers 0 for ports and hosts alike. The test then follows that one lookup through assignment of
 * the definitions into the rule sets, where the answer 0 selects the rule for protocol id 0, if
 * the set has one.
 */
#include "KxPortHostLkup.h"

#include <gtest/gtest.h>

#include <string>

#include "BrokerFixture.h"
#include "InspectionProbe.h"
#include "IWorkspace.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolRuleSet.h"
#include "ResetPlatform.h"

namespace {

std::string PortHostValue(const std::string& key) {
  std::string value = "<none>";
  for (const auto& entry : kxtest::Inspect("FilteringService.Policies.PortHostLkup")) {
    if (entry.first == key) value = entry.second;
  }
  return value;
}

TEST(PortHostLkup, TablesStayEmptyAndAreSharedWithRuleSets) {
  kxtest::ResetPlatform();
  kxtest::BrokerFixture fx;
  fx.Root().ProtocolGroup(3, "Web").Protocol(21, "FTP", 3).Protocol(80, "HTTP", 3);
  fx.CommitSeed();
  kstr::PolicyBroker::IWorkspacePtr ws = fx.NewWorkspace();
  kstr::PolicyBroker::IViewPtr view = ws->CreateView(kstr::PolicyBroker::IWorkspace::LatestView);

  KxProtocolMgtDefn defs;
  defs.Load(kstr::refcnt_ptr<const kstr::PolicyBroker::IView>(view.get(), true));
  std::vector<short> all;
  defs.GetProtocolsAll(all);
  ASSERT_EQ(2u, all.size());  // loaded, yet the lookup was built before
  const KxPortHostLkup& lookup = *defs.GetHostPortLkup();
  // 21 is also the id of the loaded FTP protocol, but here it is looked up as a port.
  EXPECT_EQ(0, lookup.GetProtocolFromPort(21));
  EXPECT_EQ(0, lookup.GetProtocolFromHost(KxInetAddress("10.0.0.1", 21)));
  EXPECT_EQ(0, lookup.GetProtocolFromHost(KxInetAddress("::1")));
  EXPECT_EQ("0", PortHostValue("protocolNamesSize"));
  EXPECT_EQ("0", PortHostValue("portMapSize"));

  // Rule sets share the definitions' lookup; a copied-in definitions object
  // shares it too.
  KxProtocolRuleSet first(defs), second(defs);
  KxProtocolMgtDefn live;
  live = defs;
  EXPECT_EQ(defs.GetHostPortLkup().Get(), live.GetHostPortLkup().Get());
  KxProtocolRuleSet fromLive(live);
  ProtocolSet_t record;
  record.name = L"s";
  ProtocolBlocking_t zero;
  zero.protocolId = 0;
  zero.blockingInfo.blocking = KxPolicyDefs::BLOCK;
  record.protocols.push_back(zero);
  fromLive.Load(record);
  // Empty tables: by port or host, the rule for id 0 when the set has one.
  EXPECT_TRUE(fromLive.GetRule(KxUInt16(21)).RuleDefined());
  EXPECT_EQ(KxPolicyDefs::BLOCK, fromLive.GetRule(KxInetAddress("10.0.0.1")).GetBlockRule());
  // Nothing was loaded into these two sets, so the same id 0 finds no rule in them.
  EXPECT_FALSE(first.GetRule(KxUInt16(21)).RuleDefined());
  EXPECT_FALSE(second.GetRule(KxInetAddress("10.0.0.1")).RuleDefined());
}

}  // namespace
