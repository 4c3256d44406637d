/*
 * Runs the scheduler's Test and Query requests against a real slapd process that is started once
 * and shared by the suite. Each test writes its configuration into a temporary working directory,
 * loads it and then calls the request methods directly; the scheduler's loop is never started. One
 * configured server is reachable and the other is not, so both outcomes can be checked. Where
 * slapd is unavailable the tests are skipped.
 */
#include <gtest/gtest.h>

#include <memory>

#include "DirectoryFixture.h"
#include "DirsyncTestLog.h"
#include "DirsyncUidConfig.h"
#include "PortReservation.h"
#include "KxDASConfig.h"
#include "KxDASIniParams.h"
#include "KxDASRecordsCache.h"
#include "KxDASScheduler.h"
#include "KxInetAddress.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "SlapdServer.h"
#include "TempCwd.h"

namespace {

// Remote requests against a slapd of the generated test directory.
class SchedulerRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kxtest::SlapdServer::Unavailable().empty()) return;
    s_requestsSlapd = new kxtest::SlapdServer;
    // ADD_FAILURE records the error without ending the run; the Running check in SetUp then stops
    // each test.
    if (!s_requestsSlapd->Start(kxtest::GenerateDirectoryLdif(30, 8, 1))) ADD_FAILURE() << s_requestsSlapd->Error();
  }
  static void TearDownTestSuite() {
    delete s_requestsSlapd;
    s_requestsSlapd = nullptr;
  }
  void SetUp() override {
    const std::string why = kxtest::SlapdServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(s_requestsSlapd && s_requestsSlapd->Running());
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
  }
  void TearDown() override { kxtest::ResetPlatform(); }
  // Two servers: 127.0.0.1 is the slapd, localhost a port nobody listens on.
  void ConfigureServers() {
    auto forest = [](const std::string& host, unsigned short port) {
      return R"({"server_name": ")" + host + R"(", "server_port": )" + std::to_string(port) +
             R"(, "admin_user": ")" + kxtest::kFixtureAdminDn + R"(", "admin_password": ")" +
             kxtest::kFixturePassword + R"(", "forest_context": []})";
    };
    kxtest::WriteUidConfig({}, {}, {{"Type", "1"}, {"UserFilter", "(objectClass=user)"}}, params, config);
    kxtest::WriteFile("das.json", R"({"ldap_forest": [)" + forest("127.0.0.1", s_requestsSlapd->Port()) + "," +
                                      forest("localhost", closedPort.Port()) + "]}");
    params->ReadFileFromDisk("das.ini");
    config.UpdateConfiguration(false);
    scheduler = std::make_unique<KxDASScheduler>(config, *params);
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }

  static kxtest::SlapdServer* s_requestsSlapd;
  // Declared ahead of the other fixture members so that the platform is reset before any of them
  // is constructed.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::PortReservation closedPort;  // the unreachable server: bound, never listening
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
  // Keeps references to config and params, so it is declared after them and destroyed first.
  std::unique_ptr<KxDASScheduler> scheduler;
};

kxtest::SlapdServer* SchedulerRequestsTest::s_requestsSlapd = nullptr;

TEST_F(SchedulerRequestsTest, TestEachServerOnItsOwnPortUntilTheFirstFailure) {
  ConfigureServers();
  ASSERT_EQ(2u, config.getLdapConfig().getServerMap().size());
  const struct {
    // "LOCALHOST" expects CONNECT_FAIL rather than the DAS_ERROR of an unknown name, so the lookup
    // has to ignore case. The empty name tries the configured servers and ends with the
    // unreachable one's failure.
    const char* server;
    DASTestStatus status;
  } cases[] = {{"127.0.0.1", TEST_SUCCESS}, {"LOCALHOST", CONNECT_FAIL}, {"", CONNECT_FAIL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // Starts as a value no case expects, so a request that left the status alone would fail the
    // check.
    DASTestStatus status = DAS_ERROR;
    EXPECT_EQ(0u, scheduler->DoTest(c.server, 0, "", "", "", status));
    EXPECT_EQ(c.status, status);
  }
}

TEST_F(SchedulerRequestsTest, QueryListsTheDnsOneLevelBelowTheContext) {
  ConfigureServers();
  StringList_t result;
  DASTestStatus status = DAS_ERROR;
  const std::string users = std::string("ou=Sales,") + kxtest::kFixtureSuffix;
  // The empty user and password are filled from the configured entry, and the keyword "user"
  // becomes "(objectClass=user)".
  EXPECT_EQ(0u, scheduler->DoQuery("127.0.0.1", s_requestsSlapd->Port(), "", "", users, "user", status, result));
  EXPECT_EQ(TEST_SUCCESS, status);
  // Without this, an empty result would let the loop below pass without checking anything.
  ASSERT_FALSE(result.empty());
  // The leading comma demands an entry below the context; the context's own DN would not match.
  for (const std::string& dn : result) EXPECT_NE(std::string::npos, dn.find("," + users)) << dn;
  EXPECT_EQ(0, Count("UCN. Unexpected attribute "));
}

}  // namespace
