#ifndef RULEDESK_PROCESSTRANSACTION_H
#define RULEDESK_PROCESSTRANSACTION_H

#include <json/value.h>

#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ApiDefinitions.h"
#include "ConcurrentQueue.h"
#include "ICatEngineMgr.h"
#include "IDataBridge.h"
#include "KxLogger.h"
#include "KxTimeAndDate.h"
#include "StyledJson.h"

// The commit worker: runs committed transactions one at a time, in queue
// order, on its own thread: commits the commands through the data bridge,
// keeps each command's result as a status message, then has the engine
// manager build and load a new custom category database. It holds the two
// components only weakly, and strongly for one transaction at a time. A
// failed commit is not retried.
//
// RunTransaction, the status-message operations and GetStatus are
// thread-safe; Init and Stop run on the owner's thread.
template <class TransactionType>
class ProcessTransaction {
 public:
  explicit ProcessTransaction(kstr::diag::KxLogger& logger) : m_logger(logger) {}
  ~ProcessTransaction() { Stop(); }
  ProcessTransaction(const ProcessTransaction&) = delete;
  ProcessTransaction& operator=(const ProcessTransaction&) = delete;

  void Set(const std::weak_ptr<IDataBridge>& dataBridge) { m_wpDataBridge = dataBridge; }
  void Set(const std::weak_ptr<ICatEngineMgr>& catEngineMgr) { m_wpCatEngineMgr = catEngineMgr; }

  // Starts the worker; raises boost::thread_resource_error when it cannot.
  void Init() { m_ProcessTransactionThread = boost::thread(&ProcessTransaction::ProcessTransactionJob, this); }

  // Queues a committed transaction.
  void RunTransaction(TransactionType transaction) { m_transactionQueue.push(transaction); }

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

  // {"Build Status": "In Progress"} while a transaction runs, else "Done".
  void GetStatus(std::string& status) {
    Json::Value document(Json::objectValue);
    document["Build Status"] = m_isProcessing ? "In Progress" : "Done";
    status = kstr::json::StyledText(document);
  }

  // Wakes and joins the worker (a transaction in hand is finished first).
  // Never raises; does nothing when the worker never started.
  void Stop() {
    try {
      if (m_ProcessTransactionThread.get_id() == boost::thread::id()) return;
      m_stop = true;
      m_transactionQueue.stop(TransactionType());
      if (m_ProcessTransactionThread.joinable()) m_ProcessTransactionThread.join();
    } catch (const std::exception& e) {
      std::cerr << "Error while trying to shut down " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Error while trying to shut down." << std::endl;
    }
  }

  // Called on the worker with a transaction's id once the broker has it
  // (set before Init).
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
  void Report(const std::string& message) {
    std::cout << message << std::endl;
    AddStatusMessage(message);
  }

  void ProcessTransactionJob() {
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
      m_isProcessing = true;
      std::string transId;
      if (!m_wpDataBridge.expired() && !m_wpCatEngineMgr.expired()) {
        auto data = std::make_unique<ApiDefinitions::BuildCategoryData_t>();
        std::shared_ptr<IDataBridge> dataBridge = m_wpDataBridge.lock();
        std::shared_ptr<ICatEngineMgr> catEngineMgr = m_wpCatEngineMgr.lock();
        try {
          if (!dataBridge || !catEngineMgr) {
            DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
                     "Could not obtain DataBridge or CatEngineMgr instances for processing transaction");
          } else {
            CommitTransaction(transaction, dataBridge, transId);
            if (m_onApplied) m_onApplied(transId);
            std::vector<std::string> results;
            RecordTransaction(transaction, results);
            {
              boost::lock_guard<boost::mutex> lock(m_messageLock);
              m_statuesMessages = results;
            }
            dataBridge->GetCustomDatabaseData(data);
            const std::string dbName = catEngineMgr->BuildCustomDatabase(std::move(data), true);
            const std::string message = "Database " + dbName + " created at " + KxTimeAndDate::Now().ToString() +
                                        " for transaction " + transId;
            Report(message);
            DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, message);
          }
        } catch (const std::logic_error& e) {
          const std::string message = std::string(e.what()) + " for transaction " + transId;
          Report(message);
          DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Exception caught: " << message);
        } catch (...) {
          const std::string message = "Unhandled exception caught on transaction " + transId;
          Report(message);
          DIAG_LOG(m_logger, kstr::diag::LV_FATAL, "Exception caught: " << message);
        }
      }
      m_isProcessing = false;
    }
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Done ProcessTransactionJob");
  }

  concurrent_queue<TransactionType> m_transactionQueue;
  boost::thread m_ProcessTransactionThread;
  std::weak_ptr<IDataBridge> m_wpDataBridge;
  std::weak_ptr<ICatEngineMgr> m_wpCatEngineMgr;
  boost::mutex m_messageLock;
  std::vector<std::string> m_statuesMessages;  // guarded by m_messageLock
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_isProcessing{false};
  kstr::diag::KxLogger& m_logger;
  std::function<void(const std::string&)> m_onApplied;  // set before Init
};

#endif
