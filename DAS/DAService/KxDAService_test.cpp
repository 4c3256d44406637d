// The directory agent service object in UID mode, over das.ini and das.json
// in a temporary directory, with slapd for the directory requests.

#include "KxDAService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CommPair.h"
#include "DirectoryFixture.h"
#include "KxDAServiceFactory.h"
#include "DirsyncTestLog.h"
#include "PortReservation.h"
#include "KxDASDirSvc.h"
#include "KxDASScheduler.h"
#include "KxInetAddress.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "SleepSeam.h"
#include "SlapdServer.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

using kxtest::WaitFor;

// Each test works in its own temporary directory with its own configuration files and captured
// log, and replaces the work of an update job with a counter. One slapd, started for the whole
// suite, serves the tests that need a real directory.
class DAServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves the pointer null when slapd cannot be used here; WriteConfig then lists only the
    // unreachable server.
    if (!kxtest::SlapdServer::Unavailable().empty()) return;
    s_serviceSlapd = new kxtest::SlapdServer;
    if (!s_serviceSlapd->Start(kxtest::GenerateDirectoryLdif(12, 4, 3))) ADD_FAILURE() << s_serviceSlapd->Error();
  }
  static void TearDownTestSuite() {
    delete s_serviceSlapd;
    s_serviceSlapd = nullptr;
  }
  void SetUp() override {
    // This machine's own host name resolves to the loopback address, so the tests do not depend on
    // the network's name service.
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    // Stands in for the body of an update job: jobs counts the starts and done the ends, and hold
    // keeps a job busy in between. The loop also watches IsRunning, so that stopping the service
    // ends a held job.
    KxDASDirSvc::SetTestBody([this](KxDASDirSvc& job) {
      ++jobs;
      while (hold && job.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++done;
    });
  }
  void TearDown() override {
    // Released first, so that a job still waiting can end while the service is being destroyed.
    // The service then goes before the platform state it uses is reset.
    hold = false;
    service.reset();
    kxtest::ResetPlatform();
  }

  // A UID-mode das.ini and a forest file with the slapd (when it runs) and
  // a server nobody listens on.
  void WriteConfig() {
    // Builds one server entry; both servers get the same administrator and password and differ in
    // host name and port.
    auto forest = [](const std::string& host, unsigned short port) {
      return R"({"server_name": ")" + host + R"(", "server_port": )" + std::to_string(port) +
             R"(, "admin_user": ")" + kxtest::kFixtureAdminDn + R"(", "admin_password": ")" +
             kxtest::kFixturePassword + R"(", "forest_context": []})";
    };
    kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}}},
                                 {"UIDService", {}},
                                 {"LDAP", {{"Type", "1"}, {"UserFilter", "(objectClass=user)"}}}});
    // The unreachable server is listed first and is present in each configuration, so the
    // reachable one is never the first entry.
    std::string forests = forest("localhost", closedPort.Port());
    if (s_serviceSlapd && s_serviceSlapd->Running()) forests += "," + forest("127.0.0.1", s_serviceSlapd->Port());
    kxtest::WriteFile("das.json", R"({"ldap_forest": [)" + forests + "]}");
  }
  // The service without its scheduler running (no loop, no monitor).
  void MakeQuietService() {
    // The hook takes the place of the scheduler's start and reports success, so the constructor
    // completes normally with nothing running behind it. It must be set before the service is
    // made, because the constructor starts the scheduler.
    KxDAService::SetStartHook([](KxDASScheduler&) { return KxErrorCode(0); });
    WriteConfig();
    service = std::make_unique<KxDAService>();
  }
  void RequireSlapd() {
    const std::string why = kxtest::SlapdServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(s_serviceSlapd && s_serviceSlapd->Running());
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }

  static kxtest::SlapdServer* s_serviceSlapd;
  struct Reset {
    // Members are constructed in declaration order, so this reset runs before the resolver, the
    // directory and the log capture are set up and cannot undo them.
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::PortReservation closedPort;  // the unreachable server: bound, never listening
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  // Atomic because the job changes them while the test thread polls.
  std::atomic<int> jobs{0}, done{0};
  std::atomic<bool> hold{false};
  std::unique_ptr<KxDAService> service;
};

kxtest::SlapdServer* DAServiceTest::s_serviceSlapd = nullptr;

