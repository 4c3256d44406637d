/*
 * Checks the helpers against fixed values: the hash and its reduced form, the search's miss value,
 * numeric host parsing, and the null and byte-order rules. The cases need no network, since the
 * hosts are parsed and not resolved.
 */
#include "KxUtilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KxCEIPAddress.h"

namespace {

TEST(KxStringHash, MatchesTheMultiplicativeHash) {
  EXPECT_EQ(807794786u, KxStringHash("abc", 3));
  EXPECT_EQ(0u, KxStringHash("abc", 0));
  // A text whose hash has its top bit set: the bit is cleared before the modulus.
  std::string text = "abcd";
  uint32_t h = KxStringHash(text.data(), (uint32_t)text.size());
  // Guards the test itself: without a set top bit, the masked and unmasked remainders would agree
  // and prove nothing.
  ASSERT_NE(0u, h & 0x80000000u);
  EXPECT_EQ((h & 0x7FFFFFFFu) % 100003u, KxStringHashEx(text.data(), (uint32_t)text.size(), 100003u));
}

// Subtraction is enough for these small values; it could overflow for ints far apart.
int CompareInts(const void* key, const void* element) {
  return *static_cast<const int*>(key) - *static_cast<const int*>(element);
}

TEST(KxUtilities, BinarySearchAnswersTheCountWhenNothingMatches) {
  int values[] = {1, 3, 5};
  int key = 4;
  // Key 4 probes 3, then 5, and the bounds cross, so the answer is the count, 3.
  EXPECT_EQ(3u, KxBinarySearchEx(&key, values, 3, sizeof(int), CompareInts));
  EXPECT_EQ(0u, KxBinarySearchEx(&key, values, 0, sizeof(int), CompareInts));
  key = 5;
  EXPECT_EQ(2u, KxBinarySearchEx(&key, values, 3, sizeof(int), CompareInts));
  EXPECT_EQ(&values[2], KxBinarySearch(&key, values, 3, sizeof(int), CompareInts));
}

TEST(KxUtilities, CheckFormatRecognisesPlainNumbers) {
  struct Case {
    const char* text;
    int result;
    uint32_t value;
  } cases[] = {{"123", 0, 123}, {"0", -1, 0}, {"0x1F", 0, 31}, {"0x0", 1, 0}, {"12a", 1, 0}, {"1\x80", -1, 0}};
  for (const auto& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(c.result, CheckFormat(c.text, (uint32_t)std::strlen(c.text), &value)) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
}

TEST(KxUtilities, CheckForNumericReadsDottedAndIPv6Hosts) {
  uint32_t a = 0;
  EXPECT_EQ(0, CheckForNumeric("10.1.2.3", 8, &a));
  EXPECT_EQ(0x0A010203u, a);
  // With two parts, inet_addr spreads the last over the remaining three bytes, giving 10.0.0.1.
  EXPECT_EQ(0, CheckForNumeric("10.1", 4, &a));
  EXPECT_EQ(0x0A000001u, a);
  EXPECT_EQ(-1, CheckForNumeric("example", 7, &a));
  KxCEIPAddress six{};
  EXPECT_EQ(0, CheckForNumeric6("::1", 3, &six));
  EXPECT_EQ(4u, six.ipSize);
  EXPECT_EQ(0u, six.ipAddress.u6_addr64[0]);
  EXPECT_EQ(1u, six.ipAddress.u6_addr64[1]);
}

TEST(KxUtilities, SmallHelpers) {
  char buffer[4];
  // Ten characters do not fit in four bytes, so three are kept plus the terminator.
  KxSafeStringCopy(buffer, "abcdefghij", sizeof buffer, 10);
  EXPECT_STREQ("abc", buffer);
  // The expected value holds on little-endian hosts only.
  EXPECT_EQ(0x0807060504030201ull, KxCENToHLL(0x0102030405060708ull));
  int x;
  EXPECT_EQ(1, KxPtrCompare(&x, &x));
  EXPECT_EQ(-1, KxStrCompare(nullptr, "a"));
  EXPECT_EQ(1, KxStrCompare("a", nullptr));
  EXPECT_EQ(0, KxStrCompare(nullptr, nullptr));
  char mixed[] = "AbC\xC4";
  EXPECT_STREQ("abc\xC4", KxToLower(mixed));
  struct timeval a = {1, 500000}, b = {3, 250000};
  // 3250000 minus 1500000 microseconds is 1750 ms.
  EXPECT_DOUBLE_EQ(1750.0, KxGetTimeDiffMls(&a, &b));
}

}  // namespace
