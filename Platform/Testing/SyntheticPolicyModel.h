#ifndef KXTEST_SYNTHETICPOLICYMODEL_H
#define KXTEST_SYNTHETICPOLICYMODEL_H

#include <cstdint>

#include "BrokerFixture.h"

namespace kxtest {

// Sizes of a synthetic policy model for benchmarks.
struct PolicyModelSize {
  int roles = 2;
  int policiesPerRole = 2;
  int periodsPerPolicy = 2;
  int assignments = 10;  // users and groups, spread over the roles
  int ranges = 4;        // address ranges, spread over the roles
  std::uint32_t seed = 1;
};

// Seeds `fx` (not yet committed) with roles "Role0".. under the
// super-administrator role, each with a category set, a protocol set (over
// a few protocols), a cloud-application set and its policies; periods get
// random days and hours from `seed`. Assignments and ranges name random
// policies of their role.
void SeedSyntheticPolicyModel(BrokerFixture& fx, const PolicyModelSize& size);

}  // namespace kxtest

#endif
