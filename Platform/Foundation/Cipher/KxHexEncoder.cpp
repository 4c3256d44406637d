/*
 * Converts between bytes and hexadecimal text with a digit table one way and DigitValue the other.
 */
#include "KxHexEncoder.h"

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string KxHexEncoder::WordEncode(const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The high half goes first: 0xAB gives index 10, 'A', then index 11, 'B'.
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

std::string KxHexEncoder::WordEncode(const std::string& bytes) {
  return WordEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool KxHexEncoder::WordDecode(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 2 != 0) return false;
  // Digits collect in a local string, so a bad pair late in the text leaves no partial result in
  // `bytes`.
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = DigitValue(text[i]);
    int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // "Ab" gives 10 and 11, and (10 << 4) | 11 is 171, or 0xAB.
    out += static_cast<char>((high << 4) | low);
  }
  bytes.swap(out);
  return true;
}
