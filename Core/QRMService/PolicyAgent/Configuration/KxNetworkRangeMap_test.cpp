/*
 * Tests the lookup that reports which named address ranges hold a given address. Found gathers
 * names in the order ForEachContaining reports them, and the tests compare that list with
 * hand-written answers or with Scan, which checks each entry of Map() in turn. Whole vectors are
 * compared, so a wrong order fails just as a missing or extra range does.
 */
#include "KxNetworkRangeMap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

KxInetAddress Ip(const std::string& text) { return KxInetAddress(text); }

// Takes the address as a number with the first octet in the top byte, so V4(0x0A000102) is
// 10.0.1.2. This lets the random test do plain arithmetic on addresses.
KxInetAddress V4(uint32_t host) {
  return Ip(std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
            std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255));
}

std::vector<std::wstring> Found(const KxNetworkRangeMap& ranges, const KxInetAddress& addr) {
  std::vector<std::wstring> names;
  ranges.ForEachContaining(addr, [&](const KxNetworkRangeMap::entry_t& e) {
    names.push_back(e.second);
    return true;
  });
  return names;
}

std::vector<std::wstring> Scan(const KxNetworkRangeMap& ranges, const KxInetAddress& addr) {
  std::vector<std::wstring> names;
  for (const auto& [range, name] : ranges.Map()) {
    // Both ends count as inside. A range whose first address lies above its last matches nothing,
    // as no address can pass both tests.
    if (!(addr < range.first) && !(range.second < addr)) names.push_back(name);
  }
  return names;
}

TEST(NetworkRangeMapTest, FindsNestedAndOverlappingRangesInOrder) {
  KxNetworkRangeMap ranges;
  EXPECT_TRUE(Found(ranges, Ip("10.0.0.1")).empty());
  ranges.Assign(Ip("10.0.0.0"), Ip("10.255.255.255"), L"wide");
  ranges.Assign(Ip("10.1.0.0"), Ip("10.1.255.255"), L"inner");
  ranges.Assign(Ip("10.1.2.0"), Ip("10.3.0.0"), L"overlap");
  ranges.Assign(Ip("10.5.0.0"), Ip("10.4.0.0"), L"inverted");
  ranges.Assign(Ip("192.168.0.0"), Ip("192.168.0.255"), L"far");
  const struct {
    const char* addr;
    std::vector<std::wstring> names;
  } cases[] = {
      {"9.255.255.255", {}},
      {"10.0.0.0", {L"wide"}},
      {"10.1.0.0", {L"wide", L"inner"}},
      {"10.1.2.0", {L"wide", L"inner", L"overlap"}},
      {"10.2.0.0", {L"wide", L"overlap"}},
      {"10.3.0.0", {L"wide", L"overlap"}},
      {"10.4.5.0", {L"wide"}},
      {"10.255.255.255", {L"wide"}},
      {"11.0.0.0", {}},
      {"192.168.0.255", {L"far"}},
      {"::1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(ranges, Ip(c.addr)), c.names) << c.addr;

  ranges.Assign(Ip("10.1.0.0"), Ip("10.1.255.255"), L"replaced");
  EXPECT_EQ(Found(ranges, Ip("10.1.0.9")), (std::vector<std::wstring>{L"wide", L"replaced"}));
}

TEST(NetworkRangeMapTest, StopsWhenAskedAndSwapReindexes) {
  KxNetworkRangeMap ranges;
  ranges.Assign(Ip("10.0.0.0"), Ip("10.0.0.255"), L"a");
  ranges.Assign(Ip("10.0.0.0"), Ip("10.0.1.255"), L"b");
  int calls = 0;
  ranges.ForEachContaining(Ip("10.0.0.7"), [&](const KxNetworkRangeMap::entry_t&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);

  KxNetworkRangeMap::map_t other;
  other[{Ip("172.16.0.0"), Ip("172.16.255.255")}] = L"c";
  ranges.Swap(other);
  EXPECT_EQ(other.size(), 2u);
  EXPECT_TRUE(Found(ranges, Ip("10.0.0.7")).empty());
  EXPECT_EQ(Found(ranges, Ip("172.16.3.4")), std::vector<std::wstring>{L"c"});
}

// Random overlapping ranges of both address families against a plain scan.
TEST(NetworkRangeMapTest, AgreesWithScanOnRandomRanges) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> base(0x0A000000u, 0x0A00FFFFu);
  std::uniform_int_distribution<uint32_t> width(0, 4096);
  KxNetworkRangeMap::map_t table;
  for (int i = 0; i < 300; ++i) {
    const uint32_t first = base(rng);
    // Every tenth range spans up to 262144 addresses (4096 * 64) against 4096 for the others, so
    // long ranges lie over many short ones.
    const uint32_t last = first + width(rng) * (i % 10 == 0 ? 64 : 1);
    table[{V4(first), V4(last)}] = L"r" + std::to_wstring(i);
  }
  table[{Ip("2001:db8::"), Ip("2001:db8::ffff")}] = L"v6";
  KxNetworkRangeMap ranges;
  ranges.Swap(table);
  for (int i = 0; i < 2000; ++i) {
    const KxInetAddress addr = V4(base(rng) + width(rng));
    ASSERT_EQ(Found(ranges, addr), Scan(ranges, addr)) << addr.ToString();
  }
  EXPECT_EQ(Found(ranges, Ip("2001:db8::10")), std::vector<std::wstring>{L"v6"});
}

}  // namespace
