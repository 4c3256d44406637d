#ifndef KXSIMPOLICYCONFIGURATION_H
#define KXSIMPOLICYCONFIGURATION_H

#include <mutex>
#include <vector>

#include "KxPolicyConfigurationBase.h"
// After the service interface: the simulator template needs it.
#include "KxSimService.h"

// Records every protocol cache-rule list it is given and answers the code
// scripted for "KxPolicyConfiguration.SetProtocolCacheRules" (0 by
// default; SetCode sets it).
class KxSimPolicyConfiguration : public KxSimService<KxPolicyConfigurationBase> {
 public:
  static KxSimPolicyConfiguration& Instance();
  int SetProtocolCacheRules(const ProtocolCacheRuleList_wt& rules) override;
  std::vector<ProtocolCacheRuleList_wt> Lists();
  void Reset() override;

 private:
  std::mutex m_listMutex;
  std::vector<ProtocolCacheRuleList_wt> m_lists;
};

#endif
