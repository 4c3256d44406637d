/*
 * Checks the Base64 coder in both directions with known pairs, all 256 byte values, loosely
 * written input and malformed input. Failure cases go through both decode forms, since only one of
 * them can report an error.
 */
#include "KxBase64Decoder.h"

#include <gtest/gtest.h>

namespace {

// The growing prefixes of "foobar" cover each possible remainder of 0, 1 or 2 bytes in the last
// group.
TEST(KxBase64DecoderTest, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(KxBase64Decoder::encode(plain), encoded);
    std::string out = "junk";
    EXPECT_TRUE(KxBase64Decoder::decode(encoded, out));
    EXPECT_EQ(out, plain);
  }
}

TEST(KxBase64DecoderTest, AllByteValuesRoundTripOnOneLine) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string text = KxBase64Decoder::encode(bytes, false);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  // 256 bytes are 85 full groups and one single byte, so 86 * 4 = 344 characters.
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(KxBase64Decoder::decode(text), bytes);

  const std::string broken = KxBase64Decoder::encode(bytes, true);
  EXPECT_EQ(broken.substr(76, 2), "\r\n");
  EXPECT_EQ(KxBase64Decoder::decode(broken), bytes);
}

TEST(KxBase64DecoderTest, LenientInputAccepted) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "f"}, {"Zm8", "fo"}, {" Zm9v\r\nYmFy\n", "foobar"}, {"Zm9vYg= =", "foob"},
  };
  for (const auto& [text, plain] : cases) {
    SCOPED_TRACE(text);
    std::string out;
    EXPECT_TRUE(KxBase64Decoder::decode(text, out));
    EXPECT_EQ(out, plain);
  }
}

TEST(KxBase64DecoderTest, InvalidInputReportedAsFailure) {
  // Covers a lone character after a full group, padding that is too short, too long or misplaced,
  // and characters outside the alphabet, including a byte above 127.
  const char* bad[] = {"Z", "Zm9vY", "Zg=", "Zg===", "=", "Zg==Zg==", "Zm9v!", "Zm-v", "Zm9\x80", "Z=g="};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string out = "junk";
    EXPECT_FALSE(KxBase64Decoder::decode(text, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(KxBase64Decoder::decode(text), "");
  }
}

}  // namespace
