/*
 * Converts between bytes and Base64 text by moving 24 bits at a time through an integer: three
 * bytes on one side, four 6-bit characters on the other. Encoding pads the last group, while
 * decoding skips blanks and accepts a missing padding. Decoded bytes reach the caller only after
 * the whole text has passed the checks.
 */
#include "KxBase64Decoder.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for anything else.
int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string KxBase64Decoder::encode(std::string_view bytes, bool lineBreaks) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Line breaks are not
  // counted in.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t column = 0;
  auto put = [&](char c) {
    // The break is written just before character 77, so text that ends at exactly 76 characters
    // gets no trailing break.
    if (lineBreaks && column == 76) {
      out += "\r\n";
      column = 0;
    }
    out += c;
    ++column;
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into their neighbours' bits. "foo"
    // gives 0x666F6F, which splits into 25, 38, 61, 47, or "Zm9v".
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

// `text` must not be a view of `out`, which is cleared before the text is read.
bool KxBase64Decoder::decode(std::string_view text, std::string& out) {
  out.clear();
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int count = 0;    // alphabet characters in the current group
  int padding = 0;  // '=' seen; nothing but blanks and '=' may follow
  for (char c : text) {
    if (IsBase64Blank(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Value(static_cast<unsigned char>(c));
    // An alphabet character after '=' is refused, so two padded texts joined together do not
    // decode.
    if (v < 0 || padding > 0) return false;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      bytes += static_cast<char>(acc >> 16);
      bytes += static_cast<char>(acc >> 8);
      bytes += static_cast<char>(acc);
      acc = 0;
      count = 0;
    }
  }
  // A final group of 2 or 3 characters carries 1 or 2 bytes; its padding,
  // when written, must fill the group exactly.
  if (count == 1) return false;
  if (padding > 0 && (count == 0 || count + padding != 4)) return false;
  // Two characters hold 12 bits and three hold 18; the shifts drop the 4 or 2 filler bits at the
  // low end. "Zm8" gives 25, 38, 60, from which come 'f' and 'o'.
  if (count == 2) {
    bytes += static_cast<char>(acc >> 4);
  } else if (count == 3) {
    bytes += static_cast<char>(acc >> 10);
    bytes += static_cast<char>(acc >> 2);
  }
  out.swap(bytes);
  return true;
}

std::string KxBase64Decoder::decode(std::string_view text) {
  std::string out;
  // The result can be ignored because a failed decode leaves `out` empty.
  decode(text, out);
  return out;
}
