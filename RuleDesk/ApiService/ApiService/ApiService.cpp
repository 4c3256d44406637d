#include "ApiService.h"
#include "KxApplication.h"

#include "JsonParser.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ApiIniParameters.h"
#include "CatEngineMgr.h"
#include "DataBridge.h"
#include "CommException.h"
#include "DataBridgeExceptions.h"
#include "JsonParser.h"
#include "JsonResponse.h"
#include "Clock.h"
#include "KxApplication.h"
#include "KxDiagManager.h"
#include "KxTimeAndDate.h"

namespace apiservice {
const char kInspectableName[] = "RuleDesk.ApiService";
const char kBasePath[] = "/api/web/v1/categories";
// How long a stop asks the broker to release the ids it keeps, at most: a
// broker that answers takes milliseconds.
constexpr std::chrono::milliseconds kStopReleaseBound{2000};

// The body of every answer while the broker, which holds the credentials,
// is waited for. The broker's address and the cause stay in the log: the
// client may not be authenticated.
std::string BrokerWaitAnswer() {
  std::string body;
  JsonResponse().CreateErrorResponse(
      {"The API credentials cannot be checked while the policy broker cannot be reached; the API server tries "
       "again every few seconds (its log names the cause)"},
      body);
  return body;
}
}  // namespace apiservice

const std::string ApiService::s_TransactionIdString = "transactionid";
const std::string ApiService::s_CatNameString = "catname";
const std::string ApiService::s_CatIdString = "catid";
const std::string ApiService::s_NoFlush = "noflush";

ApiService::ApiService() : ApiService(std::unique_ptr<ApiRestService>()) {}

ApiService::ApiService(std::unique_ptr<ApiRestService> pRestService)
    : m_pRestService(std::move(pRestService)),
      m_GetStatusCallback(this, &ApiService::GetStatus),
      m_GetAllCatCallback(this, &ApiService::GetAllCategories),
      m_GetApiCatCallback(this, &ApiService::GetApiCategories),
      m_GetUrlsIpsCallback(this, &ApiService::GetAllUrlsIpsUnderCategory),
      m_PostAddApiCatCallback(this, &ApiService::AddApiCategories),
      m_PostAddUrlsIpsCallback(this, &ApiService::AddUrlsIpsUnderCategory),
      m_PostStartCallback(this, &ApiService::StartTransaction),
      m_PostCommitCallback(this, &ApiService::CommitTransaction),
      m_PostRollbackCallback(this, &ApiService::RollbackTransaction),
      m_PutAddApiCatCallback(this, &ApiService::AddApiCategories),
      m_PutAddUrlsIpsCallback(this, &ApiService::AddUrlsIpsUnderCategory),
      m_DeleteCatCallback(this, &ApiService::DeleteApiCategories),
      m_DeleteUrlsIpsCallback(this, &ApiService::DeleteUrlsIpsUnderCategory),
      m_DeletePostCatCallback(this, &ApiService::DeleteApiCategories),
      m_DeletePostUrlsIpsCallback(this, &ApiService::DeleteUrlsIpsUnderCategory) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::ApiService" << (m_pRestService ? "" : "(default)"));
  ClearInspectors();
  kstr::diag::KxDiagManager::AddInspectable(apiservice::kInspectableName, this);
}

ApiService::~ApiService() {
  kstr::diag::KxDiagManager::RemoveInspectable(apiservice::kInspectableName, this);
  // The threads that call into this object end before its members go.
  StopBrokerWait();
  StopReleaser(true);
  if (m_spProcessTransaction) m_spProcessTransaction->Stop();
  // The REST threads call into this object: they go first.
  std::unique_ptr<ApiRestService> rest;
  {
    std::lock_guard<std::mutex> lock(m_restLock);
    rest.swap(m_pRestService);
  }
  rest.reset();
}

