/*
 * Runs one directory synchronization job. ProcessServer connects to a server, opens its user and
 * group storages, feeds the groups and then the users through their assembly lines, and closes
 * both storages as good or as failed; PostProcess afterwards calls the sync service. The two line
 * pointers are shared with Stop, so they are replaced under GetLock(), while the lines are built
 * and destroyed outside it. A stop can come between steps, which is why the running state is
 * tested again and again.
 */
#include "KxDASDirSvcWork.h"

#include <cstdio>
#include <mutex>

#include "KxDASConfig.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLDAPWrapper.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxDASSyncService.h"
#include "KxDirectoryServiceConfig.h"
#include "KxUTF8String.h"

KxDASDirSvcWork::KxDASDirSvcWork(KxDASScheduler& scheduler) : KxDASDirSvc(scheduler) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "DAS UPDATE job created");
}

// The lines hold a reference to this job and read its current server, so they go here in the body.
// Left to member destruction, m_tCurrentServer would be gone before them, as it is declared later.
KxDASDirSvcWork::~KxDASDirSvcWork() {
  DestroyLines();
  DAS_LOG(KxDASLogger::eSeverityDebug, "DAS UPDATE job destroyed");
}

void KxDASDirSvcWork::DestroyLines() {
  std::unique_ptr<GroupDirSvcAssemblyLine_t> groups;
  std::unique_ptr<UserDirSvcAssemblyLine_t> users;
  {
    std::lock_guard<KxMutex> lock(GetLock());  // Stop reaches the lines under it
    // Only ownership moves under the lock. Deleting a line waits for its running tasks, and doing
    // that with the lock held would block Stop for as long.
    groups = std::move(m_pGroupsAL);
    users = std::move(m_pUsersAL);
  }
  groups.reset();
  users.reset();
}

// Posts the event that ProcessServer passes to Connect, then stops the base job and whatever lines
// exist. The pointers are null while the first server is still being connected.
void KxDASDirSvcWork::Stop() {
  std::lock_guard<KxMutex> lock(GetLock());
  m_tStopEvent.Post();
  DoStop();
  if (m_pGroupsAL) m_pGroupsAL->Stop();
  if (m_pUsersAL) m_pUsersAL->Stop();
}

const KxDASIniParams& KxDASDirSvcWork::GetIniParameters() const {
  return GetScheduler().GetDASConfiguration().GetIniParams();
}

// The second IsRunning call catches a stop that arrives just as the wait succeeds.
bool KxDASDirSvcWork::WaitFor(KxDASDSStorage& storage) {
  return storage.Wait([this] { return IsRunning(); }) && IsRunning();
}

