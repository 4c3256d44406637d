/*
 * Takes one cache from the defaults to a filled section and back to the defaults.
 */
#include "KxSimEmbeddedUrl.h"

#include <gtest/gtest.h>

#include "BrovleSimReset.h"
#include "KxBrovleSimStore.h"
#include "KxEmbeddedUrlCache.h"

namespace {

TEST(SimEmbeddedUrl, FillsTheCacheFromItsSection) {
  kxtest::ResetPlatform();
  KxEmbeddedUrlCache cache;
  EXPECT_TRUE(cache.IsEnabled());
  EXPECT_FALSE(cache.IsDisabled(3));
  // "x" is no unsigned integer and is skipped, so rules 3 and 9 remain.
  ASSERT_TRUE(KxBrovleSimStore::Instance().LoadText(
      R"({"embeddedUrl": {"enabled": false, "disabledRules": [3, 9, "x"]}})"));
  // Calls the fill directly; the Refresh further down reaches it through the installed source.
  KxSimFillEmbeddedUrlCache(cache);
  EXPECT_FALSE(cache.IsEnabled());
  EXPECT_TRUE(cache.IsDisabled(3));
  EXPECT_TRUE(cache.IsDisabled(9));
  EXPECT_FALSE(cache.IsDisabled(4));
  ASSERT_TRUE(KxBrovleSimStore::Instance().LoadText("{}"));
  cache.Refresh();  // the simulator is the installed source
  EXPECT_TRUE(cache.IsEnabled()) << "no section: the defaults";
  EXPECT_FALSE(cache.IsDisabled(3));
  kxtest::ResetPlatform();
}

}  // namespace
