#ifndef KXAUTHCONFIG_H
#define KXAUTHCONFIG_H

#include "KxMutex.h"
#include "KxWString.h"

// The authentication settings of the directory-service configuration: the
// default directory service ("WinNT", "LDAP"...). Thread-safe.
class KxAuthConfig {
 public:
  KxWString getDefaultService() const;
  void setDefaultService(const KxWString& service);

 private:
  mutable KxMutex m_mutex{"KxAuthConfig"};
  KxWString m_defaultService;
};

#endif
