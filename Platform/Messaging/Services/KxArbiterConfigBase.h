#ifndef KXARBITERCONFIGBASE_H
#define KXARBITERCONFIGBASE_H

#include <cstdint>
#include <vector>

#include "KxService.h"

struct BrokerInstance_wt {
  KxWString host;
  uint16_t port = 0;
  uint16_t priority = 0;  // lower is tried first
};

typedef std::vector<BrokerInstance_wt> BrokerPriorityList_wt;

struct ConnectionInfo_wt {
  KxWString host;
  uint16_t port = 0;
  KxWString username;
  KxWString password;  // the stored form (KxBROVLEPassword)
  KxWString language;  // ISO 639
  KxWString country;   // ISO 3166
  uint16_t waitTime = 0;   // seconds
  uint16_t retryTime = 0;  // seconds
};

// The broker daemon's configuration (service "KxArbiterConfig").
class KxArbiterConfigBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxArbiterConfig"; }
  KxString GetName() override { return GetServiceName(); }
  virtual int GetBrokerInstances(BrokerPriorityList_wt& brokers) = 0;
  virtual int GetConnectionInfo(ConnectionInfo_wt& info) = 0;
};

#endif