void ApiService::Install() { DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::Install() called  -  Not implemented"); }

void ApiService::Uninstall() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::Uninstall() called - Not implemented");
}

void ApiService::Upgrade() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::Upgrade() No upgrade required for 8.3 release");
}

void ApiService::Init() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::Init() called, setting up DataBridge, CatEngine, etc. ");
  ApiIniParameters& ini = ApiIniParameters::itself();
  m_callStop.Reset();
  m_spProcessTransaction = std::make_shared<ProcessTransaction<Transaction>>(m_logger);
  m_spProcessTransaction->Set(&m_callStop);
  m_spJournal = std::make_shared<TransactionJournal>(KxApplication::GetCurrentWorkingDirectory());
  m_spJournal->Open();
  m_spProcessTransaction->SetOnApplied([this](const std::string& id) {
    m_spJournal->RemoveCommit(id);
    // The broker answers again: an id it could not release before goes now.
    ReleaseLeftIds();
  });
  m_spProcessTransaction->SetPrepare(&ApiService::MakeJournaledCommands);
  m_spProcessTransaction->SetMostWaiting(ini.GetMaxWaitingCommits());
  m_brokerBound = std::chrono::seconds(ini.GetBrokerRequestTimeoutSec());
  m_unsettledLife = static_cast<std::time_t>(ini.GetTransactionTimeoutMin()) * 60;
  m_spTransactionManager = std::make_shared<TransactionManager>(ini.GetTransactionTimeoutMin() * 60);
  m_spCatEngineMgr = m_factory.catEngineMgr ? m_factory.catEngineMgr(ini.GetCDatabasePath())
                                            : std::make_shared<CatEngineMgr>(ini.GetCDatabasePath());
  m_spDataBridge = m_factory.dataBridge ? m_factory.dataBridge(false, false, ini.GetTransactionTimeoutMin())
                                        : std::make_shared<DataBridge>(false, false, ini.GetTransactionTimeoutMin());
  m_spDataBridge->SetJournal(m_spJournal);
  try {
    // Without the broker the start goes on; Start has it waited for.
    m_brokerConnected = ConnectBroker();
    m_spDataBridge->RegisterCallbacks(this);
    m_spCatEngineMgr->Init();
    m_spProcessTransaction->Set(std::weak_ptr<ICatEngineMgr>(m_spCatEngineMgr));
    m_spProcessTransaction->Set(std::weak_ptr<IDataBridge>(m_spDataBridge));
    m_spProcessTransaction->Init();
    if (m_brokerConnected) OnChangeApiData();
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_FATAL, "Could not start DataBridge. " << e.what());
    throw;
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_FATAL, "Unhandled exception caught while trying to start the DataBridge.  Exiting");
    throw;
  }
}

