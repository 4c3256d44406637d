/*
 * Checks, against a simulated policy service that records its calls, that the diagnostics address
 * is published when there is a port and withdrawn only if it was stored. The registered flag
 * belongs to the process, not to a test, so the fixture deregisters before it resets the platform.
 */
#include "DiagBrovleUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrovleSimReset.h"
#include "KxDiagManager.h"
#include "KxInetAddress.h"
#include "KxSimPolicyService.h"

namespace {

class DiagAutoDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override {
    kstr::diag::DeregisterForDiagnosticsAutoDiscovery(L"Rule Desk");
    kxtest::ResetPlatform();
  }
  KxSimPolicyService& sim = KxSimPolicyService::Instance();
};

// Registration returns on a port of 0 or less before it makes a proxy, and deregistration returns
// on the clear flag, so neither reaches the service.
TEST_F(DiagAutoDiscoveryTest, NotListeningCallsNothing) {
  kstr::diag::RegisterForDiagnosticsAutoDiscovery(L"Rule Desk");
  kstr::diag::DeregisterForDiagnosticsAutoDiscovery(L"Rule Desk");
  EXPECT_TRUE(sim.Calls().empty());
  EXPECT_FALSE(kstr::diag::IsRegisteredForDiagnosticsAutoDiscovery());
}

TEST_F(DiagAutoDiscoveryTest, PublishesAndWithdrawsTheAddress) {
  kstr::diag::KxDiagManager::SetPortForTesting(4711);
  kstr::diag::RegisterForDiagnosticsAutoDiscovery(L"Rule Desk");
  EXPECT_TRUE(kstr::diag::IsRegisteredForDiagnosticsAutoDiscovery());
  const std::string address = KxInetAddress::MyAddress(true).ToString();
  // The text before the colon is the bare address; the port set above is put after it.
  const std::string expected = "SetValue /CommFramework/DiagnosticsRegistry/Rule Desk " +
                               address.substr(0, address.find(':')) + ":4711";
  EXPECT_EQ(sim.Calls(), std::vector<std::string>{expected});
  kstr::diag::DeregisterForDiagnosticsAutoDiscovery(L"Rule Desk");
  EXPECT_FALSE(kstr::diag::IsRegisteredForDiagnosticsAutoDiscovery());
  EXPECT_EQ(sim.Calls().back(), "DeleteValue /CommFramework/DiagnosticsRegistry/Rule Desk");
}

TEST_F(DiagAutoDiscoveryTest, RefusedStoreLeavesNothingToWithdraw) {
  kstr::diag::KxDiagManager::SetPortForTesting(4711);
  // A code other than 0 leaves the flag clear, so the deregistration below returns before
  // DeleteValue.
  sim.SetCode("SetValue", 0x31970010);
  kstr::diag::RegisterForDiagnosticsAutoDiscovery(L"Rule Desk");
  EXPECT_FALSE(kstr::diag::IsRegisteredForDiagnosticsAutoDiscovery());
  kstr::diag::DeregisterForDiagnosticsAutoDiscovery(L"Rule Desk");
  EXPECT_FALSE(sim.Called("DeleteValue"));
}

}  // namespace
