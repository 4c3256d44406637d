/*
 * Keeps the filtering service connected to a policy broker and hands out policy data from the
 * current view of its workspace. init() makes the first connection through ConnectOM, backing off
 * while a broker lacks its database. After that the subscribed notifications take over: a data
 * change advances the view and queues the changed types, while an out-of-sync exception sets
 * m_newWorkspaceNeeded, which makes a later notification connect anew. m_viewLock is held while a
 * notification reconnects or advances the view, and is released before callbacks run. One shared
 * KxOutage decides which failures are told.
 */
#include "KxBrokerAgent.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BasicException.h"
#include "CommException.h"
#include "Clock.h"
#include "IVersionedObject.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerLogon.h"
#include "KxUTF8String.h"
#include "LangID.h"
#include "Password.h"
#include "KxAgentProbe.h"
#include "KxDiagManager.h"
#include "KxSmartProxy.h"
#include "Library.h"
#include "PolicyExceptions.h"
#include "StopSignals.h"

using namespace kstr::PolicyBroker;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

namespace {

// Also the key under which the agent is added to and removed from the diagnostics manager, so both
// calls must use the same text.
const char* const kName = "FilteringService.BrokerAgent";
const char* const kSourceFile = "KxBrokerAgent.cpp";

const ReqDescriptor kModels[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};

// The wait for a broker's database: as the API server's wait for its broker.
constexpr std::chrono::milliseconds kDatabaseWaitFirst{1000};
constexpr std::chrono::milliseconds kDatabaseWaitMost{60000};
// How long a start waits for a silent broker before it says so.
constexpr std::time_t kSilentBrokerTellSeconds = 10;

// A broker that answered, but without its policy database (NoDatabase, or
// a database it cannot read).
bool IsDatabaseFailure(const std::exception& e) {
  // Other out-of-sync codes do not count here: they are handled as a failed connection, for which
  // init() does not wait.
  const auto* outOfSync = dynamic_cast<const OutOfSyncException*>(&e);
  return outOfSync != nullptr && outOfSync->GetCode() == OutOfSyncException::ServerUnstable;
}

// Sleeps `wait` unless a stop signal is pending; false when one is.
bool PauseUnlessStopped(std::chrono::milliseconds wait) {
  // Sleeps in slices of at most 100 ms so that a stop is noticed soon: a wait of 250 ms becomes
  // 100, 100 and about 50. The stop is tested before the time, so a pending one gives false even
  // when the wait has run out.
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (StopSignalPending()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), end - now));
  }
}

// Holds the replacement for the pause in init(). It starts empty, which means that the real pause
// is used.
KxBrokerAgent::Pause& PauseSeam() {
  static KxBrokerAgent::Pause pause;
  return pause;
}

// The asynchronous creator's handler of the first connection: retries as
// WorkspaceNotify does, keeps the last failure's text, and hands a broker
// without its database back at once (the agent waits for it with a back-off
// of its own).
class RecordingNotify : public IAsyncWorkspaceCreator::WorkspaceNotify {
 public:
  using WorkspaceNotify::WorkspaceNotify;
  void OnWorkspaceCreated(IWorkspacePtr workspace) override {
    WorkspaceNotify::OnWorkspaceCreated(std::move(workspace));
    // Raised after the base class has taken the workspace, so a thread that sees Done() return
    // true can go on to fetch it.
    m_done = true;
  }
  std::uint32_t OnException(const std::exception& ex) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_failure = ex.what();
      // Overwritten at each failure together with the text, so the flag describes the last attempt
      // and not an earlier one.
      m_databaseDown = IsDatabaseFailure(ex);
    }
    const std::uint32_t wait =
        IsDatabaseFailure(ex) ? IAsyncWorkspaceCreator::kGiveUp : WorkspaceNotify::OnException(ex);
    // Giving up ends the wait as well; without this WaitForCreator would keep polling until a stop
    // signal came.
    if (wait == IAsyncWorkspaceCreator::kGiveUp) m_done = true;
    return wait;
  }
  // True once the creator has handed a workspace over or given up.
  bool Done() const { return m_done.load(); }
  // Empty when no attempt failed.
  std::string Failure(bool& databaseDown) const {
    // Text and flag are read under one lock, so they belong to the same attempt even while the
    // creator is still retrying.
    std::lock_guard<std::mutex> lock(m_mutex);
    databaseDown = m_databaseDown;
    return m_failure;
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_failure;
  bool m_databaseDown = false;
  // Atomic because WaitForCreator polls it without taking m_mutex.
  std::atomic<bool> m_done{false};
};