// The caller must pass at least 16 bytes, since indexes 0 to 15 are read directly. They are read
// as unsigned char because a signed char would extend its sign bit into the higher bytes.
std::string KxDASDirSvcWork::FormatGUID(const std::string& bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  guid_t guid;
  // Bytes 33 22 11 00 give 0x00112233, printed as 00112233. The casts come before the shifts so
  // that a top byte of 0x80 or more is not shifted into the sign of an int.
  guid.Data1 = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  guid.Data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  guid.Data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = b[8 + i];
  char text[1024];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// True for a default service of WinNT, or for a Sun directory while IsSunEnabled is false. With
// IsDASEnabledUID true and IsSunEnabled false the first line answers false at once and leaves
// bSunSet untouched, so the caller has to initialise it.
bool KxDASDirSvcWork::IsSunDS(KxDirectoryServiceConfig& tDirSvcConfig, const KxDASIniParams& tIniParams,
                              bool& bSunSet) {
  if (tIniParams.IsDASEnabledUID() && !tIniParams.IsSunEnabled()) return false;
  std::shared_ptr<KxLdapConfig> ldap;
  KxWString service;
  {
    // Both values are read in one hold of the lock; the shared pointer keeps the LDAP settings
    // alive after it is released.
    std::lock_guard<KxDirectoryServiceConfig> lock(tDirSvcConfig);
    ldap = tDirSvcConfig.getLdapConfig();
    service = tDirSvcConfig.getAuthConfig().getDefaultService();
  }
  const unsigned short type =
      ldap ? ldap->getType() : GetScheduler().GetDASConfiguration().getLdapConfig().getType();
  bSunSet = type == KxLdapConfig::LDAP_SUN_TYPE;
  return service == L"WinNT" || (bSunSet && !tIniParams.IsSunEnabled());
}

// The caller owns the returned line and must check it for null.
KxDASDirSvcWork::UserDirSvcAssemblyLine_t* KxDASDirSvcWork::GetUsersAssembly(
    const std::string& server, KxDASLDAPForest* forest, KxDASDSStorage& storage,
    kstr::NVC::Base::KxQueuedThreadPool& pool, KxLdapConfig& ldapConfig, KxLdapServerConfig& serverConfig,
    const KxDASIniParams& params) {
  std::unique_ptr<UserDirSvcAssemblyLine_t> line;
  try {
    line = std::make_unique<UserDirSvcAssemblyLine_t>(*this, pool, storage);
  } catch (const std::bad_alloc&) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << " users assembly line");
    DAS_EVENT(0x415C0001, makeWideString(std::string(" users assembly line")));
    return nullptr;
  }
  // A task that cannot be allocated does not throw out of the line's constructor, it only leaves
  // the line not ready. Without this test a line with an incomplete chain would be returned.
  if (!line->IsReady()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to initialize users assembly line.");
    return nullptr;
  }
  line->SetFilters(forest->UserFilters());
  const std::string netbios = params.GetNetBiosName(server);
  if (!netbios.empty()) line->Insert("", netbios);
  const unsigned short port = params.GetLightLDAPPort(ldapConfig.getUseSSL());
  // The line is passed along because its Insert forwards pairs to the filter engine task. This
  // happens before the caller feeds any record.
  KxDASLDAPWrapper::GetNetBiosNames(*forest, ldapConfig, serverConfig, port, line.get());
  return line.release();
}

KxDASDirSvcWork::GroupDirSvcAssemblyLine_t* KxDASDirSvcWork::GetGroupsAssembly(
    KxDASLDAPForest* forest, KxDASDSStorage& storage, kstr::NVC::Base::KxQueuedThreadPool& pool) {
  std::unique_ptr<GroupDirSvcAssemblyLine_t> line;
  try {
    line = std::make_unique<GroupDirSvcAssemblyLine_t>(*this, pool, storage);
  } catch (const std::bad_alloc&) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << " groups assembly line");
    DAS_EVENT(0x415C0001, makeWideString(std::string(" groups assembly line")));
    return nullptr;
  }
  if (!line->IsReady()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to initialize groups assembly line.");
    return nullptr;
  }
  line->SetFilters(forest->GroupFilters());
  return line.release();
}

