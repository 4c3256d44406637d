#ifndef KSTR_AUTHHELPER_LDAPSOURCEINFO_H
#define KSTR_AUTHHELPER_LDAPSOURCEINFO_H

#include <memory>
#include <string>

#include "LDAPConnection.h"

namespace kstr {
namespace AuthHelper {

// The description of one directory source from which a Query is made.
class LDAPSourceInfo {
 public:
  enum Features { HasMemberOf = 1, DisableReferrals = 2, ActiveDirectory = 4, HasNestedGroups = 8 };

  virtual ~LDAPSourceInfo() = default;
  virtual std::unique_ptr<LDAPSourceInfo> Clone() const = 0;

  unsigned m_Features = 0;
  LDAPConnection m_Con;
  std::string m_LogonIDAttr;
  std::string m_UserFilter;
  std::string m_MemberOfAttr;
  std::string m_ContainerFilter;
};

// A source built from its parts; the usual kind.
class GenericLDAPSourceInfo : public LDAPSourceInfo {
 public:
  GenericLDAPSourceInfo(unsigned features, const LDAPConnection& con, const std::string& logonIDAttr,
                        const std::string& userFilter, const std::string& memberOfAttr);
  std::unique_ptr<LDAPSourceInfo> Clone() const override;
};

}  // namespace AuthHelper
}  // namespace kstr

#endif