// Waits until `notify`'s creator has handed a workspace over or given up:
// false when a stop signal came first. A broker that accepts connections but
// does not answer holds an attempt up to the answer time-out: the start says
// why it waits.
bool WaitForCreator(const RecordingNotify& notify, const std::string& host, std::uint32_t port,
                    const kstr::diag::KxLogger& logger) {
  // The clock counts whole seconds and the loop looks every 50 ms, so the warning comes roughly
  // ten seconds after the start, and once per call because of `told`.
  const std::time_t began = kstr::Clock::Time();
  bool told = false;
  while (!notify.Done()) {
    if (StopSignalPending()) return false;
    if (!told && kstr::Clock::Time() - began >= kSilentBrokerTellSeconds) {
      told = true;
      bool databaseDown = false;
      const std::string failure = notify.Failure(databaseDown);
      DIAG_LOG(logger, LV_WARN,
               "The policy broker at " << host << ":" << port << " does not answer ("
                   << (failure.empty() ? "no answer within " + std::to_string(kSilentBrokerTellSeconds) + " s" : failure)
                   << "); the filtering service waits for it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

// Passing an empty Pause brings the real one back, since init() tests the seam before calling it.
void KxBrokerAgent::SetPauseForTesting(Pause pause) { PauseSeam() = std::move(pause); }

// A single object for the whole process: each agent's m_outage refers to it, and OutageLevel and
// Answered use it too, so failed calls and failed reconnections are weighed together.
KxOutage& KxBrokerAgent::Outage() {
  static KxOutage outage{std::chrono::milliseconds(1000), std::chrono::milliseconds(8000),
                         std::chrono::milliseconds(60000)};
  return outage;
}

bool KxBrokerAgent::IsOutage(const std::exception& ex) {
  return dynamic_cast<const OutOfSyncException*>(&ex) != nullptr;
}

// Picks the level at which a failure is logged. Failures that are not out-of-sync keep the
// caller's level; an out-of-sync one keeps it only when the outage says it should be told, and
// otherwise drops to debug. If that bookkeeping itself throws, the usual level is returned so that
// the failure is not hidden.
kstr::diag::KxLevel KxBrokerAgent::OutageLevel(const std::exception& ex, kstr::diag::KxLevel usual) {
  const auto* outOfSync = dynamic_cast<const OutOfSyncException*>(&ex);
  if (outOfSync == nullptr) return usual;
  // A call the service's own stop ended: no failure of the broker's.
  if (PolicyDB::EndedByItsClientsStop(ex)) return LV_DEBUG;
  try {
    // The kind is the key, not the text: a refused connection and one that
    // got no answer are one outage.
    return Outage().Met("out of sync " + std::to_string(static_cast<int>(outOfSync->GetCode()))).tell ? usual
                                                                                                       : LV_DEBUG;
  } catch (...) {
    return usual;
  }
}

void KxBrokerAgent::Answered(const char* what) {
  // Succeeded() records the success even when nothing is logged, so it has to run before any
  // decision about the message.
  if (!Outage().Succeeded()) return;
  try {
    static const kstr::diag::KxLogger logger(kName);
    DIAG_LOG(logger, LV_INFO, "The policy broker answers again: " << what << " succeeded");
  } catch (...) {
    // Reporting the end must not become a failure.
  }
}

void KxBrokerAgent::Loaded(const char* what) {
  // While a new workspace is still needed, GetView can hand out the old view, so a load that
  // succeeds then does not show that the broker is back.
  if (!m_newWorkspaceNeeded.load()) Answered(what);
}

KxBrokerAgent::KxBrokerAgent() : KxBrokerAgent(false, true) {}

// m_outage is bound to the shared outage before init() runs, because ConnectOM already consults
// it.
KxBrokerAgent::KxBrokerAgent(bool writeRequired, bool async)
    : m_outage(Outage()), m_logger(kName), m_notifyWrapper(*this) {
  KxAgentProbe::Note("KxBrokerAgent", "create");
  KxBrokerAgent::init(writeRequired, async);
}

KxBrokerAgent::~KxBrokerAgent() {
  KxAgentProbe::Note("KxBrokerAgent", "delete");
  // Unregistered before the members are torn down, since HandleInspection reads them.
  kstr::diag::KxDiagManager::RemoveInspectable(kName, this);
  if (!m_shutdown) {
    try {
      shutdown();
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, "shutdown failed: " << e.what());
    }
  }
  // Clears the slot only if it still holds this agent; a successor that has called setYourself()
  // stays in place.
  if (Slot() == this) Slot() = nullptr;
  // The view is released before the workspace that created it.
  m_pView.reset();
  m_pWorkspace.reset();
  m_retiredWorkspace.reset();
}

// Throws until an agent has called setYourself(), and again once that agent has been destroyed.
KxBrokerAgent& KxBrokerAgent::itself() {
  KxBrokerAgent* agent = Slot();
  if (agent == nullptr) throw kstr::InvalidState("itself", "The broker agent has not been created");
  return *agent;
}

// Disposes of an agent that is not the current one; a null pointer and the agent in the slot are
// left alone. After a replacement has called setYourself(), the former agent no longer matches the
// slot and is deleted here.
void KxBrokerAgent::ShutdownIfNotItself(KxBrokerAgent*& brokerAgent) {
  if (brokerAgent == nullptr || brokerAgent == Slot()) return;
  brokerAgent->shutdown();
  delete brokerAgent;
}

// Only changes the slot: the agent that was there before is neither shut down nor deleted by this
// call.
void KxBrokerAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxBrokerAgent", "setYourself");
}

void KxBrokerAgent::init() {
  KxAgentProbe::Note("KxBrokerAgent", "init");
  init(false, true);
}

void KxBrokerAgent::init(bool writeRequired, bool async) {
  Library::Init(std::begin(kModels), std::end(kModels), true);
  kstr::diag::KxDiagManager::AddInspectable(kName, this);
  // An agent that already has a usable workspace stops here, so a repeated init() does not connect
  // a second time.
  if (!m_newWorkspaceNeeded) return;
  bool connected = ConnectOM(writeRequired, async);
  // The boot agent waits for a broker that answers without its database:
  // the service cannot start without the policy, and giving up would take
  // the whole system down over a database that is merely late.
  std::chrono::milliseconds wait = kDatabaseWaitFirst;
  std::string databaseFailure;
  bool stopped = false;
  // Goes on only while the latest attempt met a broker without its database. ConnectOM clears
  // m_databaseFailure on each call, so an attempt that fails for another reason ends the loop and
  // leads to the throw below.
  while (!connected && async && !m_databaseFailure.empty()) {
    databaseFailure = m_databaseFailure;
    SetState("waiting for the policy broker's database: " + databaseFailure);
    DIAG_LOG(m_logger, LV_WARN,
             "The policy broker's database cannot be reached (" << databaseFailure
                 << "); the filtering service waits for it and tries again in " << (wait.count() + 999) / 1000
                 << " s");
    const Pause& seam = PauseSeam();
    if (!(seam ? seam(wait) : PauseUnlessStopped(wait))) {
      stopped = true;
      break;
    }
    connected = ConnectOM(writeRequired, async);
    // Doubles up to the limit: the pauses are 1, 2, 4, 8, 16 and 32 s, then 60 s each time,
    // because 64 would exceed it.
    wait = std::min(wait * 2, kDatabaseWaitMost);
  }
  if (connected) return;
  // After a stop the database failure is the cause. Otherwise the last connection failure is, with
  // the earlier database failure added when the texts differ, as in "B; before, A".
  std::string cause = stopped ? databaseFailure : m_connectFailure;
  if (stopped) {
    cause += " (a stop was asked while the filtering service waited for the broker's database)";
  } else if (!databaseFailure.empty() && databaseFailure != cause) {
    cause += "; before, " + databaseFailure;
  }
  SetState("not connected: " + cause);
  DIAG_LOG(m_logger, LV_ERROR, "Cannot connect to the policy broker: " << cause);
  throw kstr::InvalidState("init", "Failed to connect to Broker Server");
}

void KxBrokerAgent::SetState(const std::string& state) {
  // The state has a lock of its own, so an inspection can read it while a reconnection holds the
  // view lock.
  kstr::Lock<kstr::Mutex> lock(m_stateLock);
  m_state = state;
}

void KxBrokerAgent::shutdown() {
  KxAgentProbe::Note("KxBrokerAgent", "shutdown");
  // Set first: a notification already under way then reconnects no more.
  m_shutdown = true;
  // This second reference keeps the workspace alive after the lock is released, even if
  // m_pWorkspace is replaced meanwhile. The members themselves are released in the destructor.
  IWorkspacePtr workspace;
  {
    kstr::Lock<kstr::Mutex> lock(m_viewLock);
    workspace = m_pWorkspace;
  }
  // Outside the view lock: stopping joins the notification thread, which may
  // be waiting for that lock.
  if (workspace) workspace->Subscribe(false, m_notifyWrapper);
}

bool KxBrokerAgent::ConnectOM() { return ConnectOM(false, true); }

// Tries the brokers in turn and returns true at the first that yields both a workspace and a view.
// On failure it returns false and leaves the reason in m_connectFailure, and in m_databaseFailure
// if a broker lacked its database. After a first connection, callers hold m_viewLock, since the
// workspace and view are replaced here.
bool KxBrokerAgent::ConnectOM(bool writeRequired, bool async) {
  BrokerPriorityList_wt brokers;
  ConnectionInfo_wt info;
  KxSmartProxy<KxArbiterConfigBase> config;

  // With writeRequired the broker list is not read, so the broker in the connection record becomes
  // the sole candidate.
  if (!writeRequired) {
    // An unreadable list is not fatal: it is emptied, and the connection record's broker is tried
    // instead.
    if (config->GetBrokerInstances(brokers) != 0) {
      DIAG_LOG(m_logger, LV_ERROR, "Failed to get Broker List");
      brokers.clear();
    } else {
      // Lowest number first, and the stable sort keeps the listed order among equals: A=2, B=1,
      // C=1 is tried as B, C, A.
      std::stable_sort(brokers.begin(), brokers.end(),
                       [](const BrokerInstance_wt& a, const BrokerInstance_wt& b) { return a.priority < b.priority; });
    }
  }
  // Cleared before the first return, so a failure left by an earlier call cannot keep init()
  // waiting.
  m_databaseFailure.clear();
  if (config->GetConnectionInfo(info) != 0) {
    DIAG_LOG(m_logger, LV_ERROR, "Failed to connect to BrokerConfig Proxy");
    m_connectFailure = "the policy broker's connection record cannot be read";
    return false;
  }
  m_connectFailure = "no policy broker is listed";
  const kstr::Password password = kxbrokerlogon::MakeBrokerPassword(info.password);
  if (brokers.empty()) {
    BrokerInstance_wt only;
    only.host = info.host;
    only.port = info.port;
    only.priority = 1;
    brokers.push_back(only);
  }

  const kstr::LangID lang = kxbrokerlogon::MakeBrokerLang(info);
  const Identity identity(makeString(info.username));
  // An existing workspace makes this a reconnection, which connects directly whatever `async`
  // says; the asynchronous creator serves first connections.
  const bool reconnect = static_cast<bool>(m_pWorkspace);
  std::string cause = "no answer";
  bool stopped = false;  // the attempt was ended by the service's own stop

  for (const BrokerInstance_wt& broker : brokers) {
    const std::string host = makeString(broker.host);
    const std::string where = "the policy broker at " + host + ":" + std::to_string(broker.port) + ": ";
    try {
      IWorkspacePtr workspace;
      if (reconnect) {
        DIAG_LOG(m_logger, m_outage.Open() ? LV_DEBUG : LV_INFO, "BrokerAgent: Reconnect to Broker Server " << host);
        workspace = Library::CreateWorkspace(host, broker.port, identity, password, lang);
      } else if (async) {
        // Declared before the creator and therefore destroyed after it, so the handler still
        // exists while the creator is ending its attempt.
        RecordingNotify notify(info.waitTime, info.retryTime, kstr::Clock::Time());
        kstr::owning_ptr<IAsyncWorkspaceCreator> creator =
            Library::CreateWorkspaceAsync(host, broker.port, identity, password, lang, notify);
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Waiting to connect to Broker Server " << host);
        if (!WaitForCreator(notify, host, broker.port, m_logger)) {
          m_connectFailure = where + "a stop was asked while the filtering service waited for it";
          return false;  // the creator's end interrupts its attempt
        }
        if (!Wait(creator)) {
          bool databaseDown = false;
          const std::string failure = notify.Failure(databaseDown);
          m_connectFailure = where + (failure.empty() ? "no answer in time" : failure);
          // Kept even if a later broker in the list fails differently, so init() goes on waiting
          // when at least one broker was merely without its database.
          if (databaseDown) m_databaseFailure = m_connectFailure;
          continue;
        }
        workspace = notify.GetWorkspace();
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Connected to Broker Server " << host);
      } else {
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Connecting to Broker Server " << host);
        workspace = Library::CreateWorkspace(host, broker.port, identity, password, lang);
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Connected to Broker Server " << host);
      }
      // Created before any member is touched: if this throws, the old workspace and view stay in
      // use.
      IViewPtr view = workspace->CreateView(IWorkspace::LatestView);

      if (reconnect) {
        // The old workspace is unsubscribed before the new one is subscribed, as both use the same
        // wrapper.
        m_pWorkspace->Subscribe(false, m_notifyWrapper);
        m_pWorkspace->CleanupBackgroundThread();
        // This may run on the old workspace's own notification thread, which
        // cannot join itself: keep the workspace until a later reconnection
        // or the agent's end drops it from another thread.
        m_retiredWorkspace = std::move(m_pWorkspace);
      }
      m_pView = std::move(view);
      m_pWorkspace = std::move(workspace);
      m_pWorkspace->Subscribe(true, m_notifyWrapper);
      // Cleared once the subscription stands; an exception before this point leaves the flag as it
      // was.
      m_newWorkspaceNeeded = false;
      SetState("connected to " + host + ":" + std::to_string(broker.port));
      if (reconnect) {
        // The end of an outage is told when its start was.
        const bool quiet = m_outage.Open() && !m_outage.Succeeded();
        DIAG_LOG(m_logger, quiet ? LV_DEBUG : LV_INFO, "Connected to Policy Broker " << host);
      }
      return true;
    } catch (const std::exception& e) {
      m_connectFailure = where + e.what();
      if (const auto* outOfSync = dynamic_cast<const OutOfSyncException*>(&e)) {
        // Same form as the key in OutageLevel, so a failed call and a failed reconnection with the
        // same code count as one kind.
        cause = "out of sync " + std::to_string(static_cast<int>(outOfSync->GetCode()));
      }
      // A stop leaves the loop without trying the remaining brokers and without counting an
      // exception.
      if (PolicyDB::EndedByItsClientsStop(e)) {
        stopped = true;
        break;
      }
      if (IsDatabaseFailure(e)) m_databaseFailure = m_connectFailure;
      // A failed reconnection is told by its outage (below).
      CountException(e, reconnect ? LV_DEBUG : LV_ERROR);
    }
  }
  if (stopped) {
    // The broker did not fail: no outage is opened or told.
    DIAG_LOG(m_logger, LV_DEBUG, "BrokerAgent: the connection to the policy broker ends with the service's stop");
    return false;
  }
  // A failed first connection is reported by init(). A failed reconnection is recorded once per
  // pass over the brokers, not once per broker, and the pause is rounded up to whole seconds: 1500
  // ms is told as 2 s.
  if (reconnect) {
    SetState("reconnecting: " + m_connectFailure);
    const KxOutage::Failure failure = m_outage.Failed(cause);
    DIAG_LOG(m_logger, failure.tell ? LV_ERROR : LV_DEBUG,
             "BrokerAgent: Cannot reconnect to the policy broker: "
                 << m_connectFailure << "; the filtering service keeps its policy and tries again after "
                 << (failure.wait.count() + 999) / 1000 << " s");
  }
  return false;
}

// While a new workspace is needed this returns whatever view is held, which may be the old one or
// null, so callers must test it. A missing view at other times is an error and throws.
IViewPtr KxBrokerAgent::GetView() {
  if (!m_newWorkspaceNeeded && !m_pView) {
    throw kstr::InvalidState("GetView", "Workspace's view has not been created");
  }
  return m_pView;
}

kstr::refcnt_ptr<MXE::IWebFiltering> KxBrokerAgent::GetWebFiltering() {
  IViewPtr view = GetView();
  if (!view) throw kstr::InvalidState("GetWebFiltering", "Workspace's view has not been created");
  kstr::refcnt_ptr<MXE::IWebFiltering> root = view->GetGlobalContext().GetExtension<MXE::IWebFiltering>();
  if (!root) throw kstr::InvalidState("GetWebFiltering", "The broker holds no web-filtering data");
  return root;
}

kstr::refcnt_ptr<MXE::IRole> KxBrokerAgent::GetKestrionRole() {
  kstr::refcnt_ptr<MXE::IRole> role = GetWebFiltering()->GetRootRole();
  if (!role) throw kstr::InvalidState("GetKestrionRole", "The broker holds no root role");
  return role;
}

kstr::refcnt_ptr<MXE::IRole> KxBrokerAgent::GetSARole() {
  // Takes the first sub-role in the collection's own order; an empty collection throws.
  CollectionPtr<MXE::IRole> subRoles = GetKestrionRole()->GetSubRoles();
  Collection<MXE::IRole>::Iterator it = subRoles->GetIterator();
  if (it.AtEnd()) throw kstr::InvalidState("GetSARole", "The root role has no sub-roles");
  return it.Current();
}

// Counts and logs the exception at the level the outage allows, and returns that level so the
// caller can match it in its own message.
kstr::diag::KxLevel KxBrokerAgent::HandleException(const std::exception& ex) {
  const kstr::diag::KxLevel level = OutageLevel(ex, LV_ERROR);
  CountException(ex, level);
  return level;
}

// As HandleException, but the agent's own line stays at debug level: the caller is expected to log
// with the returned level.
kstr::diag::KxLevel KxBrokerAgent::NoteException(const std::exception& ex, kstr::diag::KxLevel usual) {
  const kstr::diag::KxLevel level = OutageLevel(ex, usual);
  CountException(ex, LV_DEBUG);
  return level;
}

// Every exception adds to the total. An out-of-sync one also requests a new workspace, and an
// InvalidOperation is explained and counted separately; other kinds end after the total.
void KxBrokerAgent::CountException(const std::exception& ex, kstr::diag::KxLevel level) {
  try {
    ++m_nbrTotalExceptions;
    DIAG_LOG(m_logger, level,
             "KxBrokerAgent::OnException - " << kstr::ExceptionDescriptor(ex) << " in File = " << kSourceFile
                                             << " at line " << __LINE__);
    if (dynamic_cast<const OutOfSyncException*>(&ex) != nullptr) {
      ++m_nbrOutOfSyncExceptions;
      m_newWorkspaceNeeded = true;
      return;
    }
    if (dynamic_cast<const InvalidOperation*>(&ex) == nullptr) return;
    if (const auto* checkout = dynamic_cast<const IVersionedObject::CheckoutFailure*>(&ex)) {
      // The first reason that applies is the one logged: an object that is both being edited and
      // referenced is reported as being edited.
      if (!checkout->GetCheckedOutBy().empty()) {
        DIAG_LOG(m_logger, LV_ERROR, "Object is currently being edited by " << checkout->GetCheckedOutBy());
      } else if (!checkout->GetDeletedBy().empty()) {
        DIAG_LOG(m_logger, LV_ERROR, "Object is currently being deleted by " << checkout->GetDeletedBy());
      } else if (!checkout->GetReferencedBy().empty()) {
        DIAG_LOG(m_logger, LV_ERROR, "Object is currently being referenced by " << checkout->GetReferencedBy());
      } else if (checkout->IsReferencedByOthers()) {
        DIAG_LOG(m_logger, LV_ERROR, "Object is referenced and cannot be deleted");
      } else if (checkout->IsNonLatest()) {
        DIAG_LOG(m_logger, LV_ERROR, "Object has been modified since it was retrieved");
      } else {
        DIAG_LOG(m_logger, LV_ERROR, "Unknown invalid operation");
      }
      for (const IPersistentObject::ID& id : checkout->GetFailedObjects()) {
        DIAG_LOG(m_logger, LV_ERROR,
                 " Object still referenced by Type = " << id.m_Type << "  ObjectId = " << id.m_ID);
      }
    } else if (const auto* add = dynamic_cast<const IVersionedObject::AddFailure*>(&ex)) {
      if (add->IsOutOfExternalIDs()) {
        DIAG_LOG(m_logger, LV_ERROR, "Add Failure: Out Of External IDs");
      } else if (add->IsDuplicateExternalID()) {
        DIAG_LOG(m_logger, LV_ERROR, "Add Failure: Duplicate External ID");
      }
    }
    ++m_nbrInvalidOpExceptions;
  } catch (...) {
    // Reporting a failure must not become one.
  }
}

void KxBrokerAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("TotalExceptionCount", std::to_string(m_nbrTotalExceptions.load()));
  inspector.report("OutOfSyncExceptionCount", std::to_string(m_nbrOutOfSyncExceptions.load()));
  inspector.report("InvalidExceptionCount", std::to_string(m_nbrInvalidOpExceptions.load()));
  // Copied under the lock and reported after it, so SetState is not held up by the inspector.
  std::string state;
  {
    kstr::Lock<kstr::Mutex> lock(m_stateLock);
    state = m_state;
  }
  inspector.report("BrokerConnection", state);
}

// The outer layer of the notification handler: failures are logged here and do not reach the
// thread that delivers the notification.
void KxBrokerAgent::OnException(const std::exception& ex) {
  try {
    OnExceptionImpl(ex);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "BrokerAgent: exception notification failed: " << kstr::ExceptionDescriptor(e));
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "BrokerAgent: exception notification failed: unknown exception");
  }
}

