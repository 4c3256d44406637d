#ifndef KSTR_AUTHHELPER_LDAPCONNECTION_H
#define KSTR_AUTHHELPER_LDAPCONNECTION_H

#include <string>

#include "Credentials.h"

namespace kstr {
namespace AuthHelper {

// Where a directory is and how to bind to it. m_Url is "ldap://host:port"
// or, with SSL, "ldaps://host:port".
struct LDAPConnection {
  LDAPConnection() = default;
  LDAPConnection(const std::string& host, unsigned short port, const std::string& rootContext,
                 const Credentials& adminCred, bool useSSL);

  std::string m_Url;
  std::string m_RootContext;
  Credentials m_AdminCred;
  bool m_UseSSL = false;
};

}  // namespace AuthHelper
}  // namespace kstr

#endif
