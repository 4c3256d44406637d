#include "KxResolver.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "FakeClock.h"
#include "KxDnsCache.h"
#include "KxInetRange.h"
#include "KxNetworkException.h"
#include "KxUrl.h"
#include "ReverseDnsCache.h"
#include "ScopedResolver.h"

namespace {

TEST(ResolverTest, TableAnswersEveryLookupWithoutDns) {
  kxnettest::ScopedResolver table;
  table.Add("filter.test", {"10.1.2.3", "fe80::1"});
  table.AddReverse("10.9.8.7", "host.test");

  KxDnsCache dns(100, 60);
  EXPECT_EQ(dns.GetOneIP("filter.test", true).ToString(), "10.1.2.3");
  EXPECT_EQ(dns.GetAllIPs("filter.test", false).size(), 2u);
  EXPECT_TRUE(dns.GetOneIP("nowhere.test", true).IsAnyAddress()) << "unknown names fail as unresolvable";

  const KxInetRange range("filter.test");
  EXPECT_EQ(range.GetStart().ToString(), "10.1.2.3");

  KxUrl::enableDnsLookup(true);  // the default
  dns.SetYourself();
  KxUrl url("http://filter.test/page");
  EXPECT_EQ(url.getIpAddress(), 0x0a010203u);

  ReverseDnsCache reverse(100, 60);
  std::string name;
  EXPECT_TRUE(reverse.GetHostname("10.9.8.7", name));
  EXPECT_EQ(name, "host.test");
  EXPECT_FALSE(reverse.GetHostname("10.9.8.6", name));
  EXPECT_THROW(KxInetAddress::GetHostByAddr(KxInetAddress(0x0a090806, 0), name), KxNetworkException);
  EXPECT_EQ(table.Lookups("nowhere.test"), 1u);
}

TEST(ResolverTest, HeldLookupsCountAsBlockedUntilReleased) {
  kxtest::FakeClock clock(1700000000);
  KxDnsCache dns(100, 60);
  {
    kxnettest::ScopedResolver table;
    table.Add("slow.test", {"10.0.0.9"});
    table.Add("slow2.test", {"10.0.0.10"});
    table.Hold("slow.test");
    table.Hold("slow2.test");
    auto first = std::async(std::launch::async, [&] { return dns.GetOneIP("slow.test", true); });
    auto second = std::async(std::launch::async, [&] { return dns.GetOneIP("slow2.test", true); });
    ASSERT_TRUE(table.WaitForWaiting("slow.test", 1));
    ASSERT_TRUE(table.WaitForWaiting("slow2.test", 1));
    EXPECT_EQ(dns.GetBlockedCount(10), 0u) << "not yet longer than the limit";
    clock.Advance(KxTimePeriod::FromMilliseconds(11000));
    EXPECT_EQ(dns.GetBlockedCount(10), 2u);
    table.Release("slow.test");
    table.Release("slow2.test");
    EXPECT_EQ(first.get().ToString(), "10.0.0.9");
    EXPECT_EQ(second.get().ToString(), "10.0.0.10");
    EXPECT_EQ(dns.GetBlockedCount(0), 0u);
  }
  EXPECT_EQ(KxResolver::Install(nullptr), nullptr) << "the system resolver is back";
}

}  // namespace
