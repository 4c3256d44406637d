#ifndef KXSIMBANDWIDTHSERVICE_H
#define KXSIMBANDWIDTHSERVICE_H

#include "KxBandwidthServiceBase.h"
// After the service interface: the simulator template needs it.
#include "KxSimService.h"

// Answers zero usage with code 0 (or the scripted code).
class KxSimBandwidthService : public KxSimService<KxBandwidthServiceBase> {
 public:
  static KxSimBandwidthService& Instance();
  KxErrorCode GetBandwidthUsage(KxBandwidthUsage_wt& usage) override;
};

#endif
