/*
 * Holds the agent's settings and turns each configuration record into forests that are looked up
 * by host name. UpdateConfiguration reads a record without the lock, then stores it and rebuilds
 * the forests under m_tLock, and tells the scheduler once the lock is free. In framework mode
 * connection and key notices start that path; UID mode registers for none and relies on its
 * callers. Statuses and counter totals are kept here too, and a change to one of them sends the
 * whole block out again.
 */
#include "KxDASConfig.h"

#include <mutex>

#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxDASTypes.h"
#include "KxIString.h"

namespace {

// The constructor and destructor pass the same keys and callback objects, so their two lists must
// change together.
const wchar_t kDASKey[] = L"/DAS";
const wchar_t kCustomFiltersKey[] = L"/DirectoryService/Ldap/UseCustomFilters";

}  // namespace

KxDASConfig::KxDASConfig(bool supportUIDService)
    : m_pDSConfig(std::make_unique<KxDirectoryServiceConfig>()),
      m_tConnectionCallback(this, &KxDASConfig::ConnectionCallback),
      m_tConfigCallback(this, &KxDASConfig::ConfigCallback),
      m_SupportUIDService(supportUIDService) {
  // Registration waits for the constructor body, when every field is built, because a notice may
  // arrive during the call itself and start a reload.
  if (m_SupportUIDService) {
    m_tLdapConfig = std::make_shared<KxLdapConfig>();
  } else {
    m_tProxy->RegisterCallback(CONNECTION_CALLBACK, &m_tConnectionCallback);
    m_tProxy->RegisterCallback(kDASKey, &m_tConfigCallback);
    m_tProxy->RegisterCallback(kCustomFiltersKey, &m_tConfigCallback);
  }
}

KxDASConfig::~KxDASConfig() {
  // Notices are cut off before the forests are deleted, so that a later one does not start a
  // reload on an object being destroyed.
  if (!m_SupportUIDService) {
    m_tProxy->DeregisterCallback(CONNECTION_CALLBACK, &m_tConnectionCallback);
    m_tProxy->DeregisterCallback(kDASKey, &m_tConfigCallback);
    m_tProxy->DeregisterCallback(kCustomFiltersKey, &m_tConfigCallback);
  }
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  // The map owns its forests through raw pointers; GetForest lends the same pointers out.
  for (auto& entry : m_tForests) delete entry.second;
  m_tForests.clear();
}

// The parameters are borrowed, so they must outlive their use here or be replaced first. Null
// makes a UID-mode reload fail and leaves the settings as they were.
void KxDASConfig::SetIniParams(const KxDASIniParams* params) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_pIniParams = params;
}

// A non-null pointer must have been stored before. The lock covers reading the pointer, not the
// caller's use of the reference.
const KxDASIniParams& KxDASConfig::GetIniParams() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return *m_pIniParams;
}

void KxDASConfig::SetScheduler(KxDASScheduler* scheduler) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_pScheduler = scheduler;
}

std::uint8_t KxDASConfig::GetDays() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tConfig.days;
}

unsigned short KxDASConfig::GetStartHour() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tConfig.startHour;
}

unsigned short KxDASConfig::GetEndHour() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tConfig.endHour;
}

unsigned short KxDASConfig::GetSyncServPort() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tConfig.syncServicePort;
}

std::string KxDASConfig::GetSyncServAddress() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_strSyncServAddr;
}

// Matches the exact key, case included: with a.example stored, A.example gives null.
KxDASLDAPForest* KxDASConfig::GetForest(const std::string& hostname) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  auto it = m_tForests.find(hostname);
  return it == m_tForests.end() ? nullptr : it->second;
}

KxDirectoryServiceConfig& KxDASConfig::GetDSConfig() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return *m_pDSConfig;
}

