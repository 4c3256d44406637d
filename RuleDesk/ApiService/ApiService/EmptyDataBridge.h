/*
 * Gives fakes inert bodies for the bridge's operations, so that a derived class writes just the
 * ones its test needs. No state is kept: StartTransaction hands out an empty id and
 * GetCurrentTransaction does not depend on it. Optional operations such as FindCheckin and
 * Interrupt keep the defaults of IDataBridge.
 */
#ifndef RULEDESK_EMPTYDATABRIDGE_H
#define RULEDESK_EMPTYDATABRIDGE_H

// Test seam (tests only): a data bridge without a broker. Every operation
// does nothing, queries find nothing and the status is an empty object;
// fakes override what they script.

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "IDataBridge.h"
#include "StyledJson.h"

class EmptyDataBridge : public IDataBridge {
 public:
  EmptyDataBridge() {}
  // The arguments are dropped; both constructors give the same object.
  EmptyDataBridge(bool, bool, uint32_t) {}

  void Install() override {}
  void Uninstall() override {}
  void Upgrade() override {}
  void Init() override {}
  void Start() override {}
  void Stop() override {}
  void Shutdown() override {}

  std::string StartTransaction(std::string& oldId) override {
    // Clears what the caller's string may still hold, since an empty oldId means that no expired
    // transaction was released.
    oldId.clear();
    return std::string();
  }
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
  // The explicit objectValue matters: a default Json::Value is null, not an empty object.
  void GetStatus(std::string& status) override { status = kstr::json::StyledText(Json::Value(Json::objectValue)); }
};

#endif
