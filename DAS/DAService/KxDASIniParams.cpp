/*
 * Loads the directory agent's settings from an ini file, keeps them as one block of values per
 * object and answers queries from that block. A load copies the current block, overwrites the copy
 * from the parsed section entries, and swaps it in under the write lock; accessors copy single
 * values out under the read lock. The local server address is the exception: it is a static shared
 * by all instances under its own mutex, and whether it is known decides the result of a section
 * read. Numbers pass through one checked parser, and retry delays are turned into milliseconds
 * only after every key has been read.
 */
#include "KxDASIniParams.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <mutex>
#include <vector>

#include "KxApplication.h"
#include "KxDASIniParamsValues.h"
#include "KxDASLogger.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxInetAddress.h"
#include "KxLDAPRecord.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "KxTokenizer.h"

// Defines one static key string per line. They are std::string objects with static storage, so a
// KxDASIniParams built during the static initialisation of another source file cannot count on
// them being filled yet.
#define KX_KEY(constant, text) const std::string KxDASIniParams::constant = text;
// The second argument is the spelling looked up in the files, so changing it makes existing
// settings read as absent. PrintSelf writes its labels as separate literals, and a rename has to
// be made there as well.
KX_KEY(s_strUCMaxMemory, "UserCacheMaxMemory")
KX_KEY(s_strUCMaxThreads, "UserCacheMaxThreads")
KX_KEY(s_strUCTimeout, "UserCacheRecordTimeout")
KX_KEY(s_strMaxMemory, "MaxMemory")
KX_KEY(s_strMaxThreads, "MaxThreads")
KX_KEY(s_strBrovlePort, "DASPort")
KX_KEY(s_strSSRetryCount, "SyncServiceRetryCount")
KX_KEY(s_strSSRetryDelay, "SyncServiceRetryInterval")
KX_KEY(s_strDSRetryCount, "DirServerRetryCount")
KX_KEY(s_strDSRetryDelay, "DirServerRetryInterval")
KX_KEY(s_strDSTimeout, "DirServerTimeout")
KX_KEY(s_strSSProxyPort, "SyncServiceProxyPort")
KX_KEY(s_strSSConnectTimeout, "SyncServiceConnectTimeout")
KX_KEY(s_strSSReadTimeout, "SyncServiceReadTimeout")
KX_KEY(s_strSSWriteTimeout, "SyncServiceWriteTimeout")
KX_KEY(s_strSSSchedulerPollPeriod, "SchedulerPollPeriod")
KX_KEY(s_strBackupPollPeriod, "BackupPollPeriod")
KX_KEY(s_strBackupRetryCount, "BackupRetryCount")
KX_KEY(s_strBackupLevel, "BackupLevel")
KX_KEY(s_strLightLDAPPort, "LightLDAPPort")
KX_KEY(s_strHttpsEnabled, "HttpsEnabled")
KX_KEY(s_strHttpsVerifyHostName, "HttpsVerifyHostName")
KX_KEY(s_strEnableSun, "EnableSun")
KX_KEY(s_strEnablePrePing, "EnableBackupPrePing")
KX_KEY(s_strDropDuplicateEmail, "DropDuplicateEmail")
KX_KEY(s_strEnableNestedGroup, "EnableNestedGroup")
KX_KEY(s_strNoEmptyEmail, "NoEmptyEmail")
KX_KEY(s_strEnableLDAPReferrals, "EnableLDAPReferrals")
KX_KEY(s_strIgnoreInvalidContexts, "IgnoreInvalidContexts")
KX_KEY(s_strSupportUIDService, "SupportUIDService")
KX_KEY(s_strEmailRegex, "EmailValidateRegex")
KX_KEY(s_strSnapshotDir, "SnapshotDir")
KX_KEY(s_strDiffDir, "DiffDir")
KX_KEY(s_strLogonUserid, "LogonUserIDAttr")
KX_KEY(s_strSSProxy, "SyncServiceProxyAddress")
KX_KEY(s_strSSProxyUser, "SyncServiceProxyUser")
KX_KEY(s_strSSProxyPassword, "SyncServiceProxyPassword")
KX_KEY(s_strSSAuthName, "SyncServiceAuthName")
KX_KEY(s_strSSAuthPasswd, "SyncServiceAuthPasswd")
KX_KEY(s_strHttpsCertFile, "HttpsCertFile")
KX_KEY(s_strGroupMembershipAttr, "GroupMembershipAttribute")
KX_KEY(s_strMemberOfAttr, "MemberOfAttribute")
KX_KEY(s_strObjectGUIDAttr, "CustomObjectGUID")
KX_KEY(s_strJsonPath, "JSONPATH")
KX_KEY(s_strRestListenAddress, "RestListenAddress")
KX_KEY(s_strRestListenPort, "RestListenPort")
KX_KEY(s_strNetBiosName, "NetBiosName")
KX_KEY(s_strIncludeAttributes, "IncludeAttributes")
KX_KEY(s_strFilterRegexAttributes, "FilterRegexAttributes")
KX_KEY(s_strFilterWildcardAttributes, "FilterWildcardAttributes")
KX_KEY(s_strSyncServiceAddress, "SyncServiceAddress")
KX_KEY(s_strSyncServicePort, "SyncServicePort")
KX_KEY(s_strSchDay, "SchDay")
KX_KEY(s_strSchStartHour, "SchStartHour")
KX_KEY(s_strSchEndHour, "SchEndHour")
KX_KEY(s_strForestContext, "forest_context")
KX_KEY(s_strForestContextName, "ContextName")
KX_KEY(s_strForestUserScope, "ForestUserScope")
KX_KEY(s_strForestGroupScope, "ForestGroupScope")
KX_KEY(s_strForestExclude, "ForestExclude")
KX_KEY(s_strForestLevel, "ForestLevel")
KX_KEY(s_strForestIncludeGroupUsers, "ForestIncludeGroupUsers")
KX_KEY(s_strForestUseCustomFilters, "ForestUseCustomFilters")
KX_KEY(s_strForestUserFilter, "ForestUserFilter")
KX_KEY(s_strForestGroupFilter, "ForestGroupFilter")
KX_KEY(s_strLDAPType, "Type")
KX_KEY(s_strLDAPEmailAddress, "EmailAddressAttr")
KX_KEY(s_strLDAPObjectGUID, "ObjectGUIDAttr")
KX_KEY(s_strLDAPUserID, "UserIDAttr")
KX_KEY(s_strLDAPMemberOfAttr, "MemberOfAttr")
KX_KEY(s_strLDAPMemberAttr, "MemberAttr")
KX_KEY(s_strLDAPUseSSL, "UseSSL")
KX_KEY(s_strLDAPForest, "ldap_forest")
KX_KEY(s_strLDAPServerName, "server_name")
KX_KEY(s_strLDAPServerPort, "server_port")
KX_KEY(s_strLDAPAdminUsername, "admin_user")
KX_KEY(s_strLDAPEncryptedPassword, "encrypted_password")
KX_KEY(s_strLDAPAdminPassword, "admin_password")
KX_KEY(s_strLDAPDomainFilter, "DomainFilter")
KX_KEY(s_strLDAPUserFilter, "UserFilter")
KX_KEY(s_strLDAPGroupFilter, "GroupFilter")
KX_KEY(s_strLDAPGroupAttr, "GroupAttr")
KX_KEY(s_strDASForest, "Forest")
KX_KEY(s_strForestHostName, "ForestHostName")
KX_KEY(s_strDiagPort, "DiagPort")
KX_KEY(s_strGroupsAdded, "GroupsAdded")
KX_KEY(s_strGroupsDeleted, "GroupsDeleted")
KX_KEY(s_strGroupsFiltered, "GroupsFiltered")
KX_KEY(s_strGroupsModified, "GroupsModified")
KX_KEY(s_strGroupsProcessed, "GroupsProcessed")
KX_KEY(s_strUsersAdded, "UsersAdded")
KX_KEY(s_strUsersDeleted, "UsersDeleted")
KX_KEY(s_strUsersFiltered, "UsersFiltered")
KX_KEY(s_strUsersFilteredBadEmail, "UsersFilteredBadEmail")
KX_KEY(s_strUsersFilteredNoEmail, "UsersFilteredNoEmail")
KX_KEY(s_strUsersModified, "UsersModified")
KX_KEY(s_strUsersProcessed, "UsersProcessed")
#undef KX_KEY

