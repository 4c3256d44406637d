#ifndef RULEDESK_BROKERAGENT_H
#define RULEDESK_BROKERAGENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "BrokerNotify.h"
#include "IRole.h"
#include "IView.h"
#include "IWebFiltering.h"
#include "IWorkspace.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxOutage.h"
#include "Mutex.h"

// The API server's connection to the policy broker: one workspace and one
// view of it. It finds a broker through the broker daemon's configuration
// service ("KxArbiterConfig"), turns the broker's change notifications into
// runs of the registered callbacks (BrokerNotify) and reconnects when the
// broker reports the connection out of sync.
//
// Readers hold GetViewLock() from GetView() to their last read; the
// notification thread holds it while it replaces or advances the view and
// releases it before callbacks run (lock order: the registry's lock before
// the view lock). Flags and counters are atomics: HandleException runs on any
// thread.
//
// A lost broker (or a broker without its database) is reconnected to after
// 1 s, then twice as long each time up to 8 s, and at once when a ping is
// answered again. The process keeps one record of the broker's outage
// (Outage()), and every agent tells what it meets through it, the long-lived
// one and each request's alike: the failure that opens an outage (error),
// a few more a minute at most while it lasts, whatever the callers, and its
// end ("Connected to Arbiter Service"); the other failures go at debug
// level. While an outage is open a request's agent does not try the broker
// while another request's agent is alive (it may be waiting for it): it
// fails at once, naming the last failure, so that requests are not queued
// behind each other's waits. The server's own work (releases, commits,
// rebuilds) holds no REST thread: its agents neither count nor fail so.
class BrokerAgent : public BrokerNotify,
                    public kstr::PolicyBroker::IWorkspace::ISimpleNotify,
                    public kstr::diag::KxInspectable {
 public:
  // A reading agent that waits for its first connection asynchronously.
  BrokerAgent();
  // writeRequired: only the broker of the connection record; async: the
  // first connection through the library's retrying creator; forRequest:
  // the agent of one request (fails at once during an outage, above). Does
  // not connect.
  BrokerAgent(bool writeRequired, bool async, bool forRequest = false);

  // Marks its thread, while it exists, as serving a client's request: the
  // REST server holds one around each handler, so that the agents made
  // there, and only those, are requests' (forRequest). Nests.
  class RequestScope {
   public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
    // Whether the calling thread is in one.
    static bool Active();

   private:
    const bool m_outer;
  };
  ~BrokerAgent() override;
  BrokerAgent(const BrokerAgent&) = delete;
  BrokerAgent& operator=(const BrokerAgent&) = delete;

  // Connects. Throws DataBridgeExceptions::ConnectionError "Error thrown in
  // ConnectOM(): " and the last broker's failure (its address and what the
  // library said, e.g. that the broker cannot reach its database) when no
  // broker could be reached (Quiet(): told through the outage record); an
  // exception of the configuration service passes through.
  virtual void Init();
  // Stops change notifications and reconnections and joins every
  // notification thread, a replaced workspace's too; workspaces and view
  // stay until destruction.
  virtual void Shutdown();

  // While a reconnection is pending these return what is held (possibly
  // null); otherwise a missing one throws DataFetchError.
  kstr::PolicyBroker::IWorkspacePtr GetWorkspace();
  kstr::PolicyBroker::IViewPtr GetView();
  // Throw DataFetchError "Failed to get WebFiltering" / "Failed to get Root
  // Role" / "Failed to get SA Role" (the root role's first sub-role).
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IWebFiltering> GetWebFiltering();
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> GetRootRole();
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> GetSARole();
  kstr::Mutex& GetViewLock() { return m_viewLock; }

  // Counts and logs a broker exception caught by any caller; an out-of-sync
  // one (the broker, or its database, away) makes the next notification
  // reconnect and is told through the outage record. Returns the level it
  // was logged at, for the caller's own lines about it. Never throws.
  kstr::diag::KxLevel HandleException(const std::exception& ex);

  // The broker's outage as this process sees it (tests reset it).
  static KxOutage& Outage();
  // Notes `ex` in the outage record when it is an out-of-sync exception and
  // returns the level of a line about it: `usual` when the record tells it
  // now (or for any other exception), else debug; debug, and nothing
  // noted, for a call RuleDesk's own stop ended. Never throws.
  static kstr::diag::KxLevel OutageLevel(const std::exception& ex, kstr::diag::KxLevel usual);

  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Notification thread of the client library; nothing leaves them.
  void OnException(const std::exception& ex) override;
  void OnDataChange(kstr::PolicyBroker::ChangeRecordColConstPtr pChanges) override;

 private:
  bool ConnectOM();
  void OnDataChangeImpl(const kstr::PolicyBroker::ChangeRecordColConstPtr& pChanges, std::vector<int>& types);
  // Moves the view to the latest; a failure is handled, so that an out of
  // sync view reconnects at the next notification. True when it moved.
  bool AdvanceView();
  void RunCallbacks();
  // HandleException with the level of its first line.
  void CountException(const std::exception& ex, kstr::diag::KxLevel level);

  const bool m_writeRequired;
  const bool m_async;
  const bool m_forRequest;
  std::atomic<bool> m_shutDown{false};
  std::atomic<bool> m_newWorkspaceNeeded{true};
  std::atomic<bool> m_reconnected{false};
  // Outage(): the pace of reconnections and what the log tells.
  KxOutage& m_outage;
  kstr::Mutex m_viewLock;
  kstr::PolicyBroker::IWorkspacePtr m_pWorkspace;
  kstr::PolicyBroker::IViewPtr m_pView;
  // The newest view whose change records were handled (guarded by
  // m_viewLock). Kept apart from m_pView's own number: a commit advances
  // the view past other writers' changes whose records are still on their
  // way, and those must still run their callbacks.
  std::uint32_t m_handledView = 0;
  // Why the last ConnectOM failed, and whether the outage record told it
  // (guarded by m_viewLock).
  std::string m_connectFailure;
  bool m_failureNoted = false;
  // The workspace replaced by the last reconnection, which may have run on
  // its own notification thread: released later, from another thread.
  kstr::PolicyBroker::IWorkspacePtr m_retiredWorkspace;
  std::atomic<std::uint32_t> m_nbrTotalExceptions{0};
  std::atomic<std::uint32_t> m_nbrOutOfSyncExceptions{0};
  std::atomic<std::uint32_t> m_nbrInvalidOpExceptions{0};
  kstr::diag::KxLogger m_logger;
  kstr::PolicyBroker::IWorkspace::SimpleNotifyWrapper m_notifyWrapper;
};

#endif
