#ifndef RULEDESK_PROCESSTRANSACTION_H
#define RULEDESK_PROCESSTRANSACTION_H

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ApiDefinitions.h"
#include "BrokerCallStop.h"
#include "ConcurrentQueue.h"
#include "DataBridgeExceptions.h"
#include "ICatEngineMgr.h"
#include "IDataBridge.h"
#include "KxLogger.h"
#include "KxTimeAndDate.h"
#include "StyledJson.h"

// The commit worker: runs committed transactions one at a time, in queue
// order, on its own thread: commits the commands through the data bridge,
// keeps each command's result as a status message, then has the engine
// manager build and load a new custom category database.
//
// An acknowledged commit (one with commands) is kept until the broker has
// it: a failure that trying again may cure (no broker, a check-out another
// holds, a lost connection) is reported once, logged at every attempt and
// retried after a back-off that doubles up to its most; the commits behind
// it wait. Only a refusal of the request itself (RequestRefused) ends it
// unapplied. The data bridge tells a retry whose earlier attempt reached the
// broker from one that did not. A failed build is retried the same way
// unless a later transaction, which builds anew, waits. A transaction from
// the journal gets its commands from the prepare step, at each attempt
// until it has them, so commits apply in the order acknowledged, across
// restarts.
// The status reports how many acknowledged commits wait, and why. The
// REST side bounds their number through ReserveWaiting.
//
// It holds the two components only weakly, and strongly for one attempt at
// a time. RunTransaction, the reservations, the status-message operations
// and GetStatus are thread-safe; Init, SetBackOff and Stop run on the owner's thread.
template <class TransactionType>
class ProcessTransaction {
 public:
  explicit ProcessTransaction(kstr::diag::KxLogger& logger) : m_logger(logger) {}
  ~ProcessTransaction() { Stop(); }
  ProcessTransaction(const ProcessTransaction&) = delete;
  ProcessTransaction& operator=(const ProcessTransaction&) = delete;

  void Set(const std::weak_ptr<IDataBridge>& dataBridge) { m_wpDataBridge = dataBridge; }
  void Set(const std::weak_ptr<ICatEngineMgr>& catEngineMgr) { m_wpCatEngineMgr = catEngineMgr; }
  // The worker is a member of `callStop` (which outlives it) from its start
  // to its end: the owner's stop ends its broker call (set before Init).
  void Set(BrokerCallStop* callStop) { m_callStop = callStop; }

  // The wait before the first retry, doubled at each retry up to `most`
  // (1 s and 60 s unless set; before Init).
  void SetBackOff(std::chrono::milliseconds first, std::chrono::milliseconds most) {
    m_firstBackOff = first;
    m_mostBackOff = most;
  }

  // Starts the worker; raises boost::thread_resource_error when it cannot.
  void Init() { m_ProcessTransactionThread = boost::thread(&ProcessTransaction::ProcessTransactionJob, this); }

  // Runs before each attempt at a commit the broker does not have yet, on
  // the worker; what it raises counts as that attempt's failure (set before
  // Init).
  void SetPrepare(std::function<void(TransactionType&, IDataBridge&)> prepare) { m_prepare = std::move(prepare); }

  // The most acknowledged commits that may wait for the broker; beyond it
  // ReserveWaiting refuses (any time; unbounded unless set).
  void SetMostWaiting(std::uint32_t most) { m_mostWaiting.store(most); }

  // Counts one more acknowledged commit as waiting, before it is journaled,
  // unless the most that may wait do already: false then, nothing counted.
  // A reservation ends in RunTransaction(..., true) or CancelReserved.
  bool ReserveWaiting() {
    const std::uint32_t most = m_mostWaiting.load();
    std::uint32_t seen = m_waiting.load();
    do {
      if (seen >= most) return false;
    } while (!m_waiting.compare_exchange_weak(seen, seen + 1));
    return true;
  }
  void CancelReserved() { Applied(std::string(), true, false); }

  // Queues a committed transaction; `reserved` when ReserveWaiting counted it.
  void RunTransaction(TransactionType transaction, bool reserved = false) {
    if (Acknowledged(transaction) && !reserved) {
      m_waiting.fetch_add(1);
    } else if (!Acknowledged(transaction) && reserved) {
      Applied(std::string(), true, false);  // nothing to wait for
    }
    m_transactionQueue.push(transaction);
    // A rebuild waiting to be tried again gives way to it.
    { std::lock_guard<std::mutex> lock(m_waitLock); }
    m_wake.notify_all();
  }

  // Acknowledged commits the broker does not have yet.
  std::uint32_t WaitingCommits() const { return m_waiting.load(); }
  // The last failure of the oldest waiting commit; empty when none is known.
  std::string WaitingReason() {
    boost::lock_guard<boost::mutex> lock(m_messageLock);
    return m_waitingReason;
  }

