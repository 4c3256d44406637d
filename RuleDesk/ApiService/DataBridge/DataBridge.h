#ifndef RULEDESK_DATABRIDGE_H
#define RULEDESK_DATABRIDGE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BrokerAgent.h"
#include "ChangeRecord.h"
#include "IDataBridge.h"
#include "KxInspectable.h"
#include "KxLogger.h"

// The API server's road to the policy broker. One long-lived reading agent
// holds the view the queries read (under its view lock) and delivers the
// broker's changes to the API service's callbacks; every transaction
// operation opens a writing agent of its own for the length of the call.
//
// Failures are counted by kind and passed on unchanged (queries turn
// library failures into DataFetchError). Counters are atomics; the bridge
// has no lock of its own.
class DataBridge : public IDataBridge, public kstr::diag::KxInspectable {
 public:
  DataBridge();
  // timePeriod: transaction time-out in minutes. Does not connect.
  DataBridge(bool writeRequired, bool async, uint32_t timePeriod);
  ~DataBridge() override;
  DataBridge(const DataBridge&) = delete;
  DataBridge& operator=(const DataBridge&) = delete;

  void Install() override;
  void Uninstall() override;
  void Upgrade() override;
  // Connects the long-lived agent.
  void Init() override;
  void Start() override;
  void Stop() override;
  void Shutdown() override;

  // Records the new id in the journal before the broker holds it, and
  // drops the record when the broker refuses it (LockedTransaction naming
  // the id it holds). A registration that fails otherwise (the broker may
  // hold the id, or make it later; a database failure may come after its
  // row was written) raises ConnectionError and leaves the id to
  // TakeUnsettledIds.
  std::string StartTransaction(std::string& oldId) override;
  std::vector<std::string> TakeUnsettledIds() override;
  std::string GetCurrentTransaction() override;
  // Raises TransactionError, logged at debug level only, when the broker
  // does not hold the id: the caller says whether that is an error.
  void ClearTransaction(const std::string& transactionId) override;
  // The id is not looked up: the API service clears it afterwards. With a
  // journal, the commit's check-in is recorded just before it is made, and
  // an attempt whose earlier recorded check-in the broker has runs nothing:
  // its commands take the recorded results.
  void CommitTransaction(const std::string& transactionId, CommandBase::Commands_t& commands) override;

  size_t GetApiCategories(ApiDefinitions::Categories_t& apiCats) override;
  size_t GetAllCategories(ApiDefinitions::Categories_t& allCats) override;
  size_t GetURLs(ApiDefinitions::CATEGORY_ID catId, ApiDefinitions::Urls_t& urls) override;
  size_t GetIPs(ApiDefinitions::CATEGORY_ID catId, ApiDefinitions::IPs_t& ips) override;
  void GetCustomDatabaseData(const std::unique_ptr<ApiDefinitions::BuildCategoryData_t>& buildData) override;
  // Passwords in their stored form, never in clear.
  size_t GetApiCredentials(ApiDefinitions::Creds_t& creds) override;

  void RegisterCallbacks(ApiService* service) override;
  void DeregisterCallbacks(ApiService* service) override;
  void GetStatus(std::string& status) override;
  void SetJournal(std::shared_ptr<TransactionJournal> journal) override { m_journal = std::move(journal); }
  size_t EndLeftLogons() override;
  bool FindCheckin(const std::string& transactionId, CommandBase::Commands_t& commands) override;
  void Interrupt() override { m_interrupt = true; }
  // Reads the broker's change records since the last look; true when each
  // view among them that changed a category, custom URL or custom IP object
  // is the check-in of one of this bridge's recent commits (views of other
  // objects alone change nothing the custom database is built from).
  bool OnlyOwnChangesSinceLastLook() override;

  // A broker change record as a check-in record keeps it.
  static TransactionJournal::Checkin::Change RecordedChange(const kstr::PolicyBroker::ChangeRecord& record);

  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  // The caller holds the long-lived agent's view lock.
  size_t GetApiCategories_NoLock(ApiDefinitions::Categories_t& apiCats);

  void ClearInspectors();
  // The long-lived agent (tests and the command side read through it).
  const std::shared_ptr<BrokerAgent>& GetBrokerAgent() const { return m_pBrokerAgent; }