// A scheduler that does not start leaves the service usable: the failure is logged, Start still
// returns 0, and the service stays registered until it is destroyed.
TEST_F(DAServiceTest, SchedulerStartFailureIsOnlyLogged) {
  KxDAService::SetStartHook([](KxDASScheduler&) { return KxErrorCode(7); });
  WriteConfig();
  service = std::make_unique<KxDAService>();
  // One line already, before any call to Start: the constructor makes the first attempt. The
  // explicit Start below adds the second.
  EXPECT_EQ(Count("DAS Scheduler failed to start, error code: 7"), 1);
  EXPECT_EQ(Count("DAS Service started"), 1);
  EXPECT_EQ(service->Start(), 0u);
  EXPECT_EQ(Count("DAS Scheduler failed to start, error code: 7"), 2);

  int version = 0;
  EXPECT_EQ(service->GetVersion(version), 0u);
  EXPECT_EQ(version, 5);
  EXPECT_STREQ(_GetVersion(), "8.5.3");
  EXPECT_STREQ(_GetDescription(), "Kestrion Directory Agent Service");
  EXPECT_STREQ(_GetBuild(), "999");
  EXPECT_STREQ(_GetProductName(), "Kestrion Directory Agent");
  EXPECT_STREQ(kxdirsync::LibraryBuild(), "999");

  // The registration lasts as long as the object: the name is present now and gone after the reset
  // below.
  auto names = KxRegistrationFactory::getRegistrationManager(0)->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "DAService"), names.end());
  service.reset();
  names = KxRegistrationFactory::getRegistrationManager(0)->Names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "DAService"), names.end());
  EXPECT_EQ(Count("DAS Service stopped"), 1);
}

// Uses the real scheduler. After the monitor's own job the test starts a second one, holds it, and
// checks that Update and Reset are refused meanwhile.
TEST_F(DAServiceTest, UpdateWhileIdleStartsOneJobAndASecondIsRefused) {
  WriteConfig();
  service = std::make_unique<KxDAService>();
  // The monitor's first check runs an update of its own; let it end.
  ASSERT_TRUE(WaitFor([&] { return done.load() >= 1; }));
  // Set only after the first job has ended, since it would otherwise hold that job and not the one
  // under test.
  hold = true;
  // Repeated because done is raised inside the job's body: for a moment afterwards the job may
  // still count as running and Update may be refused.
  ASSERT_TRUE(WaitFor([&] { return service->Update(L"", 0) == 0; }));
  // Update returns without waiting for the job, so the test waits until the held job has really
  // begun before it tries the refusals.
  ASSERT_TRUE(WaitFor([&] { return jobs.load() == 2; }));
  EXPECT_EQ(service->Update(L"", 0), 0xFFFFFFFFu);
  EXPECT_EQ(service->Reset(L"", 0), 0xFFFFFFFFu);
  DASStatusData status;
  // The status can be read while a job is running, unlike Update and Reset, which need an idle
  // scheduler.
  EXPECT_EQ(service->GetStatus(status), 0u);
  hold = false;
  ASSERT_TRUE(WaitFor([&] { return done.load() == 2; }));
  service->Stop();
  // Still two, one from the monitor and one from Update: the refused calls were not queued to run
  // later.
  EXPECT_EQ(jobs.load(), 2);
}

// Without a host name the contexts are compared by their names and scopes alone. All scopes are
// LCL_SUBTREE, so wherever one context lies inside the other the relation covers users and groups
// alike and is the FULL form.
TEST_F(DAServiceTest, TestDependencyWithoutAHostContactsNoServer) {
  MakeQuietService();
  DAServiceConnect host;  // no host name
  DAServiceContext root;
  root.context = L"OU=Sales,DC=example,DC=com";
  root.userScope = LCL_SUBTREE;
  root.groupScope = LCL_SUBTREE;
  DASContextList_wt contexts(3);
  contexts[0].context = L"OU=East,OU=Sales,DC=example,DC=com";
  contexts[0].userScope = contexts[0].groupScope = LCL_SUBTREE;
  contexts[1].context = L"DC=example,DC=com";
  contexts[1].userScope = contexts[1].groupScope = LCL_SUBTREE;
  contexts[2].context = L"OU=Sales,DC=example,DC=com";
  contexts[2].userScope = contexts[2].groupScope = LCL_SUBTREE;
  // Starts as an error, and the list below starts with one element, so that the expected values
  // can only come from the call.
  DASTestStatus status = DAS_ERROR;
  DASContextDependencyList_wt depends = {DAS_CD_ROOT_SAME};
  EXPECT_EQ(service->TestDependency(host, root, contexts, status, depends), 0u);
  EXPECT_EQ(status, TEST_SUCCESS);
  ASSERT_EQ(depends.size(), 3u);
  // East lies below Sales, the root, so it depends on the root; the second context is the parent
  // of Sales, so the root depends on it; the third has the root's own name and scopes.
  EXPECT_EQ(depends[0], DAS_CD_DEPENDS_ON_ROOT_FULL);
  EXPECT_EQ(depends[1], DAS_CD_ROOT_DEPENDS_ON_FULL);
  EXPECT_EQ(depends[2], DAS_CD_ROOT_SAME);
  EXPECT_EQ(Count("    Server is "), 0);  // no LDAP connection was made

  status = DAS_ERROR;
  // No contexts gives an empty list and not an error; the three results of the previous call are
  // removed.
  EXPECT_EQ(service->TestDependency(host, root, {}, status, depends), 0u);
  EXPECT_EQ(status, TEST_SUCCESS);
  EXPECT_TRUE(depends.empty());
}

