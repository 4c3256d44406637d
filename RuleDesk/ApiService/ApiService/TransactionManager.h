#ifndef RULEDESK_TRANSACTIONMANAGER_H
#define RULEDESK_TRANSACTIONMANAGER_H

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ApiDefinitions.h"
#include "Transaction.h"

// The open transactions, lent to one request at a time and expired after a
// fixed life. Every operation holds the manager's lock for its whole run and
// leaves the map unchanged when it raises. Thread-safe.
class TransactionManager {
 public:
  typedef std::map<std::string, Transaction> TransactionMap_t;

  class NoTransactionError : public ApiDefinitions::ApiException {
   public:
    explicit NoTransactionError(const std::string& message)
        : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::NOT_FOUND) {}
  };
  class TransactionInUseError : public ApiDefinitions::ApiException {
   public:
    explicit TransactionInUseError(const std::string& message)
        : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::CONFLICT) {}
  };
  class TransactionTimedOutError : public ApiDefinitions::ApiException {
   public:
    explicit TransactionTimedOutError(const std::string& message)
        : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::CONFLICT) {}
  };

  explicit TransactionManager(uint32_t transactionLifeSeconds);

  // Marks the transaction checked out and returns a copy. Raises
  // NoTransactionError, TransactionInUseError or TransactionTimedOutError.
  Transaction GetTransaction(const std::string& transId);
  // Checks `transaction` in and stores it under its id (inserting a new id).
  // Raises TransactionTimedOutError for an expired one.
  void SetTransaction(Transaction& transaction);
  // Removes one transaction; raises NoTransactionError or
  // TransactionInUseError. Expiry is not checked.
  void ClearTransaction(const std::string& transId);
  // Removes every transaction, checked out or not.
  void ClearAllTransactions();
  // The ids held, in ascending order.
  std::vector<std::string> GetTransactionIds();

 private:
  // Expired when start + life is earlier than now (not at that instant).
  bool Expired(const Transaction& transaction) const;
  std::string TimedOutText(const Transaction& transaction) const;

  uint32_t m_transactionLifeSeconds;
  TransactionMap_t m_transactionMap;
  boost::mutex m_tranMgrLock;
};

#endif
