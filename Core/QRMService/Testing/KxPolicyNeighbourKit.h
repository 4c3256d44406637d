#ifndef KXPOLICYNEIGHBOURKIT_H
#define KXPOLICYNEIGHBOURKIT_H

// Test seams (tests and benchmarks only): scripted neighbours of the
// protocol and cloud-application policy and of the policy agent.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CloudAppPolicy.h"
#include "KxPolicyAgent.h"
#include "KxOutsideWait.h"
#include "KxPolicySetData.h"
#include "KxProtocolPolicy.h"
#include "KxServiceTestSupport.h"
#include "KxStateAgent.h"
#include "KxTransIdServiceBase.h"
#include "KxUTF8String.h"
#include "ScopedSingleton.h"

namespace kxtest {

// A policy set that loads nothing. Its flush flags, default bandwidths and
// user-policy switch are set by the test; CreateProtocolPolicy and
// CreateCloudAppPolicy hand out what the test's builders make (by default
// a new empty policy named "P<n>" or "C<n>" per call), count their calls,
// and can hold every caller until a number of them has arrived.
class TestPolicySetData : public KxPolicySetData {
 public:
  typedef std::function<protocolPolicyRef_t()> ProtocolBuilder;
  typedef std::function<cloudAppPolicyRef_t()> CloudAppBuilder;

  TestPolicySetData() : KxPolicySetData(NoLoad{}) {}

  void SetDefaultBandwidths(std::int32_t network, std::int32_t protocol) {
    SetDefaultBandwidthsForTests(network, protocol);
  }
  void SetUserPolicyDefined(bool on) { SetUserPolicyDefinedForTests(on); }
  void SetSessionSettings(std::uint64_t continueTimeout, bool sanctionedForwarding, bool sanctionedSelected) {
    SetSessionSettingsForTests(continueTimeout, sanctionedForwarding, sanctionedSelected);
  }
  void SetProtocolIds(KxInt16 https, KxInt16 ftp, KxInt16 gopher) { SetProtocolIdsForTests(https, ftp, gopher); }
  void SetHttpProtocol(KxInt16 http, const KxWString& name) { SetHttpProtocolForTests(http, name); }
  void SetProtocolName(KxInt16 id, const KxWString& name) { SetProtocolNameForTests(id, name); }
  void SetProtocolBuilder(ProtocolBuilder b) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_protocolBuilder = std::move(b);
  }
  void SetCloudAppBuilder(CloudAppBuilder b) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_cloudAppBuilder = std::move(b);
  }
  // The next builds wait until `callers` builds are waiting, then all go.
  void HoldBuildsUntil(int callers) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_hold = callers;
    m_waiting = 0;
  }
  int ProtocolCalls() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_protocolCalls;
  }
  int CloudAppCalls() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_cloudAppCalls;
  }
  // The user paths the two builders were asked for, in order.
  std::vector<std::string> BuiltFor() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_builtFor;
  }

  protocolPolicyRef_t CreateProtocolPolicy(const KxUser& user, const KxInetAddress&, KxDALTConnection*,
                                           bool) override {
    ProtocolBuilder build;
    int n;
    {
      std::unique_lock<std::mutex> g(m_mutex);
      n = ++m_protocolCalls;
      m_builtFor.push_back(makeString(user.getPath()));
      build = m_protocolBuilder;
      Wait(g);
    }
    if (build) return build();
    protocolPolicyRef_t p(new KxProtocolPolicy);
    p->SetPolicyName(makeWideString("P" + std::to_string(n)));
    return p;
  }
  cloudAppPolicyRef_t CreateCloudAppPolicy(const KxUser& user, const KxInetAddress&, KxDALTConnection*,
                                           bool) override {
    CloudAppBuilder build;
    int n;
    {
      std::unique_lock<std::mutex> g(m_mutex);
      n = ++m_cloudAppCalls;
      m_builtFor.push_back(makeString(user.getPath()));
      build = m_cloudAppBuilder;
      Wait(g);
    }
    if (build) return build();
    return cloudAppPolicyRef_t(new CloudAppPolicy(makeWideString("C" + std::to_string(n))));
  }

 private:
  void Wait(std::unique_lock<std::mutex>& g) {
    if (m_hold <= 0) return;
    if (++m_waiting >= m_hold) {
      m_hold = 0;
      m_released.notify_all();
      return;
    }
    m_released.wait(g, [this] { return m_hold <= 0; });
  }

  std::mutex m_mutex;
  std::condition_variable m_released;
  ProtocolBuilder m_protocolBuilder;
  CloudAppBuilder m_cloudAppBuilder;
  int m_protocolCalls = 0;
  int m_cloudAppCalls = 0;
  int m_hold = 0;
  int m_waiting = 0;
  std::vector<std::string> m_builtFor;
};

// Transparent identification answering a set user (by default nobody);
// records the addresses asked about.
class ScriptedTransId : public Recording<KxTransIdServiceBase> {
 public:
  KxErrorCode GetUserForAddress(const KxInetAddress& address, KxWString& user) override {
    Record("GetUserForAddress " + address.ToString());
    std::lock_guard<std::mutex> g(m_mutex);
    user = m_user;
    return 0;
  }
  void Set(const KxWString& user) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_user = user;
  }
  // Whether it stands for a service outside the process (an outside wait).
  void SetRemote(bool remote) { m_remote = remote; }
  bool IsLocal() override { return !m_remote; }

 private:
  KxWString m_user;
  std::atomic<bool> m_remote{false};
};

// A state agent whose re-authentication check answers as scripted and
// records the users asked about; install it with ScopedSingleton.
class RecordingStateAgent : public KxStateAgent {
 public:
  // `answer` for every later check; a non-empty `newUser` becomes the
  // user's path when the answer is true.
  void SetReauth(bool answer, const KxWString& newUser = KxWString()) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answer = answer;
    m_newUser = newUser;
  }
  // Remote: the check is an outside wait (KxOutsideWait), refused as "no".
  void SetRemote(bool remote) { m_remote = remote; }
  bool UserInReauth(KxUser& user, const KxInetAddress& address) override {
    if (m_remote && !KxOutsideWait::Allowed("state server")) return false;
    std::lock_guard<std::mutex> g(m_mutex);
    m_calls.push_back(makeString(user.getPath()) + "@" + address.ToString());
    if (m_answer && !m_newUser.empty()) user.setPath(m_newUser);
    return m_answer;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::atomic<bool> m_remote{false};
  bool m_answer = false;
  KxWString m_newUser;
  std::vector<std::string> m_calls;
};

// A policy agent published for the hook's life whose getData() answers a
// TestPolicySetData (owned by the agent).
class PolicyAgentHook {
 public:
  PolicyAgentHook() : m_slot(&m_agent) {
    auto data = std::make_unique<TestPolicySetData>();
    m_data = data.get();
    m_agent.SetDataForTests(std::move(data));
  }
  ~PolicyAgentHook() { m_agent.SetDataForTests(nullptr); }
  PolicyAgentHook(const PolicyAgentHook&) = delete;
  PolicyAgentHook& operator=(const PolicyAgentHook&) = delete;

  TestPolicySetData& Data() { return *m_data; }
  KxPolicyAgent& Agent() { return m_agent; }

 private:
  KxPolicyAgent m_agent;
  ScopedSingleton<KxPolicyAgent> m_slot;
  TestPolicySetData* m_data;
};

}  // namespace kxtest

#endif
