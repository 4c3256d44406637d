/*
 * Exercises Lookup and Evaluate against a fake clock and a scripted bandwidth service. Most tests
 * load one rule set into the whole week through Rules and ask through Decide, which starts from a
 * new result; tests about fields that must survive a lookup call it directly with a result filled
 * beforehand. The clock stands at 10:07:30 unless a test moves it, hence the expected cache time
 * of 449. The last tests cover a failing service, a missing one, and first use by several threads
 * at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "FakeService.h"
#include "KxCommException.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxPolicyNeighbourKit.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolPolicy.h"
#include "KxProtocolRuleSet.h"
#include "ResetPlatform.h"
#include "ScopedTimeZone.h"

namespace {

using namespace KxPolicyDefs;

const std::time_t kPolicyLookupSunday = 1797120000;  // Sunday 2026-12-13 00:00:00 UTC

// The defaults describe a rule without logging or a bandwidth limit, so each call spells out only
// what its test is about.
ProtocolBlocking_t PolicyLookupEntry(KxInt16 id, std::uint8_t blocking, bool log = false, std::uint8_t bw = KxPolicyDefs::NONE,
                                     std::uint8_t value = 0, bool useDefault = false) {
  ProtocolBlocking_t e;
  e.protocolId = id;
  e.log = log;
  e.blockingInfo.blocking = blocking;
  e.blockingInfo.bandwidthBlocking = bw;
  e.blockingInfo.bandwidthBlockingValue = value;
  e.blockingInfo.useDefaultBandwidth = useDefault;
  return e;
}

// Lists usage for a single protocol, so `protocol` must be the id of the rule under test;
// otherwise Evaluate finds no entry and takes its usage as 0.
KxBandwidthUsage_wt PolicyLookupUsage(std::uint64_t total, std::int32_t protocol, std::uint64_t used) {
  KxBandwidthUsage_wt u;
  u.totalBandwidth = total;
  u.protocolBandwidth.push_back({protocol, used});
  return u;
}

class PolicyLookupTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the proxy is released while the fake service still
  // exists.
  ~PolicyLookupTest() override { m_policy.CloseBandwidthProxyForTests(); }

  // Every slot holds one set of these rules.
  void Rules(std::vector<ProtocolBlocking_t> entries) {
    KxPolicyDefs::RuleSetRef_t set(new KxProtocolRuleSet(m_defs));
    set->Load(ProtocolSet_t{L"rules", std::move(entries)});
    // Fills only empty slots, so a second call in the same test would change nothing.
    m_policy.FillInEmptySpaces(set);
  }
  // The null period makes Lookup read the fake clock. Each call has its own result, which also
  // lets several threads use this at once.
  KxProtocolResult Decide(KxInt16 id, KxUInt16 port = 0, const KxInetAddress& dest = KxInetAddress()) {
    KxProtocolResult r;
    m_policy.Lookup(id, port, dest, r, nullptr);
    return r;
  }

  // First: the registrations below must outlive the reset.
  int m_reset = (kxtest::ResetPlatform(), 0);
  kxtest::ScopedTimeZone m_zone{"UTC"};
  kxtest::FakeClock m_clock{kPolicyLookupSunday + 10 * 3600 + 7 * 60 + 30};  // 10:07:30
  kxtest::ScriptedBandwidth m_bandwidth;
  kxtest::FakeService<KxBandwidthServiceBase> m_bandwidthService{&m_bandwidth};
  // Declared before the policy and so destroyed after it, when the policy has let go of its rule
  // sets.
  KxProtocolMgtDefn m_defs;
  KxProtocolPolicy m_policy;
};

TEST_F(PolicyLookupTest, GivenPeriodPicksTheSlot) {
  KxPolicyDefs::RuleSetRef_t first(new KxProtocolRuleSet(m_defs)), last(new KxProtocolRuleSet(m_defs));
  first->Load(ProtocolSet_t{L"first", {PolicyLookupEntry(5, BLOCK)}});
  last->Load(ProtocolSet_t{L"last", {PolicyLookupEntry(5, PERMIT)}});
  m_policy.SetRuleSet(KxTimePeriod(0, 0), first);
  // Saturday 23:45 is 6 * 96 + 23 * 4 + 3 = 671, the last slot.
  m_policy.SetRuleSet(KxTimePeriod(6, 23, 45), last);
  struct Case {
    KxTimePeriod when;
    int want;
  };
  // 23:59:59 still falls into slot 671. Day 7 at midnight is a full week, 672 quarters, and wraps
  // round to slot 0. 00:15 is slot 1, where nothing was set, so the new result keeps its initial
  // disposition.
  const Case cases[] = {{KxTimePeriod(0, 0, 0, 0), KxDisposition::PROTO_BLOCKED},
                        {KxTimePeriod(6, 23, 59, 59), KxDisposition::PROTO_NOT_BLOCKED},
                        {KxTimePeriod(7, 0, 0, 0), KxDisposition::PROTO_BLOCKED},
                        {KxTimePeriod(0, 0, 15, 0), KxDisposition::FILTERED_AND_PASSED}};  // empty slot
  for (const Case& c : cases) {
    KxProtocolResult r;
    m_policy.Lookup(5, 0, KxInetAddress(), r, &c.when);
    EXPECT_EQ(c.want, r.m_disp.GetLoggingDisposition()) << c.when.MicroSeconds();
  }
}

TEST_F(PolicyLookupTest, CombinedSlotIsAMergedCopy) {
  KxPolicyDefs::RuleSetRef_t a(new KxProtocolRuleSet(m_defs)), b(new KxProtocolRuleSet(m_defs)),
      c(new KxProtocolRuleSet(m_defs));
  a->Load(ProtocolSet_t{L"A", {PolicyLookupEntry(5, PERMIT), PolicyLookupEntry(6, PERMIT, false, NETWORK, 40)}});
  b->Load(ProtocolSet_t{L"B", {PolicyLookupEntry(5, BLOCK), PolicyLookupEntry(6, PERMIT, true, NETWORK, 20)}});
  c->Load(ProtocolSet_t{L"C", {PolicyLookupEntry(6, PERMIT, false, PROTOCOL, 10)}});
  KxProtocolPolicy::protocolPolicyRef_t p1(new KxProtocolPolicy), p2(new KxProtocolPolicy), p3(new KxProtocolPolicy);
  // The offset is given wholly in seconds: slot 10 starts 9000 seconds into the week, Sunday
  // 02:30.
  for (int slot : {10, 11}) {
    p1->SetRuleSet(KxTimePeriod(0, 0, 0, slot * 900), a);
    p2->SetRuleSet(KxTimePeriod(0, 0, 0, slot * 900), b);
    p3->SetRuleSet(KxTimePeriod(0, 0, 0, slot * 900), c);
  }
  for (bool most : {true, false}) {
    KxProtocolPolicy out;
    out.CombineWithPolicies({p1, p2, p3}, most);
    const KxPolicyDefs::RuleSetRef_t& combined = out.GetRuleSet(10);
    ASSERT_TRUE(combined);
    // Both slots meet A, B and C in the same order, so the second reuses the set merged for the
    // first.
    EXPECT_EQ(combined.Get(), out.GetRuleSet(11).Get());
    EXPECT_EQ(L"A", combined->GetProtocolRuleSetName());
    // The cast selects the overload by protocol id; GetRule also takes a port or a host.
    const KxProtocolRule r5 = combined->GetRule(KxInt16(5)), r6 = combined->GetRule(KxInt16(6));
    EXPECT_EQ(most ? BLOCK : PERMIT, r5.GetBlockRule()) << most;
    EXPECT_EQ(BOTH, r6.GetBWRule()) << most;  // A with B, then with C
    EXPECT_EQ(10, r6.GetBWProtoValue()) << most;
    // A allows 40 and B 20: the more restrictive merge keeps the lower limit, the other the
    // higher. C limits only the protocol, so its 10 stands either way.
    EXPECT_EQ(most ? 20 : 40, r6.GetBWNetValue()) << most;
    // Only B logs protocol 6, so the flag survives just in the more restrictive merge.
    EXPECT_EQ(most, r6.GetLogRule());
  }
  // The inputs are untouched.
  EXPECT_EQ(PERMIT, a->GetRule(KxInt16(5)).GetBlockRule());
  EXPECT_EQ(NETWORK, a->GetRule(KxInt16(6)).GetBWRule());
  EXPECT_EQ(40, a->GetRule(KxInt16(6)).GetBWNetValue());
}

TEST_F(PolicyLookupTest, EvaluateModesAndBandwidth) {
  kxtest::PolicyAgentHook hook;
  // Only rule 4 uses these defaults. The limit is held in 8 bits, and 300 - 256 = 44.
  hook.Data().SetDefaultBandwidths(300, 300);  // compares as 44
  // Rule 1 shows that CONTINUE is not a block to Evaluate: it passes just as PERMIT does.
  Rules({PolicyLookupEntry(1, CONTINUE, true), PolicyLookupEntry(2, PERMIT, false, NETWORK, 50),
         PolicyLookupEntry(3, PERMIT, false, BOTH, 10), PolicyLookupEntry(4, PERMIT, false, PROTOCOL, 0, true),
         PolicyLookupEntry(6, BLOCK, true)});

  KxProtocolResult r = Decide(1);
  EXPECT_EQ(KxDisposition::PROTO_NOT_BLOCKED, r.m_disp.GetLoggingDisposition());
  EXPECT_FALSE(r.m_disp.GetBlockRequest());
  EXPECT_TRUE(r.GetLogRequested());
  EXPECT_EQ(1, r.GetProtocolID());
  EXPECT_EQ(0, m_bandwidth.Count("GetBandwidthUsage"));  // no limit: never asked

  r = Decide(6);
  EXPECT_EQ(KxDisposition::PROTO_BLOCKED, r.m_disp.GetLoggingDisposition());
  EXPECT_TRUE(r.m_disp.GetBlockRequest());
  EXPECT_EQ(0, m_bandwidth.Count("GetBandwidthUsage"));

  struct Case {
    KxInt16 id;
    std::uint64_t total, used;
    int want;
  };
  // Rule 3 has 10 as both limits. With a total of 10 the network check passes, and only then does
  // the protocol's 11 decide.
  const Case cases[] = {
      {2, 50, 0, KxDisposition::PROTO_NOT_BLOCKED},             // equal does not block
      {2, 51, 0, KxDisposition::NETWORK_BANDWIDTH_BLOCKED},     // past the limit
      {3, 11, 11, KxDisposition::NETWORK_BANDWIDTH_BLOCKED},    // both past: network only
      {3, 10, 11, KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED},
      {4, 0, 44, KxDisposition::PROTO_NOT_BLOCKED},             // default 300 -> 44
      {4, 0, 45, KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED},
  };
  for (const Case& c : cases) {
    m_bandwidth.Set(PolicyLookupUsage(c.total, c.id, c.used));
    r = Decide(c.id);
    EXPECT_EQ(c.want, r.m_disp.GetLoggingDisposition()) << c.id << " " << c.total << " " << c.used;
    const bool blocked = c.want != KxDisposition::PROTO_NOT_BLOCKED;
    EXPECT_EQ(blocked, r.m_disp.GetBlockRequest()) << c.id;
    EXPECT_EQ(blocked ? 0 : 449, r.GetCacheTime()) << c.id;
    // Usage is reported whether or not the request was blocked.
    EXPECT_EQ(static_cast<std::int32_t>(c.total), r.m_disp.GetNetworkBandwidth());
    EXPECT_EQ(static_cast<std::int32_t>(c.used), r.m_disp.GetProtocolBandwidth());
    if (blocked) {
      const KxBlockResponse& response = r.m_disp.m_blockResponse;
      EXPECT_EQ(PERMIT, response.BlockingMode());
      // Rule 4 limits the protocol, so its response is checked there; the others are checked by
      // their network limit.
      EXPECT_EQ(c.id == 4 ? 44 : (c.id == 2 ? 50 : 10), c.id == 4 ? response.ProtocolBandwidth()
                                                                  : response.NetworkBandwidth());
    }
  }
}

TEST_F(PolicyLookupTest, LookupByHostPortAndCacheTime) {
  Rules({PolicyLookupEntry(5, PERMIT)});
  KxProtocolResult r;
  // Values that Evaluate would overwrite or the lookup would not produce, to show that without id,
  // host and port only the disposition and the cache time are written.
  r.SetLogRequested(true);
  r.SetProtocolID(9);
  r.m_disp.SetBlockRequest(true);
  m_policy.Lookup(0, 0, KxInetAddress(), r, nullptr);
  EXPECT_EQ(KxDisposition::PROTO_NO_RULE, r.m_disp.GetLoggingDisposition());
  EXPECT_TRUE(r.GetLogRequested());
  EXPECT_EQ(9, r.GetProtocolID());
  EXPECT_TRUE(r.m_disp.GetBlockRequest());
  EXPECT_EQ(449, r.GetCacheTime());

  // An unknown host (the tables are empty) leaves it to the port, which has
  // no rule either.
  r = Decide(0, 21, KxInetAddress("10.0.0.1"));
  EXPECT_EQ(KxDisposition::PROTO_NO_RULE, r.m_disp.GetLoggingDisposition());
  // Unlike above, Evaluate did run here: the undefined rule supplies id 0 and the block flag is
  // cleared.
  EXPECT_EQ(0, r.GetProtocolID());
  EXPECT_FALSE(r.m_disp.GetBlockRequest());

  struct Case {
    int h, m, s, want;
  };
  // 11:00:00 opens a quarter and gives the full 899; 11:14:59 and 23:59:59 are the last second of
  // theirs and give 0.
  for (const Case& c : {Case{10, 7, 30, 449}, Case{11, 0, 0, 899}, Case{11, 14, 59, 0}, Case{23, 59, 59, 0}}) {
    m_clock.Set(kPolicyLookupSunday + c.h * 3600 + c.m * 60 + c.s);
    EXPECT_EQ(c.want, Decide(5).GetCacheTime()) << c.h << ":" << c.m << ":" << c.s;
  }
}

TEST_F(PolicyLookupTest, EmptySlotLeavesTheResult) {
  KxProtocolResult r;
  // The clock would yield 449, so 17 can only remain if Lookup returned before setting the cache
  // time.
  r.SetCacheTime(17);
  r.m_disp.SetLoggingDisposition(KxDisposition::PROTO_BLOCKED);
  m_policy.Lookup(5, 80, KxInetAddress("10.0.0.1"), r, nullptr);
  EXPECT_EQ(17, r.GetCacheTime());
  EXPECT_EQ(KxDisposition::PROTO_BLOCKED, r.m_disp.GetLoggingDisposition());
}

TEST_F(PolicyLookupTest, BandwidthFailuresPassOut) {
  Rules({PolicyLookupEntry(2, PERMIT, true, NETWORK, 50)});
  m_bandwidth.Set(KxBandwidthUsage_wt(), 0x20970001);
  KxProtocolResult r;
  try {
    m_policy.Lookup(2, 0, KxInetAddress(), r, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const KxCommException& e) {
    EXPECT_EQ(0x20970001u, static_cast<unsigned>(e.GetCode()));
  }
  // Evaluate stores these before it asks for the usage, so they are present although the call
  // threw.
  EXPECT_EQ(KxDisposition::PROTO_NOT_BLOCKED, r.m_disp.GetLoggingDisposition());
  EXPECT_TRUE(r.GetLogRequested());
  EXPECT_EQ(2, r.GetProtocolID());

}

TEST(PolicyLookupNoService, MissingFactoryPassesOut) {
  // Without the fixture no bandwidth service is registered after the reset, so the proxy fails on
  // its first use.
  kxtest::ResetPlatform();
  kxtest::FakeClock clock(kPolicyLookupSunday);
  KxProtocolMgtDefn defs;
  KxProtocolPolicy policy;
  KxPolicyDefs::RuleSetRef_t set(new KxProtocolRuleSet(defs));
  set->Load(ProtocolSet_t{L"rules", {PolicyLookupEntry(2, PERMIT, true, NETWORK, 50)}});
  policy.FillInEmptySpaces(set);
  KxProtocolResult r;
  EXPECT_THROW(policy.Lookup(2, 0, KxInetAddress(), r, nullptr), KxCommException);
  EXPECT_EQ(KxDisposition::PROTO_NOT_BLOCKED, r.m_disp.GetLoggingDisposition());
  EXPECT_TRUE(r.GetLogRequested());
}

TEST_F(PolicyLookupTest, ConcurrentFirstUsesBindOneProxy) {
  // The rules are in place before any thread starts, since a policy may be read by many threads
  // but built by only one.
  Rules({PolicyLookupEntry(2, PERMIT, false, NETWORK, 50)});
  std::vector<std::thread> threads;
  std::atomic<int> notBlocked{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (Decide(2).m_disp.GetLoggingDisposition() == KxDisposition::PROTO_NOT_BLOCKED) ++notBlocked;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(8, notBlocked.load());
  // One service object for all threads, yet one query per lookup: the binding is shared, the usage
  // is not kept.
  EXPECT_EQ(1, m_bandwidthService.Created());
  EXPECT_EQ(8, m_bandwidth.Count("GetBandwidthUsage"));
}

}  // namespace