KxLdapConfig& KxDASConfig::getLdapConfig() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  if (m_SupportUIDService) {
    // The one shared object is refilled on each call, so earlier references to it see the new
    // values as well.
    if (m_pIniParams) m_pIniParams->GetLDAPConf(*m_tLdapConfig);
    return *m_tLdapConfig;
  }
  // m_tLock comes before the directory configuration's own lock; code that takes both must keep
  // this order or risk a deadlock.
  std::lock_guard<KxDirectoryServiceConfig> dsLock(*m_pDSConfig);
  return *m_pDSConfig->getLdapConfig();
}

bool KxDASConfig::MayUpdate() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_bMayUpdate;
}

void KxDASConfig::MayUpdate(bool mayUpdate) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_bMayUpdate = mayUpdate;
}

// A failed read returns before a field is touched, so the last good settings and forests stay in
// use.
void KxDASConfig::UpdateConfiguration(bool global) {
  DASConfig_wt fresh;
  if (m_SupportUIDService) {
    const KxDASIniParams* params = nullptr;
    {
      // Just the pointer is copied under the lock. The read runs without it, so getters are not
      // held up meanwhile.
      std::lock_guard<KxCriticalSection> lock(m_tLock);
      params = m_pIniParams;
    }
    if (!params || params->GetDASConfiguration(fresh) != 0) {
      DAS_LOG(KxDASLogger::eSeverityError, "Getting configuration settings from das.ini has failed");
      return;
    }
  } else {
    KxErrorCode rc = 0;
    try {
      rc = m_tProxy->GetDASConfig(fresh);
    } catch (const std::exception&) {
      // Turns an exception into a non-zero code, so both kinds of failure take the same way out.
      rc = 0xFFFFFFFF;
    }
    if (rc != 0) {
      DAS_LOG(KxDASLogger::eSeverityError, "Getting configuration settings from Policy Server has failed");
      return;
    }
  }
  KxDASScheduler* scheduler = nullptr;
  {
    // The check and the replacement share one hold of the lock, so another thread's
    // MayUpdate(false) cannot slip in between.
    std::lock_guard<KxCriticalSection> lock(m_tLock);
    // A running job holds forest and context pointers: keep them alive.
    if (!m_bMayUpdate) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Configuration reload deferred while a job runs");
      return;
    }
    m_tConfig = fresh;
    m_strSyncServAddr = KxDASToUtf8(m_tConfig.syncServiceAddress);
    LoadForestsLocked();
    scheduler = m_pScheduler;
  }
  // Called with m_tLock released, so that the scheduler's locks and this one are not nested here.
  if (global && scheduler) scheduler->UpdateConfig();
}

// Rebuilds from the record already held, without a new read. It does not look at m_bMayUpdate, so
// the caller has to know that no job holds a forest pointer.
void KxDASConfig::LoadForests() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  LoadForestsLocked();
}

// Needs m_tLock. Entries are added or replaced but not removed, so a host missing from the record
// keeps its old forest; when a host is listed twice, the later entry wins.
void KxDASConfig::LoadForestsLocked() {
  for (const DASDirectoryForest_wt& entry : m_tConfig.forests) {
    auto forest = std::make_unique<KxDASLDAPForest>();
    forest->Hostname(KxDASToUtf8(entry.hostname));
    for (const DASDirectoryForestContext_wt& c : entry.contexts) {
      // Just the value 1 turns custom filters on. With 0 or 2 the context gets two empty filters,
      // whatever the record carries.
      const bool custom = c.useCustomFilters == 1;
      forest->AddContext(KxDASToUtf8(c.context), c.userScope, c.groupScope, c.exclude == 1, c.includeGroupUsers == 1,
                         custom, custom ? KxDASToUtf8(c.userFilter) : std::string(),
                         custom ? KxDASToUtf8(c.groupFilter) : std::string(), c.level);
    }
    for (const DASFilter_wt& f : entry.groupFilters)
      forest->AddGroupFilter(KxDASToUtf8(f.pattern), KxDASToUtf8(f.replace), f.type);
    for (const DASFilter_wt& f : entry.userFilters)
      forest->AddUserFilter(KxDASToUtf8(f.pattern), KxDASToUtf8(f.replace), f.type);
    // A new host gets a null slot here, and deleting null does nothing. The unique_ptr keeps the
    // new forest until the old one is gone, so neither leaks.
    KxDASLDAPForest*& slot = m_tForests[forest->Hostname()];
    delete slot;
    slot = forest.release();
    slot->Validate();
  }
}

