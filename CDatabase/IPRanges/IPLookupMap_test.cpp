/*
 * Exercises the range maps through their C functions and the two range types directly. The map
 * tests insert, swap and then look up, since a lookup sees published ranges only; their fixture
 * destroys the process-wide map around each test. The range tests need no map: they check text,
 * comparison and stream forms. The last test runs lookups on several threads during repeated
 * swaps.
 */
#include "IPLookupMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "CustomDBIPMap.h"

namespace {

uint32_t V4(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d; }

// Presets `count` to 99, so a lookup that failed to write it would give 99 entries and fail the
// comparison. The buffer holds 8 entries, so `capacity` must not exceed 8.
std::vector<uint16_t> Find4(uint32_t address, uint16_t capacity = 8, int* result = nullptr) {
  std::vector<uint16_t> cats(8, 0xEEEE);
  uint16_t count = 99;
  int r = LookupCustomIPv4(address, capacity, &count, cats.data());
  if (result != nullptr) *result = r;
  cats.resize(count);
  return cats;
}

// The map outlives a single test, so it is destroyed on both sides; the next call through Itself()
// starts with empty maps.
class IPLookupMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ShutdownCustomIPMaps(); }
  void TearDown() override { ShutdownCustomIPMaps(); }
};

TEST_F(IPLookupMapTest, OverlappingRangesCombine) {
  const uint16_t five[] = {5}, sevenFive[] = {7, 5}, threeNine[] = {9, 3, 9};
  InsertCustomIPv4Range(V4(10, 0, 0, 0), V4(10, 0, 0, 255), 1, five);
  InsertCustomIPv4Range(V4(10, 0, 0, 128), V4(10, 0, 1, 0), 2, sevenFive);
  // One address, with a repeated category: the set keeps {3, 9}.
  InsertCustomIPv4Range(V4(192, 0, 2, 0), V4(192, 0, 2, 0), 3, threeNine);
  InsertCustomIPv4Range(V4(172, 16, 0, 0), V4(172, 16, 0, 9), 0, five);       // no categories
  InsertCustomIPv4Range(V4(172, 16, 1, 9), V4(172, 16, 1, 0), 1, five);       // start above end
  // Nothing is visible before a swap.
  int r = -1;
  EXPECT_EQ((std::vector<uint16_t>{}), Find4(V4(10, 0, 0, 1), 8, &r));
  EXPECT_EQ(0, r);
  SwapCustomIPMaps();

  EXPECT_EQ((std::vector<uint16_t>{5}), Find4(V4(10, 0, 0, 0)));
  EXPECT_EQ((std::vector<uint16_t>{5}), Find4(V4(10, 0, 0, 1)));
  EXPECT_EQ((std::vector<uint16_t>{5, 7}), Find4(V4(10, 0, 0, 200)));
  EXPECT_EQ((std::vector<uint16_t>{5, 7}), Find4(V4(10, 0, 1, 0)));
  EXPECT_EQ((std::vector<uint16_t>{}), Find4(V4(10, 0, 1, 1), 8, &r));
  EXPECT_EQ(0, r);
  EXPECT_EQ((std::vector<uint16_t>{}), Find4(V4(9, 255, 255, 255)));
  // Capacity 1 cuts {3, 9} to its lowest entry, and the lookup still returns 1.
  EXPECT_EQ((std::vector<uint16_t>{3}), Find4(V4(192, 0, 2, 0), 1, &r));
  EXPECT_EQ(1, r);
  for (uint32_t a : {V4(172, 16, 0, 5), V4(172, 16, 1, 0), V4(172, 16, 1, 5)})
    EXPECT_EQ((std::vector<uint16_t>{}), Find4(a));

  // A swap without inserts empties the lookup maps.
  SwapCustomIPMaps();
  EXPECT_EQ((std::vector<uint16_t>{}), Find4(V4(10, 0, 0, 1)));
}