// A result of 0 does not prove that a new snapshot was kept: a skipped server returns it too, and
// so does a job stopped during the group pass, which leaves the storages open.
KxErrorCode KxDASDirSvcWork::ProcessServer(KxLdapServerConfig& rServer, KxDASConfig& rConfig) {
  KxDirectoryServiceConfig& dsConfig = rConfig.GetDSConfig();
  KxLdapConfig& ldapConfig = rConfig.getLdapConfig();
  kstr::NVC::Base::KxQueuedThreadPool& pool = m_pPool ? *m_pPool : *GetScheduler().GetThreadPool();
  const KxDASIniParams& params = rConfig.GetIniParams();
  StringSet_t tUserInclude = params.GetIncludeAttributes();
  StringSet_t tGroupInclude = tUserInclude;
  const unsigned short retries = params.GetDSRetryCount();
  const unsigned delayMs = params.GetDSRetryDelay();
  const unsigned timeout = params.GetDSTimeout();

  bool bSunSet = false;
  if (IsSunDS(dsConfig, params, bSunSet)) return 0;
  KxDASLogger::s_tLogger.SetDASStatus(DAS_DS_SYNCHRONIZE);

  tGroupInclude.insert(KxLDAPRecord::GetNTLMIdentityAttribute());
  if (bSunSet) tGroupInclude.insert(KxLDAPRecord::GetGroupMembershipAttribute());
  if (ldapConfig.getType() == KxLdapConfig::LDAP_ADS_TYPE) {
    tGroupInclude.insert(KxLDAPRecord::GetSidAttribute());
    tUserInclude.insert(KxLDAPRecord::GetPrimaryGroupAttribute());
    tUserInclude.insert(KxLDAPRecord::GetSidAttribute());
  }

  const std::string name = rServer.m_serverName;
  // SetContextMapKey reads the root context from this copy, so it is set before the lines run.
  m_tCurrentServer = rServer;
  std::string strLdapRootContext;
  const std::string* pContext = nullptr;
  if (bSunSet) {
    KxDASLDAPWrapper::NormalizeSunContext(strLdapRootContext, rServer);
    tGroupInclude.insert(KxLDAPRecord::GetCNLDIFAttribute());
    // A non-null context tells both lines that this is a Sun directory, and the group line
    // searches from it. The string is local but outlives both GetRecords calls.
    pContext = &strLdapRootContext;
  }

  m_pCurrentForest = rConfig.GetForest(name);
  if (!m_pCurrentForest) {
    DAS_LOG(KxDASLogger::eSeverityCritical, "Server " << name << " is not found in LDAP forest configuration.");
    DAS_EVENT(0x315C001E, makeWideString(name));
    return 0xFFFFFFFF;
  }

  KxDASLDAPWrapper wrapper(*m_pCurrentForest, ldapConfig, rServer, params.IsLDAPReferralsEnabled());
  const DASTestStatus connected = wrapper.Connect(name, delayMs, retries, static_cast<int>(timeout), &m_tStopEvent);
  DASStatusType dsStatus = STATUS_SUCCESS;
  if (connected == AUTH_FAIL) {
    DAS_LOG(KxDASLogger::eSeverityCritical, "DAS unable to connect to: " << name << ", authentication failed.");
    dsStatus = STATUS_AUTH;
  } else if (connected == CONNECT_FAIL) {
    DAS_LOG(KxDASLogger::eSeverityCritical, "DAS unable to connect to: " << name << ", failed to connect.");
    dsStatus = STATUS_NETWORK;
  }
  // A stopped job records nothing. (The failure lines above are critical and
  // would stop the job through the logger's state: the outcome is still
  // recorded and reported.)
  if (IsStopped()) return connected == TEST_SUCCESS ? 0 : 0xFFFFFFFF;
  rConfig.SetDSStatus(dsStatus);
  if (connected != TEST_SUCCESS) {
    DAS_LOG(KxDASLogger::eSeverityCritical,
            "DAS unable to connect to: " << name << " Error: " << static_cast<int>(connected));
    return 0xFFFFFFFF;
  }
  SetStatus(eConnected);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Connected to: " << name);

  KxDASDSStorage& users = KxDASDSStorage::GetStorage(rConfig, name, "");
  KxDASDSStorage& groups = KxDASDSStorage::GetStorage(rConfig, name, KxDASDSStorage::GetGroupsSuffix());
  if (!users.Open()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to open users data storage file: " << users.GetBaseFileName());
    DAS_EVENT(0x315C000B, makeWideString(users.GetBaseFileName()));
    return 0xFFFFFFFF;
  }
  if (!groups.Open()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to open groups data storage: " << groups.GetBaseFileName());
    DAS_EVENT(0x315C000B, makeWideString(groups.GetBaseFileName()));
    return 0xFFFFFFFF;
  }
  SetStatus(eInQuery);
  if (!IsRunning()) return 0;

  const KxDASLDAPForest::ContextList_t& contexts = m_pCurrentForest->Contexts();
  const KxDASLDAPForest::ContextListMap_t& excluded = m_pCurrentForest->ExcludedContexts();
  const KxDASLDAPForest::ContextConstList_t& excludedGroups = m_pCurrentForest->ExcludedContextsGroup();

  DAS_LOG(KxDASLogger::eSeverityDebug, "GetGroupsAssembly: " << name);
  // The previous server's lines were kept until now. Removing them also makes m_pUsersAL null, and
  // it stays null if this server never gets as far as its users.
  DestroyLines();
  {
    GroupDirSvcAssemblyLine_t* line = GetGroupsAssembly(m_pCurrentForest, groups, pool);
    if (!line) return 0xFFFFFFFF;
    std::lock_guard<KxMutex> lock(GetLock());
    m_pGroupsAL.reset(line);
  }
  m_pGroupsAL->SetServerName(name);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Get Group Records: " << name);
  const bool groupResult =
      m_pGroupsAL->GetRecords(contexts, excluded, excludedGroups, wrapper, tGroupInclude, pContext);

  // The wait is made even after a failed read, because records already fed may still be in the
  // chain and the storages are closed further down.
  if (!IsRunning() || !WaitFor(groups)) return 0;
  bool userResult = false;
  bool failed = !groupResult;
  if (!failed) {
    // Clean gets the line as its callback, so deleted records enter at the LDIF stage through
    // Notify. It is skipped after a failed group read, when groups that were merely not reached
    // could pass for deleted.
    groups.Clean(*m_pGroupsAL, [this] { return IsRunning(); });
    DAS_LOG(KxDASLogger::eSeverityDebug, "GetUsersAssembly: " << name);
    UserDirSvcAssemblyLine_t* line =
        GetUsersAssembly(name, m_pCurrentForest, users, pool, ldapConfig, rServer, params);
    if (line) {
      {
        std::lock_guard<KxMutex> lock(GetLock());
        m_pUsersAL.reset(line);
      }
      m_pUsersAL->SetServerName(name);
      DAS_LOG(KxDASLogger::eSeverityDebug, "Get User Records: " << name);
      userResult = m_pUsersAL->GetRecords(contexts, excluded, excludedGroups, wrapper, tUserInclude, pContext);
      if (IsRunning() && WaitFor(users)) {
        users.Clean(*m_pUsersAL, [this] { return IsRunning(); });
        if (userResult && IsRunning()) Report(name, rConfig);
      }
      failed = !userResult;
    }
  }

  KxErrorCode result = 0;
  // Two things must hold to keep the snapshots: the reads succeeded, and the logger's error state
  // is still success. So the logger's state can discard them although both GetRecords calls
  // returned true.
  if (!failed && KxDASLogger::s_tLogger.GetErrorState() == KxDASLogger::eStateSuccess) {
    groups.Close();
    users.Close();
  } else {
    DAS_LOG(KxDASLogger::eSeverityError, "KxDASDirSvcWork::ProcessServer GetRecords Failed!");
    groups.CloseOnError();
    users.CloseOnError();
    result = 0xFFFFFFFF;
  }
  if (m_pUsersAL) m_pUsersAL->Finalize();
  if (m_pGroupsAL) m_pGroupsAL->Finalize();
  SetStatus(eIdle);
  return result;
}

