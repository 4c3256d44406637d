#ifndef RULEDESK_APISERVICE_H
#define RULEDESK_APISERVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiDefinitions.h"
#include "ApiRestService.h"
#include "BrokerCallStop.h"
#include "CallDeadline.h"
#include "HttpServerMethodCallback.h"
#include "ICatEngineMgr.h"
#include "IDataBridge.h"
#include "IPolicyServerClient.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "ProcessTransaction.h"
#include "Transaction.h"
#include "TransactionJournal.h"
#include "TransactionManager.h"

// The API server's work behind the application frame: Init makes and wires
// the commit worker, the transaction manager, the categorisation-engine
// manager and the data bridge; Start brings up the REST server with its
// fifteen routes and the broker's API credentials; Stop and Shutdown bring
// them down. The route handlers answer with a status and a JSON body.
//
// A broker (or its database) that cannot be reached at Init does not end
// the program: the REST server starts all the same, answering every request
// 403 with a body that names the broker wait (no password is checked, so
// none counts as a guess) until it has the broker's credentials, and a
// thread of the service tries the broker again with a back-off (1 s
// doubling to 5 s, so that it serves soon after the broker returns),
// logging the cause at each attempt; once connected it releases what the
// earlier run left, replays the journal, has the database built and sets
// the credentials, as a start with the broker does.
//
// A commit is refused (503, nothing recorded, its transaction left open)
// while MaxWaitingCommits acknowledged commits wait for the broker.
//
// A commit is answered once journaled; its transaction id is released at
// the broker afterwards, by a thread of the service, so that a hung broker
// does not hold the answer. Transaction ids whose release the broker could
// not take (a commit or rollback while it was down) stay recorded and are
// released again before each start and after each commit the broker has.
// A registration that answered no one is watched until TransactionTimeoutMin
// has passed since the broker first answered a call begun after it was
// noticed. A hung broker makes a registration held up in it only once it
// runs again, and its expiry runs from then; it serves requests in about
// the order they came, so by that answer it has made the registration or
// never will, and one it made has expired by the end of the watch. At most
// kMostUnsettled are watched, the oldest going first. At stop the broker is
// asked once more to release every id kept; those it cannot be asked about
// stay recorded for the next start.
//
// Threads: the frame's thread runs the life cycle; the REST server's
// threads run the handlers, several at once; the broker's notification
// thread runs the two change callbacks; the broker wait and the release of
// committed transactions' ids run on threads of their own.
// The counters are atomics; the REST service is replaced and given
// credentials under one lock.
//
// A stop does not wait for a broker that hangs: the broker calls of the
// commit worker, the releaser and the broker wait end at once (a journaled
// commit whose call ended stays in the journal for the next start, which
// finds whether the broker made it), and the stop's release of the ids kept
// gives the broker 2 s at most.
class ApiService : public IPolicyServerClient, public kstr::diag::KxInspectable {
 public:
  // How Init makes the data bridge and the engine manager (a test seam).
  struct ComponentFactory {
    std::function<std::shared_ptr<IDataBridge>(bool writeRequired, bool async, uint32_t timePeriod)> dataBridge;
    std::function<std::shared_ptr<ICatEngineMgr>(const std::string& databaseDirectory)> catEngineMgr;
  };

  static const std::string s_TransactionIdString;
  static const std::string s_CatNameString;
  static const std::string s_CatIdString;
  static const std::string s_NoFlush;
  // The most registrations that answered no one watched at once.
  static const std::size_t kMostUnsettled = 256;

  ApiService();
  // Takes `pRestService`; Start replaces it with a new one all the same.
  explicit ApiService(std::unique_ptr<ApiRestService> pRestService);
  ~ApiService() override;
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  void Install() override;
  void Uninstall() override;
  void Upgrade() override;
  void Init() override;
  void Start() override;
  void Stop() override;
  void Shutdown() override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  void ClearInspectors();

