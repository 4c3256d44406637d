#ifndef DIAGBROVLEUTILS_H
#define DIAGBROVLEUTILS_H

#include <string>

namespace kstr {
namespace diag {

// The configuration-registry folder under which processes publish where
// their diagnostics server listens.
extern const std::wstring DIAG_REGISTRY_CONFIG_PATH;

// Publishes "<this machine's IPv4 address>:<diagnostics port>" under
// DIAG_REGISTRY_CONFIG_PATH + serviceName through the policy service, when
// the process's diagnostics manager listens (port above 0). Failures are
// silent: the process then counts as unpublished.
void RegisterForDiagnosticsAutoDiscovery(const std::wstring& serviceName);
// Withdraws the entry when this process published it; else does nothing.
void DeregisterForDiagnosticsAutoDiscovery(const std::wstring& serviceName);
// True while this process's address is published.
bool IsRegisteredForDiagnosticsAutoDiscovery();

}  // namespace diag
}  // namespace kstr

#endif