const KxBitmapConverter::KxTypeValue_t KxDASIniParams::s_tDaysMap[7] = {
    {0, L"Sun"}, {1, L"Mon"}, {2, L"Tue"}, {3, L"Wed"}, {4, L"Thu"}, {5, L"Fri"}, {6, L"Sat"}};
// Must stay below s_tDaysMap: statics of one source file are initialised in the order of their
// definitions. The 7 is the length of that array and has to change with it.
const KxBitmapConverter KxDASIniParams::s_tDaysConverter(KxDASIniParams::s_tDaysMap, 7);
KxMutex KxDASIniParams::g_tMutex("");

namespace {

// The key that lets the ini file choose its own list separator, and the separator used when it
// does not. Only the first character of the configured text is ever used to split.
const char cstrSeparator[] = "AttributesSeparator";
const char cstrSeparatorChar[] = "|";
const char kSampleEmail[] = "firstname.lastname@example.com";

// Splits the NetBIOS table and the attribute lists alike. Callers pass separator[0], so they must
// make sure that the separator string is not empty first.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  KxTokenizer::Tokenize(text.begin(), text.end(), separator, items, false);
  return items;
}

}  // namespace

// Empty means that no address is known yet, which ReadIniFile reports as a failure. It is static,
// so a read through one object changes what the others see, and each access needs g_tMutex rather
// than m_tLock.
std::string KxDASIniParams::g_strLocalIP;

// The initial delays are in seconds and are converted here because a read that finds no DAS
// section returns before its own conversion. When the section exists, the three delays are first
// set again in seconds, from the file or from defaults, so nothing is multiplied by 1000 twice.
KxDASIniParams::KxDASIniParams() : m_pValues(std::make_unique<Values>()) {
  NormalizeDelayTime(m_pValues->m_uiSSRetryDelay, m_pValues->m_usSSRetryCount);
  NormalizeDelayTime(m_pValues->m_uiDSRetryDelay, m_pValues->m_usDSRetryCount);
  NormalizeDelayTime(m_pValues->m_uiBackupPollPeriod, m_pValues->m_usBackupRetryCount);
  ReadFileFromDisk("das.ini");
}

// Defaulted here and not in the header because Values is only declared there, and the unique_ptr
// needs the complete type to delete it.
KxDASIniParams::~KxDASIniParams() = default;

// Copies the whole block while holding the read lock, so the result belongs to a single commit and
// can be used afterwards without any lock.
KxDASIniParams::Values KxDASIniParams::Snapshot() const {
  KxSemReadLock<KxRWMutex> lock(m_tLock);
  return *m_pValues;
}

// The write lock covers only the move into place. File access and parsing have finished by then,
// so readers do not wait for them.
void KxDASIniParams::Commit(Values&& values) {
  KxSemWriteLock<KxRWMutex> lock(m_tLock);
  *m_pValues = std::move(values);
}

