#ifndef RULEDESK_IDATABRIDGE_H
#define RULEDESK_IDATABRIDGE_H

#include <cstddef>
#include <memory>
#include <string>

#include "ApiDefinitions.h"
#include "CommandBase.h"
#include "IPolicyServerClient.h"

class ApiService;

// How the API service and the commit worker reach the policy broker. The
// queries append to the container given and return the number of entries.
// Failures that a REST client should see travel as ApiException.
class IDataBridge : public IPolicyServerClient {
 public:
  ~IDataBridge() override {}
  // Opens a transaction; `oldId` gets the id of an expired one the broker
  // released, or stays empty.
  virtual std::string StartTransaction(std::string& oldId) = 0;
  virtual std::string GetCurrentTransaction() = 0;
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
};

#endif
