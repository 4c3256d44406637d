#ifndef KXLDAPSERVERCONFIG_H
#define KXLDAPSERVERCONFIG_H

#include <string>

// One directory server of the LDAP settings: where it is and how to bind.
// A plain value.
struct KxLdapServerConfig {
  std::string m_serverName;
  unsigned short m_serverPort = 389;
  std::string m_adminUsername;
  std::string m_adminPassword;
  std::string m_rootContext;
};

#endif