TEST_F(DAServiceTest, ApplyFilterAlwaysReportsOk) {
  MakeQuietService();
  const struct {
    const wchar_t* pattern;
    const wchar_t* replace;
    DASFilterTypeLcl type;
    const wchar_t* text;
  } cases[] = {{L"*@old.example", L"*@new.example", LCL_WILDCARD, L"ann@old.example"},
               {L"(", L"x", LCL_REGEX, L"abc"},  // an invalid pattern is the filter's business
               {L"^a(.*)$", L"b$1", LCL_REGEX, L"abc"}};
  for (const auto& c : cases) {
    KxWString result;
    // Set to the error value beforehand, so that LCL_FILTER_OK must have been written by the call,
    // even for the pattern that is not a valid expression.
    DASFilterStatusLcl status = LCL_FILTER_ERROR;
    EXPECT_EQ(service->ApplyFilter(c.pattern, c.replace, c.text, c.type, result, status), 0u);
    EXPECT_EQ(status, LCL_FILTER_OK);
  }
}

TEST_F(DAServiceTest, QueryAndFindThroughTheScheduler) {
  RequireSlapd();
  MakeQuietService();
  DAServiceConnect host;
  host.hostname = L"127.0.0.1";
  host.port = s_serviceSlapd->Port();
  // The search base: the Sales unit under the suffix of the generated directory.
  const KxWString sales = L"ou=Sales," + makeWideString(kxtest::kFixtureSuffix);

  DASTestStatus status = DAS_ERROR;
  // One list starts with an old entry and the other empty. They can be equal afterwards only if
  // the old entry was removed.
  StringList_wt paged = {L"old"}, plain;
  // A start of 10 and a maximum of 1 would give at most one entry if they were applied; the result
  // is the same as with 0 and 0.
  EXPECT_EQ(service->Query(host, sales, L"user", 10, 1, true, status, paged), 0u);
  EXPECT_EQ(status, TEST_SUCCESS);
  EXPECT_EQ(service->Query(host, sales, L"user", 0, 0, false, status, plain), 0u);
  // Without this check, two empty lists would also pass the comparison that follows.
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(paged, plain);  // the paging arguments change nothing

  // A failed search leaves the caller's list; a successful empty one clears it.
  DAServiceConnect nobody;
  nobody.hostname = L"localhost";
  StringList_wt kept = {L"kept"};
  // The return code is 0 although no connection was made: the failure is reported in the status
  // only, so a caller has to look at both.
  EXPECT_EQ(service->Find(nobody, L"", L"", L"ann", 0, 0, false, DAS_FIND_USER, status, kept), 0u);
  EXPECT_EQ(status, CONNECT_FAIL);
  EXPECT_EQ(kept, StringList_wt{L"kept"});
  // The same list as before: the failed search left its entry, and this one, which succeeds and
  // finds nobody, removes it.
  EXPECT_EQ(service->Find(host, sales, L"", L"nobody-by-this-name", 0, 0, false, DAS_FIND_USER, status, kept), 0u);
  EXPECT_EQ(status, TEST_SUCCESS);
  EXPECT_TRUE(kept.empty());
}