void ApiService::Start() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::Start() called");
  if (m_spCatEngineMgr) m_spCatEngineMgr->Start();
  if (m_spDataBridge) m_spDataBridge->Start();
  if (m_brokerConnected) RecoverEarlierRun();
  if (m_spDataBridge && !m_releaser.joinable()) {
    std::lock_guard<std::mutex> lock(m_releaseLock);
    m_releaseStop = false;
    m_releaser = std::thread(&ApiService::ReleaseCommittedIds, this);
  }
  try {
    const ApiIniParameters& ini = ApiIniParameters::itself();
    const std::string& dir = ini.GetRestServerCertPath();
    HttpServerLimits limits;
    limits.maxConnections = ini.GetRestServerMaxConnections();
    limits.maxConnectionsPerAddress = ini.GetRestServerMaxConnectionsPerAddress();
    limits.connectionTimeoutSeconds = static_cast<int>(ini.GetRestServerConnectionTimeoutSec());
    limits.authThrottle.failuresBeforeDelay = ini.GetRestServerAuthFailuresBeforeDelay();
    limits.authThrottle.maxDelay = std::chrono::seconds(ini.GetRestServerAuthMaxDelaySec());
    limits.authCacheLifetime = std::chrono::seconds(ini.GetRestServerAuthCacheSec());
    limits.authCacheEntries = ini.GetRestServerAuthCacheEntries();
    ApiRestService::InitHttpServer(ini.GetRestServerSecure(), dir + "/" + ini.GetRestServerCertKey(),
                                   dir + "/" + ini.GetRestServerCertRoot(), ini.GetRestServerPort(), 3,
                                   ini.GetRestServerBindAddress(), ini.GetRestServerMaxBodyBytes(), limits);
    std::unique_ptr<ApiRestService> rest = std::make_unique<ApiRestService>();
    {
      std::lock_guard<std::mutex> lock(m_restLock);
      rest.swap(m_pRestService);
    }
    rest.reset();  // the one held before
    const std::string base = apiservice::kBasePath;
    {
      std::lock_guard<std::mutex> lock(m_restLock);
      ApiRestService& r = *m_pRestService;
      r.RegisterResource(base + "/status", RestResource::GET, m_GetStatusCallback);
      r.RegisterResource(base + "/all", RestResource::GET, m_GetAllCatCallback);
      r.RegisterResource(base, RestResource::GET, m_GetApiCatCallback);
      r.RegisterResource(base + "/urls", RestResource::GET, m_GetUrlsIpsCallback);
      r.RegisterResource(base, RestResource::POST, m_PostAddApiCatCallback);
      r.RegisterResource(base + "/urls", RestResource::POST, m_PostAddUrlsIpsCallback);
      r.RegisterResource(base + "/start", RestResource::POST, m_PostStartCallback);
      r.RegisterResource(base + "/commit", RestResource::POST, m_PostCommitCallback);
      r.RegisterResource(base + "/rollback", RestResource::POST, m_PostRollbackCallback);
      r.RegisterResource(base, RestResource::PUT, m_PutAddApiCatCallback);
      r.RegisterResource(base + "/urls", RestResource::PUT, m_PutAddUrlsIpsCallback);
      r.RegisterResource(base, RestResource::DELETE, m_DeleteCatCallback);
      r.RegisterResource(base + "/urls", RestResource::DELETE, m_DeleteUrlsIpsCallback);
      r.RegisterResource(base + "/delete", RestResource::POST, m_DeletePostCatCallback);
      r.RegisterResource(base + "/delete/urls", RestResource::POST, m_DeletePostUrlsIpsCallback);
    }
    // Without the broker there are no credentials yet: every request is
    // refused, naming the cause and unchecked, until the broker wait has
    // read them.
    if (m_brokerConnected) OnChangeApiCredentials();
    std::lock_guard<std::mutex> lock(m_restLock);
    if (!m_brokerConnected) m_pRestService->SetResourceCredentialsUnknown(apiservice::BrokerWaitAnswer());
    m_pRestService->Start();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Cannot start REST Server. " << e.what());
    throw;
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Cannot start REST Server because of an internal error.");
    throw;
  }
  if (!m_brokerConnected && m_spDataBridge && !m_brokerWait.joinable()) {
    std::lock_guard<std::mutex> lock(m_brokerWaitLock);
    m_brokerWaitStop = false;
    m_brokerWait = std::thread(&ApiService::WaitForBroker, this);
  }
}

bool ApiService::ConnectBroker() {
  try {
    m_spDataBridge->Init();
    return true;
  } catch (const DataBridgeExceptions::ConnectionError& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "The policy broker cannot be reached (" << e.what() << "); the API server waits for it and tries again");
    return false;
  }
}

