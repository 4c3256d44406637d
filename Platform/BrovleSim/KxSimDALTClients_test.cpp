/*
 * Checks that the allow list takes just the IPv4 texts from the store, and that an absent section
 * lifts the restriction after a refresh.
 */
#include "KxSimDALTClients.h"

#include <gtest/gtest.h>

#include "BrovleSimReset.h"
#include "KxBrovleSimStore.h"
#include "KxDALTClientCache.h"

namespace {

TEST(SimDALTClients, FillsTheAllowListFromItsSection) {
  kxtest::ResetPlatform();
  ASSERT_TRUE(KxBrovleSimStore::Instance().LoadText(R"({"daltClients": {"allowed": ["10.0.0.1", "x", 7, "::1"]}})"));
  KxDALTClientCache cache;  // the simulator is the installed source
  // "x" and "::1" fail the AF_INET parse and 7 is no string, which leaves one address.
  EXPECT_EQ(cache.GetAllowedClients(), std::vector<std::uint32_t>{0x0a000001});
  EXPECT_TRUE(cache.Admits(0x0a000001));
  EXPECT_FALSE(cache.Admits(0x7f000001));
  ASSERT_TRUE(KxBrovleSimStore::Instance().LoadText("{}"));
  cache.Refresh();
  EXPECT_TRUE(cache.GetAllowedClients().empty());
  EXPECT_TRUE(cache.Admits(0x7f000001)) << "an empty list admits everyone";
  kxtest::ResetPlatform();
}

}  // namespace
