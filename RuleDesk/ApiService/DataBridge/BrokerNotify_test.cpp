/*
 * Runs the shared typed registry suite from KxBrokerNotifyTable.h against the API server's
 * BrokerNotify; ApiNotify hands that suite the registry type and four update-order priorities.
 */
#include "BrokerNotify.h"

#include <gtest/gtest.h>

#include "KxBrokerNotifyTable.h"

namespace {

struct ApiNotify {
  typedef BrokerNotify Registry;
  static constexpr UpdateOrder::Priority kLow = UpdateOrder::CustomIPs;
  static constexpr UpdateOrder::Priority kMid = UpdateOrder::CustomURLs;
  static constexpr UpdateOrder::Priority kHigh = UpdateOrder::Categories;
  static constexpr UpdateOrder::Priority kTop = UpdateOrder::ApiCredentials;
};

}  // namespace

namespace brokernotifytable {
INSTANTIATE_TYPED_TEST_SUITE_P(BrokerNotify, BrokerNotifyTable, ApiNotify);
}  // namespace brokernotifytable
