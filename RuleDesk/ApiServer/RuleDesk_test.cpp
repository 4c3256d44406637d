#include "RuleDesk.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ApiIniParameters.h"
#include "KxUniqueID.h"
#include "ScopedSingleton.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "CurlRequest.h"
#include "FreePort.h"
#include "WaitFor.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RuleDeskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    CATENGINE_INI_FILEPATH = m_enginePath;
  }
  kxtest::TempCwd m_cwd;
  kxtest::ScopedSingleton<ApiIniParameters> m_params{nullptr};
  KxUniqueID m_ids{"kestrion.ini"};
  kxtest::ScopedSingleton<KxUniqueID> m_idSlot{&m_ids};
  std::string m_enginePath = CATENGINE_INI_FILEPATH;
};

TEST_F(RuleDeskTest, PortsAreTheRestPortAndTheEnginePort) {
  // Nothing listens on these, so the check reports exactly the recorded list.
  struct {
    const char* engineIni;  // null: no file
    KxServiceAppStatus::Ports_t ports;
  } cases[] = {
      {nullptr, {15873, 17868}},
      {"ServerPort=80\n", {15873, 17868}},
      {"ServerPort=70000\n", {15873, 17868}},
      {"ServerPort=x\n", {15873, 17868}},
      {"[Server]\nServerPort=17999\n", {15873, 17999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineIni ? c.engineIni : "no file");
    CATENGINE_INI_FILEPATH = m_cwd.path() + "/KxUrlQuery.ini";
    if (c.engineIni) kxtest::WriteFile(CATENGINE_INI_FILEPATH, c.engineIni);
    RuleDesk app;
    app.SetPorts();
    EXPECT_EQ(app.CheckPorts(), c.ports);
    std::remove(CATENGINE_INI_FILEPATH.c_str());
  }
  CATENGINE_INI_FILEPATH = m_cwd.path() + "/missing/KxUrlQuery.ini";
  RuleDesk app;
  app.SetPorts();
  std::ifstream created(CATENGINE_INI_FILEPATH);
  EXPECT_FALSE(created.good());
}

TEST_F(RuleDeskTest, UniqueIdLivesInKestrionIni) {
  RuleDesk app;
  EXPECT_EQ(app.GetApplicationUid(), L"");
  EXPECT_TRUE(app.SetApplicationUid(L"abc-1"));
  EXPECT_EQ(app.GetApplicationUid(), L"abc-1");
  EXPECT_NE(ReadAll("kestrion.ini").find("abc-1"), std::string::npos);
  EXPECT_TRUE(app.RemoveApplicationUid(L"something else"));
  EXPECT_EQ(app.GetApplicationUid(), L"");
  EXPECT_EQ(app.GetApplicationName(), L"Rule Desk");
  EXPECT_EQ(app.GetServiceName(), L"Rule Desk");
}

// The real program over the simulated policy server.
TEST(RuleDeskProgramTest, RunsReportsItsStatusAndStopsOnSigterm) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\n");
  kxtest::WriteFile("policyserver.json", "{ \"applications\": { \"Rule Desk\": \"uid-1\" } }\n");
  // The REST server's certificate and key in the working directory, on a port of our own.
  kxtest::TestCa ca;
  kxtest::WriteFile("RuleDeskSrv.crt", ReadAll(ca.ServerCertFile()));
  kxtest::WriteFile("RuleDeskSrv.key", ReadAll(ca.ServerKeyFile()));
  const std::uint16_t port = kxtest::FreeTcpUdpPort();
  kxtest::WriteFile("ApiParameters.ini", "[Api]\nRestServerPort=" + std::to_string(port) + "\n");
  const pid_t pid = kxtest::StartProgram({RULEDESK_PROGRAM}, cwd.path() + "/run.log");
  ASSERT_GT(pid, 0);
  const bool started = kxtest::WaitFor(
      [&] { return ReadAll("run.log").find("RunApp() - InitBaseServices() finished with: 0") != std::string::npos; });
  EXPECT_TRUE(started) << ReadAll("run.log");
  EXPECT_NE(ReadAll("run.log").find("Connecting to Policy Server on 127.0.0.1:18001"), std::string::npos);

  // HTTPS on every route; no credentials exist yet, so every request is refused.
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/api/web/v1/categories";
  EXPECT_TRUE(kxtest::WaitFor([&] {
    return kxtest::Curl(cwd.path(), base, {"--cacert", ca.CaCertFile(), "-u", "any:thing"}).status == 403;
  }));
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/status"},  {"GET", "/all"},       {"GET", ""},          {"GET", "/urls"},
      {"POST", ""},        {"POST", "/urls"},     {"POST", "/start"},   {"POST", "/commit"},
      {"POST", "/rollback"}, {"PUT", ""},         {"PUT", "/urls"},     {"DELETE", ""},
      {"DELETE", "/urls"}, {"POST", "/delete"},   {"POST", "/delete/urls"}};
  for (const auto& route : routes) {
    EXPECT_EQ(403, kxtest::Curl(cwd.path(), base + route.second,
                                {"--cacert", ca.CaCertFile(), "-u", "any:thing", "-X", route.first})
                       .status)
        << route.first << " " << route.second;
  }

  const int status = kxtest::RunProgram({RULEDESK_PROGRAM, "-s"}, cwd.path() + "/status.log");
  EXPECT_EQ(status, KxServiceAppStatus::NOT_RESPONDING) << ReadAll("status.log");
  EXPECT_NE(ReadAll("status.log").find("Cannot connect to ports: 17868, "), std::string::npos)
      << ReadAll("status.log");
  EXPECT_NE(ReadAll("status/RuleDesk_errorstatus.json").find("\"8.5.3.13\""), std::string::npos);

  kill(pid, SIGTERM);
  EXPECT_EQ(kxtest::WaitProgram(pid), 0);
  EXPECT_NE(ReadAll("run.log").find("Rule Desk Shutdown"), std::string::npos);
}

TEST(RuleDeskProgramTest, FailsWithoutKestrionIniOrApplicationObject) {
  kxtest::TempCwd cwd;
  EXPECT_EQ(kxtest::RunProgram({RULEDESK_PROGRAM}, cwd.path() + "/run.log"), 1);
  EXPECT_NE(ReadAll("run.log").find("Error reading \"kestrion.ini\" file"), std::string::npos);
  EXPECT_EQ(kxtest::RunProgram({NOAPP_PROGRAM}, cwd.path() + "/noapp.log"), 1);
  EXPECT_EQ(ReadAll("noapp.log"), "You must create an Application singleton\n");
}

}  // namespace