// Returns a reference into the map or to strDefault itself. With a literal as the default, that is
// a temporary which dies at the end of the full expression, so the caller has to copy the result
// at once, as the calls here do. A key that is present with an empty value gives the empty string,
// not the default.
const std::string& KxDASIniParams::GetInitString(const std::string& strName, NameValueMap_t& rValues,
                                                 const std::string& strDefault) {
  auto found = rValues.find(strName);
  return found == rValues.end() ? strDefault : found->second;
}

namespace {

// The file being read on this thread, named in the warning for a value
// that does not parse.
thread_local std::string t_readingFile = "das.ini";

// The value as a whole decimal number within [0, max] (a NUL byte inside
// it ends no value early); otherwise the default, with the warning that
// names file, key, value and default (`shown`, when the default stands for
// another value). An empty value stays 0, as it always read.
unsigned long ParseOrDefault(const std::string& name, const std::string& text, unsigned long max,
                             unsigned long fallback, const std::string& shown = std::string()) {
  if (text.empty()) return 0;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would otherwise look like ERANGE.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Rejects text without digits, trailing characters, overflow, negatives and values above max.
  // For max 65535, "10s" stops at the "s" and "70000" is too large, so both give the default. The
  // v < 0 test must come before the cast, which would turn -1 into a huge unsigned number.
  if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE || v < 0 || static_cast<unsigned long long>(v) > max) {
    KxIniFile::WarnUnparsedValue(t_readingFile, "DAS", name, text, shown.empty() ? std::to_string(fallback) : shown);
    return fallback;
  }
  return static_cast<unsigned long>(v);
}

}  // namespace

// bUserSet reports that the key is present, even when its value does not parse and the default is
// returned. The narrowing cast loses nothing because the parser is limited to 65535.
unsigned short KxDASIniParams::GetInitShort(const std::string& strName, NameValueMap_t& rValues,
                                            unsigned short usDefault, bool& bUserSet) {
  auto found = rValues.find(strName);
  bUserSet = found != rValues.end();
  if (!bUserSet) return usDefault;
  return static_cast<unsigned short>(ParseOrDefault(strName, found->second, 65535, usDefault));
}

unsigned short KxDASIniParams::GetInitShort(const std::string& strName, NameValueMap_t& rValues,
                                            unsigned short usDefault) {
  bool set;
  return GetInitShort(strName, rValues, usDefault, set);
}

// Same lookup as GetInitShort with the full 32-bit range: 4294967295 is accepted and 4294967296
// gives the default with a warning.
unsigned int KxDASIniParams::GetInitInt(const std::string& strName, NameValueMap_t& rValues, unsigned int uiDefault) {
  auto found = rValues.find(strName);
  if (found == rValues.end()) return uiDefault;
  return static_cast<unsigned int>(ParseOrDefault(strName, found->second, 0xFFFFFFFFul, uiDefault));
}

// With 5 retries of 60 s the product is 300, so the delay stays 60 and becomes 60000 ms. With 60
// retries of 3600 s the product is 216000, above the 86400 seconds of a day, so the delay becomes
// 86400 / 60 = 1440 s, or 1440000 ms. Zero retries are raised to 1 first, which also keeps the
// division valid. Calling it twice on the same delay would scale it twice.
void KxDASIniParams::NormalizeDelayTime(unsigned int& uiDelay, unsigned short& usRetries) {
  if (usRetries == 0) usRetries = 1;
  if (static_cast<unsigned int>(usRetries * uiDelay) > 86400) uiDelay = 86400 / usRetries;
  uiDelay *= 1000;
}

KxErrorCode KxDASIniParams::ReadFileFromDisk(const std::string& rFilePath) {
  // All three steps work on the same copy and are committed together, so other threads do not see
  // the DAS section updated without the UID and LDAP parts. The UID mode tested here is the one
  // ReadIniFile has just stored in that copy.
  return ReadAndCommit([&](Values& v) {
    KxErrorCode result = ReadIniFile(v, rFilePath);
    if (result == 0 && v.m_supportUIDService) {
      result = ReadIniFileUID(v, rFilePath);
      if (result == 0) result = ReadIniFileLDAP(v, rFilePath);
    }
    return result;
  });
}

// The copy starts from the current values, so whatever `read` leaves alone keeps its setting. The
// commit also happens on a non-zero result: settings read before a missing local address was
// noticed still take effect.
KxErrorCode KxDASIniParams::ReadAndCommit(const std::function<KxErrorCode(Values&)>& read) {
  Values v = Snapshot();
  KxErrorCode result = read(v);
  Commit(std::move(v));
  return result;
}

// Reads the DAS section alone: even if that turns UID mode on, the UID and LDAP sections are not
// followed up as in ReadFileFromDisk. The unnamed int is not used.
KxErrorCode KxDASIniParams::ReadIniFile(const std::string& rFilePath, int) {
  return ReadAndCommit([&](Values& v) { return ReadIniFile(v, rFilePath); });
}

