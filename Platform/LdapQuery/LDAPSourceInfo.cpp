/*
 * Builds descriptions of directory sources: the connection joins scheme, host and port into the
 * URL a query later opens, and a source copies its parts.
 */
#include "LDAPSourceInfo.h"

namespace kstr {
namespace AuthHelper {

LDAPConnection::LDAPConnection(const std::string& host, unsigned short port, const std::string& rootContext,
                               const Credentials& adminCred, bool useSSL)
    : m_Url((useSSL ? "ldaps://" : "ldap://") + host + ":" + std::to_string(port)),
      m_RootContext(rootContext),
      m_AdminCred(adminCred),
      m_UseSSL(useSSL) {}

GenericLDAPSourceInfo::GenericLDAPSourceInfo(unsigned features, const LDAPConnection& con,
                                             const std::string& logonIDAttr, const std::string& userFilter,
                                             const std::string& memberOfAttr) {
  m_Features = features;
  m_Con = con;
  m_LogonIDAttr = logonIDAttr;
  m_UserFilter = userFilter;
  m_MemberOfAttr = memberOfAttr;
}

// Copies through the base type, so a query can keep a source whose class it does not know.
std::unique_ptr<LDAPSourceInfo> GenericLDAPSourceInfo::Clone() const {
  return std::make_unique<GenericLDAPSourceInfo>(*this);
}

}  // namespace AuthHelper
}  // namespace kstr
