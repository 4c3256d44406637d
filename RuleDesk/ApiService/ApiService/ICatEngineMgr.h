#ifndef RULEDESK_ICATENGINEMGR_H
#define RULEDESK_ICATENGINEMGR_H

#include <memory>
#include <string>

#include "ApiDefinitions.h"
#include "IPolicyServerClient.h"

// The categorisation-engine manager: builds custom category databases and
// has the engine load them.
class ICatEngineMgr : public IPolicyServerClient {
 public:
  ~ICatEngineMgr() override {}
  // Builds a database from `data` (ownership passes), loads it into the
  // engine when `loadAfterBuild`, and returns the new file's name.
  virtual std::string BuildCustomDatabase(std::unique_ptr<ApiDefinitions::BuildCategoryData_t> data,
                                          bool loadAfterBuild) = 0;
  // The manager's status as JSON text.
  virtual void GetStatus(std::string& status) = 0;
};

#endif