KxErrorCode KxDASIniParams::ReadIniFile(Values& v, const std::string& rFilePath) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Reading initialization file " << rFilePath);
  // Has to be set before the first GetInit call, because ParseOrDefault takes the file name for
  // its warnings from here and not from a parameter.
  t_readingFile = rFilePath;
  NameValueMap_t map;
  // Leaving here keeps the copied values exactly as they were, with delays already in
  // milliseconds, and skips the local address lookup as well.
  if (!KxIniFile::GetIniFileSectionEntries(rFilePath, "DAS", map)) {
    // The access call only selects the wording of the message, telling an unreadable file from one
    // without the section; the result is 0 in both cases.
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to get DAS initialization parameters: "
                                             << (::access(rFilePath.c_str(), R_OK) == 0 ? "no [DAS] section in " : "cannot read ")
                                             << rFilePath);
    if (KxApplication* app = KxApplication::Itself()) {
      app->Log(kDASIniEvent, kDASComponent, __FILE__, __LINE__, -1) << std::ends;
    }
    return 0;
  }
  std::string separator = cstrSeparatorChar;
  const std::string dnName = KxLDAPRecord::GetDNAttribute();
  const std::string guidName = KxLDAPRecord::GetGUIDAttribute();
  const std::string cnName = KxLDAPRecord::GetCNAttribute();

