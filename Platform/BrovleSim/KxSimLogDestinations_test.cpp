/*
 * Takes the three services from missing sections to filled ones and then through a refused and an
 * accepted status write, calling by smart proxy and checking on the singleton what was kept.
 */
#include "KxSimLogDestinations.h"

#include <gtest/gtest.h>

#include "BrovleSimReset.h"
#include "KxBrovleSimStore.h"
#include "KxEnhancedLogCache.h"
#include "KxSimConfigServices.h"
#include "KxSmartProxy.h"
#include "TempCwd.h"

namespace {

TEST(KxSimLogDestinations, ReadTheirSectionsAndScriptTheStatusWrite) {
  kxtest::TempCwd cwd;
  kxtest::ResetPlatform();
  KxSmartProxy<KxLoggingConfigBase> logging;
  KxSmartProxy<KxMUXConfigurationBase> mux;
  KxSmartProxy<KxUsageMonitorConfigBase> usage;
  LoggingConfig_wt log;
  LSPProviderConfig_wt lsp;
  UsageMonitorConfig_wt monitor;
  // The getters answer int, so the result is cast back to compare two values of the same type.
  EXPECT_EQ(static_cast<KxErrorCode>(logging->GetLoggingConfig(log)), KX_SIM_NOT_FOUND);
  EXPECT_EQ(static_cast<KxErrorCode>(mux->GetLSPProviderConfig(lsp)), KX_SIM_NOT_FOUND);
  EXPECT_EQ(static_cast<KxErrorCode>(usage->GetUsageMonitorConfig(monitor)), KX_SIM_NOT_FOUND);
  // Each check builds a new cache object, so it does not depend on a flag that an older object may
  // hold.
  EXPECT_FALSE(KxEnhancedLogCache().IsEnhancedLoggingEnabled());

  Json::Value section;
  // httpPort and resolveSourceHostname are left out, which must not fail the call.
  section["server"] = "logs.example";
  section["port"] = 55805;
  section["enhancedLogging"] = true;
  KxBrovleSimStore::Instance().SetSection("logging", section);
  Json::Value muxSection;
  muxSection["ipAddress"] = "0.0.0.0";
  muxSection["port"] = 55806;
  KxBrovleSimStore::Instance().SetSection("mux", muxSection);
  Json::Value usageSection;
  usageSection["ip"] = "10.1.2.3";
  usageSection["port"] = 70000;  // out of range: 0
  KxBrovleSimStore::Instance().SetSection("usageMonitor", usageSection);
  EXPECT_EQ(logging->GetLoggingConfig(log), 0);
  EXPECT_EQ(log.server, L"logs.example");
  EXPECT_EQ(log.port, 55805);
  EXPECT_EQ(mux->GetLSPProviderConfig(lsp), 0);
  EXPECT_EQ(lsp.ipAddress, L"0.0.0.0");
  EXPECT_EQ(lsp.port, 55806);
  EXPECT_EQ(usage->GetUsageMonitorConfig(monitor), 0);
  // The bad port does not spoil its section: the address is still read.
  EXPECT_EQ(monitor.ip, L"10.1.2.3");
  EXPECT_EQ(monitor.port, 0);
  EXPECT_TRUE(KxEnhancedLogCache().IsEnhancedLoggingEnabled());

  FsToMuxStatusConfig_wt status;
  status.server = L"uid-1";
  status.statusCode = 0;
  // The scripted 9 must come back and keep the write out. With the code set to 0 the same status
  // gets through, so one entry is left.
  KxSimMUXConfiguration::Instance().SetCode("SetFsToMuxStatusConfig", 9);
  EXPECT_EQ(mux->SetFsToMuxStatusConfig(status), 9);
  KxSimMUXConfiguration::Instance().SetCode("SetFsToMuxStatusConfig", 0);
  EXPECT_EQ(mux->SetFsToMuxStatusConfig(status), 0);
  EXPECT_EQ(KxSimMUXConfiguration::Instance().StatusWrites(), std::vector<uint16_t>{0});
  // The refused call left the same text, so it is the list above that proves the second write was
  // kept.
  EXPECT_TRUE(KxSimMUXConfiguration::Instance().Called("SetFsToMuxStatusConfig uid-1 0"));
  kxtest::ResetPlatform();
}

}  // namespace
