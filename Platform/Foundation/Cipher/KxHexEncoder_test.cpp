/*
 * Checks hexadecimal conversion both ways, and the turning of comma-separated names into a bit
 * mask.
 */
#include "KxHexEncoder.h"

#include <gtest/gtest.h>

#include "KxBitmapConverter.h"

namespace {

TEST(KxHexEncoderTest, EncodesUpperCaseAndDecodesEitherCase) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ("00FF10AB", KxHexEncoder::WordEncode(std::string("\x00\xFF\x10\xAB", 4)));
  EXPECT_EQ("", KxHexEncoder::WordEncode(std::string()));
  std::string bytes = "left";
  EXPECT_TRUE(KxHexEncoder::WordDecode("00ff10Ab", bytes));
  EXPECT_EQ(std::string("\x00\xFF\x10\xAB", 4), bytes);
  for (const char* bad : {"0", "0G", "zz", "12 4"}) {
    // Refilled before each call, so the empty result proves that the failed call cleared it.
    bytes = "left";
    EXPECT_FALSE(KxHexEncoder::WordDecode(bad, bytes)) << bad;
    EXPECT_EQ("", bytes);
  }
}

TEST(KxBitmapConverterTest, NamesToBits) {
  static const KxBitmapConverter::KxTypeValue_t kDays[] = {{0, L"Sun"}, {1, L"Mon"}, {5, L"Fri"}};
  KxBitmapConverter converter(kDays, 3);
  // Mon is bit 1 and Fri bit 5, so 2 + 32 = 34.
  const std::pair<const char*, unsigned long> cases[] = {
      {"Mon,Fri", 34}, {" mon , FRI ", 34}, {"Sun", 1}, {"Sun,Sun", 1}, {"", 0}, {"Mon,", 0}, {"Mon,Tue", 0},
      {"Mon;Fri", 0}};
  for (const auto& [text, mask] : cases) EXPECT_EQ(mask, converter.StringToBitmap(text)) << text;
}

}  // namespace