// Writes the stored value to the debug log, so it must not be used for passwords. Delays appear in
// seconds here because they are converted further down.
#define KX_LOG_PARAM(key, value) DAS_LOG(KxDASLogger::eSeverityDebug, "Parameter [" << (key) << "] is set to: " << (value))
  unsigned int megabytes = GetInitShort(s_strUCMaxMemory, map, 50);
  // The setting is in megabytes: the default 50 gives 52428800 bytes, and the cap of 16384 gives
  // 17179869184. The latter does not fit in 32 bits, hence the widening before the multiplication.
  if (megabytes > 16384) megabytes = 16384;
  v.m_uiUCMaxSize = static_cast<std::uint64_t>(megabytes) * 1048576;
  KX_LOG_PARAM(s_strUCMaxMemory, v.m_uiUCMaxSize);
  v.m_usUCMaxThreads = GetInitShort(s_strUCMaxThreads, map, 10);
  KX_LOG_PARAM(s_strUCMaxThreads, v.m_usUCMaxThreads);
  v.m_usUCTimeout = GetInitShort(s_strUCTimeout, map, 300);
  KX_LOG_PARAM(s_strUCTimeout, v.m_usUCTimeout);
  v.m_usMaxMemory = GetInitShort(s_strMaxMemory, map, 0);
  KX_LOG_PARAM(s_strMaxMemory, v.m_usMaxMemory);
  v.m_usMaxThreads = GetInitShort(s_strMaxThreads, map, 6);
  KX_LOG_PARAM(s_strMaxThreads, v.m_usMaxThreads);
  v.m_usBrovlePort = GetInitShort(s_strBrovlePort, map, 58901);
  KX_LOG_PARAM(s_strBrovlePort, v.m_usBrovlePort);
  v.m_usSSRetryCount = GetInitShort(s_strSSRetryCount, map, 5);
  KX_LOG_PARAM(s_strSSRetryCount, v.m_usSSRetryCount);
  v.m_uiSSRetryDelay = GetInitInt(s_strSSRetryDelay, map, 60);
  KX_LOG_PARAM(s_strSSRetryDelay, v.m_uiSSRetryDelay);
  v.m_usDSRetryCount = GetInitShort(s_strDSRetryCount, map, 5);
  KX_LOG_PARAM(s_strDSRetryCount, v.m_usDSRetryCount);
  v.m_uiDSRetryDelay = GetInitInt(s_strDSRetryDelay, map, 60);
  KX_LOG_PARAM(s_strDSRetryDelay, v.m_uiDSRetryDelay);
  v.m_lDSTimeout = GetInitInt(s_strDSTimeout, map, 3600);
  KX_LOG_PARAM(s_strDSTimeout, v.m_lDSTimeout);
  v.m_strEmailRegex = GetInitString(s_strEmailRegex, map, "");
  KX_LOG_PARAM(s_strEmailRegex, v.m_strEmailRegex);
  v.m_strSnapshotDir = GetInitString(s_strSnapshotDir, map, "./snapshots/");
  KX_LOG_PARAM(s_strSnapshotDir, v.m_strSnapshotDir);
  v.m_strDiffDir = GetInitString(s_strDiffDir, map, "./diffs/");
  KX_LOG_PARAM(s_strDiffDir, v.m_strDiffDir);
  v.m_strLogonUseridAttr = GetInitString(s_strLogonUserid, map, "");
  KX_LOG_PARAM(s_strLogonUserid, v.m_strLogonUseridAttr);
  v.m_usSSProxyPort = GetInitShort(s_strSSProxyPort, map, 0);
  KX_LOG_PARAM(s_strSSProxyPort, v.m_usSSProxyPort);
  v.m_strSSProxy = GetInitString(s_strSSProxy, map, "");
  KX_LOG_PARAM(s_strSSProxy, v.m_strSSProxy);
  v.m_strSSProxyUser = GetInitString(s_strSSProxyUser, map, "");
  KX_LOG_PARAM(s_strSSProxyUser, v.m_strSSProxyUser);
  v.m_strSSAuthName = GetInitString(s_strSSAuthName, map, "");
  KX_LOG_PARAM(s_strSSAuthName, v.m_strSSAuthName);
  // Read without a log line so that the password stays out of the debug log; the proxy password
  // below is handled the same way.
  v.m_strSSAuthPasswd = GetInitString(s_strSSAuthPasswd, map, "");
  // An absent key reads as on: the client then speaks TLS and checks the host.
  v.m_HttpsEnabled = GetInitShort(s_strHttpsEnabled, map, 1) != 0;
  KX_LOG_PARAM(s_strHttpsEnabled, v.m_HttpsEnabled ? 1 : 0);
  v.m_strHttpsCertFile = GetInitString(s_strHttpsCertFile, map, "");
  KX_LOG_PARAM(s_strHttpsCertFile, v.m_strHttpsCertFile);
  // Like HttpsEnabled, this counts any non-zero number as on, whereas the switches in the table
  // below are on for exactly 1. A value of 2 is therefore on here and off there.
  v.m_HttpsVerifyHostName = GetInitShort(s_strHttpsVerifyHostName, map, 1) != 0;
  KX_LOG_PARAM(s_strHttpsVerifyHostName, v.m_HttpsVerifyHostName ? 1 : 0);
  v.m_strGroupMembershipAttr = GetInitString(s_strGroupMembershipAttr, map, "");
  KX_LOG_PARAM(s_strGroupMembershipAttr, v.m_strGroupMembershipAttr);
  v.m_strMemberOfAttr = GetInitString(s_strMemberOfAttr, map, "");
  KX_LOG_PARAM(s_strMemberOfAttr, v.m_strMemberOfAttr);
  v.m_strObjectGUIDAttr = GetInitString(s_strObjectGUIDAttr, map, "");
  KX_LOG_PARAM(s_strObjectGUIDAttr, v.m_strObjectGUIDAttr);
  v.m_strSSProxyPassword = GetInitString(s_strSSProxyPassword, map, "");
  v.m_uiSSConnectTimeout = GetInitInt(s_strSSConnectTimeout, map, 3600);
  KX_LOG_PARAM(s_strSSConnectTimeout, v.m_uiSSConnectTimeout);
  v.m_uiSSReadTimeout = GetInitInt(s_strSSReadTimeout, map, 3600);
  KX_LOG_PARAM(s_strSSReadTimeout, v.m_uiSSReadTimeout);
  v.m_uiSSWriteTimeout = GetInitInt(s_strSSWriteTimeout, map, 3600);
  KX_LOG_PARAM(s_strSSWriteTimeout, v.m_uiSSWriteTimeout);
  v.m_uiSchedulerPollPeriod = GetInitInt(s_strSSSchedulerPollPeriod, map, 300);
  KX_LOG_PARAM(s_strSSSchedulerPollPeriod, v.m_uiSchedulerPollPeriod);
  v.m_uiBackupPollPeriod = GetInitInt(s_strBackupPollPeriod, map, 60);
  KX_LOG_PARAM(s_strBackupPollPeriod, v.m_uiBackupPollPeriod);
  v.m_usBackupRetryCount = GetInitShort(s_strBackupRetryCount, map, 60);
  KX_LOG_PARAM(s_strBackupRetryCount, v.m_usBackupRetryCount);
  // Levels above 2 are held at 2 (BJFull), so the cast always yields a declared enumerator: 7
  // becomes BJFull.
  unsigned short level = GetInitShort(s_strBackupLevel, map, 2);
  v.m_tBackupLevel = static_cast<BackupJobLevel_t>(level > 2 ? 2 : level);
  KX_LOG_PARAM(s_strBackupLevel, static_cast<int>(v.m_tBackupLevel));
  // One row per on/off key. The members are references into the map key constants and into v, so a
  // row is only usable while this call's v exists.
  struct Switch {
    const std::string& key;
    unsigned short fallback;
    bool& member;
  };
  const Switch switches[] = {{s_strEnableSun, 1, v.m_bSunEnabled},
                             {s_strEnablePrePing, 1, v.m_bBackupPrePing},
                             {s_strDropDuplicateEmail, 0, v.m_bDropDuplicateEmail},
                             {s_strEnableNestedGroup, 0, v.m_bEnableNestedGroup},
                             {s_strNoEmptyEmail, 1, v.m_bNoEmptyEmail},
                             {s_strEnableLDAPReferrals, 1, v.m_bLDAPReferrals},
                             {s_strIgnoreInvalidContexts, 0, v.m_bIgnoreInvalidContexts}};
  for (const Switch& entry : switches) {
    // Only the number 1 switches an entry on. A value that does not parse takes the row's
    // fallback, so it can end up on or off depending on the key.
    entry.member = GetInitShort(entry.key, map, entry.fallback) == 1;
    KX_LOG_PARAM(entry.key, entry.member ? 1 : 0);
  }
  // An explicitly empty separator is kept for now: it makes the NetBIOS step below skip its table,
  // and is replaced by the default only before the attribute lists are split.
  separator = GetInitString(cstrSeparator, map, cstrSeparatorChar);
  KX_LOG_PARAM(cstrSeparator, separator);
  const std::string netBios = GetInitString(s_strNetBiosName, map, "");
  KX_LOG_PARAM(s_strNetBiosName, netBios);

  if (!netBios.empty() && !separator.empty()) {
    std::vector<std::string> items = Split(netBios, separator[0]);
    // Items are taken in pairs, key then value, and an odd last item is ignored: "A|1|B|2|C"
    // stores A=1 and B=2 and drops C. The bound is written as i + 1 < size because size - 1 would
    // wrap on an empty list. The number in the log is the position of the key, so it runs 1, 3, 5.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      v.m_tNetBiosName[items[i]] = items[i + 1];
      DAS_LOG(KxDASLogger::eSeverityDebug, "Netbios name [" << i + 1 << "] is " << items[i + 1]);
    }
  }

  // Also records whether the key was present, which GetLightLDAPPort needs to tell a configured
  // 389 from the default 389.
  v.m_usLightLDAPPort = GetInitShort(s_strLightLDAPPort, map, 389, v.m_bLightLDAPPortUserSet);
  KX_LOG_PARAM(s_strLightLDAPPort, v.m_usLightLDAPPort);
  v.m_supportUIDService = GetInitShort(s_strSupportUIDService, map, 0) == 1;
  KX_LOG_PARAM(s_strSupportUIDService, v.m_supportUIDService ? 1 : 0);
  v.m_JSONpath = GetInitString(s_strJsonPath, map, "das.json");
  KX_LOG_PARAM(s_strJsonPath, v.m_JSONpath);
  v.m_strRestListenAddress = GetInitString(s_strRestListenAddress, map, "127.0.0.1");
  KX_LOG_PARAM(s_strRestListenAddress, v.m_strRestListenAddress);
  // 0 names no port: the scheduler's default, which is what a value that
  // does not parse leaves too, and what its warning names.
  if (const auto port = map.find(s_strRestListenPort); port != map.end()) {
    v.m_usRestListenPort = static_cast<unsigned short>(
        ParseOrDefault(s_strRestListenPort, port->second, 65535, 0, std::to_string(kDefaultRestListenPort)));
  } else {
    v.m_usRestListenPort = 0;
  }
  KX_LOG_PARAM(s_strRestListenPort, v.m_usRestListenPort);
