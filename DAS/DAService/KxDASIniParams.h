#ifndef KXDASINIPARAMS_H
#define KXDASINIPARAMS_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/regex_fwd.hpp>

#include "KxBitmapConverter.h"
#include "KxDASConfigurationRecords.h"
#include "KxDASTypes.h"
#include "KxIniFile.h"
#include "KxLdapConfig.h"
#include "KxMutex.h"
#include "KxPrintSelf.h"
#include "KxRWMutex.h"
#include "KxWString.h"

// The directory agent's parameter set: every setting of "das.ini" (section
// DAS; in UID mode also [UIDService], [LDAP] and the forest file "das.json"),
// the NetBIOS name table and the compiled e-mail pattern.
//
// Thread-safety: a read of the files builds the new values aside and puts
// them in place under a write lock, so readers on other threads see the old
// values or the new ones, never a mixture being written. Accessors return
// copies (the compiled pattern as a shared pointer that stays valid while
// held). Two reads must not run at once (the last one wins).
class KxDASIniParams : public KxPrintSelf {
 public:
  enum BackupJobLevel_t { BJDisabled = 0, BJBackupOnly = 1, BJFull = 2 };
  typedef KxIniFile::NameValueMap_t NameValueMap_t;
  typedef KxLdapConfig::serverMap_t serverMap_t;
  typedef std::shared_ptr<const boost::regex> RegexPtr;

  // Section DAS keys.
  static const std::string s_strUCMaxMemory, s_strUCMaxThreads, s_strUCTimeout, s_strMaxMemory, s_strMaxThreads,
      s_strBrovlePort, s_strSSRetryCount, s_strSSRetryDelay, s_strDSRetryCount, s_strDSRetryDelay, s_strDSTimeout,
      s_strSSProxyPort, s_strSSConnectTimeout, s_strSSReadTimeout, s_strSSWriteTimeout,
      s_strSSSchedulerPollPeriod, s_strBackupPollPeriod, s_strBackupRetryCount, s_strBackupLevel,
      s_strLightLDAPPort, s_strHttpsEnabled, s_strHttpsVerifyHostName, s_strEnableSun, s_strEnablePrePing,
      s_strDropDuplicateEmail, s_strEnableNestedGroup, s_strNoEmptyEmail, s_strEnableLDAPReferrals,
      s_strIgnoreInvalidContexts, s_strSupportUIDService, s_strEmailRegex, s_strSnapshotDir, s_strDiffDir,
      s_strLogonUserid, s_strSSProxy, s_strSSProxyUser, s_strSSProxyPassword, s_strSSAuthName, s_strSSAuthPasswd,
      s_strHttpsCertFile, s_strGroupMembershipAttr, s_strMemberOfAttr, s_strObjectGUIDAttr, s_strJsonPath,
      s_strRestListenAddress, s_strRestListenPort,
      s_strNetBiosName, s_strIncludeAttributes, s_strFilterRegexAttributes, s_strFilterWildcardAttributes;
  // [UIDService], [LDAP] and forest-file keys.
  static const std::string s_strSyncServiceAddress, s_strSyncServicePort, s_strSchDay, s_strSchStartHour,
      s_strSchEndHour, s_strForestContext, s_strForestContextName, s_strForestUserScope, s_strForestGroupScope,
      s_strForestExclude, s_strForestLevel, s_strForestIncludeGroupUsers, s_strForestUseCustomFilters,
      s_strForestUserFilter, s_strForestGroupFilter, s_strLDAPType, s_strLDAPEmailAddress, s_strLDAPObjectGUID,
      s_strLDAPUserID, s_strLDAPMemberOfAttr, s_strLDAPMemberAttr, s_strLDAPUseSSL, s_strLDAPForest,
      s_strLDAPServerName, s_strLDAPServerPort, s_strLDAPAdminUsername, s_strLDAPEncryptedPassword,
      s_strLDAPAdminPassword, s_strLDAPDomainFilter, s_strLDAPUserFilter, s_strLDAPGroupFilter, s_strLDAPGroupAttr;
  // Names no operation reads.
  static const std::string s_strDASForest, s_strForestHostName, s_strDiagPort, s_strGroupsAdded, s_strGroupsDeleted,
      s_strGroupsFiltered, s_strGroupsModified, s_strGroupsProcessed, s_strUsersAdded, s_strUsersDeleted,
      s_strUsersFiltered, s_strUsersFilteredBadEmail, s_strUsersFilteredNoEmail, s_strUsersModified,
      s_strUsersProcessed;

