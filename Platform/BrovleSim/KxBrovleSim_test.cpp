/*
 * Checks the simulated services mainly the way callers use them, through smart proxies, and reads
 * the simulators' own records to see what arrived. The fixture writes one JSON file into a
 * temporary directory and resets the platform, so each of its tests starts from the same data. The
 * simulators and the store are shared by the whole process: whatever a test scripts, registers or
 * changes has to be undone by the test or by the reset around it. The last tests cover the bounded
 * call record, also with several threads writing to it.
 */
#include "KxBrovleSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BrovleSimReset.h"
#include "FakeService.h"
#include "KxBrovleSimStore.h"
#include "KxMethodCallback.h"
#include "KxSimConfigServices.h"
#include "KxSimPolicyService.h"
#include "KxSimServerManager.h"
#include "KxSimTransIdService.h"
#include "KxSimUserService.h"
#include "KxSmartProxy.h"
#include "KxSystemwideParamsCache.h"
#include "TempCwd.h"

namespace {

// The expected values in the fixture's tests come from here. Some entries are left out on purpose
// to reach the fallbacks: there is no "qualified" table under "directory", and "qrmInfo" knows
// only U-Q.
const char kSimFile[] = R"({
  "config": { "/QRMServer/Global/Policy/YesListMode": "1" },
  "systemwide": { "i18nLocale": "de_DE", "kestrionLanguage": "de" },
  "servers": [ { "kind": "Rule Desk", "name": "rd1", "uid": "U-1", "ip": "10.0.0.5", "state": 0 },
               { "kind": "MUXApp", "name": "mux", "uid": "U-2", "ip": "10.0.0.6", "state": 2 } ],
  "applications": { "Rule Desk": "U-RD" },
  "qrmInfo": { "U-Q": { "version": "8.5", "timeLocale": "fr_FR" } },
  "arbiter": { "brokers": [ { "host": "b1", "port": 443, "priority": 2 } ],
               "connection": { "host": "b1", "port": 443, "username": "svc", "password": "ABCD", "waitTime": 30 } },
  "directory": { "groups": { "cn=u": [ "cn=g1", "cn=g2" ] } },
  "users": { "cn=jdoe,dc=corp": { "fullName": "Jane Doe", "loginName": "jdoe" } },
  "credentials": [ { "user": "jdoe", "password": "pw:1", "status": 0, "name": "CORP\\jdoe", "flag": true },
                   { "user": "down", "password": "x", "status": 9, "name": "", "flag": true } ],
  "codes": { "KxServerManager.StartServer": 7 }
})";

// The cwd member is built before SetUp and destroyed after TearDown, so the relative file name
// points into the temporary directory in both. SetUp writes the file before the reset so that the
// reload finds it; TearDown removes it first so that the reset does not bring this data back for
// the next test.
class BrovleSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::WriteFile("policyserver.json", kSimFile);
    kxtest::ResetPlatform();
  }
  void TearDown() override {
    std::remove("policyserver.json");
    kxtest::ResetPlatform();
  }
  kxtest::TempCwd cwd;
};

TEST_F(BrovleSimTest, ServerManagerThroughItsSmartProxy) {
  KxSmartProxy<KxServerManagerBase> sm;
  EXPECT_EQ(sm->AddServiceInstance(L"KxQRMService", 1, L"U"), 0u);
  // The same service, instance and uid a second time is refused, and so is the second removal
  // below; the simulator keeps track of what is installed.
  EXPECT_EQ(sm->AddServiceInstance(L"KxQRMService", 1, L"U"), KX_SM_ALREADY_INSTALLED);
  EXPECT_EQ(sm->RemoveServiceInstance(L"KxQRMService", 1, L"U"), 0u);
  EXPECT_EQ(sm->RemoveServiceInstance(L"KxQRMService", 1, L"U"), KX_SM_NOT_INSTALLED);
  // The 7 comes from "KxServerManager.StartServer" under "codes" in kSimFile.
  EXPECT_EQ(sm->StartServer(L"Rule Desk", KxObjectAddress_wt{}, L"U"), 7u);  // scripted
  KxWString uid;
  EXPECT_EQ(sm->GetApplicationUid(L"Rule Desk", 1, uid), 0u);
  EXPECT_EQ(uid, L"U-RD");
  std::vector<KxServer_wt> servers;
  EXPECT_EQ(sm->GetServers(L"MUXApp", servers), 0u);
  // The file lists two servers; asking for the kind "MUXApp" leaves out the "Rule Desk" one.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].uid, L"U-2");
  EXPECT_EQ(servers[0].ip, 0x0A000006u);
  EXPECT_EQ(servers[0].state, KxServer_wt::NOT_RESPONDING);
  sm->ReportHealth(L"U", {{L"cpu", L"3"}});
  EXPECT_EQ(KxSimServerManager::Instance().LastHealth(L"U").size(), 1u);
  EXPECT_TRUE(KxSimServerManager::Instance().Called("StartServer Rule Desk"));
}

