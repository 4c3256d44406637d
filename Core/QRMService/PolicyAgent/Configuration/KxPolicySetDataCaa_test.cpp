// The sanctioned-application domain list sent to a loopback cloud-
// application agent from the live policy set's loads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "BrokerFixture.h"
#include "CASBAgent.h"
#include "FakeClock.h"
#include "IWebFiltering.h"
#include "KxConnectedBroker.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kxtest::LoopbackServer;
typedef KxQRMSvrIniParameters P;

namespace {

// Content-Length must equal the size of the body, here 36 characters; change both together, or the
// client waits for bytes that never come or cuts the JSON short.
const char kAccepted[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
    R"({"status": "success", "details": {}})";

// A test seeds the model, calls Start once, then drives reloads with Change or Commit and looks at
// the log and the peer's request count.
class PolicySetDataCaaTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so m_peer already has a port to hand to the
  // settings.
  PolicySetDataCaaTest() {
    kxtest::ResetPlatform();
    // The last accepted list is cleared through a static call and so outlives any one policy set;
    // without this, a list from an earlier test could make a new one look unchanged.
    KxPolicySetData::ClearCaaListForTests();
    ::mkdir("svc", 0700);
    ::mkdir("cloudappagent", 0700);
    ::mkdir("cloudappagent/config", 0700);
    // From inside svc, the relative path ../cloudappagent/config leads to the directory made just
    // above.
    EXPECT_EQ(::chdir("svc"), 0);
    kxtest::WriteFile("../cloudappagent/config/caa-config.properties",
                      "http.guid=0123abcd-4567-89ef-0123-456789abcdef\n");
    P::setCASBServerPort(m_peer.port());
    P::setCASBServerTimeOut(3000);
    P::setCASBServerMaxRetryTimes(1);
    P::setCASBServerRetryWaitTime(1);
  }
  // Takes things down in the reverse order of Start: the policy set goes before the agents it
  // uses, and each singleton slot before the object it points to. m_agent is null if a test never
  // called Start.
  ~PolicySetDataCaaTest() override {
    m_set.reset();
    m_roleSlot.reset();
    m_roles.reset();
    m_broker.reset();
    if (m_agent) m_agent->shutdown();
    m_agentSlot.reset();
    m_agent.reset();
    P::restoreDefaults();
    KxPolicySetData::ClearCaaListForTests();
  }

  // The settings enter the model before the agent and the broker start, and the policy set comes
  // last because it needs them all. Its first load is over when Start returns; the first test
  // reads the log right away.
  void Start(bool enabled, const std::vector<std::string>& domains) {
    m_fx.Root().Setting("CASB/SanctionedApps/Enabled", kstr::Any::FromBool(enabled)).SanctionedApps(domains, {});
    m_agent = std::make_unique<CASBAgent>();
    m_agentSlot = std::make_unique<kxtest::ScopedSingleton<CASBAgent>>(m_agent.get());
    m_agent->init();
    m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx);
    m_roles = std::make_unique<KxRoleAgent>();
    m_roleSlot = std::make_unique<kxtest::ScopedSingleton<KxRoleAgent>>(m_roles.get());
    m_set = std::make_unique<KxPolicySetData>();
  }
  // Replaces the sanctioned-apps setting and the switch, then reloads.
  void Change(bool enabled, const std::vector<std::string>& domains) {
    Commit(enabled, domains);
    m_broker->Flush();
  }
  // As Change, leaving the reload to the notifier's thread.
  void Commit(bool enabled, const std::vector<std::string>& domains) {
    m_fx.Commit([&](IView& v) {
      // Old settings objects are deleted first, so domains replaces the earlier list instead of
      // adding to it.
      for (auto it = v.GetAllObjects<ISanctionedAppsSetting>()->GetIterator(); !it.AtEnd(); it.Next()) {
        it.Current()->Delete();
      }
      auto wf = v.GetGlobalContext().GetExtension<IWebFiltering>();
      AddSanctionedAppsSetting(*wf, domains, {});
      // The switch is changed in place and found by name, so it must exist already; Start creates
      // it.
      for (auto it = wf->GetSettings()->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == "CASB/SanctionedApps/Enabled") it.Current()->SetValue(kstr::Any::FromBool(enabled));
      }
    });
  }

  kxtest::TempCwd m_cwd;
  kxtest::FakeClock m_clock{1700000000};
  LoopbackServer m_peer{LoopbackServer::Mode::kScripted, LoopbackServer::HttpRequestEnd};
  kxtest::BrokerFixture m_fx;
  std::unique_ptr<CASBAgent> m_agent;
  std::unique_ptr<kxtest::ScopedSingleton<CASBAgent>> m_agentSlot;
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
  std::unique_ptr<KxRoleAgent> m_roles;
  std::unique_ptr<kxtest::ScopedSingleton<KxRoleAgent>> m_roleSlot;
  std::unique_ptr<KxPolicySetData> m_set;
};

