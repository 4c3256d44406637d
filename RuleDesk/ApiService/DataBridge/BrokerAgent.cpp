#include "BrokerAgent.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "BasicException.h"
#include "ChangeRecord.h"
#include "CommException.h"
#include "Clock.h"
#include "DataBridgeExceptions.h"
#include "ICategory.h"
#include "IVersionedObject.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerLogon.h"
#include "KxUTF8String.h"
#include "LangID.h"
#include "Password.h"
#include "KxDiagManager.h"
#include "KxSmartProxy.h"
#include "Library.h"
#include "PolicyExceptions.h"

using namespace kstr::PolicyBroker;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;

namespace brokeragent {

const char* const kName = "RuleDesk.DataBridge.BrokerAgent";
const char* const kSourceFile = "BrokerAgent.cpp";
const int kCategoryType = 54;

const ReqDescriptor kModels[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};

// The requests' agents alive: each may be waiting for the broker.
std::atomic<int> g_requestAgents{0};

// Whether this thread serves a client's request (RequestScope).
thread_local bool t_servingRequest = false;

// The outage's key for a failure: the kind, not the text (a refused
// connection and one that got no answer are the same outage).
std::string CauseOf(const std::exception& e) {
  if (const auto* outOfSync = dynamic_cast<const OutOfSyncException*>(&e)) {
    return "out of sync " + std::to_string(static_cast<int>(outOfSync->GetCode()));
  }
  return "failed";
}

// The last failure an agent of this process met connecting, for the
// requests that fail at once meanwhile.
std::mutex g_lastFailureLock;
std::string g_lastFailure;  // guarded by g_lastFailureLock

void SetLastFailure(const std::string& failure) {
  std::lock_guard<std::mutex> lock(g_lastFailureLock);
  g_lastFailure = failure;
}

std::string LastFailure() {
  std::lock_guard<std::mutex> lock(g_lastFailureLock);
  return g_lastFailure.empty() ? std::string("the policy broker cannot be reached") : g_lastFailure;
}

}  // namespace brokeragent

KxOutage& BrokerAgent::Outage() {
  static KxOutage outage{std::chrono::milliseconds(1000), std::chrono::milliseconds(8000),
                         std::chrono::milliseconds(60000)};
  return outage;
}

kstr::diag::KxLevel BrokerAgent::OutageLevel(const std::exception& ex, kstr::diag::KxLevel usual) {
  // A call RuleDesk's stop ended: no failure of the broker's.
  if (PolicyDB::EndedByItsClientsStop(ex)) return LV_DEBUG;
  if (dynamic_cast<const OutOfSyncException*>(&ex) == nullptr) return usual;
  try {
    return Outage().Failed(brokeragent::CauseOf(ex)).tell ? usual : LV_DEBUG;
  } catch (...) {
    return usual;
  }
}

BrokerAgent::RequestScope::RequestScope() : m_outer(brokeragent::t_servingRequest) {
  brokeragent::t_servingRequest = true;
}

BrokerAgent::RequestScope::~RequestScope() { brokeragent::t_servingRequest = m_outer; }

bool BrokerAgent::RequestScope::Active() { return brokeragent::t_servingRequest; }

BrokerAgent::BrokerAgent() : BrokerAgent(false, true) {}

BrokerAgent::BrokerAgent(bool writeRequired, bool async, bool forRequest)
    : m_writeRequired(writeRequired),
      m_async(async),
      m_forRequest(forRequest),
      m_outage(Outage()),
      m_logger(brokeragent::kName),
      m_notifyWrapper(*this) {
  if (m_forRequest) ++brokeragent::g_requestAgents;
}

BrokerAgent::~BrokerAgent() {
  if (m_forRequest) --brokeragent::g_requestAgents;
  kstr::diag::KxDiagManager::RemoveInspectable(brokeragent::kName, this);
  if (!m_shutDown) {
    try {
      Shutdown();
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, "Error thrown when shutting down: " << e.what());
    }
  }
  m_pView.reset();
  m_pWorkspace.reset();
  m_retiredWorkspace.reset();
}

