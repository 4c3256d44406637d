#ifndef KXDASSCHEDULER_H
#define KXDASSCHEDULER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "KxAutoEvent.h"
#include "KxDASRecordsCache.h"
#include "KxDASRestService.h"
#include "KxDASTypes.h"
#include "KxDAServiceTypes.h"
#include "KxErrorCode.h"
#include "KxMutex.h"
#include "KxQueuedThreadPool.h"
#include "KxRunnable.h"
#include "KxTimeAndDate.h"

class KxDASConfig;
class KxDASConfigMonitor;
class KxDASIniParams;
class KxLdapConfig;
namespace httpserver {
class webserver;
}

// The directory agent's scheduler. It owns the agent's one queued thread
// pool and runs on it its scheduling loop: the next update time from the
// configured weekdays and hour window, then a wait for that time or for an
// outside request (DoUpdate, DoReset, a reload), and one job at a time on
// the loop's own thread. The backup-restore job is paused before each job,
// configuration changes are deferred during it, and the per-server storages
// are released after it. When the status logger turns fatal, the loop logs
// "DAS exits" and ends the process (kstr::Exit, status 0).
//
// Threads: Start, Stop and destruction on the service thread; requests on
// any thread; the loop on a pool thread. Lock order: m_tMutex, then the
// LDAP configuration's or the logger's lock.
class KxDASScheduler : public KxRunnable {
 public:
  KxDASScheduler(KxDASConfig& config, KxDASIniParams& params);
  ~KxDASScheduler() override;
  KxDASScheduler(const KxDASScheduler&) = delete;
  KxDASScheduler& operator=(const KxDASScheduler&) = delete;

  // 0, or 0xFFFFFFFF after a fatal line when the loop or the backup-restore
  // job cannot be queued.
  KxErrorCode Start();
  // The scheduling loop (on the pool).
  void Run() override;
  // Stops the jobs and the loop, waits for the loop (when it was queued) and
  // stops the pool. A second call returns at once.
  void Stop() override;
  bool IsRunning();

  KxErrorCode GetStatus(DASStatusData& status);
  // A reload request: taken only while no job is queued or running.
  void UpdateConfig();
  int UpdateConfigCalls() const { return m_updateConfigCalls.load(); }
  // Queue an update or reset of `strServer` (empty: every server); 0xFFFFFFFF
  // while another job is queued or running.
  KxErrorCode DoUpdate(const std::string& strServer, unsigned short usPort);
  KxErrorCode DoReset(const std::string& strServer, unsigned short usPort);
  // Sets the record attribute names from the LDAP configuration and the ini
  // file (re-read first when asked); 0xFFFFFFFF for directory type 99.
  KxErrorCode UpdateFieldNames(bool bReadIniFile);
  bool ScheduleNext(KxTimeAndDate& tPrev, KxTimeAndDate& tNext, KxRunnable** ppRunnable);
  // The schedule rule: the next time in the window on an allowed weekday;
  // false for a weekday mask outside 1..127.
  static bool GetNextTime(const KxTimeAndDate& tCurrent, std::uint16_t usDaysMask, std::uint16_t usStartMinutes,
                          std::uint16_t usEndMinutes, bool bRandomize, KxTimeAndDate& tResult);

  // Remote requests, answered on the caller's thread; the outcome is in
  // `status`, the result always 0. Missing credentials, port and context
  // come from the configured server. A Find name is escaped (RFC 4515)
  // before it enters the search filter; the request's filter is taken as
  // an LDAP filter. A Test of an unknown server name gives DAS_ERROR.
  KxErrorCode DoTest(const std::string& server, unsigned short port, const std::string& user,
                     const std::string& password, const std::string& context, DASTestStatus& status);
  KxErrorCode DoQuery(const std::string& server, unsigned short port, const std::string& user,
                      const std::string& password, const std::string& context, const std::string& filter,
                      DASTestStatus& status, StringList_t& result);
  KxErrorCode DoFind(const std::string& server, unsigned short port, const std::string& user,
                     const std::string& password, const std::string& context, const std::string& filter,
                     const std::string& name, DASSearchType searchType, DASTestStatus& status, StringList_t& result);
  static void GetCredentials(const KxLdapConfig& config, const std::string& server, std::string& user,
                             std::string& password, std::string& context, unsigned short port);
  // "", "domain", "user" and "group" become the configured filters.
  static void GetFilter(const KxLdapConfig& config, std::string& filter);
  // The Find filter for one search type ("(&" filter term ")").
  void AdjustFilter(const KxLdapConfig& config, DASSearchType searchType, const std::string& name,
                    const std::string& filter, std::string& filterOut) const;
  // RFC 4515 escaping of a value inside a filter.
  static std::string EscapeFilterValue(const std::string& value);

  // Re-reads "das.ini" into the parameter set under the scheduler's lock,
  // so that it never meets UpdateFieldNames changing the attribute names
  // the reader's defaults are built from.
  KxErrorCode ReReadIniFile();

  KxDASConfig& GetDASConfiguration() { return m_tDASConfig; }
  kstr::NVC::Base::KxQueuedThreadPool* GetThreadPool() { return m_pPool.get(); }
  // UID mode: the configuration monitor once Start made it, else null.
  KxDASConfigMonitor* GetConfigMonitor() { return m_pDASConfigMonitor.get(); }

  // Threads the pool gets for MaxThreads: MaxThreads + 1, but at least one
  // more than the loop, the backup-restore job and (UID mode) the
  // configuration monitor hold.
  static int PoolThreads(unsigned short usMaxThreads, bool bUIDMode);

  // The port of the REST trigger's HTTP server when das.ini's
  // RestListenPort sets none (5003; tests use free ones, 0 lets the system
  // choose).
  static constexpr std::uint16_t kRestPort = 5003;
  static void SetRestPort(std::uint16_t usPort) { s_usRestPort = usPort; }

  KxDASConfig& m_tDASConfig;

 private:
  KxErrorCode Queue(bool bReset, const std::string& strServer, unsigned short usPort);
  void ExecuteCurrentTask();
  void DeleteCurrentTask();

  KxAutoEvent m_tStopEvent;
  KxAutoEvent m_tQueueEvent;
  KxMutex m_tMutex{""};
  bool m_bRunning = false;
  std::atomic<bool> m_bConfigUpdate{false};
  std::unique_ptr<kstr::NVC::Base::KxQueuedThreadPool> m_pPool;
  KxDASIniParams& m_tDASIniParams;
  std::atomic<KxRunnable*> m_pCurrentTask{nullptr};
  std::uint16_t m_usDays = 0;
  std::uint16_t m_usStartMinutes = 0;
  std::uint16_t m_usEndMinutes = 0;
  // The loop was queued, so Stop has an end to wait for.
  bool m_bLoopQueued = false;
  // Stop ran: a later call returns at once.
  std::atomic<bool> m_bStopped{false};
  std::unique_ptr<KxDASConfigMonitor> m_pDASConfigMonitor;
  std::atomic<int> m_updateConfigCalls{0};
  KxDASRecordsCache m_browseCache;
  // UID mode: the REST trigger and, once Start made it, its HTTP server.
  KxDASRestService m_resthttpsource;
  std::unique_ptr<httpserver::webserver> m_webserver;
  static std::atomic<std::uint16_t> s_usRestPort;

  void StartRestServer();
};

#endif
