/*
 * Checks the Base64 code in both directions: short texts with each padding length, appending to a
 * filled string, line breaks, rejected input and the edges of the alphabet. Enc and Dec start from
 * an empty string, so the tests of what happens to existing content call decode directly.
 */
#include "OldBase64Decoder.h"

#include <gtest/gtest.h>

namespace {

std::string Enc(const std::string& s, bool nl = false) {
  std::string out;
  return OldBase64Decoder::encode(s, out, nl);
}
std::string Dec(const std::string& s) {
  std::string out;
  return OldBase64Decoder::decode(s, out);
}

TEST(OldBase64DecoderTest, EncodesAndDecodesRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(Enc(v.first), v.second);
    EXPECT_EQ(Dec(v.second), v.first);
  }
  // Bytes above 0x7f must not be sign-extended: the 16 bits split into 63, 63 and 56, giving '/',
  // '/' and '4'.
  EXPECT_EQ(Enc("\xff\xfe"), "//4=");
  EXPECT_EQ(Dec("AAAA"), std::string(3, '\0'));
  EXPECT_EQ(Dec("QQ"), "A");      // ends inside a group
  EXPECT_EQ(Dec("Zm9\r\nv"), "foo");  // line ends skipped anywhere
  std::string appended = ">";
  EXPECT_EQ(OldBase64Decoder::decode("Zg==", appended), ">f");
}

TEST(OldBase64DecoderTest, LineBreaks) {
  // 57 bytes make 19 groups of four, exactly one full line of 76 characters, so the break comes
  // last.
  const std::string bytes57(57, 'x');
  const std::string one = Enc(bytes57, true);
  ASSERT_EQ(one.size(), 78u);
  EXPECT_EQ(one.substr(76), "\r\n");
  EXPECT_EQ(one.find('\r'), 76u);
  const std::string more = Enc(bytes57 + "y", true);
  EXPECT_EQ(more.substr(76, 2), "\r\n");
  EXPECT_EQ(more.size(), 78u + 4u);  // no break after a short last line
  EXPECT_EQ(Dec(more), bytes57 + "y");
}

TEST(OldBase64DecoderTest, RejectsCharactersOutsideTheAlphabet) {
  std::string out = "kept";
  // The first group is valid, so this fails if decoding appends before the whole text is checked.
  EXPECT_EQ(OldBase64Decoder::decode("Zm9v Zm9v", out), "kept");
  EXPECT_EQ(OldBase64Decoder::decode("Zm*v", out), "kept");
}

TEST(OldBase64DecoderTest, AlphabetCharacter) {
  EXPECT_EQ(OldBase64Decoder::AsciiToBase64(0), 'A');
  EXPECT_EQ(OldBase64Decoder::AsciiToBase64(26), 'a');
  EXPECT_EQ(OldBase64Decoder::AsciiToBase64(52), '0');
  EXPECT_EQ(OldBase64Decoder::AsciiToBase64(62), '+');
  EXPECT_EQ(OldBase64Decoder::AsciiToBase64(63), '/');
  EXPECT_EQ(OldBase64Decoder::AsciiToBase64(64), '=');
  EXPECT_EQ(OldBase64Decoder::AsciiToBase64(-1), '=');
}

}  // namespace
