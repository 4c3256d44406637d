#include "KxBrokerAgent.h"

#include <algorithm>
#include <string>
#include <vector>

#include "BasicException.h"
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

using namespace kstr::PolicyBroker;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;

namespace {

const char* const kName = "FilteringService.BrokerAgent";
const char* const kSourceFile = "KxBrokerAgent.cpp";

const ReqDescriptor kModels[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};

}  // namespace

KxBrokerAgent::KxBrokerAgent() : KxBrokerAgent(false, true) {}

KxBrokerAgent::KxBrokerAgent(bool writeRequired, bool async) : m_logger(kName), m_notifyWrapper(*this) {
  KxAgentProbe::Note("KxBrokerAgent", "create");
  KxBrokerAgent::init(writeRequired, async);
}

KxBrokerAgent::~KxBrokerAgent() {
  KxAgentProbe::Note("KxBrokerAgent", "delete");
  kstr::diag::KxDiagManager::RemoveInspectable(kName, this);
  if (!m_shutdown) {
    try {
      shutdown();
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, "shutdown failed: " << e.what());
    }
  }
  if (Slot() == this) Slot() = nullptr;
  m_pView.reset();
  m_pWorkspace.reset();
  m_retiredWorkspace.reset();
}

KxBrokerAgent& KxBrokerAgent::itself() {
  KxBrokerAgent* agent = Slot();
  if (agent == nullptr) throw kstr::InvalidState("itself", "The broker agent has not been created");
  return *agent;
}

void KxBrokerAgent::ShutdownIfNotItself(KxBrokerAgent*& brokerAgent) {
  if (brokerAgent == nullptr || brokerAgent == Slot()) return;
  brokerAgent->shutdown();
  delete brokerAgent;
}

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
  if (m_newWorkspaceNeeded && !ConnectOM(writeRequired, async)) {
    throw kstr::InvalidState("init", "Failed to connect to Broker Server");
  }
}

void KxBrokerAgent::shutdown() {
  KxAgentProbe::Note("KxBrokerAgent", "shutdown");
  // Set first: a notification already under way then reconnects no more.
  m_shutdown = true;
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

bool KxBrokerAgent::ConnectOM(bool writeRequired, bool async) {
  BrokerPriorityList_wt brokers;
  ConnectionInfo_wt info;
  KxSmartProxy<KxArbiterConfigBase> config;

  if (!writeRequired) {
    if (config->GetBrokerInstances(brokers) != 0) {
      DIAG_LOG(m_logger, LV_ERROR, "Failed to get Broker List");
      brokers.clear();
    } else {
      std::stable_sort(brokers.begin(), brokers.end(),
                       [](const BrokerInstance_wt& a, const BrokerInstance_wt& b) { return a.priority < b.priority; });
    }
  }
  if (config->GetConnectionInfo(info) != 0) {
    DIAG_LOG(m_logger, LV_ERROR, "Failed to connect to BrokerConfig Proxy");
    return false;
  }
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
  const bool reconnect = static_cast<bool>(m_pWorkspace);

  for (const BrokerInstance_wt& broker : brokers) {
    const std::string host = makeString(broker.host);
    try {
      IWorkspacePtr workspace;
      if (reconnect) {
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Reconnect to Broker Server " << host);
        workspace = Library::CreateWorkspace(host, broker.port, identity, password, lang);
      } else if (async) {
        IAsyncWorkspaceCreator::WorkspaceNotify notify(info.waitTime, info.retryTime, kstr::Clock::Time());
        kstr::owning_ptr<IAsyncWorkspaceCreator> creator =
            Library::CreateWorkspaceAsync(host, broker.port, identity, password, lang, notify);
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Waiting to connect to Broker Server " << host);
        if (!Wait(creator)) continue;
        workspace = notify.GetWorkspace();
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Connected to Broker Server " << host);
      } else {
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Connecting to Broker Server " << host);
        workspace = Library::CreateWorkspace(host, broker.port, identity, password, lang);
        DIAG_LOG(m_logger, LV_INFO, "BrokerAgent: Connected to Broker Server " << host);
      }
      IViewPtr view = workspace->CreateView(IWorkspace::LatestView);

      if (reconnect) {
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
      m_newWorkspaceNeeded = false;
      if (reconnect) DIAG_LOG(m_logger, LV_INFO, "Connected to Policy Broker " << host);
      return true;
    } catch (const std::exception& e) {
      HandleException(e);
    }
  }
  return false;
}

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
  CollectionPtr<MXE::IRole> subRoles = GetKestrionRole()->GetSubRoles();
  Collection<MXE::IRole>::Iterator it = subRoles->GetIterator();
  if (it.AtEnd()) throw kstr::InvalidState("GetSARole", "The root role has no sub-roles");
  return it.Current();
}

void KxBrokerAgent::HandleException(const std::exception& ex) {
  try {
    ++m_nbrTotalExceptions;
    DIAG_LOG(m_logger, LV_ERROR,
             "KxBrokerAgent::OnException - " << kstr::ExceptionDescriptor(ex) << " in File = " << kSourceFile
                                             << " at line " << __LINE__);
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
}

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
    DIAG_LOG(m_logger, LV_ERROR, "BrokerAgent: data change failed: " << kstr::ExceptionDescriptor(e));
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "BrokerAgent: data change failed: unknown exception");
  }
}

void KxBrokerAgent::OnExceptionImpl(const std::exception& ex) {
  ++m_nbrTotalExceptions;
  DIAG_LOG(m_logger, LV_DEBUG,
           "KxBrokerAgent::OnException - " << kstr::ExceptionDescriptor(ex) << " in File = " << kSourceFile
                                           << " at line " << __LINE__);
  if (dynamic_cast<const OutOfSyncException*>(&ex) == nullptr) return;
  {
    kstr::Lock<kstr::Mutex> lock(m_viewLock);
    m_newWorkspaceNeeded = true;
    if (!m_shutdown) m_reconnected = ConnectOM();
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
      for (ChangeRecordCol::Iterator it = pChanges->GetIterator(); !it.AtEnd(); it.Next()) {
        types.push_back(it.Current().GetObjectID().m_Type);
      }
      try {
        m_pView->Advance(IWorkspace::LatestView);
      } catch (const std::exception& e) {
        HandleException(e);  // out of sync: the next notification reconnects
      }
    }
  }
  // Queued outside the view lock: the registry's lock comes first.
  for (int type : types) AddNotifyList(type);
  RunCallbacks();
}

void KxBrokerAgent::RunCallbacks() {
  if (m_reconnected.exchange(false)) {
    DIAG_LOG(m_logger, LV_DEBUG, "BrokerAgent: Notify all callbacks");
    NotifyAll();
  } else {
    Notify();
  }
}
