#ifndef KXLDAPRECORD_H
#define KXLDAPRECORD_H

#include <string>

#include "KxMutex.h"

// One directory entry. So far only the class-wide attribute names: each
// getter returns the name shared by all records; the setters replace it
// under s_tDataMutex (the scheduler sets them between jobs, while no task
// reads them).
class KxLDAPRecord {
 public:
  static KxMutex s_tDataMutex;

  static const std::string& GetCNAttribute();
  static const std::string& GetCNLDIFAttribute();
  static const std::string& GetDNAttribute();
  static const std::string& GetDCAttribute();
  static const std::string& GetMemberOfAttribute();
  static const std::string& GetLDIFMemberOfAttribute();
  static const std::string& GetNTLMIdentityAttribute();
  static const std::string& GetGroupMembershipAttribute();
  static const std::string& GetLDIFGroupMembershipAttribute();
  static const std::string& GetUserIDAttribute();
  static const std::string& GetPrimaryGroupAttribute();
  static const std::string& GetGUIDAttribute();
  static const std::string& GetObjectClassAttribute();
  static const std::string& GetSidAttribute();
  static const std::string& GetMailAttribute();
  static const std::string& GetDefaultNamingContextAttribute();
  static const std::string& GetNetBiosNameAttribute();
  static const std::string& GetNCNameAttribute();
  static const std::string& GetUserValue();
  static const std::string& GetGroupValue();

  static void SetCNAttribute(const std::string& name);
  // Left unchanged when `name` is the current mail, GUID or DN name.
  static void SetMemberOfAttribute(const std::string& name);
  static void SetNTLMIdentityAttribute(const std::string& name);
  static void SetGroupMembershipAttribute(const std::string& name);
  static void SetLDIFGroupMembershipAttribute(const std::string& name);
  static void SetUserIDAttribute(const std::string& name);
  static void SetPrimaryGroupAttribute(const std::string& name);
  static void SetGUIDAttribute(const std::string& name);
  static void SetObjectClassAttribute(const std::string& name);
  static void SetSidAttribute(const std::string& name);
  static void SetMailAttribute(const std::string& name);

  // Every name back to its initial text (tests).
  static void ResetAttributeNames();
};

#endif