// Receives both kinds of callback: statuses are kept in order of arrival, so a test can check the
// whole sequence, while changes are only counted.
struct Watcher {
  void OnStatus(KxConnectionStatus s) { statuses.push_back(s); }
  void OnChange(KxCallback*) { ++changes; }
  std::vector<KxConnectionStatus> statuses;
  int changes = 0;
};

TEST_F(BrovleSimTest, PolicyServiceValuesAndCallbacks) {
  KxSmartProxy<KxPolicyServiceBase> ps;
  KxWString v;
  EXPECT_EQ(ps->GetValue(L"/QRMServer/Global/Policy/YesListMode", v), 0u);
  EXPECT_EQ(v, L"1");
  EXPECT_EQ(ps->GetValue(L"/nothing", v), KX_PS_NO_VALUE);

  Watcher w;
  KxMethodConnectionCallback<Watcher> conn(&w, &Watcher::OnStatus);
  KxMethodCallback<Watcher> change(&w, &Watcher::OnChange);
  ps->RegisterCallback(CONNECTION_CALLBACK, &conn);
  // Registering on CONNECTION_CALLBACK already delivers the current status, so one CONNECTED is
  // there before anything is fired.
  EXPECT_EQ(w.statuses, std::vector<KxConnectionStatus>{KxRemoteObject::CONNECTED});
  ps->RegisterCallback(L"/QRMServer/Local/", &change);
  EXPECT_EQ(ps->SetValue(L"/QRMServer/Local/U-1/Name", L"x"), 0u);
  EXPECT_EQ(ps->SetValue(L"/Other", L"y"), 0u);
  // Two values were set, but only the one below "/QRMServer/Local/" matches the registered path,
  // so the count is 1 and not 2.
  EXPECT_EQ(w.changes, 1);
  EXPECT_EQ(ps->RemoveNode(L"/QRMServer/Local/U-1"), 0u);
  // Removing the node also removes the values beneath it, while "/Other" outside that branch
  // stays.
  EXPECT_EQ(ps->GetValue(L"/QRMServer/Local/U-1/Name", v), KX_PS_NO_VALUE);
  EXPECT_EQ(ps->GetValue(L"/Other", v), 0u);
  KxSimPolicyService::Instance().FireConnection(KxRemoteObject::OBJECT_MOVED);
  EXPECT_EQ(w.statuses.back(), KxRemoteObject::OBJECT_MOVED);
  // The simulator outlives this test, and conn, change and w are locals, so both callbacks must be
  // taken out before they go out of scope.
  ps->DeregisterCallback(CONNECTION_CALLBACK, &conn);
  ps->DeregisterCallback(L"/QRMServer/Local/", &change);
}

