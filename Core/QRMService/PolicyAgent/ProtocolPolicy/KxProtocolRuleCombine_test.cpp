/*
 * Checks merging at two levels, single rules and whole rule sets. The rule test runs a table: it
 * builds two rules, merges the second into the first and compares every merged field with the
 * expected side. The set test loads two overlapping sets and checks which ids are merged, which
 * stay as they were and which are not added. Expected values are written out by hand in the table,
 * not computed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KxProtocolMgtDefn.h"
#include "KxProtocolRuleSet.h"
#include "ResetPlatform.h"

namespace {

using namespace KxPolicyDefs;

// Serves for both inputs and for the expected outcome. In the table rows the two last numbers are
// the network threshold and then the protocol threshold.
struct CombineRuleSide {
  KxBlockingMode block;
  bool log;
  int bw;  // a KxBandwidthMode
  KxByte net, proto;
};

// Uses the setters rather than Load, because a row may need thresholds its mode does not use, such
// as NONE with 40/30. Load on a new rule would leave those at 0. Both sides get the same id.
KxProtocolRule MakeCombineRule(const CombineRuleSide& s, bool bwDefault = false) {
  KxProtocolRule r(7);
  r.SetBlockRule(s.block);
  r.SetLogRule(s.log);
  r.SetBWRule(static_cast<KxBandwidthMode>(s.bw));
  r.SetBWNetValue(s.net);
  r.SetBWProtoValue(s.proto);
  r.SetBWDefault(bwDefault);
  return r;
}

// Rows 0 to 15 pair each of the four bandwidth modes with each other one under the most
// restrictive merge, and rows 16 to 31 do the same for the least restrictive. Rows 32 to 39 cover
// block modes and log flags. A new row put in the middle shifts the numbers printed on failure.
TEST(ProtocolRuleCombine, Table) {
  struct Case {
    bool most;
    // The rule merged into, the rule merged from, and what the first must hold afterwards.
    CombineRuleSide r, o, want;
  };
  const KxBlockingMode P = PERMIT, C = CONTINUE, B = BLOCK;
  // R has the higher network value (40 against 20) and the lower protocol value (30 against 50),
  // so a result shows which side it came from. In row 5 both use PROTOCOL: the lower protocol
  // value 30 wins and network stays 40, although 20 is lower, because the other side does not use
  // it. Row 21 is the same pair merged the lax way and ends at 40/50. In row 32 the unused zeros
  // must not win as minimums: 0/40 and 30/0 give 30/40.
  const Case cases[] = {
      // Most restrictive bandwidth merge (R 40/30 thresholds net/proto, O 20/50).
      {true, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {true, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, PROTOCOL, 40, 50}},
      {true, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, NETWORK, 20, 30}},
      {true, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, BOTH, 20, 50}},
      {true, {P, false, PROTOCOL, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, PROTOCOL, 40, 30}},
      {true, {P, false, PROTOCOL, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, PROTOCOL, 40, 30}},
      {true, {P, false, PROTOCOL, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, BOTH, 20, 30}},
      {true, {P, false, PROTOCOL, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, BOTH, 20, 30}},
      {true, {P, false, NETWORK, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, NETWORK, 40, 30}},
      {true, {P, false, NETWORK, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, BOTH, 40, 50}},
      {true, {P, false, NETWORK, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, NETWORK, 20, 30}},
      {true, {P, false, NETWORK, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, BOTH, 20, 50}},
      {true, {P, false, BOTH, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, BOTH, 40, 30}},
      {true, {P, false, BOTH, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, BOTH, 40, 30}},
      {true, {P, false, BOTH, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, BOTH, 20, 30}},
      {true, {P, false, BOTH, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, BOTH, 20, 30}},
      // Least restrictive.
      {false, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, false, KxPolicyDefs::NONE, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, false, PROTOCOL, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, false, PROTOCOL, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, PROTOCOL, 40, 50}},
      {false, {P, false, PROTOCOL, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, BOTH, 20, 30}},
      {false, {P, false, PROTOCOL, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, BOTH, 20, 50}},
      {false, {P, false, NETWORK, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, false, NETWORK, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, BOTH, 40, 50}},
      {false, {P, false, NETWORK, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, NETWORK, 40, 30}},
      {false, {P, false, NETWORK, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, BOTH, 40, 50}},
      {false, {P, false, BOTH, 40, 30}, {P, false, KxPolicyDefs::NONE, 20, 50}, {P, false, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, false, BOTH, 40, 30}, {P, false, PROTOCOL, 20, 50}, {P, false, BOTH, 40, 50}},
      {false, {P, false, BOTH, 40, 30}, {P, false, NETWORK, 20, 50}, {P, false, BOTH, 40, 30}},
      {false, {P, false, BOTH, 40, 30}, {P, false, BOTH, 20, 50}, {P, false, BOTH, 40, 50}},
      // Block and log steps.
      {true, {P, false, PROTOCOL, 0, 40}, {C, false, NETWORK, 30, 0}, {P, false, BOTH, 30, 40}},
      {false, {P, false, PROTOCOL, 0, 40}, {C, false, NETWORK, 30, 0}, {P, false, BOTH, 30, 40}},
      {false, {B, true, KxPolicyDefs::NONE, 0, 0}, {P, false, BOTH, 20, 10}, {P, false, BOTH, 20, 10}},
      {true, {P, false, NETWORK, 40, 30}, {B, true, KxPolicyDefs::NONE, 0, 0}, {B, true, NETWORK, 40, 30}},
      {true, {B, false, KxPolicyDefs::NONE, 40, 30}, {P, true, BOTH, 20, 50}, {B, true, KxPolicyDefs::NONE, 40, 30}},
      {false, {P, true, NETWORK, 40, 30}, {B, true, BOTH, 20, 50}, {P, true, NETWORK, 40, 30}},
      {true, {C, false, KxPolicyDefs::NONE, 0, 0}, {P, false, KxPolicyDefs::NONE, 0, 0}, {C, false, KxPolicyDefs::NONE, 0, 0}},
      {false, {P, true, KxPolicyDefs::NONE, 0, 0}, {C, false, KxPolicyDefs::NONE, 0, 0}, {P, false, KxPolicyDefs::NONE, 0, 0}},
  };
  int row = 0;
  for (const Case& c : cases) {
    // Only the receiving rule has the default-bandwidth flag on. A merge that copied the flag from
    // the other side would turn it off and fail the check below, also in row 34, where the other
    // bandwidth fields are taken over.
    KxProtocolRule r = MakeCombineRule(c.r, true);
    r.CombineWithRule(MakeCombineRule(c.o), c.most);
    EXPECT_EQ(c.want.block, r.GetBlockRule()) << row;
    EXPECT_EQ(c.want.log, r.GetLogRule()) << row;
    EXPECT_EQ(c.want.bw, static_cast<int>(r.GetBWRule())) << row;
    EXPECT_EQ(c.want.net, r.GetBWNetValue()) << row;
    EXPECT_EQ(c.want.proto, r.GetBWProtoValue()) << row;
    EXPECT_TRUE(r.GetBWDefault()) << row;  // never changes
    EXPECT_EQ(7, r.GetProtocolID()) << row;
    ++row;
  }
}

// Sets just the id and the block mode, the two fields the set test depends on.
ProtocolBlocking_t CombineEntry(KxInt16 id, std::uint8_t blocking) {
  ProtocolBlocking_t e;
  e.protocolId = id;
  e.blockingInfo.blocking = blocking;
  return e;
}

// Id 2 is in both sets and turns from PERMIT to BLOCK. Id 1 is only in the receiving set and stays
// PERMIT, and id 3 is only in the other set and must not appear.
TEST(ProtocolRuleCombine, SetsMergeOnlySharedIds) {
  kxtest::ResetPlatform();
  KxProtocolMgtDefn defs;
  KxPolicyDefs::RuleSetRef_t mine(new KxProtocolRuleSet(defs)), theirs(new KxProtocolRuleSet(defs));
  mine->Load(ProtocolSet_t{L"mine", {CombineEntry(1, PERMIT), CombineEntry(2, PERMIT)}});
  theirs->Load(ProtocolSet_t{L"theirs", {CombineEntry(2, BLOCK), CombineEntry(3, BLOCK)}});
  mine->CombineWithRuleSet(theirs, true);
  // The cast picks the overload: GetRule also takes an unsigned port, and a plain int would fit
  // both equally well.
  EXPECT_EQ(PERMIT, mine->GetRule(KxInt16(1)).GetBlockRule());
  EXPECT_EQ(BLOCK, mine->GetRule(KxInt16(2)).GetBlockRule());
  // A lookup that finds nothing returns an undefined rule, so this shows that id 3 was not added.
  EXPECT_FALSE(mine->GetRule(KxInt16(3)).RuleDefined());
  EXPECT_EQ(BLOCK, theirs->GetRule(KxInt16(2)).GetBlockRule());  // the other set is not changed
  std::vector<KxInt16> ids;
  mine->GetProtocols(ids);
  EXPECT_EQ((std::vector<KxInt16>{1, 2}), ids);
}

}  // namespace