TEST_F(IPLookupMapTest, Ipv6RangesAndClear) {
  const uint64_t first[2] = {0x20010db800000000ull, 0}, last[2] = {0x20010db800000000ull, 0xffff};
  // 0x10000 is the first address after the inserted range, which ends at 0xffff.
  const uint64_t inside[2] = {0x20010db800000000ull, 0x10}, outside[2] = {0x20010db800000000ull, 0x10000};
  // The highest address has no successor in 128 bits, so it tests that a closed interval can end
  // there.
  const uint64_t top[2] = {~0ull, ~0ull};
  const uint16_t cats[] = {1901, 1900};
  InsertCustomIPv6Range(first, last, 2, cats);
  InsertCustomIPv6Range(top, top, 1, cats);
  SwapCustomIPMaps();
  uint16_t out[4] = {}, count = 0;
  ASSERT_EQ(1, LookupCustomIPv6(inside, 4, &count, out));
  EXPECT_EQ(2, count);
  EXPECT_EQ(1900, out[0]);
  EXPECT_EQ(1901, out[1]);
  EXPECT_EQ(0, LookupCustomIPv6(outside, 4, &count, out));
  EXPECT_EQ(0, count);
  EXPECT_EQ(1, LookupCustomIPv6(top, 4, &count, out));

  // Ranges of an abandoned load are not published with the next one.
  const uint16_t five[] = {5};
  InsertCustomIPv4Range(V4(10, 0, 0, 0), V4(10, 0, 0, 9), 1, five);
  InsertCustomIPv6Range(first, last, 1, five);
  // Drops both pending families, so the swap below publishes empty maps and also retires the IPv6
  // range found above.
  ClearCustomIPInsertMaps();
  SwapCustomIPMaps();
  EXPECT_EQ((std::vector<uint16_t>{}), Find4(V4(10, 0, 0, 1)));
  EXPECT_EQ(0, LookupCustomIPv6(inside, 4, &count, out));
}

TEST(IPRangeTest, TextForms) {
  const uint16_t cats[] = {5, 17};
  EXPECT_EQ("10.0.0.0-10.0.0.255: 2[5,17,]", IPv4Range(V4(10, 0, 0, 0), V4(10, 0, 0, 255), 2, cats).ToString());
  const uint64_t start[2] = {0, 1}, end[2] = {0, 0xffff};
  IPv6Range v6(start, end, 0, nullptr);
  EXPECT_EQ("00000000:00000000:00000000:00000001-00000000:00000000:00000000:0000ffff: 0[]", v6.ToString());
  EXPECT_EQ("0x00000000000000000000000000000001", v6.hexStart());
  // `high` has a low half of 0, yet lies above the range because its high half is 1; this catches
  // a comparison of the low halves alone.
  const uint64_t mid[2] = {0, 0x100}, past[2] = {0, 0x10000}, high[2] = {1, 0};
  EXPECT_TRUE(v6.isContained(mid));
  EXPECT_FALSE(v6.isContained(past));
  EXPECT_FALSE(v6.isContained(high));
  // `later` shares 0x100 to 0xffff with v6, so neither operator holds; `after` begins at 0x10000,
  // just past its end.
  IPv6Range later(mid, past, 0, nullptr), after(past, high, 0, nullptr);
  EXPECT_FALSE(v6 < later);  // they overlap
  EXPECT_FALSE(v6 > later);
  EXPECT_TRUE(v6 < after);
  EXPECT_TRUE(after > v6);

  // The same categories in another order: congruence compares position by position, not as sets.
  const uint16_t swapped[] = {17, 5};
  IPv4Range a(1, 2, 2, cats), b(1, 2, 2, swapped);
  EXPECT_TRUE(a.isCongruent(IPv4Range(a), false));
  testing::internal::CaptureStdout();
  // Both positions differ, but only the first mismatch is printed.
  EXPECT_FALSE(a.isCongruent(b, true));
  EXPECT_FALSE(a.isCongruent(IPv4Range(1, 3, 2, cats), true));
  EXPECT_EQ(
      "Error: category 0 mismatch 5 != 17\n"
      "Error: address range does not match 0.0.0.1-0.0.0.2 != 0.0.0.1-0.0.0.3\n",
      testing::internal::GetCapturedStdout());
  IPv6Range c(start, end, 2, cats), d(start, end, 2, swapped);
  EXPECT_FALSE(c.isCongruent(d, false));
  EXPECT_TRUE(c.isCongruent(IPv6Range(c), false));
}