void ApiService::WaitForBroker() {
  const BrokerCallStop::Member member(m_callStop);
  std::chrono::milliseconds wait = m_brokerRetryFirst;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_brokerWaitLock);
      if (m_brokerWake.wait_for(lock, wait, [this] { return m_brokerWaitStop; })) return;
    }
    try {
      if (ConnectBroker()) break;
    } catch (const std::exception& e) {
      if (BrokerWaitStopping()) return;
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Could not connect to the policy broker: " << e.what());
    }
    wait = std::min(wait * 2, m_brokerRetryMost);
  }
  // A stop may have ended the calls that follow: they are the next start's.
  if (BrokerWaitStopping()) return;
  DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Connected to the policy broker");
  try {
    RecoverEarlierRun();
    OnChangeApiData();
    m_brokerConnected = true;
    OnChangeApiCredentials();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, BrokerWaitStopping() ? kstr::diag::LV_DEBUG : kstr::diag::LV_ERROR,
             "After connecting to the policy broker: " << e.what());
  }
}

bool ApiService::BrokerWaitStopping() {
  std::lock_guard<std::mutex> lock(m_brokerWaitLock);
  return m_brokerWaitStop;
}

void ApiService::StopBrokerWait() {
  {
    std::lock_guard<std::mutex> lock(m_brokerWaitLock);
    m_brokerWaitStop = true;
  }
  m_brokerWake.notify_all();
  if (m_brokerWait.joinable()) m_brokerWait.join();
}

void ApiService::Stop() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::Stop() called - not fully Implemented");
  // A broker that hangs does not hold the stop: the calls of the service's
  // own threads (the commit worker, the releaser, the broker wait) that wait
  // for it end now. A commit under way stops short of its check-in, or
  // without its answer, and the journal keeps it for the next start, which
  // finds whether the broker made it.
  if (m_spProcessTransaction) m_spProcessTransaction->BeginStop();
  if (m_spDataBridge) m_spDataBridge->Interrupt();
  {
    // Before its calls end: the broker wait tells their failure as the stop's.
    std::lock_guard<std::mutex> lock(m_brokerWaitLock);
    m_brokerWaitStop = true;
  }
  m_callStop.Stop();
  StopBrokerWait();
  if (m_spProcessTransaction) m_spProcessTransaction->Stop();
  if (m_spCatEngineMgr) m_spCatEngineMgr->Stop();
  StopReleaser(true);
  if (m_spTransactionManager && m_spDataBridge) {
    // The broker is asked once more, briefly: what it does not release in
    // that time stays recorded for the next start.
    const kstr::PolicyBroker::PolicyDB::CallDeadline bound(std::min(m_brokerBound, apiservice::kStopReleaseBound));
    // The broker forgets every open transaction; the manager keeps them.
    for (const std::string& id : m_spTransactionManager->GetTransactionIds()) {
      try {
        m_spDataBridge->ClearTransaction(id);
        ForgetRegisteredId(id);
      } catch (const DataBridgeExceptions::TransactionError&) {
      } catch (...) {
        break;  // this one and the rest go at the next start
      }
    }
    ReleaseLeftIdsAtStop();
  }
  if (m_spDataBridge) m_spDataBridge->Stop();
  // Not under the lock: stopping waits for the handlers, and the status
  // handler takes the lock. Only this thread replaces the service.
  ApiRestService* rest = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_restLock);
    rest = m_pRestService.get();
  }
  if (rest) rest->Stop();
}

void ApiService::ForgetRegisteredId(const std::string& id) {
  if (!m_spJournal) return;
  try {
    m_spJournal->RemoveRegisteredId(id);
  } catch (const std::exception& e) {
    // A folder that refuses writes is told by the journal's record.
    DIAG_LOG(m_logger,
             dynamic_cast<const TransactionJournal::Unwritable*>(&e) != nullptr ? kstr::diag::LV_DEBUG
                                                                                 : kstr::diag::LV_WARN,
             "Could not update the list of registered transactions: " << e.what());
  }
}

void ApiService::KeepToRelease(const std::string& id, bool told) {
  std::lock_guard<std::mutex> lock(m_leftIdsLock);
  bool& kept = m_leftIds[id];
  kept = kept || told;
}