  // Replaces the real components made by Init; call before Init.
  void SetComponentFactory(ComponentFactory factory) { m_factory = std::move(factory); }
  // The broker wait's back-off (tests; before Start).
  void SetBrokerRetry(std::chrono::milliseconds first, std::chrono::milliseconds most) {
    m_brokerRetryFirst = first;
    m_brokerRetryMost = most;
  }
  // Whether the data bridge has reached the broker.
  bool IsBrokerConnected() const { return m_brokerConnected.load(); }

  // Broker change callbacks.
  void OnChangeApiCredentials();
  void OnChangeApiData();
  // The broker's notice of a data change: rebuilds as OnChangeApiData
  // unless the change was only this instance's own commits.
  void OnApiDataNotified();

  // The route handlers: (query text, body in / answer out) -> status.
  uint16_t GetStatus(const std::string& resourcePath, std::string& jsonData);
  uint16_t GetApiCategories(const std::string& resourcePath, std::string& jsonData);
  uint16_t GetAllCategories(const std::string& resourcePath, std::string& jsonData);
  uint16_t GetAllUrlsIpsUnderCategory(const std::string& resourcePath, std::string& jsonData);
  uint16_t StartTransaction(const std::string& resourcePath, std::string& jsonData);
  uint16_t AddApiCategories(const std::string& resourcePath, std::string& jsonData);
  uint16_t AddUrlsIpsUnderCategory(const std::string& resourcePath, std::string& jsonData);
  uint16_t DeleteApiCategories(const std::string& resourcePath, std::string& jsonData);
  uint16_t DeleteUrlsIpsUnderCategory(const std::string& resourcePath, std::string& jsonData);
  uint16_t CommitTransaction(const std::string& resourcePath, std::string& jsonData);
  uint16_t RollbackTransaction(const std::string& resourcePath, std::string& jsonData);
  uint16_t CommandTransaction(const ApiDefinitions::eREQUEST_TYPES_t& requestType, const std::string& resourcePath,
                              std::string& jsonData);

  // Query readers. FindValueForKey raises JsonExceptions::KeyNotFoundError.
  std::string FindValueForKey(const std::string& key, const std::string& resourcePath);
  std::string GetTransactionId(const std::string& resourcePath);
  std::string GetCatName(const std::string& resourcePath);
  uint16_t GetCatId(const std::string& resourcePath);
  bool GetNoFlush(const std::string& resourcePath);
  ApiDefinitions::CATEGORY_ID FindCatIdGivenName(const std::string& catName);
  std::string FindCatNameGivenId(ApiDefinitions::CATEGORY_ID catId);

  // For tests.
  const std::shared_ptr<TransactionManager>& GetTransactionManager() const { return m_spTransactionManager; }
  const std::shared_ptr<ProcessTransaction<Transaction>>& GetTransactionWorker() const {
    return m_spProcessTransaction;
  }
  ApiRestService* GetRestService() {
    std::lock_guard<std::mutex> lock(m_restLock);
    return m_pRestService.get();
  }

 private:
  typedef HttpServerMethodCallback<ApiService> Callback;
  typedef std::atomic<uint32_t> Counter;

