#ifndef KXLDAPCONFIG_H
#define KXLDAPCONFIG_H

#include <map>
#include <string>

#include "KxLdapServerConfig.h"
#include "KxMutex.h"

// The LDAP settings of the configuration caches: the directory type, the
// attribute names, the search filters, the SSL flag and the directory
// servers. Every getter and setter takes the object's own lock; getters
// return copies. Each setter marks the settings as changed.
//
// Attribute names: each directory type has one rule of default names (the
// table in KxLdapConfig.cpp). The e-mail, object-GUID, user-ID and member-of
// getters give the custom name once a setter gave one, else the rule's; the
// user-DN and member getters always give the rule's.
class KxLdapConfig {
 public:
  // Directory types.
  static constexpr unsigned short LDAP_SUN_TYPE = 0;
  static constexpr unsigned short LDAP_NDS_TYPE = 1;
  static constexpr unsigned short LDAP_ADS_TYPE = 2;
  static constexpr unsigned short LDAP_NO_VALID_TYPE = 99;

  // Server names ordered by their lower-cased bytes; a prefix sorts first.
  struct DirSvrComp {
    bool operator()(const std::string& left, const std::string& right) const;
  };
  typedef std::map<std::string, KxLdapServerConfig, DirSvrComp> serverMap_t;

  KxLdapConfig() = default;
  KxLdapConfig(const KxLdapConfig& other);
  KxLdapConfig& operator=(const KxLdapConfig&) = delete;

  unsigned short getType() const;
  void setType(unsigned short type);

  std::string getEmailAddressAttr() const;
  std::string getObjectGUIDAttr() const;
  std::string getUserIDAttr() const;
  std::string getUserDNAttr() const;
  std::string getMemberAttr() const;
  std::string getMemberOfAttr() const;
  void setEmailAddressAttr(const std::string& name);
  void setObjectGUIDAttr(const std::string& name);
  void setUserIDAttr(const std::string& name);
  void setMemberOfAttr(const std::string& name);
  void setMemberAttr(const std::string& name);
  bool isCustomAttributes() const;

  bool getUseSSL() const;
  void setUseSSL(bool useSSL);
  serverMap_t getServerMap() const;
  void setServerMap(const serverMap_t& servers);  // replaces the whole map

  std::string getDomainFilter() const;
  std::string getUserFilter() const;
  std::string getGroupFilter() const;
  std::string getGroupAttr() const;
  void setDomainFilter(const std::string& filter);
  void setUserFilter(const std::string& filter);
  void setGroupFilter(const std::string& filter);
  void setGroupAttr(const std::string& name);

  bool isChanged() const;
  void clearChanged();

 private:
  struct Rule;
  const Rule& RuleLocked() const;

  mutable KxMutex m_mutex{"KxLdapConfig"};
  unsigned short m_type = LDAP_NO_VALID_TYPE;
  bool m_custom = false;
  std::string m_emailAttr;
  std::string m_guidAttr;
  std::string m_userIdAttr;
  std::string m_memberOfAttr;
  std::string m_memberAttr;
  bool m_useSSL = false;
  serverMap_t m_servers;
  std::string m_domainFilter;
  std::string m_userFilter;
  std::string m_groupFilter;
  std::string m_groupAttr;
  bool m_changed = false;
};

#endif
