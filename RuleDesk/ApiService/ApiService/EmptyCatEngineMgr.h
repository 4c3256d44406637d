#ifndef RULEDESK_EMPTYCATENGINEMGR_H
#define RULEDESK_EMPTYCATENGINEMGR_H

// Test seam (tests only): an engine manager without an engine or files.
// Builds name "custom.db" and do nothing; the status is an empty object;
// fakes override what they script.

#include <memory>
#include <string>

#include "ICatEngineMgr.h"

class EmptyCatEngineMgr : public ICatEngineMgr {
 public:
  void Install() override {}
  void Uninstall() override {}
  void Upgrade() override {}
  void Init() override {}
  void Start() override {}
  void Stop() override {}
  void Shutdown() override {}

  std::string BuildCustomDatabase(std::unique_ptr<ApiDefinitions::BuildCategoryData_t>, bool) override {
    return "custom.db";
  }
  void GetStatus(std::string& status) override { status = "{}\n"; }
};

#endif