void KxBrokerAgent::OnDataChange(ChangeRecordColConstPtr pChanges) {
  try {
    OnDataChangeImpl(pChanges);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, OutageLevel(e, LV_ERROR), "BrokerAgent: data change failed: " << kstr::ExceptionDescriptor(e));
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "BrokerAgent: data change failed: unknown exception");
  }
}

void KxBrokerAgent::OnExceptionImpl(const std::exception& ex) {
  ++m_nbrTotalExceptions;
  DIAG_LOG(m_logger, LV_DEBUG,
           "KxBrokerAgent::OnException - " << kstr::ExceptionDescriptor(ex) << " in File = " << kSourceFile
                                           << " at line " << __LINE__);
  // Other exceptions are counted and logged but leave the workspace in use.
  if (dynamic_cast<const OutOfSyncException*>(&ex) == nullptr) return;
  {
    kstr::Lock<kstr::Mutex> lock(m_viewLock);
    m_newWorkspaceNeeded = true;
    // Paced while the broker stays away; a ping it answers again reconnects
    // at once (OnDataChange).
    if (!m_shutdown && m_outage.Due()) m_reconnected = ConnectOM();
  }
  // Reload at once from the new view rather than at the next change.
  if (m_reconnected) RunCallbacks();
}

void KxBrokerAgent::OnDataChangeImpl(const ChangeRecordColConstPtr& pChanges) {
  std::vector<int> types;
  {
    kstr::Lock<kstr::Mutex> lock(m_viewLock);
    if (m_newWorkspaceNeeded) {
      if (!m_shutdown) m_reconnected = ConnectOM();
    } else if (pChanges && pChanges->GetCount() > 0) {
      // The types are gathered before the view advances, so they are queued even if Advance
      // throws. Repeats are kept: records of types 4, 4 and 7 give three AddNotifyList calls.
      for (ChangeRecordCol::Iterator it = pChanges->GetIterator(); !it.AtEnd(); it.Next()) {
        types.push_back(it.Current().GetObjectID().m_Type);
      }
      try {
        m_pView->Advance(IWorkspace::LatestView);
        Answered("a view update");
      } catch (const std::exception& e) {
        HandleException(e);  // out of sync: the next notification reconnects
      }
    }
  }
  // Queued outside the view lock: the registry's lock comes first.
  for (int type : types) AddNotifyList(type);
  // Reached for an empty or null change set too, and after a reconnection, where no types were
  // gathered because every callback is notified.
  RunCallbacks();
}

void KxBrokerAgent::RunCallbacks() {
  // Reading and clearing the flag in one step makes each reconnection lead to a single NotifyAll,
  // even if two notifications arrive here together.
  if (m_reconnected.exchange(false)) {
    DIAG_LOG(m_logger, LV_DEBUG, "BrokerAgent: Notify all callbacks");
    NotifyAll();
  } else {
    Notify();
  }
}
