/*
 * Checks which server the log and usage-monitor configurations choose, and which logging options
 * the log configuration takes from the policy broker. The destination tests script the services
 * first, construct the configurations, which read them at once, then alter a script and fire the
 * matching callback before asking for the server again. The option tests commit settings to a
 * broker fixture and read the switches back. One test has no service at all and pins down the
 * built-in defaults.
 */
#include "KxLogServerConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BrokerFixture.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "ISetting.h"
#include "ISettings.h"
#include "IWebFiltering.h"
#include "KxConnectedBroker.h"
#include "KxLogAgent.h"
#include "KxLogDestinationKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUsageMonConfig.h"
#include "LogCapture.h"
#include "ResetPlatform.h"

namespace {

using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

// The three services of the log-server destination and the usage monitor's.
class LogDestinationTest : public ::testing::Test {
 protected:
  LogDestinationTest() {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    m_logging.Set("10.0.0.1", 7000);
    m_mux.Set("10.0.0.9", 6000);
    m_usage.Set("10.0.0.2", 7100);
  }
  // Tests change the retry interval through a static setter, so it outlives the fixture and is put
  // back here for the tests that follow.
  ~LogDestinationTest() override { KxQRMSvrIniParameters::restoreDefaults(); }

  // Gives host and port as one pair, so a single comparison covers both. Starting from an empty
  // host and port 0, a GetServer that fills in nothing cannot match an expected pair.
  std::pair<std::string, unsigned short> Server(KxLogConfig& config) {
    std::string host;
    unsigned short port = 0;
    config.GetServer(host, port);
    return {host, port};
  }

