#ifndef KXDIRECTORYSERVICECONFIG_H
#define KXDIRECTORYSERVICECONFIG_H

#include <memory>

#include "KxAuthConfig.h"
#include "KxLdapConfig.h"
#include "KxMutex.h"
#include "KxPrintSelf.h"

// The directory-service configuration: its LDAP and authentication settings.
// Callers hold Lock()/Unlock() around a read of both; each settings object
// also has its own lock.
class KxDirectoryServiceConfig : public KxPrintSelf {
 public:
  KxDirectoryServiceConfig();

  void Lock() { m_mutex.Lock(); }
  void Unlock() { m_mutex.Unlock(); }
  void lock() { m_mutex.Lock(); }
  void unlock() { m_mutex.Unlock(); }

  // Never null.
  std::shared_ptr<KxLdapConfig> getLdapConfig();
  void setLdapConfig(std::shared_ptr<KxLdapConfig> config);
  KxAuthConfig& getAuthConfig() { return m_auth; }

  // The directory type, the default service and the server names.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 private:
  KxMutex m_mutex{"KxDirectoryServiceConfig"};
  std::shared_ptr<KxLdapConfig> m_ldap;
  KxAuthConfig m_auth;
};

#endif
