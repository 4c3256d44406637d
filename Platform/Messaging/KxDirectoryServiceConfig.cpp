/*
 * Holds shared LDAP settings and the authentication settings, and prints a summary of both. The
 * LDAP object is replaced as a whole under the mutex, so a caller that fetched the old one can go
 * on using it.
 */
#include "KxDirectoryServiceConfig.h"

#include <mutex>
#include <ostream>

KxDirectoryServiceConfig::KxDirectoryServiceConfig() : m_ldap(std::make_shared<KxLdapConfig>()) {}

std::shared_ptr<KxLdapConfig> KxDirectoryServiceConfig::getLdapConfig() {
  std::lock_guard<KxMutex> lock(m_mutex);
  return m_ldap;
}

void KxDirectoryServiceConfig::setLdapConfig(std::shared_ptr<KxLdapConfig> config) {
  // Null is turned into default settings, which keeps getLdapConfig from returning null.
  if (!config) config = std::make_shared<KxLdapConfig>();
  std::lock_guard<KxMutex> lock(m_mutex);
  m_ldap = std::move(config);
}

void KxDirectoryServiceConfig::PrintSelf(std::ostream& stream, PrintSelfLevel) {
  std::shared_ptr<KxLdapConfig> ldap = getLdapConfig();
  stream << "    Directory type: " << ldap->getType() << std::endl;
  stream << "    Default service: " << m_auth.getDefaultService() << std::endl;
  for (const auto& server : ldap->getServerMap()) {
    stream << "    Server: " << server.first << ":" << server.second.m_serverPort << std::endl;
  }
  stream.flush();
}
