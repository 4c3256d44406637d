#include "VerifiedCredentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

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

// The digests are HMAC-SHA-256 over the first part's length (8 bytes, least
// significant first), the first part and the second: for a known key the
// values are those of any HMAC-SHA-256 (worked out apart from this code).
TEST(VerifiedCredentialsTest, DigestsOfAKnownInputKeepTheirValue) {
  VerifiedCredentials::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  VerifiedCredentials verified(std::chrono::seconds(60), 2, key);
  const auto hex = [](const VerifiedCredentials::Digest& digest) {
    std::string text;
    for (unsigned char byte : digest) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 15];
    }
    return text;
  };
  const VerifiedCredentials::Digest tag = verified.TagOf("api", kstr::MakePassword("stored-1"));
  EXPECT_EQ(hex(tag), "515b76d75761ab9ee7282e895e0ca8805c929ec7216bbc9f2df5d8a500215611");
  EXPECT_EQ(hex(verified.DigestOf(tag, "pw-a")), "1e333909b633e57284fba5ba4c993436d901cb182a6646bafb8f7d737a738522");
}

}  // namespace verifiedcredentials_test
