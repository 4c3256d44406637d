/*
 * Keeps a local copy of the usage monitor's host and port, so that GetServer answers from memory
 * and never calls the accessor. ConfigCallback is the one place that refreshes the copy; the
 * constructor, configuration changes and reconnections all lead to it.
 */
#include "KxUsageMonConfig.h"

#include <exception>

#include "KxUTF8String.h"

namespace KxUsageMonConfigFile {
const KxWString kUsageMonConnectionKey = L"Connection";
const KxWString kUsageMonConfigKey = L"/UsageMonitor/Configuration/";
}  // namespace KxUsageMonConfigFile

using namespace KxUsageMonConfigFile;

KxUsageMonConfig::KxUsageMonConfig()
    : m_connectionCallback(this, &KxUsageMonConfig::ConnectionCallback),
      m_configCallback(this, &KxUsageMonConfig::ConfigCallback),
      m_logger("FilteringService.UsageMonConfig") {
  try {
    // Registered before the first read, so a change that falls between the two is not missed.
    m_proxy->RegisterCallback(kUsageMonConnectionKey, &m_connectionCallback);
    m_proxy->RegisterCallback(kUsageMonConfigKey, &m_configCallback);
    ConfigCallback(nullptr);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Unable to read the usage monitor configuration: " << e.what());
  }
}

KxUsageMonConfig::~KxUsageMonConfig() {
  // An exception that left a destructor would end the process, so it is logged here.
  try {
    m_proxy->DeregisterCallback(kUsageMonConnectionKey, &m_connectionCallback);
    m_proxy->DeregisterCallback(kUsageMonConfigKey, &m_configCallback);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Unable to deregister from the usage monitor configuration: " << e.what());
  }
}

std::string& KxUsageMonConfig::GetServer(std::string& host, unsigned short& port) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  host = m_server;
  port = m_port;
  return host;
}

void KxUsageMonConfig::ConfigCallback(KxCallback*) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // On an error code the last good pair stays in use.
  if (m_proxy->GetUsageMonitorConfig(m_config) != 0) return;
  m_server = makeString(m_config.ip);
  m_port = m_config.port;
}

void KxUsageMonConfig::ConnectionCallback(KxRemoteObject::KxConnectionStatus status) {
  // A change made while the connection was down may not have been announced, so the values are
  // read again.
  if (status == KxRemoteObject::CONNECTED) ConfigCallback(nullptr);
}
