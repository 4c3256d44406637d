/*
 * Tests the role agent against a model seeded into a broker fixture. One test reads the text
 * output: it pins the clock and the time zone, then checks single lines of the printed report, the
 * inspection values, and the silence after shutdown. The other runs lookups and reloads side by
 * side and checks that no answer falls outside the two roles in play. In both, the broker is
 * connected before the agent is built, because building the agent already loads the roles.
 */
#include "KxRoleAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "FakeClock.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxConnectedBroker.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "ResetPlatform.h"
#include "ScopedTimeZone.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

class RoleAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  kxtest::BrokerFixture m_fx;
};

TEST_F(RoleAgentTest, PrintSelfAndInspection) {
  m_fx.SeedMinimalModel();
  kxtest::ConnectedBroker broker(m_fx);
  kxtest::ScopedTimeZone utc("UTC");
  kxtest::FakeClock clock(1781000000, 5000000);  // 5 ms past the second
  // Built after the clock and zone are fixed, since the report carries a time stamp.
  KxRoleAgent agent;
  KxRegistrationManager::Entry entry;
  EXPECT_TRUE(KxRegistrationFactory::getRegistrationManager(0)->Find("Role Agent", entry));

  const std::string general = kxtest::PrintSelfOf(agent, KxPrintSelf::eGeneral);
  std::istringstream in(general);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ("Role Agent - PrintSelf - Level: 1\r", lines[1]);
  std::time_t t = 1781000000;
  std::string year = std::to_string(1900 + std::gmtime(&t)->tm_year);
  // The last eight characters are checked: ".5 ", four digits of year and the carriage return. The
  // 5 ms appear as ".5", without leading zeros.
  EXPECT_EQ(".5 " + year + "\r", lines[2].substr(lines[2].size() - 8));
  EXPECT_EQ("m_roleData info:", lines[5]);
  EXPECT_EQ("Role Data - PrintSelf - Level: 1\r", lines[7]);

  // eAll leaves out the role data section but keeps the closing blank lines.
  const std::string other = kxtest::PrintSelfOf(agent, KxPrintSelf::eAll);
  EXPECT_EQ(std::string::npos, other.find("m_roleData info:"));
  EXPECT_EQ("\r\n\r\n", other.substr(other.size() - 4));

  kstr::diag::KxInspector::Values values = kxtest::Inspect("FilteringService.Roles.RoleAgent");
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ("KxRoleAgent", values[0].first);
  std::istringstream inspected(values[0].second);
  std::string first, second;
  std::getline(inspected, first);
  // The first line is skipped; the second is the role data's own header, at level 3 because
  // inspection asks for details.
  std::getline(inspected, second);
  EXPECT_EQ("Role Data - PrintSelf - Level: 3\r", second);

  agent.shutdown();
  EXPECT_EQ("", kxtest::PrintSelfOf(agent, KxPrintSelf::eDetails));
  EXPECT_FALSE(KxRegistrationFactory::getRegistrationManager(0)->Find("Role Agent", entry));
}

// Lookups on eight threads while another thread reloads between two models:
// every answer is a role of one of them.
TEST_F(RoleAgentTest, LookupsDuringReloadsSeeOldOrNewModel) {
  m_fx.Root().SubRole("Old").SubRole("New");
  m_fx.Role("Old").Precedence(1).Network("10.0.0.0", "10.0.0.255");
  kxtest::ConnectedBroker broker(m_fx);
  KxRoleAgent agent;
  std::set<KX_ROLE_ID> allowed;
  {
    IWorkspacePtr ws = m_fx.NewWorkspace();
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() != "Root" && it.Current()->GetName() != "Super Administrator") {
        allowed.insert(it.Current()->GetID().Object());
      }
    }
  }
  // Asserted before the readers start: a failed ASSERT returns at once, and destroying a joinable
  // std::thread ends the process.
  ASSERT_EQ(2u, allowed.size());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      int i = 0;
      while (!stop) {
        // Starts each thread 31 addresses apart and wraps at 256: thread 7 begins at 217 and
        // reaches 0 after 39 steps. Each address lies in the seeded range, so a lookup matching
        // nothing would give the super-administrator role and count as bad.
        KxInetAddress a("10.0.0." + std::to_string((t * 31 + i++) % 256));
        if (!allowed.count(agent.lookup(a, KxUser(L"")))) ++bad;
        // Eight readers that never pause would make each reload wait out the
        // data lock's back-off on a busy machine.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  bool toNew = true;
  // Commits New, Old, New, Old, New, Old as the network's manager, with a reload after each.
  for (int round = 0; round < 6; ++round, toNew = !toNew) {
    m_fx.Commit([toNew](IView& view) {
      for (auto it = view.GetAllObjects<INetwork>()->GetIterator(); !it.AtEnd(); it.Next()) {
        for (auto r = view.GetAllObjects<IRole>()->GetIterator(); !r.AtEnd(); r.Next()) {
          if (r.Current()->GetName() == (toNew ? "New" : "Old")) it.Current()->SetManagingRole(r.Current().get());
        }
      }
    });
    agent.reloadRoleDataCache();
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
