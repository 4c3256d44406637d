/*
 * Drives a real KxQRMService through opening, timed reports, closing, installation and lookups,
 * with fakes standing in for the remote services it calls. The fixture holds those fakes, a
 * temporary install directory, reserved ports and the service itself. Tests write the ini, open
 * the service, then check what the fakes recorded. The later tests also put scripted policy, log
 * and category agents in the singleton slots after opening, so that the path from request to agent
 * and back to result can be checked field by field.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "CASBAgent.h"
#include "CommPair.h"
#include "EventLogCapture.h"
#include "FakeService.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxBrokerAgent.h"
#include "KxBrokerTestSupport.h"
#include "KxCatEngineAgent.h"
#include "KxCategoryAgent.h"
#include "KxDnsCache.h"
#include "KxLogAgent.h"
#include "KxPolicyAgent.h"
#include "KxQRMService.h"
#include "PortReservation.h"
#include "KxQRMSvrIniParameters.h"
#include "Clock.h"
#include "KxRoleAgent.h"
#include "KxServiceTestSupport.h"
#include "KxUniqueID.h"
#include "KxUserMap.h"
#include "ManualTimer.h"
#include "ReverseDnsCache.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "Utilities.h"

namespace {

using kxtest::FakeService;

// The service with the machine's figures scripted.
class TestService : public KxQRMService {
 public:
  // Any value but 0 is returned from OpenFrame without running the real one; 0 lets the real frame
  // open.
  KxErrorCode m_frameCode = 0;
  bool m_diskFails = false;
  // 10 GB and 4 GB in bytes, so the reports should hold 10485760 and 4194304 KB.
  std::uint64_t m_diskTotal = 10ull << 30, m_diskFree = 4ull << 30;
  float m_cpu = -2.0f;  // below -1: the real sampler

 protected:
  KxErrorCode OpenFrame() override { return m_frameCode != 0 ? m_frameCode : KxQRMService::OpenFrame(); }
  void QueryDiskSpace(std::uint64_t& total, std::uint64_t& free) override {
    // Throws before either output is set, which is how a test gets a report without the disk
    // items.
    if (m_diskFails) throw KxException("GetFreeDiskSpace: . error (5): Input/output error\n");
    total = m_diskTotal;
    free = m_diskFree;
  }
  void QueryMemory(KXMEMINFO& info) override {
    info.TotalPhysical = 8ull << 30;
    info.AvailPhysical = 2ull << 30;
  }
  // The reporting code drops loads of -1 and lower, so a scripted value from -1 up to 0 also
  // reaches that check, while anything below -1 is replaced by the real figure.
  float QueryCpuLoad() override { return m_cpu < -1.0f ? KxQRMService::QueryCpuLoad() : m_cpu; }
};

// Keeps the order of the report, so comparing the keys also checks the order in which the items
// were added.
std::vector<std::string> Keys(const std::vector<KxHealthDataItem_t>& items) {
  std::vector<std::string> keys;
  for (const KxHealthDataItem_t& i : items) keys.push_back(makeString(i.key));
  return keys;
}

std::string ValueOf(const std::vector<KxHealthDataItem_t>& items, const std::string& key) {
  for (const KxHealthDataItem_t& i : items) {
    if (makeString(i.key) == key) return makeString(i.value);
  }
  return "<none>";
}

// Member order matters here: members are built from top to bottom and destroyed in reverse. The
// service is declared last, so it is built once the fakes and the unique ID are in place and goes
// away before them.
class KxQRMServiceLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    // The ini parameters are static and outlive a test, so they are reset both here and in
    // TearDown; otherwise one test's interval or DNS timeout could leak into the next.
    KxQRMSvrIniParameters::restoreDefaults();
    m_fx.SeedMinimalModel();
    m_uid.SetQRMServerUID(L"uid-1");
    SetInstallPath(m_dir.path());  // the service reads its ini from there
    Interval("30");  // and a free protocol port: tests may run side by side
  }
  void TearDown() override {
    // Stops the service while the fakes it calls are still alive. A test may already have closed
    // it or shut it down, which is fine because Shutdown can be repeated.
    m_service.Shutdown();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // Must be called before Open to have an effect on the timer. Both ports are written along with
  // the interval, so an ini written here still names the reserved ports.
  void Interval(const std::string& seconds) {
    kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", {{"ServerManagerTimerInterval", seconds},
                                                            {"Port", std::to_string(m_port)},
                                                            {"BlockPageServerPort", std::to_string(m_httpPort)}}}});
  }

  kxtest::TempCwd m_dir;
  // Held until the test ends: the servers bind beside them (SO_REUSEADDR).
  const kxtest::PortReservation m_reserved, m_httpReserved;
  // Read from the reservations, so these two must stay declared below them.
  const std::uint16_t m_port = m_reserved.Port();
  const std::uint16_t m_httpPort = m_httpReserved.Port();
  kxtest::CommPair m_pair;
  std::unique_ptr<KxCommFrameworkBinding> m_bind{m_pair.BindServer()};
  kxtest::BrokerFixture m_fx;
  kxtest::FakeArbiterConfig m_arbiter{m_fx};
  FakeService<KxArbiterConfigBase> m_arbiterService{&m_arbiter};
  kxtest::FakeServerManager m_sm;
  FakeService<KxServerManagerBase> m_smService{&m_sm};
  kxtest::FakePortConfig m_ports;
  FakeService<KxQrmServerPortConfigBase> m_portService{&m_ports};
  kxtest::FakeQRMConfiguration m_qrm;
  FakeService<KxQRMConfigurationBase> m_qrmService{&m_qrm};
  kxtest::FakeFeedback m_feedback;
  FakeService<KxFeedbackBase> m_feedbackService{&m_feedback};
  kxtest::FakePolicyService m_policy;
  FakeService<KxPolicyServiceBase> m_policyService{&m_policy};
  kxtest::ScriptedBlockMsgConfig m_blockMsg;
  FakeService<KxBlockMsgConfigBase> m_blockMsgService{&m_blockMsg};
  KxUniqueID m_uid{"kestrion.ini"};
  // Makes m_uid the instance that the service finds, so reports and registrations carry "uid-1".
  kxtest::ScopedSingleton<KxUniqueID> m_uidSlot{&m_uid};
  kxtest::EventLogCapture m_events;
  TestService m_service;
};

TEST_F(KxQRMServiceLifeTest, OpenStartsEverythingAndReportsOnTheTimer) {
  kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", {{"ServerManagerTimerInterval", "30"},
                                                          {"Port", std::to_string(m_port)},
                                                          {"BlockPageServerPort", std::to_string(m_httpPort)},
                                                          {"DNSCacheTimeout", "2"}}}});
  // Taken before Open so that it can be compared twice: Open must put another cache in place, and
  // Close must bring this one back.
  ReverseDnsCache* const fallback = &ReverseDnsCache::Itself();
  // Attached before Open, so the report timer that Open starts moves only when the test advances
  // it.
  kxtest::ManualTimer timer(m_service.GetTimer());
  ASSERT_EQ(m_service.Open(), 0u);
  // Both DNS caches keep their answers as the ini says (minutes).
  EXPECT_NE(&ReverseDnsCache::Itself(), fallback);
  // The ini gives 2 minutes and the caches hold seconds: 2 * 60 = 120.
  EXPECT_EQ(ReverseDnsCache::ReverseCacheEntry::m_timeout.load(), 120);
  EXPECT_EQ(KxDnsCache::CacheEntry::m_timeout.load(), 120);
  EXPECT_NE(KxRoleAgent::itself(), nullptr);
  EXPECT_EQ(m_sm.Count("RegisterServiceAddress KxQRMService"), 1);
  EXPECT_EQ(m_sm.Count("RegisterCallback Connection"), 1);
  EXPECT_TRUE(m_events.HasEvent(0x11900007)) << "time locale set";

  EXPECT_EQ(timer.FireDue(), 1) << "first report at once";
  // The interval is 30 s, or 30000 ms. Nothing may fire at 29999 ms, and the one millisecond after
  // it brings the second report.
  EXPECT_EQ(timer.AdvanceAndFire(KxTimePeriod::FromMilliseconds(29999)), 0);
  EXPECT_EQ(timer.AdvanceAndFire(KxTimePeriod::FromMilliseconds(1)), 1);
  ASSERT_EQ(m_sm.Reports().size(), 2u);

  EXPECT_EQ(m_service.Close(), 0u);
  EXPECT_EQ(m_sm.Count("DeregisterCallback Connection"), 1);
  EXPECT_EQ(m_sm.Count("DeregisterServiceAddress"), 1);
  EXPECT_EQ(KxRoleAgent::itself(), nullptr);
  // After Close the broker agent's accessor throws, whereas the role agent's returns null.
  EXPECT_THROW(KxBrokerAgent::itself(), kstr::InvalidState);
  EXPECT_EQ(m_service.GetTimer().Count(), 0u) << "no report reaches deleted agents";
  EXPECT_EQ(&ReverseDnsCache::Itself(), fallback);
}

TEST_F(KxQRMServiceLifeTest, ZeroIntervalStartsNoTimer) {
  // Replaces the 30 seconds written by SetUp. With 0 the service opens normally but schedules no
  // reports.
  Interval("0");
  ASSERT_EQ(m_service.Open(), 0u);
  EXPECT_EQ(m_service.GetTimer().Count(), 0u);
}

TEST_F(KxQRMServiceLifeTest, FailedFrameSkipsInitButStillReports) {
  // Open has to hand back this very code, and the health timer has to be running in spite of it.
  m_service.m_frameCode = 0x20970123;
  kxtest::ManualTimer timer(m_service.GetTimer());
  EXPECT_EQ(m_service.Open(), 0x20970123u);
  EXPECT_EQ(KxRoleAgent::itself(), nullptr) << "Init was not called";
  EXPECT_EQ(m_sm.Count("RegisterServiceAddress"), 0);
  EXPECT_EQ(timer.FireDue(), 1);
  ASSERT_EQ(m_sm.Reports().size(), 1u);
  // The four are two disk and two memory items. The CPU item is missing because m_cpu is still -2,
  // so the real sampler is asked for the first time and has no load to give.
  EXPECT_EQ(m_sm.Reports()[0].size(), 4u) << "no agents: disk and memory only (no CPU sample yet)";
}

TEST_F(KxQRMServiceLifeTest, FailedInitAndRegistration) {
  // The first half makes Init fail. Open then returns the same code that it writes to the event
  // log, and the service address isn't registered.
  m_arbiter.m_infoStatus = 1;  // no broker: the super agent fails
  EXPECT_EQ(m_service.Open(), 0x41900005u);
  EXPECT_TRUE(m_events.HasEvent(0x41900005));
  EXPECT_EQ(m_sm.Count("RegisterServiceAddress"), 0);
  // Brings the object back to a closed state, so the second half can open the same service again.
  m_service.Shutdown();

  m_arbiter.m_infoStatus = 0;
  // Now Init succeeds but the server manager refuses the address. Open returns the server
  // manager's own code, logs a different event, and doesn't ask for connection callbacks.
  m_sm.m_registerAnswer = 0x31970099;
  EXPECT_EQ(m_service.Open(), 0x31970099u);
  EXPECT_TRUE(m_events.HasEvent(0x41900003));
  EXPECT_EQ(m_sm.Count("RegisterCallback Connection"), 0);
  EXPECT_NE(KxRoleAgent::itself(), nullptr) << "the agents keep running";
}

TEST_F(KxQRMServiceLifeTest, InstallAndUninstall) {
  const struct {
    KxErrorCode answer;
    KxErrorCode install;
    bool event;
  } installs[] = {{0, 0, false}, {0x31970001, 0, false}, {0x31970005, 0x41900001, true}};
  for (const auto& c : installs) {
    m_sm.m_answer = c.answer;
    // Without this an event from an earlier row could satisfy or spoil the check for the current
    // one.
    m_events.Clear();
    EXPECT_EQ(m_service.Install(), c.install) << std::hex << c.answer;
    EXPECT_EQ(m_events.HasEvent(0x41900001), c.event) << std::hex << c.answer;
  }
  EXPECT_EQ(m_sm.Count("AddServiceInstance KxQRMService uid-1"), 3);

  // With this answer Uninstall still reports success, yet it must leave the policy node alone and
  // send no notice.
  m_sm.m_answer = 0x31970002;
  EXPECT_EQ(m_service.Uninstall(), 0u);
  EXPECT_TRUE(m_feedback.Calls().empty());
  EXPECT_TRUE(m_policy.Calls().empty());
  // Both answers lead to the full clean-up, so after the loop there are two node removals and two
  // notices, one pair for each pass.
  for (KxErrorCode answer : {0u, 0x31970007u}) {
    m_sm.m_answer = answer;
    EXPECT_EQ(m_service.Uninstall(), 0u);
  }
  EXPECT_EQ(m_policy.Calls(), (std::vector<std::string>{"RemoveNode /QRMServer/Local/uid-1",
                                                        "RemoveNode /QRMServer/Local/uid-1"}));
  EXPECT_EQ(m_feedback.Count("UninstallNotice uid-1"), 2);
}

TEST_F(KxQRMServiceLifeTest, OnlyAMovedObjectRegistersAgain) {
  ASSERT_EQ(m_service.Open(), 0u);
  // Neither status may cause a new registration: the count stays at the 1 that came from Open.
  // Only OBJECT_MOVED raises it to 2.
  for (KxConnectionStatus status : {KxRemoteObject::CONNECTED, KxRemoteObject::CANT_CONNECT}) {
    m_service.ConnectionCallback(status);
  }
  EXPECT_EQ(m_sm.Count("RegisterServiceAddress"), 1);
  m_service.ConnectionCallback(KxRemoteObject::OBJECT_MOVED);
  EXPECT_EQ(m_sm.Count("RegisterServiceAddress"), 2);
}

TEST_F(KxQRMServiceLifeTest, HealthItems) {
  // With no timer running, the reports counted below come only from the direct TimerCallback
  // calls.
  Interval("0");
  ASSERT_EQ(m_service.Open(), 0u);
  // The two flags have opposite senses. Declaring down gives "true" for HEALTH_CAT_ENGINE_DOWN,
  // while a running matching service gives "false" for HEALTH_CLOUD_APP_AGENT_DOWN.
  KxCatEngineAgent::itself()->m_catEngineDeclaringDown = true;
  CASBAgent::itself()->m_matchingServiceRunning = true;

  m_service.TimerCallback(nullptr);  // the real sampler's first call: no CPU item
  // Not below -1, so from here on the scripted load is used instead of the sampler.
  m_service.m_cpu = 12.5f;
  m_service.TimerCallback(nullptr);
  m_service.m_diskFails = true;
  m_service.TimerCallback(nullptr);
  m_service.m_diskFails = false;
  m_service.Shutdown();
  m_service.Shutdown();              // twice is harmless
  m_service.TimerCallback(nullptr);  // a late tick finds no agents

  const auto reports = m_sm.Reports();
  ASSERT_EQ(reports.size(), 4u);
  const std::vector<std::string> all{"TOTAL_DISK_SPACE_KB",
                                     "FREE_DISK_SPACE_KB",
                                     "TOTAL_PHYSICAL_MEMORY_KB",
                                     "FREE_PHYSICAL_MEMORY_KB",
                                     "CPU_USAGE_PCT",
                                     "HEALTH_CAT_ENGINE_DOWN",
                                     "HEALTH_CLOUD_APP_AGENT_DOWN",
                                     "HEALTH_CLOUD_APP_DB_DOWNLOAD_FAILED"};
  std::vector<std::string> noCpu = all;
  // Index 4 is CPU_USAGE_PCT, the only key that the first report lacks.
  noCpu.erase(noCpu.begin() + 4);
  EXPECT_EQ(Keys(reports[0]), noCpu);
  EXPECT_EQ(Keys(reports[1]), all);
  EXPECT_EQ(ValueOf(reports[1], "TOTAL_DISK_SPACE_KB"), "10485760");
  EXPECT_EQ(ValueOf(reports[1], "FREE_DISK_SPACE_KB"), "4194304");
  // The scripted 2 GB of available memory is 2147483648 bytes, and shifted right by 10 it gives
  // 2097152 KB.
  EXPECT_EQ(ValueOf(reports[1], "FREE_PHYSICAL_MEMORY_KB"), "2097152");
  EXPECT_EQ(ValueOf(reports[1], "CPU_USAGE_PCT"), "12.5");
  EXPECT_EQ(ValueOf(reports[1], "HEALTH_CAT_ENGINE_DOWN"), "true");
  EXPECT_EQ(ValueOf(reports[1], "HEALTH_CLOUD_APP_AGENT_DOWN"), "false");
  EXPECT_EQ(ValueOf(reports[1], "HEALTH_CLOUD_APP_DB_DOWNLOAD_FAILED"), "false");
  EXPECT_EQ(Keys(reports[2]), std::vector<std::string>(all.begin() + 2, all.end())) << "both disk items dropped";
  // The machine's own figures don't depend on the agents, so disk, memory and CPU are still
  // reported after shutdown.
  EXPECT_EQ(Keys(reports[3]), std::vector<std::string>(all.begin(), all.begin() + 5)) << "five without agents";
}

// Agents scripted for the lookups.
class ScriptedPolicy : public KxPolicyAgent {
 public:
  // Notes the cloud application ID that the service passed in, then fills the disposition with
  // fixed values. While m_redo is above 0 each call uses one up, swaps the caller's user and asks
  // for a repeat, so m_redo = 1 gives one redo and then LOOKUP_OK.
  int lookup(KxUrl&, KxUser& user, const KxInetAddress&, Method, KxDisposition& disp, bool&,
             const std::vector<unsigned short>&, const std::vector<unsigned short>&, const std::string&,
             KxDALTConnection* connection) override {
    m_seenCloudAppIds.push_back(disp.m_cloudAppId);
    EXPECT_EQ(connection, nullptr);
    disp.m_blockRequest = m_block;
    disp.m_loggingDisposition = 1025;
    disp.m_blockCategory = cKXCategory(64, 0, nullptr, 0, 65535);
    disp.m_responseData = "http://block/?kx-session=1";
    if (m_redo > 0) {
      --m_redo;
      user = KxUser(KxWString(L"WinNT://dom/other"));
      return REDO_WITH_NEW_USER;
    }
    return LOOKUP_OK;
  }
  // Only counts its calls, so a test can show that a path did not use this shorter overload.
  int lookup(KxUrl&, KxUser&, const KxInetAddress&, Method, KxDisposition&, bool&, KxDALTConnection*) override {
    ++m_shortLookups;
    return LOOKUP_OK;
  }
  // Gives a logging disposition of 7, a log request and 30 for the cache time, so each value can
  // be recognised again in the port result.
  void ProtocolLookup(short, int, const KxInetAddress&, const KxInetAddress&, KxUser&, KxDALTConnection*,
                      KxProtocolResult& result) override {
    result.m_disp.m_blockRequest = m_block;
    result.m_disp.m_loggingDisposition = 7;
    result.m_logRequested = true;
    result.m_cacheTime = 30;
  }
  bool m_block = true;
  int m_redo = 0;
  int m_shortLookups = 0;
  std::vector<int> m_seenCloudAppIds;
};

// Keeps a copy of each record and passes nothing on, so the records can be examined after the call
// returns.
class RecordingLog : public KxLogAgent {
 public:
  void log(const KxLogRequest& request) override { m_logged.push_back(request); }
  std::vector<KxLogRequest> m_logged;
};

class ScriptedCategories : public KxCategoryAgent {
 public:
  void lookup(KxUrl&, std::vector<cKXCategory>& categories, KxUrl&, bool&, bool&, bool&, unsigned int role,
              KxDALTConnection*) override {
    m_roles.push_back(role);
    // Replaces whatever the caller had in the list with the scripted categories.
    categories = m_found;
  }
  std::vector<cKXCategory> m_found;
  std::vector<unsigned int> m_roles;
};

TEST_F(KxQRMServiceLifeTest, Lookups) {
  Interval("0");
  ASSERT_EQ(m_service.Open(), 0u);
  ScriptedPolicy policy;
  RecordingLog log;
  ScriptedCategories categories;
  // Filled after Open, so that the lookups reach the scripted agents. The slots are declared below
  // the agents and are therefore released before the agents are destroyed.
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot(&policy);
  kxtest::ScopedSingleton<KxLogAgent> logSlot(&log);
  kxtest::ScopedSingleton<KxCategoryAgent> categorySlot(&categories);

  KxFSHttpRequest http;
  http.m_url = L"http://example.com/x";
  http.m_sourceAddress = 0x0A000001;
  http.m_destAddress = 0x0A000002;
  KxFSHttpResult httpResult;
  // A value other than 0, so the check for 0 below proves that the lookup wrote the field.
  httpResult.m_cacheTime = 99;
  EXPECT_EQ(m_service.HttpLookup(http, httpResult), 0u);
  EXPECT_EQ(httpResult.m_lookupCode, 1);
  EXPECT_EQ(httpResult.m_category, 64u);
  EXPECT_EQ(httpResult.m_cacheCode, 0u);
  EXPECT_EQ(httpResult.m_cacheTime, 0u);
  EXPECT_EQ(httpResult.m_blockMessage, L"http://block/?kx-session=1");
  // -2 is the ID for a skipped cloud application check, which plain HTTP lookups ask for.
  EXPECT_EQ(policy.m_seenCloudAppIds, std::vector<int>{-2});
  policy.m_block = false;
  EXPECT_EQ(m_service.HttpLookup(http, httpResult), 0u);
  EXPECT_EQ(httpResult.m_lookupCode, 0);

  KxFSPortRequest port;
  port.m_port = 21;
  port.m_sourceAddress = 0x0A000003;
  KxFSPortResult portResult;
  EXPECT_EQ(m_service.PortLookup(port, portResult), 0u);
  // Port lookups answer 6 for permitted and 7 for blocked, unlike the 0 and 1 of HTTP lookups.
  EXPECT_EQ(portResult.m_lookupCode, 6);
  EXPECT_TRUE(log.m_logged.empty());
  policy.m_block = true;
  // The override entry belongs to the source address of the port request, so the records logged
  // for that address must carry this name.
  KxOverrideUserMap::Itself().Set(KxInetAddress(0x0A000003, 0), L"overrider", 600, kstr::Clock::Time() + 600);
  EXPECT_EQ(m_service.PortLookupAndLog(port, portResult), 0u);
  EXPECT_EQ(portResult.m_lookupCode, 7);
  EXPECT_EQ(portResult.m_logRequest, 1);
  EXPECT_EQ(portResult.m_cacheTime, 30u);
  ASSERT_EQ(log.m_logged.size(), 1u);
  // PortLookupAndLog sets the port but no protocol name, so the field stays empty.
  EXPECT_TRUE(log.m_logged[0].GetProtocol().empty());
  EXPECT_EQ(log.m_logged[0].GetPort(), 21);
  EXPECT_EQ(log.m_logged[0].getDisposition(), 7u);
  EXPECT_EQ(log.m_logged[0].getUsername(), "overrider");

  KxFSPortLogRequest portLog;
  portLog.m_time = 1700000000;
  portLog.m_sourceAddress = 0x0A000003;
  portLog.m_destAddress = 0x0A000004;
  portLog.m_port = 25;
  portLog.m_protocolName = L"SMTP";
  portLog.m_disposition = 1049;
  portLog.m_bytesSent = 10;
  portLog.m_bytesReceived = 20;
  portLog.m_duration = 3;
  // PortLog finds the user by source address alone, so the record must show "overrider" instead of
  // this name.
  portLog.m_user = L"ignored";
  EXPECT_EQ(m_service.PortLog(portLog), 0u);
  ASSERT_EQ(log.m_logged.size(), 2u);
  const KxLogRequest& logged = log.m_logged[1];
  EXPECT_EQ(logged.getTime(), 1700000000);
  EXPECT_EQ(logged.getDestAddress(), KxInetAddress(0x0A000004, 0));
  EXPECT_EQ(logged.GetPort(), 25);
  EXPECT_EQ(logged.GetProtocol(), L"SMTP");
  EXPECT_EQ(logged.getDisposition(), 1049u);
  EXPECT_EQ(logged.getBytesSent(), 10u);
  EXPECT_EQ(logged.getBytesReceived(), 20u);
  EXPECT_EQ(logged.getDuration(), 3);
  EXPECT_EQ(logged.getUsername(), "overrider");
  // The map is a singleton shared by the whole process, so the entry has to be removed before
  // other tests run.
  KxOverrideUserMap::Itself().Remove(KxInetAddress(0x0A000003, 0));

  // Dynamic lookups evaluate cloud applications and repeat on a new user.
  KxFSDynamicHttpV6Request dyn;
  dyn.m_url = L"http://example.com/";
  dyn.m_user = L"WinNT://dom/first";
  for (bool v8 : {false, true}) {
    policy.m_seenCloudAppIds.clear();
    // The first lookup asks for a redo and the second succeeds, hence the two recorded IDs and the
    // new user in the result.
    policy.m_redo = 1;
    KxFSDynamicHttpV8Result result;
    if (v8) {
      EXPECT_EQ(m_service.DynamicHttpLookupV8(dyn, result), 0u);
    } else {
      // V6 fills the inner result of the same V8 structure, so one set of checks serves both
      // versions. Its cloud part is not passed in at all.
      EXPECT_EQ(m_service.DynamicHttpLookupV6(dyn, result.v6result), 0u);
    }
    EXPECT_EQ(policy.m_seenCloudAppIds, (std::vector<int>{-1, -1})) << v8;
    EXPECT_EQ(result.v6result.m_user, L"WinNT://dom/other");
    EXPECT_EQ(result.v6result.m_lookupCode, 1);
    EXPECT_EQ(result.cloudAppResult.m_cloudAppId, 0) << "no cloud application found: untouched";
  }
  EXPECT_EQ(policy.m_shortLookups, 0);

  // Category lookups: only the custom-filtered categories when there are any.
  auto cat = [](unsigned short n, unsigned short reason = 0) {
    cKXCategory c(n, 0, nullptr, 0, 65535);
    c.setReason(reason);
    return c;
  };
  // Only 200 carries the custom filter reason, so 10 and 11 must disappear from the answer.
  categories.m_found = {cat(10), cat(200, cKXCategory::CAT_CUSTOM_URL_FILTERED), cat(11)};
  std::vector<unsigned int> cats;
  EXPECT_EQ(m_service.URLCategoryLookupWithRole(L"http://a.example/", KxInetAddress(), 5, cats), 0u);
  EXPECT_EQ(cats, std::vector<unsigned int>{200});
  categories.m_found = {cat(10), cat(11)};
  EXPECT_EQ(m_service.URLCategoryLookup(L"http://a.example/", KxInetAddress(), cats), 0u);
  EXPECT_EQ(cats, (std::vector<unsigned int>{10, 11}));
  // The first call passed role 5. The call without a role must arrive as role 0.
  EXPECT_EQ(categories.m_roles, (std::vector<unsigned int>{5, 0}));
}

TEST_F(KxQRMServiceLifeTest, HttpLogNeverLosesTheRecord) {
  Interval("0");
  ASSERT_EQ(m_service.Open(), 0u);
  RecordingLog log;
  kxtest::ScopedSingleton<KxLogAgent> logSlot(&log);
  KxFSHttpLogRequest request;
  // The .invalid domain is reserved and never resolves, so this request takes the path where DNS
  // fails. The record must still be logged, with the any-address as its destination.
  request.m_url = L"http://no-such-host.invalid/page";
  request.m_sourceAddress = 0x0A000001;
  request.m_time = 1234;
  EXPECT_EQ(m_service.HttpLog(request), 0u);
  ASSERT_EQ(log.m_logged.size(), 1u);
  EXPECT_TRUE(log.m_logged[0].getDestAddress().IsAnyAddress());
  EXPECT_EQ(log.m_logged[0].getTime(), 1234);
  // With a destination in the request the host name isn't needed, so the same URL now gets a
  // proper address.
  request.m_destAddress = 0x0A000009;
  EXPECT_EQ(m_service.HttpLog(request), 0u);
  EXPECT_EQ(log.m_logged[1].getDestAddress(), KxInetAddress(0x0A000009, 0));
}

}  // namespace