TEST_F(BrovleSimTest, ConfigurationServicesReadTheirSections) {
  KxQRMInfo_wt info;
  KxSmartProxy<KxQRMConfigurationBase> qrm;
  EXPECT_EQ(qrm->GetQRMInfo(L"U-Q", info), 0u);
  EXPECT_EQ(info.timeLocale, L"fr_FR");
  // A uid without an entry is an error here, unlike an unknown user in QualifyUser below, which
  // succeeds.
  EXPECT_EQ(qrm->GetQRMInfo(L"nobody", info), KX_SIM_NOT_FOUND);

  KxSmartProxy<KxArbiterConfigBase> arb;
  BrokerPriorityList_wt brokers;
  ConnectionInfo_wt conn;
  EXPECT_EQ(arb->GetBrokerInstances(brokers), 0);
  ASSERT_EQ(brokers.size(), 1u);
  EXPECT_EQ(brokers[0].priority, 2);
  EXPECT_EQ(arb->GetConnectionInfo(conn), 0);
  EXPECT_EQ(conn.password, L"ABCD");
  EXPECT_EQ(conn.waitTime, 30);

  KxSmartProxy<KxDirectoryServiceCacheBase> dir;
  std::vector<KxWString> groups;
  EXPECT_EQ(dir->GetUserGroups(L"cn=u", groups), 0u);
  EXPECT_EQ(groups, (std::vector<KxWString>{L"cn=g1", L"cn=g2"}));
  KxWString q;
  EXPECT_EQ(dir->QualifyUser(L"bob", q), 0);
  // With no qualified name listed for "bob", the name comes back as it was given, with code 0.
  EXPECT_EQ(q, L"bob");

  KxSmartProxy<KxQrmServerPortConfigBase> ports;
  ports->SetServerPorts(L"U", {{KxQrmServerPortInfo_wt::DALT, 15868}});
  // Ports and alerts are not in the store; the simulators keep what they were sent, and the test
  // reads it from the instances directly.
  EXPECT_EQ(KxSimPortConfig::Instance().Ports(L"U").at(0).m_port, 15868);
  KxSmartProxy<KxAlertingServiceBase> alerts;
  alerts->RaiseAlert(L"mxe_system_db_failure", L"mxe_system_db_failure_load", {L"p"}, {L"m"});
  EXPECT_EQ(KxSimAlerting::Instance().Alerts().size(), 1u);
  KxSmartProxy<KxFeedbackBase> feedback;
  EXPECT_EQ(feedback->UninstallNotice(L"U"), 0u);
}

TEST_F(BrovleSimTest, SystemwideParametersComeFromTheStoreAndNotifyChanges) {
  KxSystemwideParamsCache& cache = KxSystemwideParamsCache::Instance();
  // These values reached the cache when the fixture's reset loaded the file; no service call is
  // involved.
  EXPECT_EQ(cache.GetI18nLocale(), L"de_DE");
  EXPECT_EQ(cache.GetKestrionLanguage(), L"de");
  struct Listener {
    void Changed() { ++n; }
    int n = 0;
  } l;
  KxPolicyCacheBaseCallback<Listener, void> cb(&l, &Listener::Changed);
  EXPECT_TRUE(cb.Equals(&l, &Listener::Changed));
  {
    // The callback list is changed only under the cache's lock. The inner block releases it before
    // SetKestrionLanguage runs the callbacks.
    kstr::Lock<KxCriticalSection> lock(cache.GetLock());
    cache.GetCallbacks().push_back(&cb);
  }
  cache.SetKestrionLanguage(L"fr");
  cache.SetKestrionLanguage(L"fr");  // unchanged: no notice
  EXPECT_EQ(l.n, 1);
  // The callback points to locals, so it is removed before the test ends. The lock is declared
  // last and therefore released before cb and l are destroyed.
  kstr::Lock<KxCriticalSection> lock(cache.GetLock());
  cache.GetCallbacks().remove(&cb);
}

// While the FakeService object lives, new proxies for the interface reach mine; when the block
// ends, they reach the shared simulator again. Each half makes its own smart proxy, since one made
// inside the block belongs to the fake.
TEST_F(BrovleSimTest, FakeServiceReplacesTheSimulatorAndRestoresIt) {
  class Mine : public KxSimServerManager {};
  Mine mine;
  {
    kxtest::FakeService<KxServerManagerBase> fake(&mine);
    KxSmartProxy<KxServerManagerBase> sm;
    sm->StartServer(L"x", KxObjectAddress_wt{}, L"U");
    EXPECT_TRUE(mine.Called("StartServer"));
    // The shared simulator must not have seen the call, which shows that it was redirected and not
    // merely copied.
    EXPECT_FALSE(KxSimServerManager::Instance().Called("StartServer"));
  }
  KxSmartProxy<KxServerManagerBase> sm;
  sm->StartServer(L"y", KxObjectAddress_wt{}, L"U");
  EXPECT_TRUE(KxSimServerManager::Instance().Called("StartServer y"));
}

