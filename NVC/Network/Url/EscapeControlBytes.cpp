/*
 * Percent-escapes control bytes; the returning form wraps the appending one.
 */
#include "EscapeControlBytes.h"

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControlBytes(out, text);
  return out;
}

void AppendEscapedControlBytes(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
}
