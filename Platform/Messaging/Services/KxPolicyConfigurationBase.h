#ifndef KXPOLICYCONFIGURATIONBASE_H
#define KXPOLICYCONFIGURATIONBASE_H

#include <vector>

#include "KxBasicTypes.h"
#include "KxService.h"

// How integration partners may cache the answer for one protocol (the
// integration protocol's cache codes, 0 to 4).
struct ProtocolCacheRule_wt {
  KxInt16 protocolNumber = 0;
  KxByte cacheRule = 0;
  bool operator==(const ProtocolCacheRule_wt& o) const {
    return protocolNumber == o.protocolNumber && cacheRule == o.cacheRule;
  }
};
typedef std::vector<ProtocolCacheRule_wt> ProtocolCacheRuleList_wt;

// The policy configuration service (service "KxPolicyConfiguration"),
// which receives the protocol caching rules after every policy load.
class KxPolicyConfigurationBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxPolicyConfiguration"; }
  KxString GetName() override { return GetServiceName(); }
  // 0: accepted; anything else: rejected.
  virtual int SetProtocolCacheRules(const ProtocolCacheRuleList_wt& rules) = 0;
};

#endif