  // The services below take pointers to these four objects, so the objects must be declared first:
  // members are built in order and destroyed in reverse, which leaves no service pointing at a
  // destroyed script.
  kxtest::ScriptedLoggingConfig m_logging;
  kxtest::ScriptedMuxConfig m_mux;
  kxtest::MuxServerManager m_manager;
  kxtest::ScriptedUsageMonitorConfig m_usage;
  kxtest::FakeService<KxLoggingConfigBase> m_loggingService{&m_logging};
  kxtest::FakeService<KxMUXConfigurationBase> m_muxService{&m_mux};
  kxtest::FakeService<KxServerManagerBase> m_managerService{&m_manager};
  kxtest::FakeService<KxUsageMonitorConfigBase> m_usageService{&m_usage};
};

const std::pair<std::string, unsigned short> kLogServer{"10.0.0.1", 7000};
const std::pair<std::string, unsigned short> kMux{"10.0.0.9", 6000};

// With the clock at 1000000 and an interval of 5, the failure falls at 1000000. At 1000005 the
// difference is 5 and the log server still holds; at 1000006 it is 6 and the multiplexer returns.
TEST_F(LogDestinationTest, AFailureKeepsTheMultiplexerAwayForTheRetryInterval) {
  kxtest::FakeClock clock(1000000);
  KxQRMSvrIniParameters::setMuxServerTimeBetweenRetries(5);
  m_manager.SetStates({KxServer_wt::NOT_RUNNING, KxServer_wt::RUNNING});
  KxLogServerConfig config;
  EXPECT_TRUE(m_mux.StatusWrites().empty()) << "nothing is written before a choice";
  EXPECT_EQ(kMux, Server(config));
  config.ConnectionFailure();
  EXPECT_EQ(kLogServer, Server(config));
  clock.Set(1000005);
  EXPECT_EQ(kLogServer, Server(config)) << "t+5 is still inside the interval";
  clock.Set(1000006);
  EXPECT_EQ(kMux, Server(config));
  EXPECT_EQ(kMux, Server(config)) << "the failure was cleared by the choice";
  // Five choices give three writes: 0 for the multiplexer, 1 once for the two log-server answers,
  // and 0 on the return.
  EXPECT_EQ((std::vector<std::string>{"0", "1", "0"}), m_mux.StatusWrites()) << "written on changes only";
}

TEST_F(LogDestinationTest, TheMultiplexerIsUsedOnlyWhenRunningAndAddressed) {
  struct Case {
    const char* what;
    std::vector<KxServer_wt::State> states;
    std::string muxAddress;
    std::pair<std::string, unsigned short> expected;
  };
  // The first case alone meets both conditions, a running server and a usable address; each other
  // row breaks one of them and must fall back to the log server.
  const Case cases[] = {
      {"running", {KxServer_wt::RUNNING}, "10.0.0.9", kMux},
      {"address 0.0.0.0", {KxServer_wt::RUNNING}, "0.0.0.0", kLogServer},
      {"empty address", {KxServer_wt::RUNNING}, "", kLogServer},
      {"not running or responding", {KxServer_wt::NOT_RUNNING, KxServer_wt::NOT_RESPONDING}, "10.0.0.9", kLogServer},
      {"no MUXApp server", {}, "10.0.0.9", kLogServer},
  };
  for (const Case& c : cases) {
    m_manager.SetStates(c.states);
    m_mux.Set(c.muxAddress, 6000);
    // A fresh object per case keeps a choice or status from the previous row out of the result.
    KxLogServerConfig config;
    m_mux.Fire(L"/MUX");  // the server list is read last at construction
    EXPECT_EQ(c.expected, Server(config)) << c.what;
  }
  // A later start of the multiplexer brings it back after 0.0.0.0.
  m_manager.SetStates({KxServer_wt::RUNNING});
  m_mux.Set("0.0.0.0", 6000);
  KxLogServerConfig config;
  m_mux.Fire(L"/MUX");
  EXPECT_EQ(kLogServer, Server(config));
  EXPECT_EQ(kLogServer, Server(config));
  m_mux.Set("10.0.0.9", 6000);
  m_mux.Fire(L"/MUX");
  m_manager.Notify(L"Start", nullptr);
  EXPECT_EQ(kMux, Server(config));
}

TEST_F(LogDestinationTest, AFailedStatusWriteIsLoggedAndRetriedByTheSameChoice) {
  kxtest::LogCapture log("FilteringService.LogServerConfig");
  m_manager.SetStates({KxServer_wt::RUNNING});
  KxLogServerConfig config;
  // A nonzero result makes the scripted write fail, while the attempt is still recorded. Two
  // choices hence give two writes of 0 and two errors. Once the result is 0 again, the third write
  // succeeds and the fourth choice writes nothing, leaving three.
  m_mux.SetWriteResult(7);
  EXPECT_EQ(kMux, Server(config));
  EXPECT_EQ(kMux, Server(config));
  EXPECT_EQ((std::vector<std::string>{"0", "0"}), m_mux.StatusWrites());
  int errors = 0;
  for (const auto& r : log.Records()) errors += r.level == LV_ERROR && r.text == "Unable to set Mux connection status";
  EXPECT_EQ(2, errors);
  m_mux.SetWriteResult(0);
  EXPECT_EQ(kMux, Server(config));
  EXPECT_EQ(kMux, Server(config));
  EXPECT_EQ(3u, m_mux.StatusWrites().size()) << "a stored status is not written again";
}

TEST_F(LogDestinationTest, ChangesAndReconnectionsAreReadAgainAndFailedReadsChangeNothing) {
  KxLogServerConfig config;
  KxUsageMonConfig usage;
  EXPECT_EQ(kLogServer, Server(config));
  EXPECT_EQ((std::pair<std::string, unsigned short>{"10.0.0.2", 7100}), Server(usage));

  m_logging.Set("10.0.0.3", 7003);
  m_usage.Set("10.0.0.4", 7004);
  // A status other than CONNECTED must not trigger a read: the new address is already scripted,
  // yet the old one has to stay until the reconnection is reported.
  m_logging.FireConnection(KxRemoteObject::KxConnectionStatus(2));
  m_usage.FireConnection(KxRemoteObject::KxConnectionStatus(2));
  EXPECT_EQ(kLogServer, Server(config)) << "a lost connection is ignored";
  m_logging.FireConnection(KxRemoteObject::CONNECTED);
  m_usage.Fire(L"/UsageMonitor/Configuration/");
  EXPECT_EQ((std::pair<std::string, unsigned short>{"10.0.0.3", 7003}), Server(config));
  EXPECT_EQ((std::pair<std::string, unsigned short>{"10.0.0.4", 7004}), Server(usage));

  m_logging.SetResult(3);
  m_usage.SetResult(3);
  m_logging.Set("10.0.0.5", 7005);
  m_logging.Fire(L"/QRMServer/Global/Logging/");
  m_usage.Fire(L"/UsageMonitor/Configuration/");
  usage.ConnectionFailure();
  EXPECT_EQ((std::pair<std::string, unsigned short>{"10.0.0.3", 7003}), Server(config));
  EXPECT_EQ((std::pair<std::string, unsigned short>{"10.0.0.4", 7004}), Server(usage));
  std::ostringstream printed;
  usage.Inspect(printed);
  EXPECT_EQ("", printed.str());
  config.Inspect(printed);
  // The multiplexer's address is printed even though it is off, as this test scripts no running
  // server.
  EXPECT_EQ("\nMux is Off\n  Mux IP 10.0.0.9\n  Mux Port 6000\nLog Server IP 10.0.0.3\nLog Server Port 7003\n",
            printed.str());
}

TEST_F(LogDestinationTest, DestructionRemovesEveryRegistration) {
  {
    KxLogServerConfig config;
    KxUsageMonConfig usage;
    EXPECT_EQ(2u, m_logging.Callbacks());
    EXPECT_EQ(1u, m_mux.Callbacks());
    EXPECT_EQ(2u, m_usage.Callbacks());
  }
  EXPECT_EQ(0u, m_logging.Callbacks());
  EXPECT_EQ(0u, m_mux.Callbacks());
  EXPECT_EQ(0u, m_usage.Callbacks());
  // The manager is checked through its recorded calls, not through a number of callbacks still
  // held.
  EXPECT_EQ(1, m_manager.Count("DeregisterCallback Start"));
}

// Without any messaging service the destinations keep their defaults.
TEST(LogDestinationDefaultsTest, WithoutTheServicesTheDefaultsStay) {
  kxtest::ResetPlatform();
  kxtest::LogCapture log("FilteringService");
  // The test has no fixture and so publishes no service; both constructors must get through the
  // failed lookups with a warning instead of throwing.
  KxLogServerConfig config;
  KxUsageMonConfig usage;
  std::string host;
  unsigned short port = 0;
  config.GetServer(host, port);
  EXPECT_EQ("127.0.0.1", host);
  EXPECT_EQ(55805, port);
  usage.GetServer(host, port);
  EXPECT_EQ("127.0.0.1", host);
  EXPECT_EQ(55809, port);
  EXPECT_TRUE(config.GetLogUserNames() && config.GetLogIpAddresses() && config.GetLogClientHostnames());
  EXPECT_TRUE(config.LogCategory(7));
  EXPECT_TRUE(log.Has(LV_WARN, "Unable to register with the logging configuration"));
  EXPECT_TRUE(log.Has(LV_WARN, "Unable to read the usage monitor configuration"));

  KxLogAgent agent;  // the super agent does not fail for a missing service
  agent.GetLogServerConfig().GetServer(host, port);
  EXPECT_EQ("127.0.0.1:55805", host + ":" + std::to_string(port));
  agent.GetUsageMonConfig().GetServer(host, port);
  EXPECT_EQ("127.0.0.1:55809", host + ":" + std::to_string(port));
}

// Logging options from the policy broker.
class LoggingOptionsTest : public ::testing::Test {
 protected:
  LoggingOptionsTest() { kxtest::ResetPlatform(); }
  // Replaces the value of the setting with exactly this name, or adds the setting if the loop
  // finds none, so a repeated call does not create a duplicate. Search and change happen within
  // one commit.
  void SetSetting(const std::string& name, const kstr::Any& value) {
    m_fx.Commit([&](kstr::PolicyBroker::IView& v) {
      kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ISettings> settings =
          v.GetGlobalContext().GetExtension<kstr::PolicyBroker::MXE::IWebFiltering>()->GetSettings();
      for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == name) return it.Current()->SetValue(value);
      }
      settings->AddSetting(name, value);
    });
  }
  kxtest::BrokerFixture m_fx;
};