void ApiService::ForgetLeftId(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(m_leftIdsLock);
    m_leftIds.erase(id);
    for (auto it = m_unsettledIds.begin(); it != m_unsettledIds.end(); ++it) {
      if (it->id == id) {
        m_unsettledIds.erase(it);
        break;
      }
    }
    // Under the same lock: a start that met it held finds it here or left.
    m_goneIds.push_back(id);
    if (m_goneIds.size() > kMostUnsettled) m_goneIds.pop_front();
  }
  ForgetRegisteredId(id);
}

bool ApiService::LetGoLeftId(const std::string& id) {
  if (IsLeftId(id)) return ReleaseLeftId(id);
  std::lock_guard<std::mutex> lock(m_leftIdsLock);
  return std::find(m_goneIds.begin(), m_goneIds.end(), id) != m_goneIds.end();
}

bool ApiService::CollectLeftIds() {
  // Registrations whose answer was lost: the broker may hold them, or make
  // them later.
  std::vector<std::string> unsettled;
  if (m_spDataBridge) unsettled = m_spDataBridge->TakeUnsettledIds();
  std::vector<std::string> dropped;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(m_leftIdsLock);
    if (!unsettled.empty()) ++m_collections;
    for (const std::string& id : unsettled) m_unsettledIds.push_back(Unsettled{id, m_collections, 0});
    while (m_unsettledIds.size() > kMostUnsettled) {
      dropped.push_back(m_unsettledIds.front().id);
      m_unsettledIds.pop_front();
    }
    // A registration never made would be watched for ever: one goes once
    // the broker has answered since it was noticed and has expired it by
    // now, had it made it. One the broker has not been seen to serve since
    // stays, however old: a hung broker makes it only once it runs again.
    const std::time_t now = kstr::Clock::Time();
    for (auto it = m_unsettledIds.begin(); it != m_unsettledIds.end();) {
      if (it->answered != 0 && now - it->answered >= m_unsettledLife) {
        dropped.push_back(it->id);
        it = m_unsettledIds.erase(it);
      } else {
        ++it;
      }
    }
    kept = !m_leftIds.empty() || !m_unsettledIds.empty();
  }
  for (const std::string& id : dropped) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "Transaction " << id << ", whose registration answered no one, is no longer watched");
    ForgetRegisteredId(id);
  }
  return kept;
}

std::uint64_t ApiService::BrokerCallBegins() {
  std::lock_guard<std::mutex> lock(m_leftIdsLock);
  return m_collections;
}

void ApiService::BrokerAnswered(std::uint64_t begun) {
  std::lock_guard<std::mutex> lock(m_leftIdsLock);
  const std::time_t now = kstr::Clock::Time();
  for (Unsettled& u : m_unsettledIds) {
    if (u.answered == 0 && u.noticed <= begun) u.answered = now;
  }
}

bool ApiService::IsLeftId(const std::string& id) {
  if (id.empty()) return false;
  CollectLeftIds();
  std::lock_guard<std::mutex> lock(m_leftIdsLock);
  if (m_leftIds.count(id) != 0) return true;
  for (const Unsettled& u : m_unsettledIds) {
    if (u.id == id) return true;
  }
  return false;
}