  void AddStatusMessage(const std::string& message) {
    boost::lock_guard<boost::mutex> lock(m_messageLock);
    m_statuesMessages.push_back(message);
  }
  std::vector<std::string> GetStatusMessages() {
    boost::lock_guard<boost::mutex> lock(m_messageLock);
    return m_statuesMessages;
  }
  void ClearStatusMessages() {
    boost::lock_guard<boost::mutex> lock(m_messageLock);
    m_statuesMessages.clear();
  }

  // {"Build Status": "In Progress"} while a transaction runs (retries
  // included), else "Done"; while acknowledged commits wait for the broker
  // also "Waiting Commits" (their number) and "Waiting Reason" (the last
  // failure, when one is known). The state and the reason are read
  // together: a reason met by the transaction in hand comes with "In
  // Progress".
  void GetStatus(std::string& status) {
    Json::Value document(Json::objectValue);
    bool processing = false;
    std::string reason;
    {
      boost::lock_guard<boost::mutex> lock(m_messageLock);
      processing = m_isProcessing;
      reason = m_waitingReason;
    }
    document["Build Status"] = processing ? "In Progress" : "Done";
    const std::uint32_t waiting = m_waiting.load();
    if (waiting > 0) {
      document["Waiting Commits"] = Json::UInt(waiting);
      if (!reason.empty()) document["Waiting Reason"] = reason;
    }
    status = kstr::json::StyledText(document);
  }

  // Wakes and joins the worker. A transaction in hand is finished first,
  // unless it waits for a retry (it stays in the journal) or the data bridge
  // was interrupted (a commit stays in the journal, a build is left to the
  // next start). Never raises; does nothing when the worker never started.
  void Stop() {
    try {
      if (m_ProcessTransactionThread.get_id() == boost::thread::id()) return;
      BeginStop();
      m_transactionQueue.stop(TransactionType());
      if (m_ProcessTransactionThread.joinable()) m_ProcessTransactionThread.join();
    } catch (const std::exception& e) {
      std::cerr << "Error while trying to shut down " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Error while trying to shut down." << std::endl;
    }
  }

  // Stop's first step, for an owner that ends the worker's broker call next:
  // a failure from then on is the stop's, told as such and not retried.
  // Thread-safe.
  void BeginStop() {
    {
      std::lock_guard<std::mutex> lock(m_waitLock);
      m_stop = true;
    }
    m_wake.notify_all();
  }

  // Called on the worker with a transaction's id once the broker has it, or
  // has refused it for good (set before Init).
  void SetOnApplied(std::function<void(const std::string&)> onApplied) { m_onApplied = std::move(onApplied); }

  void CommitTransaction(TransactionType transaction, std::shared_ptr<IDataBridge> spDataBridge,
                         std::string& transId) {
    transId = transaction.GetTransactionId();
    spDataBridge->CommitTransaction(std::string(transId), transaction.GetCommands());
  }

  void RecordTransaction(TransactionType transaction, std::vector<std::string>& tranStatusStrings) {
    for (const auto& command : transaction.GetCommands()) tranStatusStrings.push_back(command->GetResult());
  }

 private:
  // A commit a client was told of (not a rebuild alone).
  static bool Acknowledged(const TransactionType& transaction) {
    return !transaction.GetCommands().empty() || transaction.FromJournal();
  }

  void Report(const std::string& message) {
    std::cout << message << std::endl;
    AddStatusMessage(message);
  }

  // Waits the back-off of retry `attempt` (0 first), or with `yields` until
  // another transaction is queued; false once stopping.
  bool WaitToRetry(unsigned attempt, bool yields) {
    std::chrono::milliseconds wait = m_firstBackOff;
    for (unsigned i = 0; i < attempt && wait < m_mostBackOff; ++i) wait *= 2;
    wait = std::min(wait, m_mostBackOff);
    std::unique_lock<std::mutex> lock(m_waitLock);
    m_wake.wait_for(lock, wait, [&] { return m_stop.load() || (yields && !m_transactionQueue.empty()); });
    return !m_stop.load();
  }

  void Applied(const std::string& transId, bool counted, bool tell = true) {
    if (counted) m_waiting.fetch_sub(1);
    {
      boost::lock_guard<boost::mutex> lock(m_messageLock);
      if (m_waiting.load() == 0) m_waitingReason.clear();
    }
    if (tell && m_onApplied) m_onApplied(transId);
  }

