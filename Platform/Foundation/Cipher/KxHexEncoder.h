#ifndef KXHEXENCODER_H
#define KXHEXENCODER_H

#include <cstddef>
#include <string>

// Bytes as hexadecimal text and back.
class KxHexEncoder {
 public:
  // Two upper-case digits per byte.
  static std::string WordEncode(const unsigned char* data, std::size_t length);
  static std::string WordEncode(const std::string& bytes);
  // Digits of either case to bytes. False (and `bytes` emptied) for an odd
  // number of digits or a character that is no hexadecimal digit.
  static bool WordDecode(const std::string& text, std::string& bytes);
};

#endif