void BrokerAgent::Init() {
  try {
    Library::Init(std::begin(brokeragent::kModels), std::end(brokeragent::kModels), true);
    kstr::diag::KxDiagManager::AddInspectable(brokeragent::kName, this);
    if (m_newWorkspaceNeeded) {
      kstr::Lock<kstr::Mutex> lock(m_viewLock);
      // The cause named: an answer that says only "ConnectOM" hides what is down.
      if (!ConnectOM()) {
        throw DataBridgeExceptions::ConnectionError("Error thrown in ConnectOM(): " + m_connectFailure, m_failureNoted);
      }
    }
  } catch (const DataBridgeExceptions::ConnectionError& e) {
    DIAG_LOG(m_logger, e.Quiet() ? LV_DEBUG : LV_ERROR,
             "ConnectionError thrown when initializing Broker Agent: " << e.what());
    throw;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error thrown when initializing Broker Agent: " << e.what());
    throw;
  }
}

void BrokerAgent::Shutdown() {
  // Set first: a notification already under way then reconnects no more.
  m_shutDown = true;
  IWorkspacePtr workspace;
  {
    kstr::Lock<kstr::Mutex> lock(m_viewLock);
    workspace = m_pWorkspace;
  }
  // Outside the view lock: unsubscribing joins the notification thread,
  // which may be waiting for that lock.
  if (workspace) workspace->Subscribe(false, m_notifyWrapper);
  // A reconnection made on the old workspace's own notification thread
  // could only stop that thread: it is joined here, now that no
  // reconnection can follow. The workspace itself stays, as the current one
  // does, until destruction.
  IWorkspacePtr retired;
  {
    kstr::Lock<kstr::Mutex> lock(m_viewLock);
    retired = m_retiredWorkspace;
  }
  if (retired) retired->CleanupBackgroundThread();
}

