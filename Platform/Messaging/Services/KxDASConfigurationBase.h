#ifndef KXDASCONFIGURATIONBASE_H
#define KXDASCONFIGURATIONBASE_H

#include "KxDASConfigurationRecords.h"
#include "KxService.h"

// The directory agent configuration accessor (service "KxDASConfiguration"):
// the agent's configuration record and its status block. Changes are
// announced under "/DAS" and "/DirectoryService/Ldap/UseCustomFilters".
class KxDASConfigurationBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxDASConfiguration"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and `config` filled, or an error code with `config` untouched.
  virtual KxErrorCode GetDASConfig(DASConfig_wt& config) = 0;
  // Stores the agent's status block.
  virtual KxErrorCode SetDASStatus(const DASStatus_wt& status) = 0;
};

#endif
