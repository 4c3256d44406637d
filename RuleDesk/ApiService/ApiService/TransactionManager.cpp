/*
 * Keeps transactions in a map by id, guarded by one mutex, and lends them out as copies.
 * GetTransaction marks the stored entry checked out and returns a copy; SetTransaction stores the
 * caller's object over the entry, which makes it available again. Until then a second
 * GetTransaction or a ClearTransaction of that id is refused.
 */
#include "TransactionManager.h"

#include <boost/thread/locks.hpp>
#include <string>

#include "KxTimeAndDate.h"

TransactionManager::TransactionManager(uint32_t transactionLifeSeconds)
    : m_transactionLifeSeconds(transactionLifeSeconds) {}

bool TransactionManager::Expired(const Transaction& transaction) const {
  // Widened to 64 bits before multiplying: 300 seconds is 300000000000 ns, more than 32 bits hold.
  const uint64_t expiry = transaction.GetStartTime().GetValue() + uint64_t(m_transactionLifeSeconds) * 1000000000ull;
  return expiry < kstr::SysTime::Now().GetValue();
}

std::string TransactionManager::TimedOutText(const Transaction& transaction) const {
  // The expiry second, written as local time.
  const std::time_t expiry = transaction.GetStartTime().c_time() + std::time_t(m_transactionLifeSeconds);
  return "Transaction ID " + transaction.GetTransactionId() + " timed out at " + KxTimeAndDate(expiry).ToString();
}

Transaction TransactionManager::GetTransaction(const std::string& transId) {
  boost::lock_guard<boost::mutex> lock(m_tranMgrLock);
  const TransactionMap_t::iterator it = m_transactionMap.find(transId);
  if (it == m_transactionMap.end()) throw NoTransactionError("Transaction ID " + transId + " does not exist");
  if (it->second.CheckedOut()) throw TransactionInUseError("Transaction " + transId + " already in use");
  if (Expired(it->second)) throw TransactionTimedOutError(TimedOutText(it->second));
  // Marked before the copy is made, so both the stored entry and the caller's copy read as checked
  // out.
  it->second.CheckOut();
  return it->second;
}

void TransactionManager::SetTransaction(Transaction& transaction) {
  boost::lock_guard<boost::mutex> lock(m_tranMgrLock);
  if (Expired(transaction)) throw TransactionTimedOutError(TimedOutText(transaction));
  transaction.CheckIn();
  // Adds an id the map does not hold, so new transactions can enter here too.
  m_transactionMap.insert_or_assign(transaction.GetTransactionId(), transaction);
}

void TransactionManager::ClearTransaction(const std::string& transId) {
  boost::lock_guard<boost::mutex> lock(m_tranMgrLock);
  const TransactionMap_t::iterator it = m_transactionMap.find(transId);
  if (it == m_transactionMap.end()) throw NoTransactionError("Transaction ID " + transId + " does not exist");
  if (it->second.CheckedOut()) throw TransactionInUseError("Transaction " + transId + " already in use");
  m_transactionMap.erase(it);
}

void TransactionManager::ClearAllTransactions() {
  // Unlike ClearTransaction, this drops checked-out entries as well; a later SetTransaction of
  // such a copy puts it back.
  boost::lock_guard<boost::mutex> lock(m_tranMgrLock);
  m_transactionMap.clear();
}

std::vector<std::string> TransactionManager::GetTransactionIds() {
  boost::lock_guard<boost::mutex> lock(m_tranMgrLock);
  std::vector<std::string> ids;
  for (const auto& entry : m_transactionMap) ids.push_back(entry.first);
  return ids;
}
