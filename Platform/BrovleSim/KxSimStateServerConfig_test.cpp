/*
 * Checks, through the service proxy, that the simulated state-server configuration reports a
 * missing section, reads one once it is set, and runs a registered callback when the test fires
 * it.
 */
#include "KxSimStateServerConfig.h"

#include <gtest/gtest.h>

#include "BrovleSimReset.h"
#include "KxBrovleSimStore.h"
#include "KxSimConfigServices.h"
#include "KxMethodCallback.h"
#include "KxSmartProxy.h"
#include "TempCwd.h"

namespace {

struct Counter {
  int calls = 0;
  void OnChange(KxCallback*) { ++calls; }
};

TEST(KxSimStateServerConfig, ReadsItsSectionAndFiresChanges) {
  kxtest::TempCwd cwd;
  kxtest::ResetPlatform();
  KxSmartProxy<KxStateServerConfigBase> proxy;
  StateServerConfig_wt config;
  // A marker value: it must still be 9 after the failed call, which shows that a missing section
  // leaves the caller's struct alone.
  config.port = 9;
  EXPECT_EQ(static_cast<KxErrorCode>(proxy->GetStateServerConfig(config)), KX_SIM_NOT_FOUND);
  EXPECT_EQ(config.port, 9);

  Json::Value section;
  section["server"] = "state.example";
  section["port"] = 7001;
  // "resolveSourceHostname" is left out on purpose of the section, to be read as false below.
  section["useStateServer"] = true;
  KxBrovleSimStore::Instance().SetSection("stateServer", section);
  EXPECT_EQ(proxy->GetStateServerConfig(config), 0);
  EXPECT_EQ(config.server, L"state.example");
  EXPECT_EQ(config.port, 7001);
  EXPECT_TRUE(config.useStateServer);
  EXPECT_FALSE(config.resolveSourceHostname);

  Counter counter;
  KxMethodCallback<Counter> callback(&counter, &Counter::OnChange);
  proxy->RegisterCallback(L"/QRMServer/Global/StateServer/", &callback);
  KxSimStateServerConfig::Instance().FireCallback(L"/QRMServer/Global/StateServer/");
  EXPECT_EQ(counter.calls, 1);
  // The callback and its counter are locals, while the service outlives the test, so the
  // registration must end before they go.
  proxy->DeregisterCallback(L"/QRMServer/Global/StateServer/", &callback);
  kxtest::ResetPlatform();
}

}  // namespace
