/*
 * Builds a small policy model and stands the agents on top of it, so that policy code can run in a
 * test without outside services. PolicyWorld seeds the broker fixture, connects it, installs the
 * role and policy agents, and takes them down again in a fixed order. The scripted services stand
 * in for bandwidth, directory and block-message calls: a test sets an answer or an error code, and
 * the service records the calls made to it. Their scripts are guarded by an inherited mutex, so a
 * test may change an answer while another thread is asking.
 */
#ifndef KXHTTPPOLICYTESTSUPPORT_H
#define KXHTTPPOLICYTESTSUPPORT_H

// Test seams (tests only): a seeded broker with a published policy agent,
// and scripted outside services.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "AcceptingPolicyConfiguration.h"
#include "BrokerFixture.h"
#include "FakeService.h"
#include "KxBandwidthServiceBase.h"
#include "KxBlockMsgConfigBase.h"
#include "KxCategorySet.h"
#include "KxConnectedBroker.h"
#include "KxDirectoryServiceBase.h"
#include "KxPolicyAgent.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxServiceTestSupport.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"

namespace kxtest {

// The super administrator's role with one category set "C" under an
// all-week default policy, category 10 in the security risk class, a
// continue timeout of 60 s, and what `seed` adds to the model; a published
// policy agent over a live set.
class PolicyWorld {
 public:
  // `seed` runs after the defaults and before the broker is connected, so what it adds is in the
  // model before the agents are built. It can build on the role and category set made here; a null
  // `seed` is skipped.
  explicit PolicyWorld(const std::function<void(BrokerFixture&)>& seed = nullptr) {
    // The members, the fixture and the policy agent among them, are already constructed when this
    // body starts; the reset comes after them, not before.
    ResetPlatform();
    m_fx.Root()
        .Category(10, "Hacking")
        .RiskClass(4, "Security Risk")
        .CatToRC(10, 4)
        .Setting("QRMServer/Global/Policy/Timeout", kstr::Any::FromUnit(60));
    // 0x7F has seven bits set, one for each day, and the period runs from second 0 to 24 * 3600 =
    // 86400, so the default policy has no gap in time.
    m_fx.Role("Super Administrator").CategorySet("C").Policy("Default", true).Period("C", "", "", 0x7F, 0, 24 * 3600);
    if (seed) seed(m_fx);
    m_broker = std::make_unique<ConnectedBroker>(m_fx);
    m_roles = std::make_unique<KxRoleAgent>();
    m_roleSlot = std::make_unique<ScopedSingleton<KxRoleAgent>>(m_roles.get());
    m_agentSlot = std::make_unique<ScopedSingleton<KxPolicyAgent>>(&m_agent);
    // The data has to be installed first, because the next line loads value classes through the
    // agent.
    m_agent.SetDataForTests(std::make_unique<KxPolicySetData>());
    m_agent.GetValueClassData().loadValueClassData();
  }
  ~PolicyWorld() {
    // The teardown runs by hand because its order matters: the agent's cache and data go while the
    // role agent and the broker still exist, then each slot before the agent it points to, and the
    // broker last.
    m_agent.SetPolicyCacheForTests(nullptr);
    m_agent.SetDataForTests(nullptr);
    m_agentSlot.reset();
    m_roleSlot.reset();
    m_roles.reset();
    m_broker.reset();
    // This service and the parameters are static state, which would otherwise carry over into the
    // next test.
    KxCategorySet::CloseBandwidthService();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // The slots and the fake service hold addresses of this object's own members, so a copy would
  // point into the source.
  PolicyWorld(const PolicyWorld&) = delete;
  PolicyWorld& operator=(const PolicyWorld&) = delete;

  KxPolicyAgent& Agent() { return m_agent; }
  // The agent hands out its data as const; the cast lets a test alter it in place. Fetch the
  // reference again after SetDataForTests, since it refers to the data held at the time of the
  // call.
  KxPolicySetData& Data() { return const_cast<KxPolicySetData&>(m_agent.getData()); }

 private:
  AcceptingPolicyConfiguration m_config;
  // Takes the address of m_config, which must therefore stay declared before it.
  FakeService<KxPolicyConfigurationBase> m_service{&m_config};
  BrokerFixture m_fx;
  std::unique_ptr<ConnectedBroker> m_broker;
  std::unique_ptr<KxRoleAgent> m_roles;
  std::unique_ptr<ScopedSingleton<KxRoleAgent>> m_roleSlot;
  KxPolicyAgent m_agent;
  std::unique_ptr<ScopedSingleton<KxPolicyAgent>> m_agentSlot;
};

// Answers a set usage or code; records its calls.
class ScriptedBandwidth : public Recording<KxBandwidthServiceBase> {
 public:
  KxErrorCode GetBandwidthUsage(KxBandwidthUsage_wt& usage) override {
    // Recorded before the code is looked at, so failed calls are counted too.
    Record("GetBandwidthUsage");
    std::lock_guard<std::mutex> guard(m_mutex);
    // On a failure `usage` stays as the caller passed it.
    if (m_code != 0) return m_code;
    usage = m_usage;
    return 0;
  }
  // The answer holds until the next Set. Leaving out the code clears an earlier failure.
  void Set(const KxBandwidthUsage_wt& usage, KxErrorCode code = 0) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_usage = usage;
    m_code = code;
  }