TEST_F(LoggingOptionsTest, CategoryNotificationsGiveTheNotLoggedSet) {
  // The model is filled before the configuration is built, because its constructor loads the set.
  // Category 3 has a notification with false and goes into the set; 5 has one with true and 7 has
  // none, so both are logged.
  m_fx.Root().Category(3, "Three").Category(5, "Five").Category(7, "Seven");
  m_fx.Role("Super Administrator").CategoryNotification(3, false).CategoryNotification(5, true);
  kxtest::ConnectedBroker broker(m_fx);
  KxLogServerConfig config;
  EXPECT_FALSE(config.LogCategory(3));
  EXPECT_TRUE(config.LogCategory(5));
  EXPECT_TRUE(config.LogCategory(7));
}

TEST_F(LoggingOptionsTest, SwitchesFollowTheSettingsByExactName) {
  m_fx.SeedMinimalModel();
  kxtest::ConnectedBroker broker(m_fx);
  KxLogServerConfig config;
  EXPECT_TRUE(config.GetLogUserNames());
  // Both near misses carry false, so if either name were accepted the switch would go off and the
  // next check would fail.
  SetSetting("qrmserver/global/logging/LogUserNames", kstr::Any::FromBool(false));
  SetSetting("QRMServer/Global/Logging/LogUserNamesX", kstr::Any::FromBool(false));
  broker.Flush();
  EXPECT_TRUE(config.GetLogUserNames()) << "another case or extra characters are ignored";
  SetSetting("QRMServer/Global/Logging/LogUserNames", kstr::Any::FromBool(false));
  SetSetting("QRMServer/Global/Logging/LogIpAddresses", kstr::Any::FromBool(false));
  broker.Flush();
  EXPECT_FALSE(config.GetLogUserNames());
  EXPECT_FALSE(config.GetLogIpAddresses());
  EXPECT_TRUE(config.GetLogClientHostnames());
}

TEST_F(LoggingOptionsTest, WithoutAViewBothLoadsWarnAndTheDefaultsStay) {
  kxtest::LogCapture log("FilteringService.LogServerConfig");
  KxLogServerConfig config;  // no broker agent published
  EXPECT_TRUE(log.Has(LV_WARN, "Warning - unable to access Selective Logging from Arbiter: "));
  EXPECT_TRUE(log.Has(LV_WARN, "Warning - cannot access Logging from Arbiter: "));
  EXPECT_TRUE(config.LogCategory(3));
  EXPECT_TRUE(config.GetLogUserNames() && config.GetLogIpAddresses() && config.GetLogClientHostnames());
}

}  // namespace