bool ApiService::ReleaseLeftId(const std::string& id) {
  bool told = true;  // a registration that answered no one, or one logged
  {
    std::lock_guard<std::mutex> lock(m_leftIdsLock);
    const auto it = m_leftIds.find(id);
    if (it != m_leftIds.end()) told = it->second;
  }
  const std::uint64_t begun = BrokerCallBegins();
  try {
    m_spDataBridge->ClearTransaction(id);
    DIAG_LOG(m_logger, told ? kstr::diag::LV_INFO : kstr::diag::LV_DEBUG, "Released transaction " << id);
    BrokerAnswered(begun);
  } catch (const DataBridgeExceptions::TransactionError&) {
    // The broker holds it no more (expired, or released meanwhile).
    BrokerAnswered(begun);
  } catch (const std::exception& e) {
    if (kstr::PolicyBroker::PolicyDB::EndedByItsClientsStop(e)) {
      DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Transaction " << id << " is left for the next start to release: RuleDesk stops");
    } else {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Could not release transaction " << id << " yet: " << e.what());
    }
    std::lock_guard<std::mutex> lock(m_leftIdsLock);
    const auto it = m_leftIds.find(id);  // an unsettled one stays what it is
    if (it != m_leftIds.end()) it->second = true;
    return false;
  }
  ForgetLeftId(id);
  return true;
}

void ApiService::ReleaseAfterAnswer(const std::string& id) {
  KeepToRelease(id, false);
  {
    std::lock_guard<std::mutex> lock(m_releaseLock);
    m_toRelease.push_back(id);
  }
  m_releaseWake.notify_one();
}

void ApiService::ReleaseCommittedIds() {
  const BrokerCallStop::Member member(m_callStop);
  std::vector<std::string> ids;
  for (;;) {
    ids.clear();
    {
      std::unique_lock<std::mutex> lock(m_releaseLock);
      m_releaseWake.wait(lock, [this] { return m_releaseStop || !m_toRelease.empty(); });
      if (m_releaseStop) return;
      ids.swap(m_toRelease);
    }
    for (const std::string& id : ids) {
      bool kept = false;
      {
        std::lock_guard<std::mutex> lock(m_leftIdsLock);
        kept = m_leftIds.count(id) != 0;  // a start may have released it first
      }
      if (!kept) continue;
      // Each under a bound of its own: a slow broker that takes each in
      // time is no failure, however many came at once.
      const auto bound = BrokerBound();
      ReleaseLeftId(id);
    }
  }
}

void ApiService::StopReleaser(bool join) {
  {
    std::lock_guard<std::mutex> lock(m_releaseLock);
    m_releaseStop = true;
  }
  m_releaseWake.notify_all();
  if (join && m_releaser.joinable()) m_releaser.join();
}

void ApiService::ReleaseLeftIdsAtStop() {
  CollectLeftIds();
  std::vector<std::pair<std::string, bool>> ids;  // with whether its release is news
  {
    std::lock_guard<std::mutex> lock(m_leftIdsLock);
    ids.assign(m_leftIds.begin(), m_leftIds.end());
    for (const Unsettled& u : m_unsettledIds) ids.emplace_back(u.id, true);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    try {
      m_spDataBridge->ClearTransaction(ids[i].first);
      DIAG_LOG(m_logger, ids[i].second ? kstr::diag::LV_INFO : kstr::diag::LV_DEBUG,
               "Released transaction " << ids[i].first);
    } catch (const DataBridgeExceptions::TransactionError&) {
      // Not held: a registration never made, or one released already.
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN,
               ids.size() - i << " transaction ids are left for the next start to release: " << e.what());
      return;
    }
    ForgetLeftId(ids[i].first);
  }
}

void ApiService::ReleaseLeftIds(bool askHeld) {
  if (!m_spDataBridge) return;
  CollectLeftIds();
  std::vector<std::string> ids;
  bool unsettled = false;
  {
    std::lock_guard<std::mutex> lock(m_leftIdsLock);
    for (const auto& left : m_leftIds) ids.push_back(left.first);
    unsettled = !m_unsettledIds.empty();
  }
  for (const std::string& id : ids) ReleaseLeftId(id);
  if (!unsettled || !askHeld) return;
  // A registration that answered no one is not looked for one by one: a
  // release that finds nothing proves nothing, since the broker may make it
  // later. The broker holds one id at a time; if it is one of them, it goes.
  std::string held;
  const std::uint64_t begun = BrokerCallBegins();
  try {
    held = m_spDataBridge->GetCurrentTransaction();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Cannot ask the broker which transaction it holds: " << e.what());
    return;
  }
  BrokerAnswered(begun);
  bool left = false;
  {
    std::lock_guard<std::mutex> lock(m_leftIdsLock);
    for (const Unsettled& u : m_unsettledIds) left = left || u.id == held;
  }
  if (left) ReleaseLeftId(held);
}