// TriggerUpdate checks, sleeps and repeats until the service stops. The sleeps are intercepted, so
// the test moves the loop forward one round at a time without real waiting.
TEST_F(DAServiceTest, TriggerUpdateReloadsOnTheFirstCheckOnly) {
  MakeQuietService();
  kxtest::SleepSeam sleeps;
  // On its own thread because the call does not return until the service is stopped.
  std::thread watch([&] { service->TriggerUpdate("das.ini"); });
  // The first sleep comes after the first check, so the log line can be counted from here on.
  ASSERT_TRUE(sleeps.WaitForSleeps(1));
  EXPECT_EQ(Count("Manually update DS and send it to sync server"), 1);
  // Each round ends one sleep and waits for the next, which proves that another check has run in
  // between. Three rounds bring the total to four sleeps of 1000.
  for (size_t n = 2; n <= 4; ++n) {
    sleeps.Complete();
    ASSERT_TRUE(sleeps.WaitForSleeps(n));
  }
  EXPECT_EQ(Count("Manually update DS and send it to sync server"), 1);
  EXPECT_EQ(sleeps.Requested(), (std::vector<long>{1000, 1000, 1000, 1000}));
  // Stop has to come before the last sleep is ended. Otherwise the loop could go round again, wait
  // in a fifth sleep that nobody completes, and join would hang.
  service->Stop();
  sleeps.Complete();
  watch.join();
  EXPECT_EQ(Count("Manually update DS and send it to sync server"), 1);
}

// The factory: local handles share one service, made by the first and
// deleted with the last; NONE follows what the framework knows.
TEST_F(DAServiceTest, FactoryLocalHandlesShareOneService) {
  // The hook keeps the scheduler from running, so the log lines counted below come only from
  // services being made and deleted.
  KxDAService::SetStartHook([](KxDASScheduler&) { return KxErrorCode(0); });
  WriteConfig();
  kxtest::CommPair pair;
  auto bind = pair.BindServer();
  typedef KxProxy<KxDAServiceBase> Handle;
  auto make = [](Location l) { return static_cast<Handle*>(g_KxDAServiceFactory.CreateProxy(l)); };

  Handle* first = make(LOCAL);
  Handle* second = make(LOCAL);
  ASSERT_NE(dynamic_cast<KxDAServiceLocalProxy*>(first), nullptr);
  KxDAServiceBase* shared = first->operator->();
  EXPECT_EQ(second->operator->(), shared);
  // One count for each local handle. It drops to 1 when the first is deleted, and the service
  // stays, since the second still uses it.
  EXPECT_EQ(KxDAServiceLocalProxy::s_referenceCount, 2u);
  g_KxDAServiceFactory.DeleteProxy(first);
  EXPECT_EQ(KxDAServiceLocalProxy::s_instance, shared);
  EXPECT_EQ(Count("DAS Service stopped"), 0);

  // NONE: remote while the framework does not hold the service, local once it does.
  Handle* none = make(NONE);
  typedef KxRemoteProxy<KxDAServiceBase, KxDAServiceProxy> RemoteHandle;
  EXPECT_NE(dynamic_cast<RemoteHandle*>(none), nullptr);
  g_KxDAServiceFactory.DeleteProxy(none);
  // Opening makes the service known to the framework, and that alone changes what NONE returns: a
  // remote handle before, a local one after.
  ASSERT_EQ((*second)->Open(), 0u);
  none = make(NONE);
  EXPECT_NE(dynamic_cast<KxDAServiceLocalProxy*>(none), nullptr);
  // This local handle had raised the count to 2 again; deleting it leaves only the second handle.
  g_KxDAServiceFactory.DeleteProxy(none);
  // Closed while a handle still exists, because deleting the last one deletes the service.
  EXPECT_EQ((*second)->Close(), 0u);

  g_KxDAServiceFactory.DeleteProxy(second);
  EXPECT_EQ(KxDAServiceLocalProxy::s_instance, nullptr);
  EXPECT_EQ(KxDAServiceLocalProxy::s_referenceCount, 0u);
  EXPECT_EQ(Count("DAS Service stopped"), 1);

  Handle* third = make(LOCAL);  // a fresh service
  EXPECT_NE(KxDAServiceLocalProxy::s_instance, nullptr);
  // Two starts in the whole log: one for the service shared by the earlier handles and one for
  // this new one.
  EXPECT_EQ(Count("Starting DAS Service..."), 2);
  g_KxDAServiceFactory.DeleteProxy(third);
  g_KxDAServiceFactory.DeleteProxy(nullptr);  // nothing happens
}

}  // namespace