 private:
  // A connected writing agent for one transaction operation: a request's
  // on a thread in a BrokerAgent::RequestScope.
  std::shared_ptr<BrokerAgent> OpenTransactionAgent();
  // The same without change notifications, for one transaction-id call.
  std::shared_ptr<BrokerAgent> OpenIdAgent();
  // Counts `e` by kind, logs "<kind> thrown when <phrase><message>" and
  // rethrows it. Call from a catch block only.
  [[noreturn]] void AccountAndRethrow(const char* phrase);
  [[noreturn]] void QueryFailed(const std::string& prefix, const char* message);
  uint32_t SumErrors();
  // The writing agent's logon, recorded in the journal before it checks
  // anything out; its key, or empty when there is no journal.
  std::string RecordLogon(BrokerAgent& agent);
  // Writes a journaled commit's check-in record (the invoker's last step
  // before its check-in); raises DataFetchError when it cannot.
  void RecordCheckin(BrokerAgent& agent, const kstr::PolicyBroker::IViewPtr& view,
                     const std::vector<TransactionJournal::Checkin::Change>& changes,
                     const std::string& transactionId, const CommandBase::Commands_t& commands);
  // Whether the broker's view `viewId` stores for each object what the
  // digests say was written; true, logged, for a view the broker no longer
  // has (the records alone decide); raises DataFetchError when the broker
  // cannot be read.
  bool HoldsWhatWasWritten(BrokerAgent& agent, std::uint32_t viewId,
                           const std::vector<TransactionJournal::Checkin::Digest>& digests);
  // Whether an earlier attempt's recorded check-in took place; if so the
  // commands take the results it recorded. A record found not to have
  // taken place is removed.
  bool CheckedInBefore(BrokerAgent& agent, const std::string& transactionId, CommandBase::Commands_t& commands);
  // Ends a recorded logon (its agent dropped) and forgets it; a logon that
  // cannot be ended yet stays recorded for EndLeftLogons. Never raises.
  void EndRecordedLogon(const std::string& key);
  // Ends logon `key` with its check-outs, removes its record and releases
  // its claim in m_liveLogons; false, with `failure` saying why and the
  // record kept, when it cannot be ended yet. Never raises.
  bool EndLogon(const std::string& key, std::string& failure);
  // A transaction id in the journal's list (nothing without a journal):
  // RecordId raises DataFetchError when it cannot record it; ForgetId logs.
  void RecordId(const std::string& id);
  void ForgetId(const std::string& id);
  void KeepUnsettled(const std::string& id);

  // This bridge's recent check-ins, known by their records until the
  // check-in names its view (a notice may come first). Returns its number.
  std::uint64_t NoteOwnCheckin(std::vector<TransactionJournal::Checkin::Change> changes);
  // view 0: the check-in failed, forget it.
  void OwnCheckinDone(std::uint64_t number, std::uint32_t view);

  struct OwnCheckin {
    std::uint64_t number;
    std::vector<TransactionJournal::Checkin::Change> changes;  // sorted
    std::uint32_t view;  // 0 until known
  };
  std::mutex m_ownLock;
  std::deque<OwnCheckin> m_ownCheckins;  // guarded by m_ownLock; newest last, a few kept
  std::uint64_t m_ownCheckinCount = 0;   // guarded by m_ownLock
  std::uint32_t m_lastLook = 0;          // guarded by m_ownLock: the newest change record looked at
  bool m_lastLookKnown = false;          // guarded by m_ownLock

  std::mutex m_unsettledLock;
  std::vector<std::string> m_unsettledIds;  // guarded by m_unsettledLock

  uint32_t m_timePeriod;
  std::shared_ptr<TransactionJournal> m_journal;  // set before Init
  std::atomic<bool> m_interrupt{false};
  std::mutex m_logonLock;
  std::set<std::string> m_liveLogons;  // guarded by m_logonLock: those a commit or EndLeftLogons has in hand
  std::atomic<bool> m_shutDown{false};
  kstr::diag::KxLogger m_logger;
  std::shared_ptr<BrokerAgent> m_pBrokerAgent;
  std::atomic<uint32_t> m_sizeGetAllCategories{0};
  std::atomic<uint32_t> m_sizeGetApiCategories{0};
  std::atomic<uint32_t> m_sizeGetAllUrls{0};
  std::atomic<uint32_t> m_sizeGetAllIps{0};
  std::atomic<uint32_t> m_numTotalErrors{0};
  std::atomic<uint32_t> m_numGeneralErrors{0};
  std::atomic<uint32_t> m_numConnectionErrors{0};
  std::atomic<uint32_t> m_numLockTransactions{0};
  std::atomic<uint32_t> m_numTransactionErrors{0};
  std::atomic<uint32_t> m_numDataErrors{0};
};

#endif
