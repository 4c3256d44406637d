/*
 * Answers attribute-name queries from stored custom names or from a built-in table picked by
 * directory type, and keeps the filters, servers and SSL flag beside them. Setters store their
 * value and raise m_changed under m_mutex; the mark stays up until clearChanged, even when the new
 * value equals the old one. A single m_custom flag switches the e-mail, GUID, user-ID and
 * member-of getters together from the table to the stored strings. The table lookup takes no lock
 * itself and relies on its caller holding it.
 */
#include "KxLdapConfig.h"

#include <algorithm>
#include <cctype>
#include <vector>

// Default attribute names per directory type. The README lists the same table.
struct KxLdapConfig::Rule {
  const char* email;
  const char* guid;
  const char* userId;
  const char* userDN;
  const char* member;
  // May be empty, in which case getMemberOfAttr answers "cn".
  std::vector<std::string> memberOf;
};

namespace {

typedef std::lock_guard<KxMutex> Guard;

}  // namespace

// Call with m_mutex held, since m_type is read here without locking. The reference outlives the
// lock because the rules are function statics, built on first use and never altered.
const KxLdapConfig::Rule& KxLdapConfig::RuleLocked() const {
  static const Rule kSun{"mail", "nsUniqueId", "uid", "cn", "uniqueMember", {"isMemberOf"}};
  static const Rule kNds{"mail", "GUID", "uid", "cn", "member", {"groupMembership"}};
  static const Rule kAds{"mail", "objectGUID", "sAMAccountName", "cn", "member", {"memberOf"}};
  static const Rule kNone{"", "", "", "", "", {}};
  switch (m_type) {
    case LDAP_SUN_TYPE:
      return kSun;
    case LDAP_NDS_TYPE:
      return kNds;
    case LDAP_ADS_TYPE:
      return kAds;
    // setType stores any number unchecked, so an unknown type such as 7 ends up here along with
    // LDAP_NO_VALID_TYPE and gets empty names.
    default:
      return kNone;
  }
}

bool KxLdapConfig::DirSvrComp::operator()(const std::string& left, const std::string& right) const {
  return std::lexicographical_compare(
      left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        // Where char is signed, bytes above 0x7F would be negative, and std::tolower is undefined
        // for such values other than EOF; hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) < std::tolower(static_cast<unsigned char>(b));
      });
}

KxLdapConfig::KxLdapConfig(const KxLdapConfig& other) {
  // Only the source is locked, as no other thread can see the new object yet. The mutex is not
  // copied: the new object builds its own. It does take over the changed mark.
  Guard lock(other.m_mutex);
  m_type = other.m_type;
  m_custom = other.m_custom;
  m_emailAttr = other.m_emailAttr;
  m_guidAttr = other.m_guidAttr;
  m_userIdAttr = other.m_userIdAttr;
  m_memberOfAttr = other.m_memberOfAttr;
  m_memberAttr = other.m_memberAttr;
  m_useSSL = other.m_useSSL;
  m_servers = other.m_servers;
  m_domainFilter = other.m_domainFilter;
  m_userFilter = other.m_userFilter;
  m_groupFilter = other.m_groupFilter;
  m_groupAttr = other.m_groupAttr;
  m_changed = other.m_changed;
}

unsigned short KxLdapConfig::getType() const {
  Guard lock(m_mutex);
  return m_type;
}

void KxLdapConfig::setType(unsigned short type) {
  Guard lock(m_mutex);
  m_type = type;
  m_changed = true;
}

std::string KxLdapConfig::getEmailAddressAttr() const {
  Guard lock(m_mutex);
  return m_custom ? m_emailAttr : RuleLocked().email;
}

std::string KxLdapConfig::getObjectGUIDAttr() const {
  Guard lock(m_mutex);
  return m_custom ? m_guidAttr : RuleLocked().guid;
}

std::string KxLdapConfig::getUserIDAttr() const {
  Guard lock(m_mutex);
  return m_custom ? m_userIdAttr : RuleLocked().userId;
}

std::string KxLdapConfig::getUserDNAttr() const {
  Guard lock(m_mutex);
  return RuleLocked().userDN;
}

std::string KxLdapConfig::getMemberAttr() const {
  Guard lock(m_mutex);
  return RuleLocked().member;
}

std::string KxLdapConfig::getMemberOfAttr() const {
  Guard lock(m_mutex);
  if (m_custom) return m_memberOfAttr;
  const std::vector<std::string>& names = RuleLocked().memberOf;
  if (names.empty()) return "cn";
  return names.size() == 3 ? names[2] : names[0];
}

// One call to any of these setters moves the whole object to custom names: after
// setEmailAddressAttr("Email") alone, getObjectGUIDAttr returns "" and not the rule's name.
// Nothing sets m_custom back to false.
#define KX_LDAP_CUSTOM_SETTER(setter, member) \
  void KxLdapConfig::setter(const std::string& name) { \
    Guard lock(m_mutex);                               \
    member = name;                                     \
    m_custom = true;                                   \
    m_changed = true;                                  \
  }
KX_LDAP_CUSTOM_SETTER(setEmailAddressAttr, m_emailAttr)
KX_LDAP_CUSTOM_SETTER(setObjectGUIDAttr, m_guidAttr)
KX_LDAP_CUSTOM_SETTER(setUserIDAttr, m_userIdAttr)
KX_LDAP_CUSTOM_SETTER(setMemberOfAttr, m_memberOfAttr)
KX_LDAP_CUSTOM_SETTER(setMemberAttr, m_memberAttr)
#undef KX_LDAP_CUSTOM_SETTER

#define KX_LDAP_PLAIN_SETTER(setter, getter, member) \
  void KxLdapConfig::setter(const std::string& value) { \
    Guard lock(m_mutex);                                \
    member = value;                                     \
    m_changed = true;                                   \
  }                                                     \
  std::string KxLdapConfig::getter() const {            \
    Guard lock(m_mutex);                                \
    return member;                                      \
  }
KX_LDAP_PLAIN_SETTER(setDomainFilter, getDomainFilter, m_domainFilter)
KX_LDAP_PLAIN_SETTER(setUserFilter, getUserFilter, m_userFilter)
KX_LDAP_PLAIN_SETTER(setGroupFilter, getGroupFilter, m_groupFilter)
KX_LDAP_PLAIN_SETTER(setGroupAttr, getGroupAttr, m_groupAttr)
#undef KX_LDAP_PLAIN_SETTER

bool KxLdapConfig::isCustomAttributes() const {
  Guard lock(m_mutex);
  return m_custom;
}

bool KxLdapConfig::getUseSSL() const {
  Guard lock(m_mutex);
  return m_useSSL;
}

void KxLdapConfig::setUseSSL(bool useSSL) {
  Guard lock(m_mutex);
  m_useSSL = useSSL;
  m_changed = true;
}

KxLdapConfig::serverMap_t KxLdapConfig::getServerMap() const {
  Guard lock(m_mutex);
  return m_servers;
}

void KxLdapConfig::setServerMap(const serverMap_t& servers) {
  // Copying before the lock, and declaring the copy first, keeps the locked part down to a swap:
  // the old map ends up in the copy and is freed after the unlock.
  serverMap_t copy(servers);
  Guard lock(m_mutex);
  m_servers.swap(copy);
  m_changed = true;
}

bool KxLdapConfig::isChanged() const {
  Guard lock(m_mutex);
  return m_changed;
}

void KxLdapConfig::clearChanged() {
  Guard lock(m_mutex);
  m_changed = false;
}