  static const KxBitmapConverter::KxTypeValue_t s_tDaysMap[7];
  static const KxBitmapConverter s_tDaysConverter;
  // Guards g_strLocalIP.
  static KxMutex g_tMutex;

  // Initial values, then a read of "das.ini" in the working directory.
  KxDASIniParams();
  ~KxDASIniParams() override;
  KxDASIniParams(const KxDASIniParams&) = delete;
  KxDASIniParams& operator=(const KxDASIniParams&) = delete;

  // Section DAS, then in UID mode [UIDService] and [LDAP]: the first
  // non-zero result, or 0.
  KxErrorCode ReadFileFromDisk(const std::string& rFilePath);
  // Section DAS. 0, or 0xFFFFFFFF when no local server address is known. A
  // file without the section changes nothing and gives 0.
  KxErrorCode ReadIniFile(const std::string& rFilePath, int dummy);
  KxErrorCode ReadIniFileUID(const std::string& rFilePath);
  KxErrorCode ReadIniFileLDAP(const std::string& rFilePath);
  // Appends the forests of the forest file (with their contexts).
  KxErrorCode ReadJsonFileDASForest(const std::string& rFilePath, DASDirectoryForestList_wt& rForests);
  // Adds the servers of the forest file; plain passwords are replaced in the
  // file by their protected form (the file is replaced whole, mode 0600).
  KxErrorCode ReadJsonFileLDAPForest(const std::string& rFilePath);
  KxErrorCode GetDASConfiguration(DASConfig_wt& rData) const;
  void GetLDAPConf(KxLdapConfig& tLdapConfig) const;

  // The forest's 64-byte key (HMAC-SHA-512 of IP + port, keyed by the stored
  // form of `name`); `Password` holds 64 bytes.
  static void GenerateKey(unsigned char* Password, unsigned int* keyLen, const std::string& name,
                          const std::string& IP, unsigned short Port);
  // Password <-> protected hexadecimal form (each character as its low 16
  // bits). Encrypt fails on an empty password; Decrypt gives "" for "".
  static bool Encrypt(const KxWString& m_plaintextPassword, KxWString& m_encryptedPassword,
                      const unsigned char* s_key, unsigned int keySize);
  static bool Decrypt(const KxWString& m_encryptedPassword, KxWString& m_plaintextPassword,
                      const unsigned char* s_key, unsigned int keySize);

  // Read primitives over one section's entries.
  static const std::string& GetInitString(const std::string& strName, NameValueMap_t& rValues,
                                          const std::string& strDefault);
  static unsigned short GetInitShort(const std::string& strName, NameValueMap_t& rValues, unsigned short usDefault,
                                     bool& bUserSet);
  static unsigned short GetInitShort(const std::string& strName, NameValueMap_t& rValues, unsigned short usDefault);
  static unsigned int GetInitInt(const std::string& strName, NameValueMap_t& rValues, unsigned int uiDefault);

  unsigned short GetLightLDAPPort(bool bSSL) const;
  // True when the file's modification second differs from the held one,
  // which is then updated (a missing file reads as 0).
  bool IniFileStat(const std::string& rFilePath, struct stat64& rFileStat);
  void PrintSelf(std::ostream& rStream, KxPrintSelf::PrintSelfLevel eLevel) override;

  std::string GetNetBiosName(const std::string& strHost) const;
  // Slash-terminated canonical form (kept as given, slash added, when the
  // folder does not exist).
  static void NormalizePath(std::string& strPath);
  // Whether the pattern compiles and can be matched; empties it when not.
  static bool ValidateRegex(std::string& strRegex, const std::string& strValdator);
  // The local server address; looked up in "kestrion.ini" while empty.
  static std::string GetLocalIP();
  // Empties g_strLocalIP (tests).
  static void ResetLocalIP();