TEST(IPRangeTest, BinaryForms) {
  const uint16_t cats[] = {5, 1900};
  IPv4RangeVector_t written = {IPv4Range(V4(10, 0, 0, 0), V4(10, 0, 0, 255), 2, cats),
                               IPv4Range(V4(192, 0, 2, 1), V4(192, 0, 2, 1), 0, nullptr)};
  std::stringstream s;
  s << written;
  // The vector count 2, then the first range: start, end, category count 2, and the categories 5
  // and 1900 (0x076c). That makes 4 + 4 + 4 + 2 + 2 + 2 = 18 bytes.
  EXPECT_EQ(std::string("\0\0\0\x02\x0a\0\0\0\x0a\0\0\xff\0\x02\0\x05\x07\x6c", 18), s.str().substr(0, 18));
  // Starts with one entry to show that reading appends: 1 + 2 gives the 3 checked below.
  IPv4RangeVector_t read = {IPv4Range(1, 1, 1, cats)};
  s >> read;
  ASSERT_EQ(3u, read.size());
  EXPECT_TRUE(read[1].isCongruent(written[0], true));
  EXPECT_TRUE(read[2].isCongruent(written[1], true));

  const uint64_t start[2] = {0x20010db800000000ull, 0}, end[2] = {0x20010db800000000ull, 0xff};
  IPv6RangeVector_t v6 = {IPv6Range(start, end, 2, cats)}, back;
  std::stringstream s6;
  s6 << v6;
  s6 >> back;
  ASSERT_EQ(1u, back.size());
  EXPECT_TRUE(back[0].isCongruent(v6[0], true));
  // The reader fills a default-constructed range, whose texts are empty, and sets only its numbers
  // and categories.
  EXPECT_EQ("", back[0].hexStart());

  // A count beyond what the stream holds reads what is there.
  std::stringstream cut(std::string("\xff\xff\xff\xff\0\0\0\x01\0\0\0\x02\0\x01\0\x07", 16));
  // The stream holds one complete 12-byte range after the count. Reading a second one fails, so it
  // isn't appended.
  IPv4RangeVector_t partial;
  cut >> partial;
  ASSERT_EQ(1u, partial.size());
  EXPECT_EQ("0.0.0.1-0.0.0.2: 1[7,]", partial[0].ToString());
}

// Lookups on several threads while the maps are swapped: each lookup reads
// the maps it started with (ASan, TSan).
TEST_F(IPLookupMapTest, LookupsDuringSwaps) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        uint16_t out[4], count = 0;
        // A miss is allowed, since readers may run before the first swap. A hit must show exactly
        // one category, a round number of 100 or more; two would mean that rounds had mixed.
        if (LookupCustomIPv4(V4(10, 0, 0, 7), 4, &count, out) == 1 && (count != 1 || out[0] < 100)) ++bad;
      }
    });
  for (uint16_t round = 100; round < 300; ++round) {
    for (uint32_t i = 0; i < 50; ++i) InsertCustomIPv4Range(V4(10, 0, 0, 0) + i * 4, V4(10, 0, 0, 3) + i * 4, 1, &round);
    SwapCustomIPMaps();
  }
  stop = true;
  // The readers must end before TearDown destroys the map, because Shutdown() may not overlap a
  // lookup.
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