#undef KX_LOG_PARAM

  if (!v.m_strEmailRegex.empty()) {
    ValidateRegex(v.m_strEmailRegex, kSampleEmail);
    try {
      // Each read builds a new immutable pattern object, so a thread still matching through a
      // pointer from GetEmailRegexPtr keeps its own pattern alive. Matching ignores case. The
      // constructor throws when a pattern does not compile, and the pointer is then null.
      v.m_pRegex = std::make_shared<const boost::regex>(v.m_strEmailRegex, boost::regex::perl | boost::regex::icase);
    } catch (const std::exception&) {
      v.m_pRegex.reset();
    }
  }

  // Must follow the reading of all six keys, since each delay is capped against its own retry
  // count. A retry count of 0 is stored as 1 from here on.
  NormalizeDelayTime(v.m_uiDSRetryDelay, v.m_usDSRetryCount);
  NormalizeDelayTime(v.m_uiSSRetryDelay, v.m_usSSRetryCount);
  NormalizeDelayTime(v.m_uiBackupPollPeriod, v.m_usBackupRetryCount);

  NormalizePath(v.m_strSnapshotDir);
  NormalizePath(v.m_strDiffDir);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Snapshot dir is " << v.m_strSnapshotDir);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Diff dir is " << v.m_strDiffDir);

  // From here on separator[0] is used without a check, so the string must hold at least one
  // character.
  if (separator.empty()) separator = cstrSeparatorChar;
  const std::string& ntlmName = KxLDAPRecord::GetNTLMIdentityAttribute();
  const std::string& objectClassName = KxLDAPRecord::GetObjectClassAttribute();
  // Defaults go in first and the file's items are added to them, so the ini key extends the
  // default set and does not replace it.
  SetDefIncludeAttributes(v);
  auto include = map.find(s_strIncludeAttributes);
  if (include != map.end()) {
    for (const std::string& item : Split(include->second, separator[0])) {
      // The NTLM identity attribute is skipped when listed, unless it carries the same name as the
      // object class attribute, in which case it is added.
      if (item == ntlmName && item != objectClassName) continue;
      v.m_tIncludeAttributes.insert(item);
      DAS_LOG(KxDASLogger::eSeverityDebug, "Added include attribute [" << item << "]");
    }
  }
  // Ties an ini key to the function that puts in its defaults and the set it fills, so the regex
  // and the wildcard list share one loop. `target` refers into v, and `defaults` must be given
  // that same v.
  struct FilterList {
    const std::string& key;
    void (*defaults)(Values&);
    StringSet_t& target;
    const char* message;
  };
  const FilterList filters[] = {
      {s_strFilterRegexAttributes, &SetDefRegexFilterAttributes, v.m_tFilterRegexAttributes,
       "Added regex filter attribute ["},
      {s_strFilterWildcardAttributes, &SetDefWildcardFilterAttributes, v.m_tFilterWildcardAttributes,
       "Added wildcard filter attribute ["}};
  for (const FilterList& list : filters) {
    // Runs before the key is looked up, so the defaults are applied even when the file does not
    // mention the list.
    list.defaults(v);
    auto found = map.find(list.key);
    if (found == map.end()) continue;
    for (const std::string& item : Split(found->second, separator[0])) {
      // Items equal to the CN, GUID or DN attribute name are not taken over from the file into
      // either filter set.
      if (item == cnName || item == guidName || item == dnName) continue;
      list.target.insert(item);
      DAS_LOG(KxDASLogger::eSeverityDebug, list.message << item << "]");
    }
  }

  if (!v.m_supportUIDService) {
    // Called for its side effect: it fills g_strLocalIP when that is still empty. The returned
    // copy is not needed because the shared string is checked at the end.
    GetLocalIP();
  } else {
    std::string host = KxInetAddress::GetHostname();
    KxInetAddress address;
    // A failed lookup is only logged. If the address then has no text form, the host name itself
    // is stored, so in UID mode g_strLocalIP can hold a name instead of an address.
    try {
      KxInetAddress::GetOneAddress(host, address, true);
    } catch (const KxException&) {
      DAS_LOG(KxDASLogger::eSeverityError, "Make sure /etc/host has the correct IP for hostname:" << host);
    }
    std::string text = address.ToString();
    if (text.empty()) text = host;
    {
      // The braces end this lock before the check at the end of the function takes the same mutex
      // again on the same thread.
      std::lock_guard<KxMutex> lock(g_tMutex);
      g_strLocalIP = text;
    }
    DAS_LOG(KxDASLogger::eSeverityDebug, "Local server IP set for DAS-UID [" << text << "]");
  }
  // The result depends only on whether an address is known, not on how the settings parsed; values
  // that did not parse have merely been replaced by defaults with a warning.
  std::lock_guard<KxMutex> lock(g_tMutex);
  return g_strLocalIP.empty() ? KX_DAS_FAILURE : KX_DAS_SUCCESS;
}

