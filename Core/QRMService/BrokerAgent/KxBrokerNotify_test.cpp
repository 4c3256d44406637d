/*
 * Runs the shared registry tests against KxBrokerNotify.
 */
#include "KxBrokerNotify.h"

#include <gtest/gtest.h>

#include "KxBrokerNotifyTable.h"
#include "KxUpdateOrder.h"

namespace {

struct SieveNotify {
  typedef KxBrokerNotify Registry;
  // The four values must rise, as the tests rely on their order: here they are 0, 1, 10 and 14.
  static constexpr KxUpdateOrder::Priority kLow = KxUpdateOrder::BuildPolicies;
  static constexpr KxUpdateOrder::Priority kMid = KxUpdateOrder::PolicyData;
  static constexpr KxUpdateOrder::Priority kHigh = KxUpdateOrder::Categories;
  static constexpr KxUpdateOrder::Priority kTop = KxUpdateOrder::RoleData;
};

}  // namespace

namespace brokernotifytable {
INSTANTIATE_TYPED_TEST_SUITE_P(KxBrokerNotify, BrokerNotifyTable, SieveNotify);
}  // namespace brokernotifytable
