#ifndef KXBROKERAGENT_H
#define KXBROKERAGENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "IRole.h"
#include "IView.h"
#include "IWebFiltering.h"
#include "IWorkspace.h"
#include "KxAgent.h"
#include "KxBrokerNotify.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxOutage.h"
#include "KxSingleton.h"
#include "Mutex.h"

// The filtering service's one client of the policy broker. It finds a broker
// through the broker daemon's configuration service ("KxArbiterConfig"),
// holds a workspace and a view of the latest data, turns the broker's change
// notifications into reloads of the registered callbacks (KxBrokerNotify)
// and rebuilds the connection when the broker reports it out of sync.
//
// Readers hold GetViewLock() from GetView() to their last read; the
// notification thread holds it while it replaces or advances the view and
// releases it before the callbacks run (lock order: the registry's lock
// before the view lock). Counters and flags are atomics: HandleException runs
// on any thread.
//
// A broker that answers while its policy database is down does not end the
// service's start: the asynchronous (boot) agent waits for the database,
// trying again after 1 s, then twice as long each time up to 60 s, and logs
// the broker's cause before each wait; its inspection ("BrokerConnection")
// says what it waits for. A stop signal pending meanwhile (SIGINT, SIGTERM,
// blocked by the host until the service has opened) ends the wait.
//
// A running agent that loses its broker (or the broker its database) tries
// to reconnect after 1 s, then twice as long each time up to 8 s, and at
// once when a ping is answered again. The process keeps one record of the
// broker's outage (Outage()), and whatever meets it tells it through that
// record: a reconnection, a notification whose view update fails, a
// database save (KxDBSaver), a loader reading the view (HandleException;
// the loader's own lines and events go at debug level or are left out).
// The log tells the failure that opens such an outage (error), a few more
// a minute at most while it lasts, and its end once, from whichever path
// succeeds first ("Connected to Policy Broker" from a reconnection, else
// Answered's line); the other failures go at debug level. Only
// reconnections step the pace of the attempts.
class KxBrokerAgent : public KxAgent,
                      public KxBrokerNotify,
                      public kstr::PolicyBroker::IWorkspace::ISimpleNotify,
                      public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(KxBrokerAgent)

  // Connects at once (asynchronously, to the listed brokers), waiting for a
  // broker's database as above. Throws kstr::InvalidState ("init", "Failed
  // to connect to Broker Server") when no broker could be reached or a stop
  // ended the wait, after logging the cause at error level; lets the
  // messaging framework's KxCommException through when the configuration
  // service is missing.
  KxBrokerAgent();
  // writeRequired: only the broker of the connection record; async: wait for
  // the first connection through the library's retrying creator.
  KxBrokerAgent(bool writeRequired, bool async);
  ~KxBrokerAgent() override;

  // The published agent. Throws kstr::InvalidState when there is none.
  static KxBrokerAgent& itself();
  // Shuts down and deletes `brokerAgent` unless it is the published agent.
  static void ShutdownIfNotItself(KxBrokerAgent*& brokerAgent);

  void setYourself() override;
  void init() override;
  // Stops change notifications; workspace and view stay until destruction.
  void shutdown() override;
  virtual void init(bool writeRequired, bool async);

  // True when a workspace and view were installed.
  bool ConnectOM();
  bool ConnectOM(bool writeRequired, bool async);

  kstr::Mutex& GetViewLock() { return m_viewLock; }
  // The current view (possibly stale while a reconnection is pending). Throws
  // kstr::InvalidState when none exists and none is pending.
  kstr::PolicyBroker::IViewPtr GetView();
  // The web-filtering root, its root role, and the super-administrator role
  // (the root role's first sub-role). Throw kstr::InvalidState when the
  // model lacks them.
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IWebFiltering> GetWebFiltering();
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> GetKestrionRole();
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> GetSARole();

  // Counts and logs a broker exception caught by any caller; an out-of-sync
  // one (the broker, or its database, away) makes the next notification
  // reconnect and is told through the outage record. Returns the level it
  // was logged at. Never throws.
  kstr::diag::KxLevel HandleException(const std::exception& ex);
  // The same for a caller that logs `ex` itself: counts it at debug level
  // and returns the level of the caller's line, as OutageLevel.
  kstr::diag::KxLevel NoteException(const std::exception& ex, kstr::diag::KxLevel usual);

  // The broker's outage as this process sees it (tests reset it).
  static KxOutage& Outage();
  // The broker answered a path that has the record (a save's check-in, a
  // view update): ends the outage on record, and when its start was told,
  // tells the end: "The policy broker answers again: <what> succeeded".
  // Never throws.
  static void Answered(const char* what);
  // A load that read the view without a failure: Answered, unless the view
  // awaits a new workspace (its reads may have come from what the client
  // held, not from the broker). Never throws.
  void Loaded(const char* what);
  // Whether `ex` says the broker (or its database) is away: an out-of-sync
  // exception.
  static bool IsOutage(const std::exception& ex);
  // Notes `ex` in the outage record when it is an out-of-sync exception
  // (KxOutage::Met: the pace of reconnections stands) and returns the level
  // of a line about it: `usual` when the record tells it now (or for any
  // other exception), else debug; debug, and nothing noted, for a call the
  // service's own stop ended. Never throws.
  static kstr::diag::KxLevel OutageLevel(const std::exception& ex, kstr::diag::KxLevel usual);

  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests only: how the wait for a broker's database pauses between
  // attempts (given each wait; false ends the wait as a stop does). Null
  // puts back the real pause, which watches for a pending stop signal.
  using Pause = std::function<bool(std::chrono::milliseconds)>;
  static void SetPauseForTesting(Pause pause);

  // Notification thread of the client library. Neither lets an exception
  // through (they are logged).
  void OnException(const std::exception& ex) override;
  void OnDataChange(kstr::PolicyBroker::ChangeRecordColConstPtr pChanges) override;

  // The current workspace (null before the first connection); the database
  // saver asks it whether the broker is a read-only replica. Hold the view
  // lock while using it.
  kstr::PolicyBroker::IWorkspacePtr GetWorkspace() { return m_pWorkspace; }
  bool IsNewWorkspaceNeeded() const { return m_newWorkspaceNeeded.load(); }

 private:
  void OnExceptionImpl(const std::exception& ex);
  void OnDataChangeImpl(const kstr::PolicyBroker::ChangeRecordColConstPtr& pChanges);
  // Runs every callback after a reconnection, else the queued ones.
  void RunCallbacks();
  void SetState(const std::string& state);
  // HandleException with the level of its first line.
  void CountException(const std::exception& ex, kstr::diag::KxLevel level);

  std::atomic<bool> m_shutdown{false};
  std::atomic<bool> m_newWorkspaceNeeded{true};
  std::atomic<bool> m_reconnected{false};
  // Outage(): the pace of reconnections and what the log tells.
  KxOutage& m_outage;
  kstr::Mutex m_viewLock;
  kstr::PolicyBroker::IWorkspacePtr m_pWorkspace;
  kstr::PolicyBroker::IViewPtr m_pView;
  // The workspace replaced by the last reconnection (see ConnectOM).
  kstr::PolicyBroker::IWorkspacePtr m_retiredWorkspace;
  std::atomic<std::uint32_t> m_nbrTotalExceptions{0};
  std::atomic<std::uint32_t> m_nbrOutOfSyncExceptions{0};
  std::atomic<std::uint32_t> m_nbrInvalidOpExceptions{0};
  // What the last ConnectOM met: its last failure, and the last failure of
  // a broker that answered without its database (empty when none did).
  std::string m_connectFailure;
  std::string m_databaseFailure;
  // The connection's state for the inspection; under m_stateLock.
  kstr::Mutex m_stateLock;
  std::string m_state{"connecting"};
  kstr::diag::KxLogger m_logger;
  kstr::PolicyBroker::IWorkspace::SimpleNotifyWrapper m_notifyWrapper;
};

#endif