KxErrorCode KxDASDirSvcWork::PostProcess() {
  KxDASSyncService client(GetScheduler().GetDASConfiguration());
  KxDASLogger::s_tLogger.SetDASStatus(DAS_SS_SYNCHRONIZE);
  std::string now = KxDASNowText();
  DAS_LOG(KxDASLogger::eSeverityInfo, "Synchronization starts at " << now);
  DAS_EVENT(0x115C003C, makeWideString(now));
  if (client.Send() == KxDASSyncService::Success) {
    now = KxDASNowText();
    DAS_LOG(KxDASLogger::eSeverityInfo, "Synchronization finishes at " << now);
    DAS_EVENT(0x115C003D, makeWideString(now));
    WakeBackupAfterRun();
    return 0;
  }
  now = KxDASNowText();
  DAS_LOG(KxDASLogger::eSeverityError, "Failed to synchronize with Sync Service at " << now);
  DAS_EVENT(0x315C0012, makeWideString(now));
  return 0xFFFFFFFF;
}

// Dereferences both line pointers, so it may be called only once both lines exist. Each counter is
// read once into a local, so the log, the events and the configuration get the same figures.
void KxDASDirSvcWork::Report(const std::string& strServername, KxDASConfig& rConfig) {
  std::uint32_t gNoMail = 0, gBadMail = 0, uNoMail = 0, uBadMail = 0;
  const GroupDirSvcAssemblyLine_t& g = *m_pGroupsAL;
  const UserDirSvcAssemblyLine_t& u = *m_pUsersAL;
  const std::uint32_t gProcessed = g.GetRecordsProcessed(), gFiltered = g.GetRecordsFiltered(gNoMail, gBadMail),
                      gAdded = g.GetRecordsAdded(), gModified = g.GetRecordsModified(),
                      gDeleted = g.GetRecordsDeleted();
  const std::uint32_t uProcessed = u.GetRecordsProcessed(), uFiltered = u.GetRecordsFiltered(uNoMail, uBadMail),
                      uAdded = u.GetRecordsAdded(), uModified = u.GetRecordsModified(),
                      uDeleted = u.GetRecordsDeleted();
  const KxDASLogger::ErrorSeverity info = KxDASLogger::eSeverityInfo;
  DAS_LOG(info, "Processed groups for Directory Server: " << strServername);
  DAS_LOG(info, "Retrieved    : " << gProcessed << " record(s).");
  DAS_LOG(info, "Filtered out : " << gFiltered << " record(s).");
  DAS_LOG(info, "Added        :" << gAdded << " record(s).");
  DAS_LOG(info, "Modified     :" << gModified << " record(s).");
  DAS_LOG(info, "Deleted      :" << gDeleted << " record(s).");
  DAS_EVENT(0x115C0033, makeWideString(strServername));
  // The codes from here to the deleted count are used again for users. Only the server name event
  // sent before each block, 0x115C0033 for groups and 0x115C0034 for users, tells them apart, so
  // the sending order matters.
  DAS_EVENT(0x115C0035, gProcessed);
  DAS_EVENT(0x115C0036, gFiltered);
  DAS_EVENT(0x115C0039, gAdded);
  DAS_EVENT(0x115C003A, gModified);
  DAS_EVENT(0x115C003B, gDeleted);
  DAS_LOG(info, "Processed users for Directory Server: " << strServername);
  DAS_LOG(info, "Retrieved    : " << uProcessed << " record(s).");
  DAS_LOG(info, "Filtered out : " << uFiltered << " record(s).");
  DAS_LOG(info, "\t\tno email : " << uNoMail << " record(s).");
  DAS_LOG(info, "\t\tbad email : " << uBadMail << " record(s).");
  DAS_LOG(info, "Added        :" << uAdded << " record(s).");
  DAS_LOG(info, "Modified     :" << uModified << " record(s).");
  DAS_LOG(info, "Deleted      :" << uDeleted << " record(s).");
  DAS_EVENT(0x115C0034, makeWideString(strServername));
  DAS_EVENT(0x115C0035, uProcessed);
  DAS_EVENT(0x115C0036, uFiltered);
  DAS_EVENT(0x115C0037, uNoMail);
  DAS_EVENT(0x115C0038, uBadMail);
  DAS_EVENT(0x115C0039, uAdded);
  DAS_EVENT(0x115C003A, uModified);
  DAS_EVENT(0x115C003B, uDeleted);
  // The order here is processed, added, deleted, modified, filtered, unlike the log above. All the
  // counters have the same type, so the compiler would not notice a swap.
  rConfig.SetDASCounters(gProcessed, gAdded, gDeleted, gModified, gFiltered, uProcessed, uAdded, uDeleted, uModified,
                         uFiltered, uNoMail, uBadMail);
}
