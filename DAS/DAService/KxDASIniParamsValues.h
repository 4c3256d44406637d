/*
 * Holds the whole state of a parameter set in one struct, which KxDASIniParams reaches through
 * m_pValues. The initialisers are what the getters work from until a section DAS has been read.
 * They are not always the defaults a read applies to an absent key, so changing one here does not
 * change the other. The filters, sizes and delays are kept in the units the rest of the class
 * expects, which the members below explain where it matters.
 */
#ifndef KXDASINIPARAMSVALUES_H
#define KXDASINIPARAMSVALUES_H

// The members of KxDASIniParams, with the constructor's values. Included only
// by the parameter set's own sources.

#include <boost/regex.hpp>

#include "KxDASIniParams.h"

// Has no lock of its own: readers hold the owner's m_tLock while they use it, as GetNetBiosName
// does.
struct KxDASIniParams::Values {
  bool m_supportUIDService = false;
  std::string m_syncServiceAddress = "127.0.0.1";
  unsigned short m_syncServicePort = 55832;
  unsigned char m_scheduleDay = 127;
  unsigned char m_scheduleStartHour = 21;
  unsigned char m_scheduleEndHour = 6;
  std::string m_strDASForest;
  std::string m_strForestHostName = "127.0.0.1";
  std::string m_strForestContext;
  std::uint32_t m_forestUserScope = 2;
  std::uint32_t m_forestGroupScope = 2;
  std::uint8_t m_forestExclude = 0;
  std::uint32_t m_forestLevel = 1;
  std::uint8_t m_forestIncludeGroupUsers = 1;
  std::uint8_t m_forestUseCustomFilters = 0;
  std::string m_strForestUserFilter;
  std::string m_strForestGroupFilter;
  DASDirectoryForestList_wt m_wtForests;
  unsigned short m_LDAPType = 2;
  std::string m_LDAPEmailAddress = "Email";
  std::string m_LDAPobjectGUID = "objectGUID";
  std::string m_LDAPUserID = "sAMAccountName";
  std::string m_LDAPMemberOfAttr = "memberOf";
  std::string m_LDAPMemberAttr;
  bool m_LDAPUseSSL = false;
  std::string m_LDAPForest;
  std::string m_JSONpath = "das.json";
  std::string m_strRestListenAddress = "127.0.0.1";
  // A value that does not parse, such as "70000", also leaves 0 here.
  unsigned short m_usRestListenPort = 0;  // 0: none set
  std::string m_LDAPServerName = "127.0.0.1";
  unsigned short m_LDAPServerPort = 3268;
  std::string m_LDAPAdminUsername;
  bool m_LDAPEncryptedPassword = false;
  std::string m_LDAPAdminPassword;
  // kDomainFilter is declared further down; this works because member initialisers are compiled as
  // if the struct were already complete.
  std::string m_LDAPDomainFilter = kDomainFilter;
  std::string m_LDAPUserFilter = "(&(objectCategory=person)(objectclass=user))";
  std::string m_LDAPGroupFilter = "(&(objectCategory=group)(objectclass=group))";
  std::string m_LDAPGroupAttr = "cn";
  serverMap_t m_LDAPForestMap;
  unsigned short m_usUCTimeout = 300;
  // In bytes, while the ini key counts units of 1048576: 50 becomes 52428800. The 64-bit type is
  // needed because the largest accepted size, 16384 units, is 17179869184 bytes.
  std::uint64_t m_uiUCMaxSize = 50ULL * 1048576;
  unsigned short m_usUCMaxThreads = 10;
  unsigned short m_usMaxMemory = 0;
  unsigned short m_usMaxThreads = 6;
  unsigned short m_usBrovlePort = 58901;
  unsigned short m_usSSRetryCount = 5;
  // Written in seconds here; NormalizeDelayTime turns it into milliseconds, so GetSSRetryDelay
  // answers 60000 for this 60.
  unsigned int m_uiSSRetryDelay = 60;
  unsigned short m_usDSRetryCount = 5;
  unsigned int m_uiDSRetryDelay = 60;
  unsigned int m_lDSTimeout = 3600;
  unsigned short m_usLightLDAPPort = 389;
  // Tells a configured 389 from the default 389. GetLightLDAPPort(true) answers 636 for the
  // default but keeps a port that the ini file sets.
  bool m_bLightLDAPPortUserSet = false;
  bool m_bSunEnabled = true;
  bool m_bBackupPrePing = true;
  bool m_bDropDuplicateEmail = false;
  bool m_bEnableNestedGroup = false;
  bool m_bNoEmptyEmail = true;
  bool m_bLDAPReferrals = true;
  bool m_bIgnoreInvalidContexts = false;
  std::string m_strSnapshotDir = "./snapshots/";
  std::string m_strDiffDir = "./diffs/";
  std::string m_strLogonUseridAttr;
  std::string m_strEmailRegex;
  unsigned int m_uiSSConnectTimeout = 3600;
  unsigned int m_uiSSReadTimeout = 3600;
  unsigned int m_uiSSWriteTimeout = 3600;
  unsigned short m_usSSProxyPort = 0;
  std::string m_strSSProxy;
  std::string m_strSSProxyPassword;
  std::string m_strSSProxyUser;
  std::string m_strGroupMembershipAttr;
  std::string m_strMemberOfAttr;
  std::string m_strObjectGUIDAttr;
  std::string m_strSSAuthName;
  std::string m_strSSAuthPasswd;
  unsigned int m_uiSchedulerPollPeriod = 300;
  unsigned int m_uiBackupPollPeriod = 60;
  unsigned short m_usBackupRetryCount = 60;
  BackupJobLevel_t m_tBackupLevel = BJFull;
  StringSet_t m_tIncludeAttributes;
  StringSet_t m_tFilterRegexAttributes;
  StringSet_t m_tFilterWildcardAttributes;
  // Pairs outlive a later read whose file no longer has the key, unlike the attribute sets above,
  // which are rebuilt.
  StringMap_t m_tNetBiosName;
  bool m_HttpsEnabled = true;
  // Stays in force only while no section DAS was read; a section without the key gives an empty
  // name. Likewise the host name check below starts as false but reads as true when its key is
  // absent.
  std::string m_strHttpsCertFile = "no.cert";
  bool m_HttpsVerifyHostName = false;
  // Null until a pattern is compiled. A later read without the key empties m_strEmailRegex but
  // leaves this pointer as it was, so test the string and the pointer separately.
  RegexPtr m_pRegex;

  // Matches any one of three kinds of entry: an organizational unit, a container whose cn is
  // "users", or a domain object.
  static constexpr const char* kDomainFilter =
      "(|(&(objectCategory=organizationalUnit)(objectclass=organizationalUnit))"
      "(&(objectCategory=Container)(objectclass=Container)(cn=users))"
      "(&(objectCategory=DomainDNS)(objectclass=domain)))";
};

// Event of an unreadable ini section, and the component of every event.
constexpr KxErrorCode kDASIniEvent = 0x315C000D;
constexpr unsigned kDASComponent = 0x15C8000;

#endif
