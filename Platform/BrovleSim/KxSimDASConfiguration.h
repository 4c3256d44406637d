#ifndef KXSIMDASCONFIGURATION_H
#define KXSIMDASCONFIGURATION_H

#include <vector>

#include "KxDASConfigurationBase.h"
// After the service interface: the simulator template needs it.
#include "KxSimService.h"

// "das": {"days", "startHour", "endHour", "diagPort", "syncServicePort",
// "syncServiceAddress", "forests": [{"hostname", "contexts": [{"context",
// "userScope", "groupScope", "exclude", "level", "includeGroupUsers",
// "useCustomFilters", "userFilter", "groupFilter"}], "groupFilters" and
// "userFilters": [{"type", "pattern", "replace"}]}]}; a missing section
// answers KX_SIM_NOT_FOUND. Status writes are recorded. Tests fire "/DAS"
// with FireCallback after a change.
class KxSimDASConfiguration : public KxSimService<KxDASConfigurationBase> {
 public:
  static KxSimDASConfiguration& Instance();
  KxErrorCode GetDASConfig(DASConfig_wt& config) override;
  KxErrorCode SetDASStatus(const DASStatus_wt& status) override;
  std::vector<DASStatus_wt> StatusWrites();
  void Reset() override;

 private:
  std::mutex m_statusMutex;
  std::vector<DASStatus_wt> m_statusWrites;
};

#endif