// A configured port wins for both kinds of connection: with LightLDAPPort=1389, SSL also gets
// 1389. Without the key, SSL gets 636, the standard LDAPS port, and plain connections get the
// stored default.
unsigned short KxDASIniParams::GetLightLDAPPort(bool bSSL) const {
  KxSemReadLock<KxRWMutex> lock(m_tLock);
  if (m_pValues->m_bLightLDAPPortUserSet) return m_pValues->m_usLightLDAPPort;
  return bSSL ? 636 : m_pValues->m_usLightLDAPPort;
}

// The zeroed status makes a missing file compare as time 0, so a file that disappears is reported
// once as changed and then stays quiet. With a zeroed rFileStat, the first call for an existing
// file normally returns true. Of rFileStat only the seconds of the modification time are updated;
// its other fields remain as the caller left them.
bool KxDASIniParams::IniFileStat(const std::string& rFilePath, struct stat64& rFileStat) {
  struct stat64 status = {};
  try {
    KxFileSystem::Stat(KxPath(rFilePath), status);
  } catch (const KxException&) {
    // A missing file reads as modification time 0.
  }
  if (status.st_mtim.tv_sec == rFileStat.st_mtim.tv_sec) return false;
  rFileStat.st_mtim.tv_sec = status.st_mtim.tv_sec;
  return true;
}

void KxDASIniParams::PrintSelf(std::ostream& rStream, KxPrintSelf::PrintSelfLevel) {
  // Printing from a copy keeps the lock free while the stream is written and makes all lines come
  // from the same commit.
  Values v = Snapshot();
  auto line = [&rStream](const char* name, const auto& value) {
    rStream << "    " << name << ": " << value << std::endl;
  };
  line("MaxMemory", v.m_usMaxMemory);
  line("MaxThreads", v.m_usMaxThreads);
  line("DASPort", v.m_usBrovlePort);
  line("SnapshotDir", v.m_strSnapshotDir);
  line("DiffDir", v.m_strDiffDir);
  line("LogonUserIDAttr", v.m_strLogonUseridAttr);
  line("EmailValidateRegex", v.m_strEmailRegex);
  line("SyncServiceRetryCount", v.m_usSSRetryCount);
  // The retry intervals are printed as stored, in milliseconds: an ini value of 60 shows as 60000.
  line("SyncServiceRetryInterval", v.m_uiSSRetryDelay);
  line("DirServerRetryCount", v.m_usDSRetryCount);
  line("DirServerRetryInterval", v.m_uiDSRetryDelay);
  line("DirServerTimeout", v.m_lDSTimeout);
  line("SyncServiceConnectTimeout", v.m_uiSSConnectTimeout);
  line("SyncServiceReadTimeout", v.m_uiSSReadTimeout);
  line("SyncServiceWriteTimeout", v.m_uiSSWriteTimeout);
  line("SyncServiceProxyAddress", v.m_strSSProxy);
  line("SyncServiceProxyPort", v.m_usSSProxyPort);
  line("SyncServiceProxyUser", v.m_strSSProxyUser);
  // The password itself is never shown.
  line("SyncServiceProxyPassword", v.m_strSSProxyPassword.empty() ? "" : "****");
  line("LightLDAPPort", v.m_usLightLDAPPort);
  line("GroupMembershipAttribute", v.m_strGroupMembershipAttr);
  line("MemberOfAttribute", v.m_strMemberOfAttr);
  // Written without the helper because this line has one leading space where the helper puts four.
  rStream << " CustomObjectGUID: " << v.m_strObjectGUIDAttr << std::endl;
  line("EnableNestedGroup", v.m_bEnableNestedGroup ? 1 : 0);
  // Pointers to the sets in the local copy v, which avoids copying them and is valid because v
  // lives until the function returns.
  const std::pair<const char*, const StringSet_t*> sets[] = {{"IncludeAttributes", &v.m_tIncludeAttributes},
                                                             {"FilterRegexAttributes", &v.m_tFilterRegexAttributes},
                                                             {"FilterWildcardAttributes", &v.m_tFilterWildcardAttributes}};
  for (const auto& set : sets) {
    rStream << "    " << set.first << ": " << std::endl;
    for (const std::string& name : *set.second) rStream << "        " << name << std::endl;
  }
  rStream << std::endl << std::endl;
  rStream.flush();
}

// Generates a const getter that returns by value; the copy is made before the lock is released.
// Each call locks separately, so two calls in a row, such as a retry count and its delay, may
// straddle a commit and come from different reads.
#define KX_ACCESSOR(type, name, expr)           \
  type KxDASIniParams::name() const {           \
    KxSemReadLock<KxRWMutex> lock(m_tLock);     \
    const Values& v = *m_pValues;               \
    return expr;                                \
  }
