#ifndef RULEDESK_CATENGINEMGR_H
#define RULEDESK_CATENGINEMGR_H

#include <memory>
#include <string>

#include "ICatEngineMgr.h"

// The categorisation-engine manager for the custom databases of one
// directory. For now a shell: builds nothing, loads nothing, and its status
// is an empty object.
class CatEngineMgr : public ICatEngineMgr {
 public:
  explicit CatEngineMgr(const std::string& databaseDirectory);

  void Install() override {}
  void Uninstall() override {}
  void Upgrade() override {}
  void Init() override {}
  void Start() override {}
  void Stop() override {}
  void Shutdown() override {}

  std::string BuildCustomDatabase(std::unique_ptr<ApiDefinitions::BuildCategoryData_t>, bool) override {
    return std::string();
  }
  void GetStatus(std::string& status) override;

 private:
  std::string m_databaseDirectory;
};

#endif
