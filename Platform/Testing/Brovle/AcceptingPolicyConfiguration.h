#ifndef KXTEST_ACCEPTINGPOLICYCONFIGURATION_H
#define KXTEST_ACCEPTINGPOLICYCONFIGURATION_H

#include <ostream>

#include "KxPolicyConfigurationBase.h"
#include "KxServiceImpl.h"

namespace kxtest {

// A policy configuration service that accepts every cache-rule list (serve
// it with kxtest::FakeService).
class AcceptingPolicyConfiguration : public KxServiceImpl<KxPolicyConfigurationBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  int SetProtocolCacheRules(const ProtocolCacheRuleList_wt&) override { return 0; }
};

}  // namespace kxtest

#endif
