#include "DiagBrovleUtils.h"

#include <atomic>
#include <string>

#include "KxDiagManager.h"
#include "KxInetAddress.h"
#include "KxPolicyServiceBase.h"
#include "KxSmartProxy.h"
#include "KxUTF8String.h"
#include "KxWString.h"

namespace kstr {
namespace diag {

const std::wstring DIAG_REGISTRY_CONFIG_PATH = L"/CommFramework/DiagnosticsRegistry/";

namespace diagbrovleutils {
// Registration and deregistration run on the frame's thread; atomic so a
// status query from another thread reads a whole value.
std::atomic<bool> g_bDiagnosticsAutoDiscoveryRegistered{false};
}  // namespace diagbrovleutils

void RegisterForDiagnosticsAutoDiscovery(const std::wstring& serviceName) {
  // The process has one diagnostics manager, whichever name asks for it.
  const int port = KxDiagManager::GetInstance()->GetPort();
  if (port <= 0) return;
  const KxWString path = DIAG_REGISTRY_CONFIG_PATH + serviceName;
  KxInetAddress address = KxInetAddress::MyAddress(true);
  address.SetPort(static_cast<uint16_t>(port));
  const KxWString text = makeWideString(address.ToString());
  KxSmartProxy<KxPolicyServiceBase> policyService(NONE);
  if (policyService->SetValue(path, text) == 0) diagbrovleutils::g_bDiagnosticsAutoDiscoveryRegistered = true;
  policyService.Release();
}

void DeregisterForDiagnosticsAutoDiscovery(const std::wstring& serviceName) {
  if (!diagbrovleutils::g_bDiagnosticsAutoDiscoveryRegistered) return;
  KxSmartProxy<KxPolicyServiceBase> policyService(NONE);
  policyService->DeleteValue(DIAG_REGISTRY_CONFIG_PATH + serviceName);
  diagbrovleutils::g_bDiagnosticsAutoDiscoveryRegistered = false;
  policyService.Release();
}

bool IsRegisteredForDiagnosticsAutoDiscovery() { return diagbrovleutils::g_bDiagnosticsAutoDiscoveryRegistered; }

}  // namespace diag
}  // namespace kstr
