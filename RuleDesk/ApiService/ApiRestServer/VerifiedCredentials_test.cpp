#include "VerifiedCredentials.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ClearPassword.h"
#include "FakeClock.h"

namespace verifiedcredentials_test {

TEST(VerifiedCredentialsTest, RemembersRightPasswordsForALifetimeAfterTheirLastUseAndBoundedInNumber) {
  kxtest::FakeClock clock(1700000000);
  VerifiedCredentials verified(std::chrono::seconds(60), 2);
  const VerifiedCredentials::Digest tag = verified.TagOf("api", kstr::MakePassword("stored-1"));
  const VerifiedCredentials::Digest a = verified.DigestOf(tag, "pw-a");
  const VerifiedCredentials::Digest b = verified.DigestOf(tag, "pw-b");
  EXPECT_FALSE(verified.Contains(a));
  verified.Add(a);
  EXPECT_TRUE(verified.Contains(a));
  EXPECT_FALSE(verified.Contains(b));

  // Another stored password, another user, or another key (another process)
  // gives another digest for the same text.
  EXPECT_NE(a, verified.DigestOf(verified.TagOf("api", kstr::MakePassword("stored-2")), "pw-a"));
  EXPECT_NE(a, verified.DigestOf(verified.TagOf("apx", kstr::MakePassword("stored-1")), "pw-a"));
  VerifiedCredentials other(std::chrono::seconds(60), 2);
  EXPECT_NE(a, other.DigestOf(other.TagOf("api", kstr::MakePassword("stored-1")), "pw-a"));

  // Each use renews the lifetime; an unused minute ends it.
  clock.Advance(KxTimePeriod::FromMilliseconds(59000));
  EXPECT_TRUE(verified.Contains(a));
  clock.Advance(KxTimePeriod::FromMilliseconds(59000));
  EXPECT_TRUE(verified.Contains(a));
  clock.Advance(KxTimePeriod::FromMilliseconds(60000));
  EXPECT_FALSE(verified.Contains(a));

  // Full: the entry used longest ago goes.
  const VerifiedCredentials::Digest c = verified.DigestOf(tag, "pw-c");
  verified.Add(a);
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  verified.Add(b);
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  EXPECT_TRUE(verified.Contains(a));
  verified.Add(c);
  EXPECT_TRUE(verified.Contains(a));
  EXPECT_FALSE(verified.Contains(b));
  EXPECT_TRUE(verified.Contains(c));
}

}  // namespace verifiedcredentials_test
