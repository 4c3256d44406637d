#ifndef RULEDESK_IDATABRIDGE_H
#define RULEDESK_IDATABRIDGE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ApiDefinitions.h"
#include "CommandBase.h"
#include "IPolicyServerClient.h"
#include "TransactionJournal.h"

class ApiService;

// How the API service and the commit worker reach the policy broker. The
// queries append to the container given and return the number of entries.
// Failures that a REST client should see travel as ApiException.
class IDataBridge : public IPolicyServerClient {
 public:
  ~IDataBridge() override {}
  // Opens a transaction; `oldId` gets the id of an expired one the broker
  // released, or stays empty. With a journal, the new id is in its list of
  // registered ids before the broker holds it, and not after a refusal.
  virtual std::string StartTransaction(std::string& oldId) = 0;
  // The ids of registrations that failed after the broker may have made
  // them (a time-out, an answer lost, a database failure at the broker
  // that may have come after the registration): still in the journal's list, to be
  // released by the caller. Each is handed out once. Thread-safe. Default:
  // none.
  virtual std::vector<std::string> TakeUnsettledIds() { return {}; }
  virtual std::string GetCurrentTransaction() = 0;
  // Releases the id at the broker; DataBridgeExceptions::TransactionError
  // when the broker does not hold it.
  virtual void ClearTransaction(const std::string& transactionId) = 0;
  virtual void CommitTransaction(const std::string& transactionId, CommandBase::Commands_t& commands) = 0;
  virtual size_t GetApiCategories(ApiDefinitions::Categories_t& categories) = 0;
  virtual size_t GetAllCategories(ApiDefinitions::Categories_t& categories) = 0;
  virtual size_t GetURLs(ApiDefinitions::CATEGORY_ID id, ApiDefinitions::Urls_t& urls) = 0;
  virtual size_t GetIPs(ApiDefinitions::CATEGORY_ID id, ApiDefinitions::IPs_t& ips) = 0;
  // Fills the record the pointer owns.
  virtual void GetCustomDatabaseData(const std::unique_ptr<ApiDefinitions::BuildCategoryData_t>& data) = 0;
  virtual size_t GetApiCredentials(ApiDefinitions::Creds_t& credentials) = 0;
  virtual void RegisterCallbacks(ApiService* service) = 0;
  virtual void DeregisterCallbacks(ApiService* service) = 0;
  // The bridge's status as JSON text.
  virtual void GetStatus(std::string& status) = 0;

  // Where a commit's broker logon is recorded, from before it checks
  // anything out until it has ended, and a new transaction id from before
  // the broker holds it (call before Init). Default: nowhere.
  virtual void SetJournal(std::shared_ptr<TransactionJournal>) {}
  // Ends the recorded logons that no commit of this process holds (those a
  // killed run left, with their check-outs); one that cannot be ended yet
  // stays recorded. Returns how many were ended. Never raises.
  virtual size_t EndLeftLogons() { return 0; }
  // Whether an earlier attempt at journaled commit `transactionId` reached
  // the broker: if so, `commands` gets one command per command of that
  // attempt, carrying its recorded result. Default: false.
  virtual bool FindCheckin(const std::string& /*transactionId*/, CommandBase::Commands_t& /*commands*/) {
    return false;
  }
  // A commit under way stops before its check-in and raises
  // DataBridgeExceptions::Interrupted, and so does every later one: for the
  // service's stop. Thread-safe.
  virtual void Interrupt() {}
  // Whether every broker change since the last call (or Init) came from
  // this bridge's own commits, whose transactions build the custom database
  // themselves; false on any doubt. Default: false.
  virtual bool OnlyOwnChangesSinceLastLook() { return false; }
};

#endif