kstr::PolicyBroker::PolicyDB::CallDeadline ApiService::BrokerBound() const {
  return kstr::PolicyBroker::PolicyDB::CallDeadline(m_brokerBound);
}

void ApiService::RecoverEarlierRun() {
  if (!m_spJournal || !m_spDataBridge || !m_spProcessTransaction) return;
  try {
    for (const std::string& id : m_spJournal->RegisteredIds()) KeepToRelease(id);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Could not read the transactions of the earlier run: " << e.what());
  }
  ReleaseLeftIds();
  // Check-outs a killed commit left would refuse every later commit.
  m_spDataBridge->EndLeftLogons();
  const std::vector<TransactionJournal::Commit> commits = m_spJournal->Commits();
  if (commits.empty()) return;
  DIAG_LOG(m_logger, kstr::diag::LV_WARN,
           commits.size() << " acknowledged commits of the earlier run wait for the broker; replaying them");
  // Queued before the REST server takes any newer commit, each made from
  // its requests when its turn comes: a commit before it may add the
  // category it names, and categories that cannot be read yet only delay it.
  for (const TransactionJournal::Commit& commit : commits) {
    Transaction transaction(commit.id);
    transaction.GetRequests() = commit.requests;
    transaction.SetFromJournal();
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Replaying committed transaction " << commit.id << " of the earlier run");
    m_spProcessTransaction->RunTransaction(transaction);
  }
}

void ApiService::MakeJournaledCommands(Transaction& transaction, IDataBridge& dataBridge) {
  if (!transaction.FromJournal() || !transaction.GetCommands().empty()) return;
  // One the broker has is not made anew: its categories may be gone since.
  CommandBase::Commands_t recorded;
  if (dataBridge.FindCheckin(transaction.GetTransactionId(), recorded)) {
    transaction.GetCommands() = recorded;
    return;
  }
  ApiDefinitions::Categories_t apiCats;
  dataBridge.GetApiCategories(apiCats);
  CommandBase::Commands_t commands;
  for (const auto& request : transaction.GetRequests()) {
    std::string body = request.second;
    try {
      CommandBase::Commands_t made = JsonParser().ParseJsonRequest(request.first, body, apiCats);
      commands.insert(commands.end(), made.begin(), made.end());
    } catch (const std::exception& e) {
      // Applied whole or not at all: the rest alone would be a commit nobody made.
      throw DataBridgeExceptions::RequestRefused(std::string("A request of the committed transaction no longer applies (") +
                                                 e.what() + "); none of the transaction was applied");
    }
  }
  transaction.GetCommands() = commands;
}

void ApiService::Shutdown() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::Shutdown() called - not implemented yet");
  if (m_spCatEngineMgr) m_spCatEngineMgr->Shutdown();
  if (m_spDataBridge) m_spDataBridge->Shutdown();
  std::lock_guard<std::mutex> lock(m_restLock);
  if (m_pRestService) m_pRestService->Shutdown();
}