// Callers hold m_tLock, so the two statuses and twelve counters form one consistent snapshot. UID
// mode logs it as 14 lines; framework mode sends it as one record.
void KxDASConfig::SetStatus(DASStatusType dsStatus, DASStatusType ssStatus) {
  DASStatus_wt status;
  status.timestamp = static_cast<std::uint32_t>(KxDASLogger::GetUTCTimestamp());
  status.dsStatus = dsStatus;
  status.ssStatus = ssStatus;
  status.groupsProcessed = m_ulGrpProcessed;
  status.groupsAdded = m_ulGrpAdded;
  status.groupsDeleted = m_ulGrpDeleted;
  status.groupsModified = m_ulGrpModified;
  status.groupsFiltered = m_ulGrpFiltered;
  status.usersProcessed = m_ulUsrProcessed;
  status.usersAdded = m_ulUsrAdded;
  status.usersDeleted = m_ulUsrDeleted;
  status.usersModified = m_ulUsrModified;
  status.usersFiltered = m_ulUsrFiltered;
  status.usersFilteredNoEmail = m_ulUsrFilteredNoEmail;
  status.usersFilteredBadEmail = m_ulUsrFilteredBadEmail;
  if (m_SupportUIDService) {
    const KxDASLogger::ErrorSeverity info = KxDASLogger::eSeverityInfo;
    DAS_LOG(info, "Current Status DAS Status  = " << static_cast<int>(dsStatus));
    DAS_LOG(info, "Current Status Sync Status = " << static_cast<int>(ssStatus));
    DAS_LOG(info, "Current Status groupsProcessed = " << status.groupsProcessed);
    DAS_LOG(info, "Current Status groupsAdded = " << status.groupsAdded);
    DAS_LOG(info, "Current Status groupsDeleted = " << status.groupsDeleted);
    DAS_LOG(info, "Current Status groupsModified = " << status.groupsModified);
    DAS_LOG(info, "Current Status groupsFiltered = " << status.groupsFiltered);
    DAS_LOG(info, "Current Status usersProcessed = " << status.usersProcessed);
    DAS_LOG(info, "Current Status usersAdded = " << status.usersAdded);
    DAS_LOG(info, "Current Status usersDeleted = " << status.usersDeleted);
    DAS_LOG(info, "Current Status usersModified = " << status.usersModified);
    DAS_LOG(info, "Current Status usersFiltered = " << status.usersFiltered);
    DAS_LOG(info, "Current Status usersFilteredNoEmail = " << status.usersFilteredNoEmail);
    DAS_LOG(info, "Current Status usersFilteredBadEmail = " << status.usersFilteredBadEmail);
    return;
  }
  // A failed write is repeated whole by the next change.
  try {
    m_tProxy->SetDASStatus(status);
  } catch (const std::exception&) {
  }
}

void KxDASConfig::SetDSStatus(DASStatusType status) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_tDSStatus = status;
  // Both statuses go out each time, so the last synchronisation status is repeated next to the new
  // directory one.
  SetStatus(m_tDSStatus, m_tSSStatus);
  KxDASLogger::s_tLogger.SetDSStatus(status);
}

void KxDASConfig::SetSSStatus(DASStatusType status) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_tSSStatus = status;
  SetStatus(m_tDSStatus, m_tSSStatus);
  KxDASLogger::s_tLogger.SetSSStatus(status);
}

