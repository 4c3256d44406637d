#ifndef KXBANDWIDTHSERVICEBASE_H
#define KXBANDWIDTHSERVICEBASE_H

#include <cstdint>
#include <vector>

#include "KxService.h"

// The usage of one protocol or group.
struct KxBandwidth_wt {
  std::int32_t id = 0;
  std::uint64_t bandwidth = 0;
};

// Current bandwidth usage. Every figure is in percent of the link's capacity
// (0 to 100), the unit of the policies' 8-bit thresholds.
struct KxBandwidthUsage_wt {
  std::uint64_t totalBandwidth = 0;
  std::vector<KxBandwidth_wt> protocolBandwidth;
  std::vector<KxBandwidth_wt> groupBandwidth;
};

// The network bandwidth monitor (service "KxBandwidthService").
class KxBandwidthServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxBandwidthService"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and `usage` filled; any other code is a failed query.
  virtual KxErrorCode GetBandwidthUsage(KxBandwidthUsage_wt& usage) = 0;
};

#endif