// Works on the store directly, without the fixture's file. Every failed load must leave an empty
// store and return false, whether the file is absent or the text is cut off, as with "[1, 2".
TEST(BrovleSimStoreTest, MissingOrBrokenFileGivesAnEmptyStore) {
  kxtest::TempCwd cwd;
  KxBrovleSimStore& store = KxBrovleSimStore::Instance();
  EXPECT_FALSE(store.LoadFile("absent.json"));
  EXPECT_TRUE(store.Section("config").isNull());
  EXPECT_FALSE(store.LoadText("[1, 2"));
  EXPECT_EQ(store.Code("KxServerManager.StartServer"), 0u);
  EXPECT_TRUE(store.LoadText(R"({"codes": {"A.B": 3}})"));
  EXPECT_EQ(store.Code("A.B"), 3u);
  // The store is shared by the process, so the configured path is loaded again to drop the code
  // scripted for "A.B".
  store.Reset();
}

TEST_F(BrovleSimTest, UserServiceAnswersFromItsTableOrTheScriptedCode) {
  KxSmartProxy<KxUserServiceBase> users;
  // Filled beforehand so that the test can tell an output that was written or cleared from one
  // that was left alone.
  KxWString full = L"stale", login = L"stale";
  EXPECT_EQ(users->GetUserFullAndLoginName(L"cn=jdoe,dc=corp", full, login), 0u);
  EXPECT_EQ(full, L"Jane Doe");
  EXPECT_EQ(login, L"jdoe");
  EXPECT_EQ(users->GetUserFullAndLoginName(L"cn=nobody", full, login), KX_SIM_NOT_FOUND);
  EXPECT_TRUE(full.empty() && login.empty());
  KxSimUserService::Instance().SetCode("GetUserFullAndLoginName", 5);
  // The user is still in the table, but the scripted code takes precedence over it.
  EXPECT_EQ(users->GetUserFullAndLoginName(L"cn=jdoe,dc=corp", full, login), 5u);
  EXPECT_TRUE(KxSimUserService::Instance().Called("GetUserFullAndLoginName cn=jdoe,dc=corp"));
}

TEST_F(BrovleSimTest, UserServiceChecksCredentialsFromItsTable) {
  KxSmartProxy<KxUserServiceBase> users;
  KxSimUserService& sim = KxSimUserService::Instance();
  KxWString name;
  bool flag = false;
  EXPECT_EQ(users->AuthenticateUser(L"jdoe", L"pw:1", name, flag), 0u);
  EXPECT_TRUE(flag);
  EXPECT_EQ(name, L"CORP\\jdoe");
  // A pair not listed is rejected; a failing row leaves the flag alone.
  EXPECT_EQ(users->AuthenticateUser(L"jdoe", L"PW:1", name, flag), 0u);
  EXPECT_FALSE(flag);
  // Set to true first, because a failing row must leave it as it was; starting from false would
  // not show the difference.
  flag = true;
  EXPECT_EQ(users->AuthenticateUser(L"down", L"x", name, flag), 9u);
  EXPECT_TRUE(flag);
  // The mode that answers 0 without touching the flag.
  sim.SetLeaveFlag(true);
  // The pair is valid and would normally turn the flag to true, so a flag that is still false
  // proves that it was not touched.
  flag = false;
  EXPECT_EQ(users->AuthenticateUser(L"jdoe", L"pw:1", name, flag), 0u);
  EXPECT_FALSE(flag);
  sim.SetCode("AuthenticateUser", 4);
  EXPECT_EQ(users->AuthenticateUser(L"\u00e9", L"", name, flag), 4u);
  // All five calls count, including the rejected one, the failing one and the one answered by the
  // scripted code. The accented name and the empty password must arrive unchanged.
  const std::vector<std::pair<KxWString, KxWString>> expected{
      {L"jdoe", L"pw:1"}, {L"jdoe", L"PW:1"}, {L"down", L"x"}, {L"jdoe", L"pw:1"}, {L"\u00e9", L""}};
  EXPECT_EQ(sim.Received(), expected);
  EXPECT_EQ(sim.AuthenticateCalls(), 5);
  EXPECT_TRUE(sim.Called("AuthenticateUser jdoe"));
}