  // Where the value of `key` lies in `text` (after "="), trimmed of blanks
  // and double quotes; raises as FindValueForKey.
  void FindValueRange(const std::string& key, const std::string& text, size_t& position, size_t& length);
  uint16_t ViewCategories(const char* name, Counter& counter,
                          size_t (IDataBridge::*query)(ApiDefinitions::Categories_t&), const std::string& resourcePath,
                          std::string& jsonData);
  void HandleApiException(const ApiDefinitions::ApiException& e, std::vector<std::string>& errors, uint16_t& status);
  void HandleTimeout(const ApiDefinitions::ApiException& e, const std::string& id, std::vector<std::string>& errors,
                     uint16_t& status);
  static void Count(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
  // At start: releases the transaction ids an earlier run left registered
  // with the broker, and queues the commits it acknowledged that the broker
  // never got.
  void RecoverEarlierRun();
  // The commit worker's prepare step: a journaled commit's commands, made
  // from its requests and the categories the broker has now. Raises
  // RequestRefused when a request no longer applies.
  static void MakeJournaledCommands(Transaction& transaction, IDataBridge& dataBridge);
  // The answer to a commit refused because the most commits wait; warns
  // once per episode.
  std::string RefuseCommit();
  // The journal's bookkeeping of a registered id; a failure is logged only.
  void ForgetRegisteredId(const std::string& id);
  // `id` is to be released at the broker later. `told`: a failure about it
  // was logged, so its release is logged at info level (else debug).
  void KeepToRelease(const std::string& id, bool told = true);
  // Forgets `id` as one to release, and in the journal.
  void ForgetLeftId(const std::string& id);
  // Adds the data bridge's unsettled registrations to the ids kept and
  // drops those watched past their bound; true when any id is kept.
  bool CollectLeftIds();
  // Taken before a broker call; BrokerAnswered(it) once the broker answered
  // the call (a refusal on its merits is an answer too).
  std::uint64_t BrokerCallBegins();
  // The broker answered a call begun at `begun`: the watch of every
  // registration noticed by then runs from now, if it runs not yet.
  void BrokerAnswered(std::uint64_t begun);
  // Asks the broker to release the ids kept; one it holds no more is
  // forgotten too, one it cannot be asked about yet is kept. Never raises.
  // A registration whose answer never came is not forgotten when the broker
  // holds nothing: it may still land, however late. With `askHeld`, the
  // broker is asked which id it holds, and one of those goes.
  void ReleaseLeftIds(bool askHeld = true);
  // Whether `id` is one this instance keeps to release.
  bool IsLeftId(const std::string& id);
  // Releases `id` at the broker and forgets it; false, logged, when the
  // broker cannot be asked now.
  bool ReleaseLeftId(const std::string& id);
  // True once the broker no longer holds `id`, one of this instance's left
  // ids: released now, or already by another thread (the release after an
  // applied commit) since the broker named it to a start.
  bool LetGoLeftId(const std::string& id);
  // Broker calls of this thread give up when the request's bound has passed.
  kstr::PolicyBroker::PolicyDB::CallDeadline BrokerBound() const;
  // Connects the data bridge; false, the cause logged and kept, when the
  // broker cannot be reached. Other failures raise.
  bool ConnectBroker();
  // The broker wait's thread: tries again until connected or stopping,
  // then does what Init and Start left for the broker.
  void WaitForBroker();
  // Ends the broker wait; the thread is joined.
  void StopBrokerWait();
  // Whether a stop has ended the broker wait.
  bool BrokerWaitStopping();
  // The releaser's thread: releases the ids of committed transactions
  // handed to it, each once and under a bound of its own; a release that
  // fails leaves the id kept.
  void ReleaseCommittedIds();
  // Hands a committed transaction's id to the releaser (kept meanwhile).
  void ReleaseAfterAnswer(const std::string& id);
  // Ends the releaser at its next wait; with `join`, waits for that.
  void StopReleaser(bool join);
  // At stop: asks the broker once more to release every id kept; at the
  // first it cannot be asked about, the rest stay recorded. Under a bound.
  void ReleaseLeftIdsAtStop();

  // First, so that it outlives the worker, which logs through it.
  kstr::diag::KxLogger m_logger{"RuleDesk.ApiService"};
  // The threads whose broker calls the stop ends: the commit worker, the
  // releaser and the broker wait (each joins it while it runs).
  BrokerCallStop m_callStop;
  // Before the worker: its thread releases ids through them.
  std::mutex m_leftIdsLock;
  // Ids to release, each with whether a failure about it was logged.
  std::map<std::string, bool> m_leftIds;  // guarded by m_leftIdsLock
  // Registrations whose answer never came, oldest first: the broker may
  // make them later.
  struct Unsettled {
    std::string id;
    std::uint64_t noticed;  // m_collections when it was noticed
    std::time_t answered;   // when the broker first answered since (seconds); 0: not yet
  };
  std::deque<Unsettled> m_unsettledIds;  // guarded by m_leftIdsLock
  // The last kMostUnsettled ids forgotten once the broker let them go.
  std::deque<std::string> m_goneIds;  // guarded by m_leftIdsLock
  std::uint64_t m_collections = 0;       // collections that noticed any; guarded by m_leftIdsLock
  std::time_t m_unsettledLife = 600;     // seconds; set by Init
  // The releaser: committed transactions' ids to release, and its end.
  std::mutex m_releaseLock;
  std::condition_variable m_releaseWake;
  std::vector<std::string> m_toRelease;  // guarded by m_releaseLock
  bool m_releaseStop = false;            // guarded by m_releaseLock
  std::thread m_releaser;                // started and joined on the frame's thread
  std::shared_ptr<ProcessTransaction<Transaction>> m_spProcessTransaction;
  std::shared_ptr<TransactionManager> m_spTransactionManager;
  std::shared_ptr<ICatEngineMgr> m_spCatEngineMgr;
  std::shared_ptr<IDataBridge> m_spDataBridge;
  std::shared_ptr<TransactionJournal> m_spJournal;  // in the working directory

  Counter m_numApiDataCallbacks{0};
  Counter m_numStartTransactions{0};
  Counter m_numStatus{0};
  Counter m_numNoTransactionIdsFound{0};
  Counter m_numCommitTransactions{0};
  Counter m_numRollbackTransactions{0};
  Counter m_numGetAllCategories{0};
  Counter m_numGetAllApiCategories{0};
  Counter m_numGetAllUrlsIpsUnderCategory{0};
  Counter m_numAddApiCategories{0};
  Counter m_numAddUrlsIpsUnderCategory{0};
  Counter m_numDeleteApiCategories{0};
  Counter m_numDeleteUrlsIpsUnderCategory{0};
  Counter m_numGetStatusCalls{0};  // nothing counts it
  Counter m_numOnChangeApiCredentials{0};
  Counter m_numTransactionTimeouts{0};
  Counter m_numErrors{0};

  std::atomic<bool> m_brokerConnected{false};
  std::atomic<bool> m_refusingCommits{false};  // commits refused since the last one taken
  std::atomic<bool> m_refusingStarts{false};   // starts refused since the last one taken
  // How long a REST request may wait for the broker (set by Init).
  std::chrono::milliseconds m_brokerBound{30000};
  std::chrono::milliseconds m_brokerRetryFirst{1000};
  std::chrono::milliseconds m_brokerRetryMost{5000};
  std::mutex m_brokerWaitLock;  // with m_brokerWake: the wait's back-off and its end
  std::condition_variable m_brokerWake;
  bool m_brokerWaitStop = false;  // guarded by m_brokerWaitLock
  std::thread m_brokerWait;       // started and joined on the frame's thread

  std::mutex m_restLock;  // guards m_pRestService's replacement and use by the callbacks
  std::unique_ptr<ApiRestService> m_pRestService;
  ComponentFactory m_factory;

  Callback m_GetStatusCallback;
  Callback m_GetAllCatCallback;
  Callback m_GetApiCatCallback;
  Callback m_GetUrlsIpsCallback;
  Callback m_PostAddApiCatCallback;
  Callback m_PostAddUrlsIpsCallback;
  Callback m_PostStartCallback;
  Callback m_PostCommitCallback;
  Callback m_PostRollbackCallback;
  Callback m_PutAddApiCatCallback;
  Callback m_PutAddUrlsIpsCallback;
  Callback m_DeleteCatCallback;
  Callback m_DeleteUrlsIpsCallback;
  Callback m_DeletePostCatCallback;
  Callback m_DeletePostUrlsIpsCallback;
};

#endif
