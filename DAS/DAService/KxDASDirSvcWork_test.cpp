/*
 * Runs directory update jobs against a local slapd filled with a generated directory, then checks
 * what they log, post and store. The expected totals are computed from the same generated entries
 * the slapd was loaded with. A suite shares one slapd, while each test has its own fake Sync
 * Service and thread pool. ConfigureSlapd comes first in every test, because the job and the
 * server settings are read from the configuration it writes. After that a test drives a single
 * server through Process, runs the whole job with Start, or lets the scheduler start it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DirectoryFixture.h"
#include "DirsyncJobFixture.h"
#include "FakeSyncService.h"
#include "KxDASDirSvcWork.h"
#include "KxDASLogger.h"
#include "KxDASSyncService.h"
#include "KxQueuedThreadPool.h"
#include "SlapdServer.h"
#include "WaitFor.h"

namespace {

// Contractors lies below Engineering, so a DN in it ends with both bases; the exclusion therefore
// has to win over the inclusion.
const std::string kSales = "ou=Sales,dc=corp,dc=example";
const std::string kEngineering = "ou=Engineering,dc=corp,dc=example";
const std::string kContractors = "ou=Contractors,ou=Engineering,dc=corp,dc=example";

// The users and groups of the generated directory that an update keeps:
// those below Sales or Engineering but not Contractors; users need a mail
// address (NoEmptyEmail is on by default).
struct Expected {
  int users = 0;
  int groups = 0;
};
Expected ExpectedRecords(const std::vector<kxtest::FixtureEntry>& entries) {
  // Strict suffix match: the DN must be longer than the base, so the entry of the organizational
  // unit itself does not count. The comparison is case-sensitive and relies on the generator
  // spelling the bases exactly as above.
  auto under = [](const std::string& dn, const std::string& base) {
    return dn.size() > base.size() && dn.compare(dn.size() - base.size(), base.size(), base) == 0;
  };
  Expected e;
  for (const kxtest::FixtureEntry& entry : entries) {
    // An entry below Contractors passes the Engineering test and is still dropped by the last
    // condition.
    if (!(under(entry.dn, kSales) || under(entry.dn, kEngineering)) || under(entry.dn, kContractors)) continue;
    bool user = false, group = false, mail = false;
    for (const auto& [name, values] : entry.attributes) {
      if (name == "objectClass") {
        user = std::find(values.begin(), values.end(), "user") != values.end();
        group = std::find(values.begin(), values.end(), "group") != values.end();
      }
      // The presence of the attribute is enough here; its value is not looked at.
      mail = mail || name == "mail";
    }
    // The flags add as 0 or 1, so a user without mail adds nothing, while a group counts with or
    // without an address.
    e.users += user && mail;
    e.groups += group;
  }
  return e;
}

// Items of a snapshot file (0 when missing or empty).
std::uint32_t SnapshotRecords(const std::string& path) {
  KxDASDSStorage::DSData data;
  if (!data.Open(path, "rb+")) return 0;
  return data.m_tItemCount;
}

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Update jobs against a slapd of the generated directory (30 users, 8 groups).
class UpdateJobSlapdTest : public kxtest::DirsyncJobFixture {
 protected:
  static void SetUpTestSuite() {
    // Without a usable slapd the pointer stays null and SetUp skips each test. A slapd that is
    // there but fails to start is reported here, and the assertion in SetUp then stops each test.
    if (!kxtest::SlapdServer::Unavailable().empty()) return;
    s_slapd = new kxtest::SlapdServer;
    if (!s_slapd->Start(kxtest::GenerateDirectoryLdif(30, 8, 1))) ADD_FAILURE() << s_slapd->Error();
  }
  static void TearDownTestSuite() {
    delete s_slapd;
    // The derived suite inherits these functions and calls them again, so the pointer must be null
    // before that suite makes its own slapd. Deleting a null pointer after a skipped suite does
    // nothing.
    s_slapd = nullptr;
  }
  void SetUp() override {
    const std::string why = kxtest::SlapdServer::Unavailable();
    // GoogleTest still calls TearDown after a skip, so the pool and the base fixture are then torn
    // down without having been set up.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(s_slapd && s_slapd->Running());
    DirsyncJobFixture::SetUp();
    pool.Start();
  }
  void TearDown() override {
    pool.Stop();
    DirsyncJobFixture::TearDown();
  }
  // An empty context list stands for the three defaults, which match the rule in ExpectedRecords:
  // Sales and Engineering are in, Contractors is out. A test that wants other contexts has to pass
  // at least one.
  static kxtest::JobServer Server(const std::string& host, const std::string& password = kxtest::kFixturePassword,
                                  std::vector<std::string> contexts = {}) {
    if (contexts.empty())
      contexts = {Context(kSales, 1), Context(kEngineering, 2), Context(kContractors, 2, 1)};
    return {host, s_slapd->Port(), kxtest::kFixtureAdminDn, password, contexts};
  }
  // Takes the extra entries by value, so the fixed settings are appended to a copy and the
  // caller's own entries stay in front. Both ports are only known at run time: one comes from the
  // shared slapd, the other from this test's fake service.
  void ConfigureSlapd(const std::vector<kxtest::JobServer>& servers, kxtest::IniEntries das = {}) {
    das.insert(das.end(), {{"DirServerRetryCount", "1"}, {"DirServerRetryInterval", "0"}, {"HttpsEnabled", "0"},
                           {"LightLDAPPort", std::to_string(s_slapd->Port())}});
    Configure(servers, das, {{"Type", "2"}, {"EmailAddressAttr", "mail"}},
              {{"SyncServiceAddress", "127.0.0.1"}, {"SyncServicePort", std::to_string(fake.Port())}});
    // A failed ASSERT only leaves this helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(0u, scheduler->UpdateFieldNames(false));
  }
  // The job gets a plain pointer to the fixture's pool, so it must be gone before the fixture is.
  // Tests keep the job in a local variable, which ensures that.
  std::unique_ptr<KxDASDirSvcWork> Job() {
    auto job = std::make_unique<KxDASDirSvcWork>(*scheduler);
    job->SetThreadPool(&pool);
    return job;
  }
  KxLdapServerConfig ServerConfig(const std::string& host) {
    // Returns a copy, and the host must be one that ConfigureSlapd was given. A server outside the
    // configuration has to be built by hand, as ConnectAndForestFailures does.
    return config.getLdapConfig().getServerMap().at(host);
  }
  // One server of a running job, on this thread.
  KxErrorCode Process(KxDASDirSvcWork& job, KxLdapServerConfig server) {
    // Starts at 1, which is neither the success value 0 nor the failure value 0xFFFFFFFF, so a
    // body that did not run cannot pass for either.
    KxErrorCode result = 1;
    KxDASDirSvc::SetTestBody([&](KxDASDirSvc& self) {
      result = static_cast<KxDASDirSvcWork&>(self).ProcessServer(server, config);
    });
    job.Run();
    // The hook is static and its lambda holds references to this call's locals, so it must be
    // cleared before returning or a later job could run it on dead variables.
    KxDASDirSvc::SetTestBody(nullptr);
    return result;
  }

  static kxtest::SlapdServer* s_slapd;
  kxtest::FakeSyncService fake;
  kstr::NVC::Base::KxQueuedThreadPool pool{4, 4, 0};
};

kxtest::SlapdServer* UpdateJobSlapdTest::s_slapd = nullptr;

TEST_F(UpdateJobSlapdTest, ReportsTheFiguresOfOneServer) {
  ConfigureSlapd({Server("127.0.0.1")});
  const Expected expected = ExpectedRecords(kxtest::GenerateDirectory(30, 8, 1));
  auto job = Job();
  // Drops events from the setup, so that the ids read below belong to this run.
  events.Clear();
  ASSERT_EQ(0u, Process(*job, ServerConfig("127.0.0.1")));
  EXPECT_EQ(1, Count("Processed groups for Directory Server: 127.0.0.1"));
  // The group and user lines have the same wording and differ only in the figure. Each is found
  // once only while the two totals differ, which must stay true if the generated directory is
  // changed.
  EXPECT_EQ(1, Count("Added        :" + std::to_string(expected.groups) + " record(s)."));
  EXPECT_EQ(1, Count("Added        :" + std::to_string(expected.users) + " record(s)."));
  EXPECT_EQ(1, Count("\t\tno email : "));
  EXPECT_EQ(1, Count("\t\tbad email : 0 record(s)."));
  EXPECT_EQ(2, Count("Deleted      :0 record(s)."));
  const std::vector<KxErrorCode> ids = EventIds();
  // The first six ids are the group report and the other eight the user report. The user part has
  // two more, 0x115C0037 and 0x115C0038, which fits the two e-mail lines that are logged once.
  const std::vector<KxErrorCode> report = {0x115C0033, 0x115C0035, 0x115C0036, 0x115C0039, 0x115C003A,
                                           0x115C003B, 0x115C0034, 0x115C0035, 0x115C0036, 0x115C0037,
                                           0x115C0038, 0x115C0039, 0x115C003A, 0x115C003B};
  std::vector<KxErrorCode> seen;
  for (KxErrorCode id : ids)
    if (id >= 0x115C0033 && id <= 0x115C003B) seen.push_back(id);
  EXPECT_EQ(report, seen);
  EXPECT_TRUE(Exists(SnapshotFile("127.0.0.1")));
  EXPECT_TRUE(Exists(SnapshotFile("127.0.0.1", "_grp")));
  EXPECT_EQ(KxDASDirSvc::eIdle, job->GetStatus());
}

TEST_F(UpdateJobSlapdTest, TwoServersSumTheirCountersAndKeepTheSecondLines) {
  // Both names reach the same slapd, so each server yields the same records and the summed
  // counters are twice the expected totals. The name "localhost" sorts last, which makes it the
  // one the kept lines belong to.
  ConfigureSlapd({Server("127.0.0.1"), Server("localhost")});
  const Expected expected = ExpectedRecords(kxtest::GenerateDirectory(30, 8, 1));
  fake.AddReply(200);
  auto job = Job();
  job->Start();
  DASStatusData status;
  KxDASLogger::s_tLogger.GetStatus(status);
  EXPECT_EQ(2u * expected.users, status.usersAdded);
  EXPECT_EQ(2u * expected.groups, status.groupsAdded);
  ASSERT_NE(nullptr, job->UsersLine());
  EXPECT_EQ("localhost", job->UsersLine()->GetServerName());
  EXPECT_EQ("localhost", job->GroupsLine()->GetServerName());
  EXPECT_EQ(1, Count("Successfully processed Directory Server: 127.0.0.1"));
  EXPECT_EQ(1, Count("Successfully processed Directory Server: localhost"));
}

TEST_F(UpdateJobSlapdTest, ConnectAndForestFailures) {
  ConfigureSlapd({Server("127.0.0.1", "wrong password")});
  auto job = Job();
  EXPECT_EQ(0xFFFFFFFFu, Process(*job, ServerConfig("127.0.0.1")));
  EXPECT_EQ(1, Count("DAS unable to connect to: 127.0.0.1, authentication failed."));
  EXPECT_EQ(1, Count("DAS unable to connect to: 127.0.0.1 Error: 2"));
  DASStatusData status;
  KxDASLogger::s_tLogger.GetStatus(status);
  EXPECT_EQ(LCL_STATUS_AUTH, status.lastDSStatus);

  // This server is not in the configuration, so the run fails at the lookup and the name in the
  // message comes from the object itself.
  KxLdapServerConfig missing;
  missing.m_serverName = "nohost.example";
  EXPECT_EQ(0xFFFFFFFFu, Process(*job, missing));
  EXPECT_EQ(1, Count("Server nohost.example is not found in LDAP forest configuration."));
  EXPECT_EQ("nohost.example", events.ArgsOf(0x315C001E));
  // Neither failure may leave a snapshot behind, because a file there would make the server look
  // already processed.
  EXPECT_TRUE(Files("snapshots").empty());
}

TEST_F(UpdateJobSlapdTest, AFailedGroupSearchKeepsTheSnapshotsAndSkipsTheUsers) {
  // The base DN does not exist in the directory. Groups are read before users, so the error has to
  // end the run before the user search is logged.
  ConfigureSlapd({Server("127.0.0.1", kxtest::kFixturePassword, {Context("ou=Missing,dc=corp,dc=example")})});
  auto job = Job();
  EXPECT_EQ(0xFFFFFFFFu, Process(*job, ServerConfig("127.0.0.1")));
  EXPECT_EQ(1, Count("Failed to process context: [ou=Missing,dc=corp,dc=example] for groups."));
  EXPECT_EQ(0, Count("Get User Records: "));
  EXPECT_EQ(1, Count("KxDASDirSvcWork::ProcessServer GetRecords Failed!"));
  EXPECT_EQ(0u, SnapshotRecords(SnapshotFile("127.0.0.1")));
  EXPECT_EQ(0u, SnapshotRecords(SnapshotFile("127.0.0.1", "_grp")));
}

TEST_F(UpdateJobSlapdTest, AFailedSendingPassIsReported) {
  ConfigureSlapd({Server("127.0.0.1")});
  // The directory side succeeds in this test; only the posts are refused, so the error must come
  // from the sending pass. The replies have to be queued before the job starts.
  for (int i = 0; i < 6; ++i) fake.AddReply(500);
  KxDASSyncService::Start();
  auto job = Job();
  job->Start();
  EXPECT_EQ(1, Count("Failed to synchronize with Sync Service at "));
  EXPECT_TRUE(events.HasEvent(0x315C0012));
  EXPECT_FALSE(events.HasEvent(0x115C003D));
}

// A record the pipeline never gives back: the job waits for the group
// storage until it is stopped, or a critical message stops every job; then
// it returns and the snapshot stays as it was.
TEST_F(UpdateJobSlapdTest, AStopOrACriticalMessageWhileWaitingForTheStorageReturns) {
  for (const bool critical : {false, true}) {
    SCOPED_TRACE(critical ? "critical message" : "stop");
    ConfigureSlapd({Server("127.0.0.1")});
    // Clears the logger's state for each pass, since a critical message left over from before
    // would stop the job at once.
    KxDASLogger::s_tLogger.Reset(100);
    // The log keeps growing over both passes, so the wait below looks for one line more than there
    // was before.
    const int before = Count("Get Group Records: 127.0.0.1");
    KxDASDSStorage& groups = KxDASDSStorage::GetStorage(config, "127.0.0.1", KxDASDSStorage::GetGroupsSuffix());
    // This record is taken from the same group storage the job will use, so the job finds it still
    // in use and has to wait.
    KxDSLDAPRecord* held = groups.CreateNewRecord("held");
    auto job = Job();
    std::atomic<KxErrorCode> result{1};
    std::thread run([&] { result = Process(*job, ServerConfig("127.0.0.1")); });
    ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Get Group Records: 127.0.0.1") == before + 1; }));
    if (critical)
      DAS_LOG(KxDASLogger::eSeverityCritical, "scripted critical failure");
    else
      job->Stop();
    run.join();
    // Being stopped is not a failure: the result is 0, not 0xFFFFFFFF.
    EXPECT_EQ(0u, result.load());
    // The record goes back only after the thread has ended; earlier, it would end the wait by
    // itself. The job is then released before the storages are destroyed, and the next pass asks
    // for its storage anew.
    groups.DestroyRecord(held, false, true);
    EXPECT_EQ(0u, SnapshotRecords(SnapshotFile("127.0.0.1", "_grp")));
    job.reset();
    KxDASDSStorage::Destroy();
  }
}

// One slapd for the scheduler's runs, which change it.
class UpdateRunEndToEndTest : public UpdateJobSlapdTest {};

TEST_F(UpdateRunEndToEndTest, FirstRunPostsEverythingThenASecondRunPutsTheUserChanges) {
  ConfigureSlapd({Server("127.0.0.1")}, {{"SchedulerPollPeriod", "1"}, {"BackupPollPeriod", "1"}});
  const Expected expected = ExpectedRecords(kxtest::GenerateDirectory(30, 8, 1));
  fake.AddStatusBody("x status success");  // the backup job's and the reset check's asks
  // The configuration monitor's first check asks for the first update.
  ASSERT_EQ(0u, scheduler->Start());
  ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Synchronization finishes at") >= 1; }, 30000));
  std::vector<kxtest::FakeSyncService::Request> first;
  for (const auto& r : fake.Requests())
    if (r.method == "POST" || r.method == "PUT") first.push_back(r);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("POST", first[0].method);
  EXPECT_EQ(expected.users + expected.groups, Occurrences(first[0].body, "changetype: add"));
  EXPECT_TRUE(Exists(SnapshotFile("127.0.0.1")));
  EXPECT_TRUE(Exists(SnapshotFile("127.0.0.1", "_grp")));

  // user0 (Sales) changes its mail, user3 (Sales) goes, a new user comes.
  ASSERT_TRUE(s_slapd->Modify(
      "dn: cn=user0," + kSales + "\nchangetype: modify\nreplace: mail\nmail: renamed0@corp.example\n\n"
      "dn: cn=user3," + kSales + "\nchangetype: delete\n\n"
      "dn: cn=newcomer," + kSales + "\nchangetype: add\nobjectClass: user\ncn: newcomer\nsn: New\n"
      "sAMAccountName: newcomer\nobjectCategory: person\nobjectGUID:: AAECAwQFBgcICQoLDA0ODw==\n"
      "mail: newcomer@corp.example\n"));
  // The call is repeated until it returns 0, because a request right after the first run may not
  // be accepted yet.
  ASSERT_TRUE(kxtest::WaitFor([&] { return scheduler->DoUpdate("", 0) == 0; }, 30000));
  ASSERT_TRUE(kxtest::WaitFor([&] { return Count("Synchronization finishes at") >= 2; }, 30000));
  // Stopping first keeps further runs from adding requests while they are being counted.
  scheduler->Stop();
  std::vector<kxtest::FakeSyncService::Request> second;
  for (const auto& r : fake.Requests())
    if (r.method == "POST" || r.method == "PUT") second.push_back(r);
  // The fake service still holds the first run's POST, so two requests in total mean that the
  // second run sent one, at index 1.
  ASSERT_EQ(2u, second.size());
  EXPECT_EQ("PUT", second[1].method);
  const std::string& body = second[1].body;
  EXPECT_EQ(1, Occurrences(body, "changetype: delete")) << body;
  EXPECT_EQ(1, Occurrences(body, "changetype: add")) << body;
  EXPECT_EQ(1, Occurrences(body, "changetype: modify")) << body;
  EXPECT_NE(std::string::npos, body.find("newcomer"));
  // No group was changed, so none may turn up in the second body.
  EXPECT_EQ(std::string::npos, body.find("Group"));
  // Counts cover both runs. The first run's totals do not match, as the text needs exactly 1
  // between the colon and the space: ":11 record(s)." would not be found. The second run's group
  // report shows no change and does not match either.
  EXPECT_EQ(1, Count("Added        :1 record(s)."));
  EXPECT_EQ(1, Count("Modified     :1 record(s)."));
  EXPECT_EQ(1, Count("Deleted      :1 record(s)."));
}

}  // namespace
