#ifndef KXDASCONFIG_H
#define KXDASCONFIG_H

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "KxCriticalSection.h"
#include "KxDASLDAPForest.h"
#include "KxDirectoryServiceConfig.h"
#include "KxLdapConfig.h"
#include "KxMethodCallback.h"
#include "KxPrintSelf.h"
#include "KxSmartProxy.h"
#include "Services/KxDASConfigurationBase.h"

class KxDASIniParams;
class KxDASScheduler;

// The directory agent's run-time configuration: schedule, synchronisation
// service, one validated forest per directory server, the LDAP
// configuration, and the statuses and counters it reports on every change.
// UID mode reads das.ini and das.json and writes the status to the log;
// framework mode reads and writes through the configuration accessor and
// reloads on its notices.
//
// Thread-safe: m_tLock guards every field and is held for the whole of a
// status or counter change (before the status logger's mutex). A reload
// never frees a forest while a job may use it: while MayUpdate() is false
// UpdateConfiguration changes nothing. Forest pointers stay valid until the
// next reload that runs.
class KxDASConfig : public KxPrintSelf {
 public:
  typedef std::map<std::string, KxDASLDAPForest*> ForestMap_t;

  explicit KxDASConfig(bool supportUIDService);
  ~KxDASConfig() override;
  KxDASConfig(const KxDASConfig&) = delete;
  KxDASConfig& operator=(const KxDASConfig&) = delete;

  void SetIniParams(const KxDASIniParams* params);
  const KxDASIniParams& GetIniParams();
  void SetScheduler(KxDASScheduler* scheduler);

  std::uint8_t GetDays();
  unsigned short GetStartHour();
  unsigned short GetEndHour();
  unsigned short GetSyncServPort();
  std::string GetSyncServAddress();
  KxDASLDAPForest* GetForest(const std::string& hostname);
  KxDirectoryServiceConfig& GetDSConfig();
  KxLdapConfig& getLdapConfig();

  bool MayUpdate();
  void MayUpdate(bool mayUpdate);

  // Reads a fresh record and rebuilds every forest; `global` also tells the
  // scheduler. Deferred (nothing changes) while MayUpdate() is false.
  void UpdateConfiguration(bool global);
  void LoadForests();

  void SetDSStatus(DASStatusType status);
  void SetSSStatus(DASStatusType status);
  void ResetCounters();
  void SetDASCounters(std::uint32_t grpProcessed, std::uint32_t grpAdded, std::uint32_t grpDeleted,
                      std::uint32_t grpModified, std::uint32_t grpFiltered, std::uint32_t usrProcessed,
                      std::uint32_t usrAdded, std::uint32_t usrDeleted, std::uint32_t usrModified,
                      std::uint32_t usrFiltered, std::uint32_t usrFilteredNoEmail, std::uint32_t usrFilteredBadEmail);

  void ConfigCallback(KxCallback* callback);
  void ConnectionCallback(KxConnectionStatus status);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 private:
  void SetStatus(DASStatusType dsStatus, DASStatusType ssStatus);
  void LoadForestsLocked();
  void ReportCountersLocked();

  KxCriticalSection m_tLock;
  KxSmartProxy<KxDASConfigurationBase> m_tProxy;
  DASConfig_wt m_tConfig;
  std::shared_ptr<KxLdapConfig> m_tLdapConfig;
  std::unique_ptr<KxDirectoryServiceConfig> m_pDSConfig;
  const KxDASIniParams* m_pIniParams = nullptr;
  KxMethodConnectionCallback<KxDASConfig> m_tConnectionCallback;
  KxMethodCallback<KxDASConfig> m_tConfigCallback;
  std::string m_strSyncServAddr;
  ForestMap_t m_tForests;
  DASStatusType m_tDSStatus = STATUS_NONE;
  DASStatusType m_tSSStatus = STATUS_NONE;
  std::uint32_t m_ulGrpProcessed = 0;
  std::uint32_t m_ulGrpAdded = 0;
  std::uint32_t m_ulGrpDeleted = 0;
  std::uint32_t m_ulGrpModified = 0;
  std::uint32_t m_ulGrpFiltered = 0;
  std::uint32_t m_ulUsrProcessed = 0;
  std::uint32_t m_ulUsrAdded = 0;
  std::uint32_t m_ulUsrDeleted = 0;
  std::uint32_t m_ulUsrModified = 0;
  std::uint32_t m_ulUsrFiltered = 0;
  std::uint32_t m_ulUsrFilteredNoEmail = 0;
  std::uint32_t m_ulUsrFilteredBadEmail = 0;
  bool m_bMayUpdate = true;
  const bool m_SupportUIDService;
  KxDASScheduler* m_pScheduler = nullptr;
};

#endif