// The expression is evaluated with `v` naming the locked block, and converts to the return type
// given first: GetUCTimeout, for instance, widens a 16-bit setting to 32 bits. A new getter also
// needs its declaration in the header.
KX_ACCESSOR(unsigned short, GetMaxMemory, v.m_usMaxMemory)
KX_ACCESSOR(unsigned short, GetMaxThreads, v.m_usMaxThreads)
KX_ACCESSOR(unsigned short, GetBrovlePort, v.m_usBrovlePort)
KX_ACCESSOR(std::string, GetSnapshotDir, v.m_strSnapshotDir)
KX_ACCESSOR(std::string, GetDiffDir, v.m_strDiffDir)
KX_ACCESSOR(std::string, GetLogonUserIdAttr, v.m_strLogonUseridAttr)
KX_ACCESSOR(std::string, GetGroupMembershipAttr, v.m_strGroupMembershipAttr)
KX_ACCESSOR(std::string, GetMemberOfAttr, v.m_strMemberOfAttr)
KX_ACCESSOR(std::string, GetObjectGUIDAttr, v.m_strObjectGUIDAttr)
KX_ACCESSOR(std::string, GetEmailRegex, v.m_strEmailRegex)
KX_ACCESSOR(KxDASIniParams::RegexPtr, GetEmailRegexPtr, v.m_pRegex)
KX_ACCESSOR(unsigned short, GetSSRetryCount, v.m_usSSRetryCount)
KX_ACCESSOR(unsigned int, GetSSRetryDelay, v.m_uiSSRetryDelay)
KX_ACCESSOR(unsigned short, GetDSRetryCount, v.m_usDSRetryCount)
KX_ACCESSOR(unsigned int, GetDSRetryDelay, v.m_uiDSRetryDelay)
KX_ACCESSOR(unsigned int, GetDSTimeout, v.m_lDSTimeout)
KX_ACCESSOR(StringSet_t, GetIncludeAttributes, v.m_tIncludeAttributes)
KX_ACCESSOR(StringSet_t, GetFilterRegexAttributes, v.m_tFilterRegexAttributes)
KX_ACCESSOR(StringSet_t, GetFilterWildcardAttributes, v.m_tFilterWildcardAttributes)
KX_ACCESSOR(std::uint32_t, GetUCTimeout, v.m_usUCTimeout)
KX_ACCESSOR(std::uint64_t, GetUCMaxSize, v.m_uiUCMaxSize)
KX_ACCESSOR(unsigned short, GetUCMaxThreads, v.m_usUCMaxThreads)
KX_ACCESSOR(bool, IsSunEnabled, v.m_bSunEnabled)
KX_ACCESSOR(bool, IsBackupPrePingEnabled, v.m_bBackupPrePing)
KX_ACCESSOR(bool, IsDropDuplicateEmail, v.m_bDropDuplicateEmail)
KX_ACCESSOR(bool, IsEnableNestedGroup, v.m_bEnableNestedGroup)
KX_ACCESSOR(bool, IsNoEmptyEmail, v.m_bNoEmptyEmail)
KX_ACCESSOR(bool, IsLDAPReferralsEnabled, v.m_bLDAPReferrals)
KX_ACCESSOR(bool, IsIgnoreInvalidContexts, v.m_bIgnoreInvalidContexts)
KX_ACCESSOR(bool, IsDASEnabledUID, v.m_supportUIDService)
KX_ACCESSOR(unsigned short, getType, v.m_LDAPType)
KX_ACCESSOR(unsigned int, GetSSConnectTimeout, v.m_uiSSConnectTimeout)
KX_ACCESSOR(unsigned int, GetSSReadTimeout, v.m_uiSSReadTimeout)
KX_ACCESSOR(unsigned int, GetSSWriteTimeout, v.m_uiSSWriteTimeout)
KX_ACCESSOR(std::string, GetSSProxy, v.m_strSSProxy)
KX_ACCESSOR(unsigned short, GetSSProxyPort, v.m_usSSProxyPort)
KX_ACCESSOR(std::string, GetSSProxyUser, v.m_strSSProxyUser)
KX_ACCESSOR(std::string, GetSSProxyPassword, v.m_strSSProxyPassword)
KX_ACCESSOR(std::string, GetSyncAuthName, v.m_strSSAuthName)
KX_ACCESSOR(std::string, GetSyncAuthPasswd, v.m_strSSAuthPasswd)
KX_ACCESSOR(bool, IsDASEnabledHttps, v.m_HttpsEnabled)
KX_ACCESSOR(std::string, GetDASCertFile, v.m_strHttpsCertFile)
KX_ACCESSOR(bool, IsDASVerifyHostName, v.m_HttpsVerifyHostName)
KX_ACCESSOR(unsigned int, GetSchedulerPollPeriod, v.m_uiSchedulerPollPeriod)
KX_ACCESSOR(unsigned int, GetBackupJobWait, v.m_uiBackupPollPeriod)
KX_ACCESSOR(unsigned short, GetBackupRetryCount, v.m_usBackupRetryCount)
KX_ACCESSOR(KxDASIniParams::BackupJobLevel_t, GetBackupJobLevel, v.m_tBackupLevel)
KX_ACCESSOR(std::string, GetSyncServiceAddress, v.m_syncServiceAddress)
KX_ACCESSOR(unsigned short, GetSyncServicePort, v.m_syncServicePort)
KX_ACCESSOR(unsigned char, GetScheduleDay, v.m_scheduleDay)
KX_ACCESSOR(unsigned char, GetScheduleStartHour, v.m_scheduleStartHour)
KX_ACCESSOR(unsigned char, GetScheduleEndHour, v.m_scheduleEndHour)
KX_ACCESSOR(DASDirectoryForestList_wt, GetForests, v.m_wtForests)
KX_ACCESSOR(KxDASIniParams::serverMap_t, GetLDAPForestMap, v.m_LDAPForestMap)
KX_ACCESSOR(bool, IsLDAPUseSSL, v.m_LDAPUseSSL)
KX_ACCESSOR(std::string, GetJsonPath, v.m_JSONpath)
KX_ACCESSOR(std::string, GetRestListenAddress, v.m_strRestListenAddress)
KX_ACCESSOR(unsigned short, GetRestListenPort, v.m_usRestListenPort)
#undef KX_ACCESSOR
