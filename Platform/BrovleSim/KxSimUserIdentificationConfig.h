#ifndef KXSIMUSERIDENTIFICATIONCONFIG_H
#define KXSIMUSERIDENTIFICATIONCONFIG_H

#include "KxUserIdentificationConfigBase.h"
// After the service interface: the simulated base needs its names.
#include "KxSimService.h"

// The simulated user-identification configuration: an empty client list
// until a test sets one. SetConfig keeps the record; FireSelectiveAuth runs
// the "SelectiveAuth" callbacks with it (FireConnection, from the base, the
// "Connection" ones).
class KxSimUserIdentificationConfig : public KxSimService<KxUserIdentificationConfigBase> {
 public:
  static KxSimUserIdentificationConfig& Instance();
  KxErrorCode GetSelectiveAuthConfig(SelectiveAuthConfig_wt& config) override;

  void SetConfig(const SelectiveAuthConfig_wt& config);
  KxErrorCode FireSelectiveAuth();
  void Reset() override;

 private:
  SelectiveAuthConfig_wt m_config;
};

#endif