  // Tells that the stop ended transaction `transId`'s attempt.
  void Stopped(const std::string& transId, bool rebuild, const std::string& why) {
    if (rebuild) {
      DIAG_LOG(m_logger, kstr::diag::LV_INFO, "The build for transaction " << transId << " stopped: " << why);
    } else {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN,
               "Transaction " << transId << " stopped before the broker confirmed it; the journal keeps it: " << why);
    }
  }

  // One transaction, until it is applied and built, refused, or the worker stops.
  void Process(TransactionType& transaction) {
    const std::string transId = transaction.GetTransactionId();
    const bool counted = Acknowledged(transaction);
    bool applied = false;
    bool reported = false;
    for (unsigned attempt = 0;; ++attempt) {
      if (m_wpDataBridge.expired() || m_wpCatEngineMgr.expired()) return;
      std::shared_ptr<IDataBridge> dataBridge = m_wpDataBridge.lock();
      std::shared_ptr<ICatEngineMgr> catEngineMgr = m_wpCatEngineMgr.lock();
      if (!dataBridge || !catEngineMgr) {
        DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
                 "Could not obtain DataBridge or CatEngineMgr instances for processing transaction");
        return;
      }
      std::string why;      // for the stop's line
      std::string failure;  // for the status and the retry's line
      try {
        if (!applied) {
          if (m_prepare) m_prepare(transaction, *dataBridge);
          std::string id;
          CommitTransaction(transaction, dataBridge, id);
          applied = true;
          std::vector<std::string> results;
          RecordTransaction(transaction, results);
          {
            boost::lock_guard<boost::mutex> lock(m_messageLock);
            m_statuesMessages = results;
          }
          if (attempt > 0 && counted) {
            DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Committed transaction " << transId << " after " << attempt
                                                                             << " failed attempts");
          }
          Applied(transId, counted);
        }
        auto data = std::make_unique<ApiDefinitions::BuildCategoryData_t>();
        dataBridge->GetCustomDatabaseData(data);
        const std::string dbName = catEngineMgr->BuildCustomDatabase(std::move(data), true);
        const std::string message = "Database " + dbName + " created at " + KxTimeAndDate::Now().ToString() +
                                    " for transaction " + transId;
        Report(message);
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, message);
        return;
      } catch (const DataBridgeExceptions::Interrupted& e) {
        Stopped(transId, applied || !counted, e.what());
        return;
      } catch (const DataBridgeExceptions::RequestRefused& e) {
        if (!applied) {
          const std::string message = std::string(e.what()) + " for transaction " + transId;
          Report(message);
          DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Exception caught: " << message);
          Applied(transId, counted);  // final: trying again changes nothing
          return;
        }
        why = e.what();
        failure = why + " for transaction " + transId;
      } catch (const std::logic_error& e) {
        why = e.what();
        failure = why + " for transaction " + transId;
      } catch (...) {
        why = "Unhandled exception caught";
        failure = "Unhandled exception caught on transaction " + transId;
      }
      // A rebuild (no commit of its own, or one the broker has) that a
      // later transaction redoes is not retried.
      const bool rebuild = applied || !counted;
      if (m_stop) {
        // The stop ended the broker call, or came meanwhile.
        Stopped(transId, rebuild, why);
        return;
      }
      if (rebuild && !m_transactionQueue.empty()) {
        Report(failure);
        DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Exception caught: " << failure);
        return;
      }
      if (!reported) {
        Report(failure);
        reported = true;
      }
      if (!applied && counted) {
        boost::lock_guard<boost::mutex> lock(m_messageLock);
        m_waitingReason = failure;
      }
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
               "Exception caught: " << failure << (applied ? "; the build" : "; the commit") << " is tried again ("
                                    << m_waiting.load() << " acknowledged commits wait for the broker)");
      if (!WaitToRetry(attempt, rebuild)) return;
    }
  }

  void SetProcessing(bool processing) {
    boost::lock_guard<boost::mutex> lock(m_messageLock);
    m_isProcessing = processing;
  }

  void ProcessTransactionJob() {
    std::optional<BrokerCallStop::Member> member;
    if (m_callStop != nullptr) member.emplace(*m_callStop);
    while (!m_stop) {
      TransactionType transaction;
      if (!m_transactionQueue.empty()) {
        if (!m_transactionQueue.try_pop(transaction)) {
          DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Could not take a transaction from the queue");
          continue;
        }
      } else {
        m_transactionQueue.wait_and_pop(transaction);
      }
      if (m_stop) break;
      SetProcessing(true);
      Process(transaction);
      SetProcessing(false);
    }
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Done ProcessTransactionJob");
  }

  concurrent_queue<TransactionType> m_transactionQueue;
  boost::thread m_ProcessTransactionThread;
  std::weak_ptr<IDataBridge> m_wpDataBridge;
  std::weak_ptr<ICatEngineMgr> m_wpCatEngineMgr;
  BrokerCallStop* m_callStop = nullptr;  // set before Init
  boost::mutex m_messageLock;
  std::vector<std::string> m_statuesMessages;  // guarded by m_messageLock
  std::string m_waitingReason;                 // guarded by m_messageLock
  std::atomic<std::uint32_t> m_waiting{0};
  std::atomic<std::uint32_t> m_mostWaiting{UINT32_MAX};
  std::atomic<bool> m_stop{false};
  bool m_isProcessing = false;                 // guarded by m_messageLock
  std::mutex m_waitLock;  // with m_wake: the back-off wait and Stop
  std::condition_variable m_wake;
  std::chrono::milliseconds m_firstBackOff{1000};
  std::chrono::milliseconds m_mostBackOff{60000};
  kstr::diag::KxLogger& m_logger;
  std::function<void(const std::string&)> m_onApplied;  // set before Init
  std::function<void(TransactionType&, IDataBridge&)> m_prepare;  // set before Init
};

#endif
