#include "KxLDAPRecord.h"

#include <mutex>

namespace {

typedef std::lock_guard<KxMutex> Guard;

struct Names {
  std::string cn = "cn";
  std::string cnLdif = "cn";
  std::string dn = "dn";
  std::string dc = "DC";
  std::string memberOf = "memberOf";
  std::string ldifMemberOf = "memberOf";
  std::string ntlmIdentity = "NTLMIdentity";
  std::string groupMember = "uniqueMember";
  std::string ldifGroupMember = "member";
  std::string uid = "sAMAccountName";
  std::string primaryGroup = "primaryGroupID";
  std::string guid = "objectGUID";
  std::string objectClass = "objectClass";
  std::string sid = "objectSid";
  std::string mail = "mail";
  std::string defaultNamingContext = "rootDomainNamingContext";
  std::string netBiosName = "nETBIOSName";
  std::string ncName = "nCName";
  std::string user = "User";
  std::string group = "Group";
};

Names& TheNames() {
  static Names names;
  return names;
}

}  // namespace

KxMutex KxLDAPRecord::s_tDataMutex("");

#define KX_RECORD_NAME_GETTER(getter, field) \
  const std::string& KxLDAPRecord::getter() { return TheNames().field; }
KX_RECORD_NAME_GETTER(GetCNAttribute, cn)
KX_RECORD_NAME_GETTER(GetCNLDIFAttribute, cnLdif)
KX_RECORD_NAME_GETTER(GetDNAttribute, dn)
KX_RECORD_NAME_GETTER(GetDCAttribute, dc)
KX_RECORD_NAME_GETTER(GetMemberOfAttribute, memberOf)
KX_RECORD_NAME_GETTER(GetLDIFMemberOfAttribute, ldifMemberOf)
KX_RECORD_NAME_GETTER(GetNTLMIdentityAttribute, ntlmIdentity)
KX_RECORD_NAME_GETTER(GetGroupMembershipAttribute, groupMember)
KX_RECORD_NAME_GETTER(GetLDIFGroupMembershipAttribute, ldifGroupMember)
KX_RECORD_NAME_GETTER(GetUserIDAttribute, uid)
KX_RECORD_NAME_GETTER(GetPrimaryGroupAttribute, primaryGroup)
KX_RECORD_NAME_GETTER(GetGUIDAttribute, guid)
KX_RECORD_NAME_GETTER(GetObjectClassAttribute, objectClass)
KX_RECORD_NAME_GETTER(GetSidAttribute, sid)
KX_RECORD_NAME_GETTER(GetMailAttribute, mail)
KX_RECORD_NAME_GETTER(GetDefaultNamingContextAttribute, defaultNamingContext)
KX_RECORD_NAME_GETTER(GetNetBiosNameAttribute, netBiosName)
KX_RECORD_NAME_GETTER(GetNCNameAttribute, ncName)
KX_RECORD_NAME_GETTER(GetUserValue, user)
KX_RECORD_NAME_GETTER(GetGroupValue, group)
#undef KX_RECORD_NAME_GETTER

#define KX_RECORD_NAME_SETTER(setter, field)            \
  void KxLDAPRecord::setter(const std::string& name) { \
    Guard lock(s_tDataMutex);                          \
    TheNames().field = name;                           \
  }
KX_RECORD_NAME_SETTER(SetCNAttribute, cn)
KX_RECORD_NAME_SETTER(SetNTLMIdentityAttribute, ntlmIdentity)
KX_RECORD_NAME_SETTER(SetGroupMembershipAttribute, groupMember)
KX_RECORD_NAME_SETTER(SetLDIFGroupMembershipAttribute, ldifGroupMember)
KX_RECORD_NAME_SETTER(SetUserIDAttribute, uid)
KX_RECORD_NAME_SETTER(SetPrimaryGroupAttribute, primaryGroup)
KX_RECORD_NAME_SETTER(SetGUIDAttribute, guid)
KX_RECORD_NAME_SETTER(SetObjectClassAttribute, objectClass)
KX_RECORD_NAME_SETTER(SetSidAttribute, sid)
KX_RECORD_NAME_SETTER(SetMailAttribute, mail)
#undef KX_RECORD_NAME_SETTER

void KxLDAPRecord::SetMemberOfAttribute(const std::string& name) {
  Guard lock(s_tDataMutex);
  Names& names = TheNames();
  if (name == names.mail || name == names.guid || name == names.dn) return;
  names.memberOf = name;
}

void KxLDAPRecord::ResetAttributeNames() {
  Guard lock(s_tDataMutex);
  TheNames() = Names();
}
