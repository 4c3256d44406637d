#ifndef RULEDESK_TRANSACTION_H
#define RULEDESK_TRANSACTION_H

#include <string>

#include "CommandBase.h"
#include "SysTime.h"
#include "TransactionJournal.h"

// An open transaction: its id, the commands added so far (with the requests
// they came from, for the commit journal) and when it was started. A value;
// copies share the command objects.
class Transaction {
 public:
  // "No Id", no commands, started now, not checked out.
  Transaction();
  explicit Transaction(const std::string& transactionId);

  kstr::SysTime GetStartTime() const { return m_startTime; }
  CommandBase::Commands_t& GetCommands() { return m_commands; }
  const CommandBase::Commands_t& GetCommands() const { return m_commands; }
  TransactionJournal::Requests_t& GetRequests() { return m_requests; }
  const TransactionJournal::Requests_t& GetRequests() const { return m_requests; }
  const std::string& GetTransactionId() const { return m_transactionId; }
  // An acknowledged commit of an earlier run, kept as its requests: its
  // commands are made when it runs, from the categories the broker then has.
  void SetFromJournal() { m_fromJournal = true; }
  bool FromJournal() const { return m_fromJournal; }
  bool CheckedOut() const { return m_checkedOut; }
  void CheckOut() { m_checkedOut = true; }
  void CheckIn() { m_checkedOut = false; }

 private:
  std::string m_transactionId;
  CommandBase::Commands_t m_commands;
  TransactionJournal::Requests_t m_requests;
  kstr::SysTime m_startTime;
  bool m_checkedOut = false;
  bool m_fromJournal = false;
};

#endif
