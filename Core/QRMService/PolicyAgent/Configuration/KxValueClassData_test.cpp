/*
 * Tests the risk class links against a fake broker: the first load, a failed reload, a reload
 * caused by a committed role change, the state without a broker agent, and concurrent readers. The
 * fixture describes categories, risk classes and links, a connected broker serves them, and the
 * results are checked through lookups and the inspection text. The concurrency test needs no
 * broker and feeds the sets in directly.
 */
#include "KxValueClassData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "ICatToRC.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxConnectedBroker.h"
#include "KxPolicyAgent.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "ResetPlatform.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using V = KxValueClassData;
using kstr::refcnt_ptr;

namespace {

std::string Listing(const std::string& name = "FilteringService.Policies.ValueClasses") {
  kstr::diag::KxInspector::Values values = kxtest::Inspect(name);
  return values.size() == 1 && values[0].first == "Value class data" ? values[0].second : "<none>";
}

class ValueClassDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    // The root has four links. The role below switches (11, 4) off, so three remain in force: (2,
    // 10), (4, 10) and (9, 11). Risk class 9 has no enumerator and shows that a load does not
    // filter by the enum.
    m_fx.Root()
        .Category(10, "Hacking")
        .Category(11, "Games")
        .RiskClass(4, "Security Risk")
        .RiskClass(2, "Legal Liability")
        .RiskClass(9, "Odd")
        .CatToRC(10, 4)
        .CatToRC(10, 2)
        .CatToRC(11, 9)
        .CatToRC(11, 4);
    m_fx.Role("Super Administrator").CatToRC(11, 4, false);
  }
  // A fault that a test armed but did not use up must not reach the next test.
  void TearDown() override { test::ClearFaults(); }
  kxtest::BrokerFixture m_fx;
};

TEST_F(ValueClassDataTest, LoadsTheLinksInForceForTheSuperAdministrator) {
  // Must come before `data`, whose constructor loads and registers at once. Being destroyed after
  // it, the broker is also still there when `data` deregisters.
  kxtest::ConnectedBroker broker(m_fx);
  V data;
  for (int c = V::NETWORK_BANDWIDTH_LOSS; c <= V::BUSINESS_USAGE; ++c) {
    const bool expected = c == V::SECURITY_RISK || c == V::LEGAL_LIABILITY;
    EXPECT_EQ(expected, data.IsInRiskClass(static_cast<V::RiskClassType_t>(c), 10)) << c;
  }
  EXPECT_TRUE(data.IsSecurityRisk(10));
  EXPECT_FALSE(data.IsSecurityRisk(11)) << "the super administrator's unset link removes the root's";
  EXPECT_EQ("Value class entries: 3\n  2 = 10\n  4 = 10\n  9 = 11\n", Listing());

  // A failed reload answers as before.
  m_fx.ThrowOnNext("ReadMember", std::runtime_error("broker hiccup"));
  // The capture starts after the first load, so only the failed reload can supply the message. A
  // plain runtime_error is expected at error level, not at the debug level used for outages.
  kxtest::LogCapture cap;
  data.loadValueClassData();
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Error accessing value classes from Arbiter: "));
  EXPECT_EQ("Value class entries: 3\n  2 = 10\n  4 = 10\n  9 = 11\n", Listing());

  // A committed change of the links (a role change) reloads them.
  m_fx.Commit([](IView& view) {
    refcnt_ptr<IRole> root = view.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
    // Takes the first sub-role, which is the super administrator because SetUp creates no other.
    refcnt_ptr<IRole> sa = root->GetSubRoles()->GetIterator().Current();
    refcnt_ptr<ICategory> games;
    refcnt_ptr<IRiskClass> legal;
    for (auto it = root->GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetExternalID() == 11) games = it.Current();
    }
    for (auto it = root->GetRiskClasses()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetExternalID() == 2) legal = it.Current();
    }
    // Adds the pair (2, 11), which no earlier set contained, so finding it later proves that a
    // reload took place.
    AddCatToRC(*sa, *games, *legal, true);
  });
  // The test does not call loadValueClassData after the commit; the reload has to come through the
  // registration with the agent, so the updates are flushed before the check.
  broker.Flush();
  EXPECT_TRUE(data.IsInRiskClass(V::LEGAL_LIABILITY, 11));
}

TEST_F(ValueClassDataTest, EmptyWithoutABrokerAgentAndThePolicyAgentOwnsIt) {
  KxPolicyAgent agent;  // no broker agent published
  // The load inside the constructor fails here, and the exception must stay inside it; the lookup
  // then reads the initial empty set.
  EXPECT_FALSE(agent.GetValueClassData().IsSecurityRisk(10));
  EXPECT_EQ("Value class entries: 0\n", Listing());
}

// Readers while the set is replaced see one whole set: a link in both the
// old and the new set never goes missing.
TEST_F(ValueClassDataTest, ReadersSeeTheOldOrTheNewSetWhole) {
  V data;
  // The pair (SECURITY_RISK, 10) is in both sets, so a reader that misses it has seen something
  // that is neither of them.
  const V::valueClassSet_t small{{V::SECURITY_RISK, 10}};
  const V::valueClassSet_t large{{V::SECURITY_RISK, 10}, {V::LEGAL_LIABILITY, 10}, {V::SECURITY_RISK, 11}};
  // Published before the readers start; otherwise they could meet the initial empty set and count
  // a miss that is no error.
  data.SetForTests(small);
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!data.IsSecurityRisk(10)) ++missing;
        // The answer is ignored because this pair is only in the large set, so true and false are
        // both right; the call just adds another lookup during the swaps.
        data.IsInRiskClass(V::LEGAL_LIABILITY, 10);
      }
    });
  }
  std::thread writer([&] {
    // Even rounds publish the large set and odd rounds the small one, starting with the large one
    // at n = 0.
    for (int n = 0; !stop.load(); ++n) data.SetForTests(n % 2 ? small : large);
  });
  // The readers are joined before `stop` is set, so the writer keeps swapping sets until the last
  // lookup is done. Setting it earlier would leave readers running against a set that no longer
  // changes.
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(0, missing.load());
}

}  // namespace
