#ifndef RULEDESK_CATENGINEMGR_H
#define RULEDESK_CATENGINEMGR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ApiDefinitions.h"
#include "DbMgr.h"
#include "ICatEngineMgr.h"
#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogger.h"

class CustomDBBuilder;

namespace CatEngineMgrExceptions {

// A custom database could not be built or loaded.
class CustomBuildError : public std::logic_error {
 public:
  explicit CustomBuildError(const char* what) : std::logic_error(what) {}
  explicit CustomBuildError(const std::string& what) : std::logic_error(what) {}
  CustomBuildError(const CustomBuildError&) = default;
};

}  // namespace CatEngineMgrExceptions

// The categorisation-engine manager: builds a custom category database file
// from the API's categories, URLs and address ranges, has the engine daemon
// load it, archives it as healthy, and falls back to the newest healthy copy
// when the engine refuses it. At start-up it has the daemon load the master
// database and the newest healthy custom database.
//
// The engine's address, port and master database come from the API
// server's ini settings when the object is made; the constructor also sets
// the engine client's time-out. Registered for inspection as
// "RuleDesk.CatEngineMgr" while it lives.
//
// The start-up loads that fail (the engine not up yet, or refusing) are
// tried again from Start on, on a thread of the manager's, after a back-off
// that doubles up to its most, until the engine has them or the manager
// stops; a later build's successful load makes the custom one moot. While a
// load is outstanding the health reports it, not "OK".
//
// Threads: builds and the retried loads are serialised by a lock that
// covers the load and the fallback; GetStatus and HandleInspection take no
// lock of a build and may run beside one; Shutdown may be called from any
// thread and stops a running build between items and the retries. Init
// runs before any build.
class CatEngineMgr : public ICatEngineMgr, public kstr::diag::KxInspectable {
 public:
  explicit CatEngineMgr(const std::string& dbPath);
  ~CatEngineMgr() override;
  CatEngineMgr(const CatEngineMgr&) = delete;
  CatEngineMgr& operator=(const CatEngineMgr&) = delete;

  // Loads the master database, sets up the directory and pulls the newest
  // healthy custom database back; failures are logged, never raised.
  void Init() override;
  // Starts retrying the start-up loads that failed.
  void Start() override;
  // Stop and Shutdown end the running state for good: later builds name a
  // file but add nothing, write nothing and load nothing. Stop (the owner's
  // thread) also waits for the retry of the start-up loads to end.
  void Stop() override;
  void Shutdown() override;
  void Install() override;
  void Uninstall() override;
  void Upgrade() override;

  // Builds a new database from `data` and returns its file name. With
  // `loadAfterBuild` the engine loads it and it is archived as healthy; when
  // the load fails the newest healthy copy is brought back and
  // CustomBuildError raised. Other failures leave as their own exceptions.
  std::string BuildCustomDatabase(std::unique_ptr<ApiDefinitions::BuildCategoryData_t> data,
                                  bool loadAfterBuild) override;
  // A styled JSON object whose "Cat Engine Health" names the engine's state
  // or why it could not be asked. The engine is given at most 3 s (less
  // when ApiLoadTimeoutSec is less); one silent that long "does not answer".
  void GetStatus(std::string& status) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Feed one part of `data` to the builder; a refused category or URL is
  // logged and the next one added; an unreadable or mixed-family range is
  // logged and skipped.
  void AddCategories(CustomDBBuilder& builder, const ApiDefinitions::BuildCategoryData_t& data);
  void AddURLs(CustomDBBuilder& builder, const ApiDefinitions::BuildCategoryData_t& data);
  void AddIPs(CustomDBBuilder& builder, const ApiDefinitions::BuildCategoryData_t& data);

  // Looks the first URL and the first range of `data` up in the loaded
  // database; raises when an expected category is missing.
  void TestDb(const ApiDefinitions::BuildCategoryData_t& data);

  const DbMgr& GetDbManager() const { return *m_pDbManager; }

  // The wait before the first retry of the start-up loads, doubled at each
  // retry up to `most` (1 s and 60 s unless set; before Start).
  void SetRetryBackOff(std::chrono::milliseconds first, std::chrono::milliseconds most) {
    m_firstBackOff = first;
    m_mostBackOff = most;
  }

 private:
  // The engine's state, or why it could not be asked; an outstanding load's
  // failure when the engine says "OK".
  std::string QueryEngineStatus();
  // The start-up loads asked for (the custom one only while still
  // outstanding); each records its failure or its success.
  void LoadAtStart(bool master, bool custom);
  void RetryLoads();
  void SetLoadFailure(std::string* slot, const std::string& text);

  kstr::diag::KxLogger m_logger;
  std::atomic<bool> m_shutdown{false};
  std::string m_masterDbPath;
  std::unique_ptr<DbMgr> m_pDbManager;
  KxCriticalSection m_lock;
  std::string m_catEngineIp;
  std::string m_catEnginePort;

  std::mutex m_stateLock;  // guards the four below; with m_wake for the retry waits
  std::condition_variable m_wake;
  std::string m_masterFailure;  // the master load's failure while outstanding
  std::string m_customFailure;  // the custom load's failure while outstanding
  bool m_masterPending = false;
  bool m_customPending = false;
  std::thread m_retry;
  std::chrono::milliseconds m_firstBackOff{1000};
  std::chrono::milliseconds m_mostBackOff{60000};
};

#endif