TEST_F(PolicySetDataCaaTest, SendsChangedListsOnlyAndRetriesFailures) {
  m_fx.SeedMinimalModel();
  kxtest::LogCapture log("FilteringService.Policies.Load", LV_DEBUG);
  Start(true, {});
  // Equal to the empty list last accepted: no connection, no count line.
  EXPECT_EQ(0u, m_peer.Requests());
  EXPECT_TRUE(log.Has(LV_DEBUG, "Sanctioned Apps domain list not changed, won't update CAA"));
  EXPECT_FALSE(log.Contains("Current Sanctioned Apps domain list count: "));

  // Queued before the change, since the request arrives during the reload.
  m_peer.AddReply(kAccepted);
  Change(true, {"b.test", "a.test"});
  EXPECT_EQ(1u, m_peer.Requests());
  EXPECT_TRUE(log.Has(LV_DEBUG, "Sanctioned Apps domain list changed and updated"));
  m_peer.AddReply(kAccepted);
  // The same two names in another order count as a change, so the comparison depends on order and
  // a second request goes out.
  Change(true, {"a.test", "b.test"});  // order only
  EXPECT_EQ(2u, m_peer.Requests());

  // A refused connection: failed; the next load sends the same list again.
  {
    LoopbackServer dead(LoopbackServer::Mode::kRefuse);
    P::setCASBServerPort(dead.port());
    log.Clear();
    Change(true, {"c.test"});
    EXPECT_TRUE(log.Has(LV_ERROR, "Failed to update Sanctioned Apps domain list to CAA"));
    // Still 2, the size of the accepted a.test and b.test list; the failed c.test list is not
    // counted.
    EXPECT_TRUE(log.Has(LV_DEBUG, "Current Sanctioned Apps domain list count: 2"));
  }
  P::setCASBServerPort(m_peer.port());
  m_clock.Advance(KxTimePeriod::FromMilliseconds(60000));  // past the agent's back-off
  m_peer.AddReply(kAccepted);
  m_peer.AddReply(kAccepted);
  log.Clear();
  // The model has not changed since the failure. The list is sent only because c.test was never
  // recorded as accepted.
  m_set->Load();
  EXPECT_TRUE(log.Has(LV_DEBUG, "Sanctioned Apps domain list changed and updated"));
  // Taken as a baseline instead of a fixed number, as the check below only needs to show that
  // nothing more is sent.
  const std::size_t sent = m_peer.Requests();

  // Switched off: nothing is sent; the count is the last accepted size.
  log.Clear();
  Change(false, {"d.test", "e.test", "f.test"});
  EXPECT_EQ(sent, m_peer.Requests());
  EXPECT_TRUE(log.Has(LV_DEBUG, "Sanctioned Apps global feature is off"));
  // One is the accepted c.test list, not the three domains just committed.
  EXPECT_TRUE(log.Has(LV_DEBUG, "Current Sanctioned Apps domain list count: 1"));
}

// The agent is asked before the policy set's write lock is taken: while it
// is slow, lookups go on with the old settings.
TEST_F(PolicySetDataCaaTest, LookupsGoOnWhileTheAgentIsAsked) {
  std::mutex gate;
  std::condition_variable changed;
  bool asked = false;
  bool released = false;
  // Declared after the mutex, condition and flags its handler refers to, so it is destroyed before
  // them.
  LoopbackServer slow(
      [&](std::string_view, bool&) {
        std::unique_lock<std::mutex> lock(gate);
        asked = true;
        changed.notify_all();
        // Holds the agent's request open until release() is called. Both sides wait on the same
        // condition variable, hence notify_all and a predicate in each wait.
        changed.wait(lock, [&] { return released; });
        return std::string(kAccepted);
      },
      LoopbackServer::HttpRequestEnd);
  P::setCASBServerPort(slow.port());
  m_fx.SeedMinimalModel();
  // Starts switched off so that the one request expected at the end comes from the commit below.
  Start(false, {});
  ASSERT_FALSE(m_set->GetSanctionedAppsForwardingEnabled());
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(gate);
    released = true;
    changed.notify_all();
  };

  // Commit and not Change: flushing here would have this thread wait for a load that itself waits
  // for release().
  Commit(true, {"a.test"});
  bool reached;
  {
    std::unique_lock<std::mutex> lock(gate);
    reached = changed.wait_for(lock, std::chrono::seconds(10), [&] { return asked; });
  }
  // Runs on its own thread so that a blocked lookup shows up as a timeout instead of hanging the
  // test.
  auto lookup = std::async(std::launch::async, [&] { return m_set->GetSanctionedAppsForwardingEnabled(); });
  const bool answered = lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Comes before the ASSERT, which returns from the test on failure and would leave the handler
  // waiting for good.
  release();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(answered) << "a lookup waited for the cloud-application agent";
  EXPECT_FALSE(lookup.get()) << "the old setting while the agent is asked";
  m_broker->Flush();
  EXPECT_TRUE(m_set->GetSanctionedAppsForwardingEnabled());
  EXPECT_EQ(1u, slow.Requests());
}

}  // namespace