void ApiService::OnChangeApiCredentials() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::OnChangeApiCredentials");
  Count(m_numOnChangeApiCredentials);
  {
    std::lock_guard<std::mutex> lock(m_restLock);
    if (!m_pRestService) return;
  }
  if (!m_spDataBridge) return;
  // Read the broker without the lock; a revoked credential leaves the empty
  // pair, which refuses every request.
  ApiDefinitions::Creds_t creds;
  std::string user;
  kstr::Password password;
  try {
    if (m_spDataBridge->GetApiCredentials(creds) != 0 && !creds.empty()) {
      user = creds.front().m_username;
      password = creds.front().m_password;
    }
  } catch (const DataBridgeExceptions::ConnectionError& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
             "Cannot update credentials; unable to connect to Policy Broker " << e.what());
    return;
  } catch (const DataBridgeExceptions::DataFetchError& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
             "Cannot update credentials; error running command in Policy Broker " << e.what());
    return;
  }
  std::lock_guard<std::mutex> lock(m_restLock);
  if (m_pRestService) m_pRestService->SetResourceCredentials(user, password);
}

void ApiService::OnChangeApiData() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::OnChangeApiData");
  Count(m_numApiDataCallbacks);
  try {
    const std::string id = "Build triggered from another Management API instance - " + KxTimeAndDate::Now().ToString();
    Transaction transaction(id);
    if (m_spProcessTransaction) m_spProcessTransaction->RunTransaction(transaction);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::" << "OnChangeApiData" << " run transaction " << id);
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, e.what());
    Count(m_numErrors);
  }
}

void ApiService::OnApiDataNotified() {
  if (m_spDataBridge && m_spDataBridge->OnlyOwnChangesSinceLastLook()) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "ApiService::OnApiDataNotified: only this instance's own commits changed the data; they built it");
    return;
  }
  OnChangeApiData();
}

void ApiService::ClearInspectors() {
  for (Counter* c : {&m_numApiDataCallbacks, &m_numStartTransactions, &m_numStatus, &m_numNoTransactionIdsFound,
                     &m_numCommitTransactions, &m_numRollbackTransactions, &m_numGetAllCategories,
                     &m_numGetAllApiCategories, &m_numGetAllUrlsIpsUnderCategory, &m_numAddApiCategories,
                     &m_numAddUrlsIpsUnderCategory, &m_numDeleteApiCategories, &m_numDeleteUrlsIpsUnderCategory,
                     &m_numGetStatusCalls, &m_numOnChangeApiCredentials, &m_numTransactionTimeouts, &m_numErrors}) {
    c->store(0, std::memory_order_relaxed);
  }
}

void ApiService::HandleInspection(kstr::diag::KxInspector& inspector) {
  const std::pair<const char*, const Counter*> rows[] = {
      {"Number of Start Transaction calls: ", &m_numStartTransactions},
      {"Number of Status calls: ", &m_numStatus},
      {"Number of Transaction IDs Not Found: ", &m_numNoTransactionIdsFound},
      {"Number of Commit Transaction calls: ", &m_numCommitTransactions},
      {"Number of Rollback Transaction calls: ", &m_numRollbackTransactions},
      {"Number of GetAllCategories calls: ", &m_numGetAllCategories},
      {"Number of GetAllApiCategories calls: ", &m_numGetAllApiCategories},
      {"Number of GetAllUrlsIpsUnderCategory calls: ", &m_numGetAllUrlsIpsUnderCategory},
      {"Number of AddApiCategories calls: ", &m_numAddApiCategories},
      {"Number of AddUrlsIpsUnderCategory calls: ", &m_numAddUrlsIpsUnderCategory},
      {"Number of DeleteApiCategories calls: ", &m_numDeleteApiCategories},
      {"Number of DeleteUrlsIpsUnderCategory calls: ", &m_numDeleteUrlsIpsUnderCategory},
      {"Number of GetStatusCalls calls: ", &m_numGetStatusCalls},
      {"Number of ChangeApiCredentials calls: ", &m_numOnChangeApiCredentials},
      {"Number of ApiDataCallbacks to create new DB calls: ", &m_numApiDataCallbacks},
      {"Number of Transaction Timeouts: ", &m_numTransactionTimeouts},
      {"Number of Errors in API calls: ", &m_numErrors},
  };
  for (const auto& row : rows) inspector.report(row.first, static_cast<unsigned>(row.second->load()));
}
