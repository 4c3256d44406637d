#ifndef RULEDESK_DATABRIDGE_H
#define RULEDESK_DATABRIDGE_H

#include <cstdint>
#include <memory>
#include <string>

#include "IDataBridge.h"

// The API server's road to the policy broker. For now a shell: every
// operation does nothing, queries find nothing and the status is an empty
// object, so the service runs without a broker (and without credentials).
class DataBridge : public IDataBridge {
 public:
  DataBridge(bool writeRequired, bool async, uint32_t timePeriod);

  void Install() override {}
  void Uninstall() override {}
  void Upgrade() override {}
  void Init() override {}
  void Start() override {}
  void Stop() override {}
  void Shutdown() override {}

  std::string StartTransaction(std::string& oldId) override;
  std::string GetCurrentTransaction() override { return std::string(); }
  void ClearTransaction(const std::string&) override {}
  void CommitTransaction(const std::string&, CommandBase::Commands_t&) override {}
  size_t GetApiCategories(ApiDefinitions::Categories_t&) override { return 0; }
  size_t GetAllCategories(ApiDefinitions::Categories_t&) override { return 0; }
  size_t GetURLs(ApiDefinitions::CATEGORY_ID, ApiDefinitions::Urls_t&) override { return 0; }
  size_t GetIPs(ApiDefinitions::CATEGORY_ID, ApiDefinitions::IPs_t&) override { return 0; }
  void GetCustomDatabaseData(const std::unique_ptr<ApiDefinitions::BuildCategoryData_t>&) override {}
  size_t GetApiCredentials(ApiDefinitions::Creds_t&) override { return 0; }
  void RegisterCallbacks(ApiService*) override {}
  void DeregisterCallbacks(ApiService*) override {}
  void GetStatus(std::string& status) override;
};

#endif