// Needs m_tLock. Both receivers get the running totals, not the latest increments.
void KxDASConfig::ReportCountersLocked() {
  SetStatus(m_tDSStatus, m_tSSStatus);
  KxDASLogger::s_tLogger.SetDASCounters(
      m_ulGrpProcessed, m_ulGrpAdded, m_ulGrpDeleted, m_ulGrpModified, m_ulGrpFiltered, m_ulUsrProcessed, m_ulUsrAdded,
      m_ulUsrDeleted, m_ulUsrModified, m_ulUsrFiltered, m_ulUsrFilteredNoEmail, m_ulUsrFilteredBadEmail);
}

void KxDASConfig::ResetCounters() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_ulGrpProcessed = m_ulGrpAdded = m_ulGrpDeleted = m_ulGrpModified = m_ulGrpFiltered = 0;
  m_ulUsrProcessed = m_ulUsrAdded = m_ulUsrDeleted = m_ulUsrModified = m_ulUsrFiltered = 0;
  m_ulUsrFilteredNoEmail = m_ulUsrFilteredBadEmail = 0;
  // The zeros are reported too, so receivers do not keep showing the previous totals.
  ReportCountersLocked();
}

void KxDASConfig::SetDASCounters(std::uint32_t grpProcessed, std::uint32_t grpAdded, std::uint32_t grpDeleted,
                                 std::uint32_t grpModified, std::uint32_t grpFiltered, std::uint32_t usrProcessed,
                                 std::uint32_t usrAdded, std::uint32_t usrDeleted, std::uint32_t usrModified,
                                 std::uint32_t usrFiltered, std::uint32_t usrFilteredNoEmail,
                                 std::uint32_t usrFilteredBadEmail) {
  // The arguments are increments on top of the totals since the last reset. The sums are 32-bit
  // and wrap: 4294967295 plus 1 is reported as 0.
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_ulGrpProcessed += grpProcessed;
  m_ulGrpAdded += grpAdded;
  m_ulGrpDeleted += grpDeleted;
  m_ulGrpModified += grpModified;
  m_ulGrpFiltered += grpFiltered;
  m_ulUsrProcessed += usrProcessed;
  m_ulUsrAdded += usrAdded;
  m_ulUsrDeleted += usrDeleted;
  m_ulUsrModified += usrModified;
  m_ulUsrFiltered += usrFiltered;
  m_ulUsrFilteredNoEmail += usrFilteredNoEmail;
  m_ulUsrFilteredBadEmail += usrFilteredBadEmail;
  ReportCountersLocked();
}

void KxDASConfig::ConfigCallback(KxCallback*) {
  // Checking here spares the read while a job runs; UpdateConfiguration checks again because the
  // flag may change during the read. A notice that comes while updates are off is dropped, not
  // queued.
  if (MayUpdate()) UpdateConfiguration(true);
}

// A new connection counts as a change and reads everything again. Other states are ignored, so a
// lost connection leaves the last settings in force.
void KxDASConfig::ConnectionCallback(KxConnectionStatus status) {
  if (status == KxRemoteObject::CONNECTED) ConfigCallback(&m_tConnectionCallback);
}

void KxDASConfig::PrintSelf(std::ostream& stream, PrintSelfLevel) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  // The cast makes a byte-sized value print as a number instead of a character.
  stream << "    Days: " << static_cast<unsigned>(m_tConfig.days) << std::endl;
  stream << "    Start Hour: " << static_cast<unsigned>(m_tConfig.startHour) << std::endl;
  stream << "    End Hour: " << static_cast<unsigned>(m_tConfig.endHour) << std::endl;
  stream << "    Synchronization service " << std::endl;
  stream << "\t     Address: " << m_strSyncServAddr << std::endl;
  stream << "         Port: " << m_tConfig.syncServicePort << std::endl;
  stream << "    Directory Server Forests " << std::endl;
  // The lock is still held, so a reload cannot free a forest while it prints.
  for (auto& entry : m_tForests) entry.second->PrintSelf(stream, eGeneral);
  m_pDSConfig->PrintSelf(stream, eGeneral);
}