// A simulator answering a long run keeps only its last calls, oldest out first.
TEST_F(BrovleSimTest, CallRecordKeepsTheLastCallsOnly) {
  KxSimTransIdService& sim = KxSimTransIdService::Instance();
  sim.Reset();
  constexpr std::size_t kKept = KxSimTransIdService::kKeptCalls;
  KxWString user;
  // Makes three calls more than the record holds, each with its own address: i = 300 becomes
  // 10.0.1.44. Calls 0, 1 and 2 must drop out, so the oldest one left is 10.0.0.3.
  for (std::size_t i = 0; i < kKept + 3; ++i) {
    sim.GetUserForAddress(KxInetAddress("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)), user);
  }
  const std::vector<std::string> calls = sim.Calls();
  ASSERT_EQ(calls.size(), kKept);
  EXPECT_EQ(calls.front(), "GetUserForAddress 10.0.0.3");
  const std::size_t last = kKept + 2;
  EXPECT_EQ(calls.back(), "GetUserForAddress 10.0." + std::to_string(last / 256) + "." + std::to_string(last % 256));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetUserForAddress 10.0.0.2"), 0);
  sim.Reset();
  EXPECT_TRUE(sim.Calls().empty());
}

// Calls from several threads at once: the record keeps the last calls of
// all of them, each thread's in the order it made them, and a code scripted
// on one thread answers the calls of another after it.
TEST_F(BrovleSimTest, CallRecordOfManyThreadsKeepsEachThreadsOrder) {
  KxSimTransIdService& sim = KxSimTransIdService::Instance();
  sim.Reset();
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number goes into the second part of the address and the call number into the last
    // two, so each recorded line tells who made it and when: call 999 of thread 2 is 10.2.3.231.
    threads.emplace_back([&sim, t] {
      KxWString user;
      for (int i = 0; i < kEach; ++i) {
        sim.GetUserForAddress(KxInetAddress("10." + std::to_string(t) + "." + std::to_string(i / 256) + "." +
                                            std::to_string(i % 256)),
                              user);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> calls = sim.Calls();
  // The 4000 calls have to be enough to fill the record for this to hold; raise kEach if
  // kKeptCalls ever grows beyond that.
  ASSERT_EQ(calls.size(), KxSimTransIdService::kKeptCalls);
  // Holds the last call number seen for each thread, with -1 for a thread that has no call in the
  // record.
  int last[kThreads] = {-1, -1, -1, -1};
  for (const std::string& call : calls) {
    int t = 0, a = 0, b = 0;
    ASSERT_EQ(std::sscanf(call.c_str(), "GetUserForAddress 10.%d.%d.%d", &t, &a, &b), 3) << call;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    if (last[t] >= 0) {
      // The first kept call of a thread may have any number, since older ones were dropped; from
      // there on the numbers must rise by exactly one, without gaps or swaps.
      EXPECT_EQ(a * 256 + b, last[t] + 1) << call;
    }
    last[t] = a * 256 + b;
  }
  // The last calls of all threads: a thread's kept calls are its latest.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(last[t] == -1 || last[t] == kEach - 1) << t;

  KxWString user;
  EXPECT_EQ(sim.GetUserForAddress(KxInetAddress("10.9.9.9"), user), 0u);
  sim.SetCode("GetUserForAddress", 7);
  std::uint32_t code = 0;
  // The join makes the code written by the other thread visible here before it is compared.
  std::thread([&] { code = sim.GetUserForAddress(KxInetAddress("10.9.9.9"), user); }).join();
  EXPECT_EQ(code, 7u);
  // Clears the scripted 7 explicitly, as 0 means no script, before the record is emptied as well.
  sim.SetCode("GetUserForAddress", 0);
  sim.Reset();
}

}  // namespace