// Called with the view lock held.
bool BrokerAgent::ConnectOM() {
  BrokerPriorityList_wt brokers;
  ConnectionInfo_wt info;
  KxSmartProxy<KxArbiterConfigBase> config;
  m_failureNoted = false;
  const bool reconnect = static_cast<bool>(m_pWorkspace);
  // While the broker is known to be away, a request does not wait for it
  // beside another that already does: the REST server's few threads would
  // queue the requests behind each other past their bound.
  if (m_forRequest && !reconnect && m_outage.Open() && brokeragent::g_requestAgents.load() > 1) {
    m_connectFailure = brokeragent::LastFailure() + " (another request is trying the broker meanwhile)";
    m_failureNoted = true;
    DIAG_LOG(m_logger, LV_DEBUG, "DataBridge::BrokerAgent - Failed to create workspace: " << m_connectFailure);
    return false;
  }

  if (!m_writeRequired) {
    if (config->GetBrokerInstances(brokers) != 0) {
      DIAG_LOG(m_logger, LV_ERROR, "Failed to retrieve Policy Broker list");
      brokers.clear();
    } else {
      std::sort(brokers.begin(), brokers.end(),
                [](const BrokerInstance_wt& a, const BrokerInstance_wt& b) { return a.priority < b.priority; });
    }
  }
  if (config->GetConnectionInfo(info) != 0) {
    DIAG_LOG(m_logger, LV_ERROR, "Failed to retrieve Policy Broker connection info");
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
  // Each request's attempts during an outage are told by the outage alone.
  const kstr::diag::KxLevel attemptLevel = m_outage.Open() ? LV_DEBUG : LV_INFO;
  if (!reconnect) DIAG_LOG(m_logger, attemptLevel, "BrokerList size: " << brokers.size());
  std::string cause = "no answer";
  bool stopped = false;  // the attempt was ended by RuleDesk's own stop

  for (const BrokerInstance_wt& broker : brokers) {
    const std::string host = makeString(broker.host);
    try {
      IWorkspacePtr workspace;
      if (reconnect) {
        DIAG_LOG(m_logger, attemptLevel, "DataBridge::BrokerAgent - Reconnecting to Arbiter Service " << host);
        workspace = Library::CreateWorkspace(host, broker.port, identity, password, lang);
      } else if (m_async) {
        IAsyncWorkspaceCreator::WorkspaceNotify notify(info.waitTime, info.retryTime, kstr::Clock::Time());
        kstr::owning_ptr<IAsyncWorkspaceCreator> creator =
            Library::CreateWorkspaceAsync(host, broker.port, identity, password, lang, notify);
        DIAG_LOG(m_logger, LV_INFO, "DataBridge::BrokerAgent - Waiting to connect to Arbiter Service " << host);
        if (!Wait(creator)) {
          m_connectFailure = "the policy broker at " + host + ":" + std::to_string(broker.port) + " did not answer in time";
          cause = "no answer";
          continue;
        }
        workspace = notify.GetWorkspace();
      } else {
        DIAG_LOG(m_logger, attemptLevel, "DataBridge::BrokerAgent - Connecting to Arbiter Service " << host);
        workspace = Library::CreateWorkspace(host, broker.port, identity, password, lang);
        DIAG_LOG(m_logger, LV_INFO, "DataBridge::BrokerAgent - Connected to Arbiter Service " << host);
      }
      // A workspace is kept only once its view exists.
      IViewPtr view = workspace->CreateView(IWorkspace::LatestView);

      if (reconnect) {
        m_pWorkspace->Subscribe(false, m_notifyWrapper);
        m_pWorkspace->CleanupBackgroundThread();
        // This may run on the old workspace's own notification thread, which
        // cannot join itself: keep it until a later reconnection or the
        // agent's end drops it from another thread.
        m_retiredWorkspace = std::move(m_pWorkspace);
      }
      m_pView = std::move(view);
      m_handledView = m_pView->GetID();  // a reconnection reloads everything (NotifyAll)
      m_pWorkspace = std::move(workspace);
      m_pWorkspace->Subscribe(true, m_notifyWrapper);
      m_newWorkspaceNeeded = false;
      // The end of an outage is told when its start was.
      const bool wasOpen = m_outage.Open();
      const bool back = m_outage.Succeeded();
      if (reconnect) {
        DIAG_LOG(m_logger, back || !wasOpen ? LV_INFO : LV_DEBUG,
                 "DataBridge::BrokerAgent - Connected to Arbiter Service " << host);
      } else if (back && m_async) {
        DIAG_LOG(m_logger, LV_INFO, "DataBridge::BrokerAgent - Connected to Arbiter Service " << host);
      }
      return true;
    } catch (const std::exception& e) {
      m_connectFailure = "the policy broker at " + host + ":" + std::to_string(broker.port) + ": " + e.what();
      if (PolicyDB::EndedByItsClientsStop(e)) {
        stopped = true;
        break;
      }
      cause = brokeragent::CauseOf(e);
      // Told by the outage (below).
      DIAG_LOG(m_logger, LV_DEBUG, "DataBridge::BrokerAgent - Failed to create workspace: " << m_connectFailure);
      CountException(e, LV_DEBUG);
    }
  }
  if (stopped) {
    // The broker did not fail: no outage is opened or told.
    m_failureNoted = true;
    DIAG_LOG(m_logger, LV_DEBUG, "DataBridge::BrokerAgent - The connection to the policy broker ends with RuleDesk's stop");
    return false;
  }
  // Every failure to connect, whoever meets it, goes through the outage.
  const KxOutage::Failure failure = m_outage.Failed(cause);
  m_failureNoted = true;
  brokeragent::SetLastFailure(m_connectFailure);
  if (reconnect) {
    DIAG_LOG(m_logger, failure.tell ? LV_ERROR : LV_DEBUG,
             "DataBridge::BrokerAgent - Cannot reconnect to the policy broker: "
                 << m_connectFailure << "; RuleDesk keeps its data and tries again after "
                 << (failure.wait.count() + 999) / 1000 << " s");
  } else {
    DIAG_LOG(m_logger, failure.tell ? LV_ERROR : LV_DEBUG,
             "DataBridge::BrokerAgent - Failed to create workspace: " << m_connectFailure);
  }
  return false;
}

IWorkspacePtr BrokerAgent::GetWorkspace() {
  if (!m_newWorkspaceNeeded && !m_pWorkspace) {
    throw DataBridgeExceptions::DataFetchError("Workspace has not been created");
  }
  return m_pWorkspace;
}

IViewPtr BrokerAgent::GetView() {
  if (!m_newWorkspaceNeeded && !m_pView) {
    throw DataBridgeExceptions::DataFetchError("Workspace's view has not been created");
  }
  return m_pView;
}

kstr::refcnt_ptr<MXE::IWebFiltering> BrokerAgent::GetWebFiltering() {
  try {
    IViewPtr view = GetView();
    if (!view) throw DataBridgeExceptions::DataFetchError("Workspace's view has not been created");
    kstr::refcnt_ptr<MXE::IWebFiltering> root = view->GetGlobalContext().GetExtension<MXE::IWebFiltering>();
    if (!root) throw DataBridgeExceptions::DataFetchError("The broker holds no web-filtering data");
    return root;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Failed to get WebFiltering: " << e.what());
    throw DataBridgeExceptions::DataFetchError("Failed to get WebFiltering");
  }
}

kstr::refcnt_ptr<MXE::IRole> BrokerAgent::GetRootRole() {
  try {
    kstr::refcnt_ptr<MXE::IRole> role = GetWebFiltering()->GetRootRole();
    if (!role) throw DataBridgeExceptions::DataFetchError("The broker holds no root role");
    return role;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Failed to get Root Role: " << e.what());
    throw DataBridgeExceptions::DataFetchError("Failed to get Root Role");
  }
}

kstr::refcnt_ptr<MXE::IRole> BrokerAgent::GetSARole() {
  try {
    CollectionPtr<MXE::IRole> subRoles = GetRootRole()->GetSubRoles();
    Collection<MXE::IRole>::Iterator it = subRoles->GetIterator();
    // Never read past an empty collection.
    if (it.AtEnd()) throw DataBridgeExceptions::DataFetchError("The root role has no sub-roles");
    return it.Current();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Failed to get SA Role: " << e.what());
    throw DataBridgeExceptions::DataFetchError("Failed to get SA Role");
  }
}

kstr::diag::KxLevel BrokerAgent::HandleException(const std::exception& ex) {
  const kstr::diag::KxLevel level = OutageLevel(ex, LV_ERROR);
  CountException(ex, level);
  return level;
}

void BrokerAgent::CountException(const std::exception& ex, kstr::diag::KxLevel level) {
  try {
    ++m_nbrTotalExceptions;
    DIAG_LOG(m_logger, level,
             "KxBrokerAgent::HandleException - " << kstr::ExceptionDescriptor(ex) << " in File = "
                                                 << brokeragent::kSourceFile << " at line " << __LINE__);
    if (dynamic_cast<const OutOfSyncException*>(&ex) != nullptr) {
      ++m_nbrOutOfSyncExceptions;
      m_newWorkspaceNeeded = true;
      return;
    }
    if (dynamic_cast<const InvalidOperation*>(&ex) == nullptr) return;
    if (const auto* checkout = dynamic_cast<const IVersionedObject::CheckoutFailure*>(&ex)) {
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
                 " Object still referenced by Type = " << id.m_Type << "  ObjectID = " << id.m_ID);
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

void BrokerAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("TotalExceptionCount", std::to_string(m_nbrTotalExceptions.load()));
  inspector.report("OutOfSyncExceptionCount", std::to_string(m_nbrOutOfSyncExceptions.load()));
  inspector.report("InvalidExceptionCount", std::to_string(m_nbrInvalidOpExceptions.load()));
}

void BrokerAgent::OnException(const std::exception& ex) {
  try {
    ++m_nbrTotalExceptions;
    DIAG_LOG(m_logger, LV_DEBUG,
             "DataBridge::BrokerAgent::OnException - " << kstr::ExceptionDescriptor(ex) << " in File = "
                                                       << brokeragent::kSourceFile << " at line " << __LINE__);
    if (dynamic_cast<const OutOfSyncException*>(&ex) == nullptr) return;
    {
      kstr::Lock<kstr::Mutex> lock(m_viewLock);
      m_newWorkspaceNeeded = true;
      try {
        // Paced while the broker stays away; a ping it answers again
        // reconnects at once (OnDataChange).
        if (!m_shutDown && m_outage.Due()) m_reconnected = ConnectOM();
      } catch (const DataBridgeExceptions::ConnectionError& e) {
        DIAG_LOG(m_logger, LV_ERROR,
                 "ConnectionError thrown when connecting to Policy Broker in OnException(): " << e.what());
      } catch (const std::exception& e) {
        DIAG_LOG(m_logger, LV_ERROR, "Error thrown when connecting to Policy Broker in OnException(): " << e.what());
      }
    }
    // Reload at once from the new view rather than at the next change.
    RunCallbacks();
  } catch (...) {
    // Nothing reaches the library.
  }
}

bool BrokerAgent::AdvanceView() {
  try {
    m_pView->Advance(IWorkspace::LatestView);
    return true;
  } catch (const std::exception& e) {
    // Out of sync: the next notification reconnects; the outage says it.
    const kstr::diag::KxLevel level = OutageLevel(e, LV_ERROR);
    CountException(e, LV_DEBUG);
    DIAG_LOG(m_logger, level, "Error thrown in OnDataChange(): " << e.what());
    return false;
  }
}

void BrokerAgent::OnDataChange(ChangeRecordColConstPtr pChanges) {
  try {
    std::vector<int> types;
    {
      kstr::Lock<kstr::Mutex> lock(m_viewLock);
      try {
        OnDataChangeImpl(pChanges, types);
      } catch (const std::exception& e) {
        DIAG_LOG(m_logger, OutageLevel(e, LV_ERROR), "Error thrown in OnDataChange(): " << e.what());
      }
    }
    // Queued outside the view lock: the registry's lock comes first.
    for (int type : types) AddNotifyList(type);
    RunCallbacks();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error thrown in OnDataChange(): " << e.what());
  } catch (...) {
    // Nothing reaches the library.
  }
}

// Called with the view lock held; `types` receives the object types whose
// callbacks are to run.
void BrokerAgent::OnDataChangeImpl(const ChangeRecordColConstPtr& pChanges, std::vector<int>& types) {
  if (m_newWorkspaceNeeded) {
    if (!m_shutDown) m_reconnected = ConnectOM();
    return;
  }
  bool advanced = false;
  std::uint32_t newest = m_handledView;
  bool categoriesQueued = false;  // later category records would only queue the reload again
  if (pChanges && pChanges->GetCount() > 0) {
    // Edited and deleted categories are read in the view the walk starts
    // with, where a deleted one still exists.
    for (ChangeRecordCol::Iterator it = pChanges->GetIterator(); !it.AtEnd(); it.Next()) {
      const ChangeRecord& record = it.Current();
      const IPersistentObject::ID id = record.GetObjectID();
      DIAG_LOG(m_logger, LV_DEBUG,
               "OnDataChange() - m_pView: " << m_pView->GetID() << ", changedRecordView: " << record.GetViewID());
      if (record.GetViewID() <= m_handledView) continue;
      newest = std::max(newest, record.GetViewID());
      DIAG_LOG(m_logger, LV_DEBUG,
               "OnDataChange() - ObjectID: " << id.m_ID << ", TypeID: " << id.m_Type << ", OpType: "
                                              << static_cast<int>(record.GetType())
                                              << ", View: " << record.GetViewID());
      if (id.m_Type != brokeragent::kCategoryType) {
        types.push_back(id.m_Type);
        continue;
      }
      if (categoriesQueued) continue;
      DIAG_LOG(m_logger, LV_DEBUG, "OnDataChange() - Category found in changed records");
      // Only when the view is behind the record: it advances to the latest
      // view, so a batch (or a commit's own advance) needs it once.
      if (record.GetType() == ChangeRecord::Added && record.GetViewID() > m_pView->GetID()) {
        if (!AdvanceView()) return;
        advanced = true;
        DIAG_LOG(m_logger, LV_DEBUG, "OnDataChange() - View advanced");
      }
      kstr::refcnt_ptr<MXE::ICategory> category = m_pView->GetObject<MXE::ICategory>(id.m_ID);
      if (!category) {
        // Gone from a view advanced for an earlier record: reload to be safe.
        types.push_back(brokeragent::kCategoryType);
        categoriesQueued = true;
        continue;
      }
      DIAG_LOG(m_logger, LV_DEBUG,
               "OnDataChange() - Category object fetched: " << category->GetName() << ", " << id.m_ID);
      if (category->IsAddedByAPI()) {
        types.push_back(brokeragent::kCategoryType);
        categoriesQueued = true;
      }
    }
  }
  m_handledView = newest;
  // Whatever the records were, the long-lived view must not stay behind.
  if (!advanced) AdvanceView();
}

void BrokerAgent::RunCallbacks() {
  if (m_reconnected.exchange(false)) {
    NotifyAll();
  } else {
    Notify();
  }
}