  // Accessors.
  unsigned short GetMaxMemory() const;
  unsigned short GetMaxThreads() const;
  unsigned short GetBrovlePort() const;
  std::string GetSnapshotDir() const;
  std::string GetDiffDir() const;
  std::string GetLogonUserIdAttr() const;
  std::string GetGroupMembershipAttr() const;
  std::string GetMemberOfAttr() const;
  std::string GetObjectGUIDAttr() const;
  std::string GetEmailRegex() const;
  // Null when no pattern was compiled. Take one copy per run.
  RegexPtr GetEmailRegexPtr() const;
  unsigned short GetSSRetryCount() const;
  unsigned int GetSSRetryDelay() const;
  unsigned short GetDSRetryCount() const;
  unsigned int GetDSRetryDelay() const;
  unsigned int GetDSTimeout() const;
  StringSet_t GetIncludeAttributes() const;
  StringSet_t GetFilterRegexAttributes() const;
  StringSet_t GetFilterWildcardAttributes() const;
  std::uint32_t GetUCTimeout() const;
  std::uint64_t GetUCMaxSize() const;
  unsigned short GetUCMaxThreads() const;
  bool IsSunEnabled() const;
  bool IsBackupPrePingEnabled() const;
  bool IsDropDuplicateEmail() const;
  bool IsEnableNestedGroup() const;
  bool IsNoEmptyEmail() const;
  bool IsLDAPReferralsEnabled() const;
  bool IsIgnoreInvalidContexts() const;
  bool IsDASEnabledUID() const;
  unsigned short getType() const;
  unsigned int GetSSConnectTimeout() const;
  unsigned int GetSSReadTimeout() const;
  unsigned int GetSSWriteTimeout() const;
  std::string GetSSProxy() const;
  unsigned short GetSSProxyPort() const;
  std::string GetSSProxyUser() const;
  std::string GetSSProxyPassword() const;
  std::string GetSyncAuthName() const;
  std::string GetSyncAuthPasswd() const;
  bool IsDASEnabledHttps() const;
  std::string GetDASCertFile() const;
  bool IsDASVerifyHostName() const;
  unsigned int GetSchedulerPollPeriod() const;
  unsigned int GetBackupJobWait() const;
  unsigned short GetBackupRetryCount() const;
  BackupJobLevel_t GetBackupJobLevel() const;
  // The UID-mode values.
  std::string GetSyncServiceAddress() const;
  unsigned short GetSyncServicePort() const;
  unsigned char GetScheduleDay() const;
  unsigned char GetScheduleStartHour() const;
  unsigned char GetScheduleEndHour() const;
  DASDirectoryForestList_wt GetForests() const;
  serverMap_t GetLDAPForestMap() const;
  bool IsLDAPUseSSL() const;
  std::string GetJsonPath() const;
  // The address the REST trigger listens on (dotted IPv4; loopback unless set).
  std::string GetRestListenAddress() const;
  // The port RestListenPort names, 0 when it names none (the scheduler's
  // default then holds).
  unsigned short GetRestListenPort() const;
  // That default, named in the warning for a RestListenPort that does not
  // parse.
  static constexpr unsigned short kDefaultRestListenPort = 5003;

 protected:
  // `usRetries` 0 becomes 1; the delay (seconds) is capped so that
  // retries x delay stays within a day, then turned into milliseconds.
  static void NormalizeDelayTime(unsigned int& uiDelay, unsigned short& usRetries);

 private:
  struct Values;

  Values Snapshot() const;
  void Commit(Values&& values);
  // Runs `read` on a copy of the values and commits the copy, whatever it
  // returns: a reader sees the old values or the new, never half of them.
  KxErrorCode ReadAndCommit(const std::function<KxErrorCode(Values&)>& read);
  KxErrorCode ReadIniFile(Values& v, const std::string& rFilePath);
  KxErrorCode ReadIniFileUID(Values& v, const std::string& rFilePath);
  KxErrorCode ReadIniFileLDAP(Values& v, const std::string& rFilePath);
  KxErrorCode ReadJsonFileDASForest(Values& v, const std::string& rFilePath, DASDirectoryForestList_wt& rForests);
  KxErrorCode ReadJsonFileLDAPForest(Values& v, const std::string& rFilePath);
  static void SetDefIncludeAttributes(Values& v);
  static void SetDefRegexFilterAttributes(Values& v);
  static void SetDefWildcardFilterAttributes(Values& v);
  static DASScopeType ToEScope(std::uint32_t scope);

  static std::string g_strLocalIP;

  mutable KxRWMutex m_tLock{"KxDASIniParams"};
  std::unique_ptr<Values> m_pValues;
};

#endif
