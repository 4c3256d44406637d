#ifndef KXDASDIRSVC_H
#define KXDASDIRSVC_H

#include <functional>
#include <string>

#include "KxErrorCode.h"
#include "KxLdapConfig.h"
#include "KxLdapServerConfig.h"
#include "KxMutex.h"

class KxDASConfig;
class KxDASIniParams;
class KxDASScheduler;

// One run of the directory agent over the configured servers: the update
// job (KxDASDirSvcWork) or the reset job (KxDASDirSvcReset). The frame
// copies the server list at the start, processes the servers in their
// case-insensitive order, reports each outcome, post-processes, and runs a
// reset of its own when a run over new servers failed or produced nothing.
//
// Start runs on the scheduler's thread; Stop and IsRunning may be called
// from any thread (the pipeline tasks poll IsRunning). Lock order: the
// task's mutex, then the job's.
class KxDASDirSvc {
 public:
  enum Status { eIdle = 0, eInProcess = 1, eConnected = 2, eInQuery = 3, eHasError = 4 };
  enum Kind { eUpdate, eReset };
  // A test's job body, run by Run in place of Start.
  typedef std::function<void(KxDASDirSvc& job)> Body_t;

  explicit KxDASDirSvc(KxDASScheduler& scheduler);
  virtual ~KxDASDirSvc();
  KxDASDirSvc(const KxDASDirSvc&) = delete;
  KxDASDirSvc& operator=(const KxDASDirSvc&) = delete;

  virtual void Stop();
  virtual void Start();
  // One server: 0 on success, anything else on failure.
  virtual KxErrorCode ProcessServer(KxLdapServerConfig& rServer, KxDASConfig& rConfig) = 0;
  virtual KxErrorCode PostProcess() { return 0; }
  virtual bool IsReset() const = 0;

  // What the scheduler's task runs: the installed test body (with the
  // running flag set) or Start.
  void Run();

  void SetServername(const std::string& strAddr, unsigned short usPort);
  std::string GetServername();
  unsigned short GetPort();
  Kind GetKind() const { return IsReset() ? eReset : eUpdate; }
  Status GetStatus();
  void SetStatus(Status tStatus);
  // Running and the status logger not in its critical state.
  bool IsRunning();
  // Stop was called (whatever the logger's state).
  bool IsStopped();
  // Clears the running flag; the caller holds GetLock().
  void DoStop() { m_bRunning = false; }
  // Runs a reset when a server is new (or none is configured); false when
  // the job no longer runs.
  bool CheckReset(KxLdapConfig::serverMap_t& rMap, const KxDASIniParams& rParams);

  KxDASScheduler& GetScheduler() const { return m_tScheduler; }
  KxMutex& GetLock() { return m_tMutex; }

  // Installs the body every job's Run runs (null: Start). Tests.
  static void SetTestBody(Body_t body);

 protected:
  // A reset job on this thread, independent of this job's stop.
  void RunNestedReset();
  // Asks Start to wake the backup job once the run is over. Waking it from
  // PostProcess let its delivery check clear the backup before Start read
  // whether anything was sent, and Start then deleted good snapshots.
  void WakeBackupAfterRun() { m_bWakeBackup = true; }

 private:
  KxMutex m_tMutex{""};
  Status m_tStatus = eIdle;
  KxErrorCode m_tErrorCode = 0;
  KxDASScheduler& m_tScheduler;
  bool m_bRunning = false;
  std::string m_strAddr;
  unsigned short m_usPort = 0;
  bool m_bWakeBackup = false;  // Start's thread only
};

// The local time in the C library's "%c" form.
std::string KxDASNowText();

#endif