 private:
  KxBandwidthUsage_wt m_usage;
  KxErrorCode m_code = 0;
};

// Groups by user path, or a scripted code; records its calls. Thread-safe.
class ScriptedDirectory : public Recording<KxDirectoryServiceBase> {
 public:
  // The groups and the code are independent: with an error code set, a known user's groups are
  // still filled in. For an unknown user `groups` keeps what the caller passed.
  KxErrorCode GetUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) override {
    Record("GetUserGroups " + makeString(userPath));
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_groups.find(userPath);
    if (it != m_groups.end()) groups = it->second;
    return m_code;
  }
  // Takes the name as already qualified. The call is not recorded and ignores the scripted code.
  int QualifyUser(const KxWString& user, KxWString& qualified) override {
    qualified = user;
    return 0;
  }
  void Set(const KxWString& user, const std::vector<KxWString>& groups) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_groups[user] = groups;
  }
  void SetCode(KxErrorCode code) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_code = code;
  }
  int Queries() { return Count("GetUserGroups"); }

 private:
  std::map<KxWString, std::vector<KxWString>> m_groups;
  KxErrorCode m_code = 0;
};

// A block-message service answering a set record or code.
class ScriptedBlockMsgConfig : public Recording<KxBlockMsgConfigBase> {
 public:
  KxErrorCode GetHttpBlockMsgConfig(HttpBlockMsgConfig_wt& config) override {
    Record("GetHttpBlockMsgConfig");
    std::lock_guard<std::mutex> guard(m_mutex);
    // An error leaves `config` untouched.
    if (m_code != 0) return m_code;
    config = m_config;
    return 0;
  }
  void Set(const HttpBlockMsgConfig_wt& config, KxErrorCode code = 0) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_config = config;
    m_code = code;
  }
  // Keys with a registered callback.
  std::vector<KxWString> Keys() {
    // The callbacks have a lock of their own, separate from the mutex that guards the script. The
    // keys are copied under it, so the caller can use the result without holding it.
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    std::vector<KxWString> keys;
    for (const auto& item : m_callbacks) keys.push_back(item.first);
    return keys;
  }
  // Lets a test trigger the callbacks of one key directly and see the code that comes back.
  KxErrorCode Fire(const KxWString& key) { return Notify(key, nullptr); }

 private:
  HttpBlockMsgConfig_wt m_config;
  KxErrorCode m_code = 0;
};

}  // namespace kxtest

#endif
