#ifndef KXQUOTAAGENT_H
#define KXQUOTAAGENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>

#include "KxAgent.h"
#include "KxCriticalSection.h"
#include "KxDirectoryPath.h"
#include "KxEvent.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxNameGroupSurfer.h"
#include "KxPrintSelf.h"
#include "KxQuotaData.h"
#include "KxSingleton.h"
#include "KxSleep.h"
#include "KxSmartPointer.h"
#include "KxThread.h"
#include "KxUser.h"
#include "KxWkStaNetWorkSurfer.h"

class KxBStream;

// The persistence file, in the service's working directory.
extern const char* const surferFile;

// Counts the quota minutes each named user and each workstation address
// used today against the quota configuration, reconciles them with the state
// server, keeps them across a restart of the same day ("quota_surfers.bak",
// written every even minute by the cleanup thread) and clears them each
// night.
//
// Threading: the quota operations run on request threads. The user-table
// lock is always taken before the workstation-table lock; both are
// re-entrant. State-server reads happen under a table lock, so a slow server
// delays that table's callers by up to the state agent's two time-outs.
class KxQuotaAgent : public KxAgent, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::unordered_map<KxUser, KxNameGroupSurfer, KxDirectoryPath::KxDirectoryPathHasher> UserQuota_t;
  typedef std::unordered_map<KxInetAddress, KxWkStaNetWorkSurfer, hash_KxInetAddress, eq_KxInetAddress>
      WkStationQuota_t;

  // Persists at every even minute and clears the tables at the first wake
  // after 23:59:53. Stop() ends a running sleep at once.
  class KxQuotaAgentCleanup : public KxThread {
   public:
    KxQuotaAgentCleanup(KxQuotaAgent& agent, KxEvent& started);
    ~KxQuotaAgentCleanup() override;
    void Run() override;
    void Stop() override;

   private:
    std::atomic<bool> m_stop{false};
    KxQuotaAgent& m_myQuotaAgent;
    KxEvent& m_myStartedIndicator;
    KxSleep m_mySleeper;
    kstr::diag::KxLogger m_logger;
  };

  KX_SINGLETON_SLOT(KxQuotaAgent)

  // `runUnitTests` true: a configuration set directly (KxQuotaData_Test);
  // false: loaded from the policy broker, which must be reachable now.
  explicit KxQuotaAgent(bool runUnitTests);
  ~KxQuotaAgent() override;
  KxQuotaAgent(const KxQuotaAgent&) = delete;
  KxQuotaAgent& operator=(const KxQuotaAgent&) = delete;

  // The published agent, or null.
  static KxQuotaAgent* itself() { return Slot(); }

  void setYourself() override;
  // Reads today's persistence file and starts the cleanup thread.
  void init() override;
  // Stops the cleanup thread and writes the file a last time; without an
  // earlier init it does neither (the tables were never loaded).
  void shutdown() override;

  bool RunsAsUnitTest() const { return m_runUnitTests; }

  // Minutes left for the user at the address: -1 no quota applies, 0 used
  // up (and 0 with neither a named user nor an address).
  virtual short getQuotaTimeAvailable(const KxUser& user, const KxInetAddress& address);
  // Starts a quota session unless one runs; never creates an entry.
  virtual void startQuotaTimeUse(const KxUser& user, const KxInetAddress& address);
  // -1 without an entry; set creates none.
  virtual short getQuotaTimeUsed(const KxUser& user, const KxInetAddress& address);
  virtual void setQuotaTimeUsed(const KxUser& user, const KxInetAddress& address, short minutes);

  // Empties both tables.
  void cleanup();
  // Writes the persistence file whole (temporary file, then rename).
  void persist();
  int save(KxBStream& out);
  int saveSurfingUsers(KxBStream& out);
  int saveSurfingNetworks(KxBStream& out);
  void loadPersistedData();
  int load(KxBStream& in, int allowance);
  int loadSurfingUsers(KxBStream& in, int allowance);
  int loadSurfingNetworks(KxBStream& in, int allowance);

  static int TimeToNextTwoMinInterval();
  KxSmartPointer<KxQuotaData> getQuotaDataContainer() { return m_quotaConfigData; }
  short getQuotaIntervalTime() const { return m_quotaConfigData->getConfigIntervalTime(); }

  void PrintSelf(std::ostream& out, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  std::size_t UserEntries();
  std::size_t WkStaEntries();
  // Files written by persist so far.
  unsigned GetPersistCount() const { return m_persistCount; }

  KxSmartPointer<KxQuotaData> m_quotaConfigData;

 private:
  KxEvent m_cleanupStarted;
  KxCriticalSection m_userCacheCritSec;
  KxCriticalSection m_wkStaNetCacheCritSec;
  UserQuota_t m_currentlySurfingUser;
  WkStationQuota_t m_surfingWkStaNet;
  std::unique_ptr<KxQuotaAgentCleanup> m_cleanupCache;  // null before init and after shutdown
  bool m_runUnitTests;
  kstr::diag::KxLogger m_logger;
  std::atomic<unsigned> m_persistCount{0};
  std::atomic<std::size_t> m_userCount{0};   // table sizes for inspection
  std::atomic<std::size_t> m_wkStaCount{0};
  bool m_printRegistered = false;
};

#endif
