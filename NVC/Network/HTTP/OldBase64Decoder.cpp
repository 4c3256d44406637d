/*
 * Converts between bytes and Base64 text, appending the result to the caller's string. Encoding
 * takes up to three bytes at a time through encodeChunk, which maps each six-bit piece with
 * AsciiToBase64. Decoding first checks the whole text, then turns four positions at a time into up
 * to three bytes with decodeChunk. Both chunk functions advance the caller's iterator, which is
 * how the two loops make progress.
 */
#include "OldBase64Decoder.h"

namespace {

// Value of an alphabet character, -2 for '=', -1 for anything else.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -2;
  return -1;
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Decodes the next group of four positions at `it` (line ends skipped; the
// end of the input counts as '=') and advances it.
void decodeChunk(OldBase64Decoder::iterator& it, const std::string& input, std::string& value) {
  int values[4] = {0, 0, 0, 0};
  int present = 0, padding = 0;
  for (int pos = 0; pos < 4; ++pos) {
    while (it != input.end() && IsLineEnd(*it)) ++it;
    if (it == input.end()) {
      ++padding;
      continue;
    }
    const int v = Base64Value(*it++);
    // Only '=' gets here, since decode has already rejected text with other characters; its
    // position stays 0 in `values`.
    if (v < 0) {
      ++padding;
    } else {
      values[pos] = v;
      ++present;
    }
  }
  const unsigned bits = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12) | (unsigned(values[2]) << 6) |
                        unsigned(values[3]);
  // A single character carries six bits, too few for a byte, so it yields nothing. For "QQ" the
  // values 16, 16, 0, 0 pack to 0x410000 and two positions are padding, which leaves one byte,
  // 0x41.
  const int bytes = padding >= 3 || present < 2 ? 0 : 3 - padding;
  if (bytes >= 1) value += static_cast<char>((bits >> 16) & 0xff);
  if (bytes >= 2) value += static_cast<char>((bits >> 8) & 0xff);
  if (bytes >= 3) value += static_cast<char>(bits & 0xff);
}

}  // namespace

char OldBase64Decoder::AsciiToBase64(char c) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A negative char becomes 128 or more here, so the range check sends it to '='.
  const unsigned char v = static_cast<unsigned char>(c);
  return v < 64 ? kAlphabet[v] : '=';
}

void OldBase64Decoder::encodeChunk(iterator& it, const std::string& data, std::string& value) {
  // Missing bytes count as zero bits: "f" (0x66) gives the values 25 and 32, so "Zg", then two
  // '='.
  unsigned char in[3] = {0, 0, 0};
  int n = 0;
  while (n < 3 && it != data.end()) in[n++] = static_cast<unsigned char>(*it++);
  value += AsciiToBase64(static_cast<char>(in[0] >> 2));
  value += AsciiToBase64(static_cast<char>(((in[0] & 0x03) << 4) | (in[1] >> 4)));
  value += n > 1 ? AsciiToBase64(static_cast<char>(((in[1] & 0x0f) << 2) | (in[2] >> 6))) : '=';
  value += n > 2 ? AsciiToBase64(static_cast<char>(in[2] & 0x3f)) : '=';
}

std::string& OldBase64Decoder::encode(const std::string& data, std::string& output, bool addNewlines) {
  output.reserve(output.size() + (data.size() + 2) / 3 * 4 + (addNewlines ? data.size() / 57 * 2 + 2 : 0));
  iterator it = data.begin();
  unsigned groups = 0;
  while (it != data.end()) {
    encodeChunk(it, data, output);
    if (addNewlines && ++groups % 19 == 0) output += "\r\n";  // 19 groups = 76 characters
  }
  return output;
}

std::string& OldBase64Decoder::decode(const std::string& data, std::string& output) {
  // Checked before the first append, because decodeChunk takes any negative value as padding and
  // would not notice a stray character.
  for (const char c : data)
    if (Base64Value(c) == -1 && !IsLineEnd(c)) return output;
  output.reserve(output.size() + data.size() * 3 / 4);
  iterator it = data.begin();
  for (;;) {
    while (it != data.end() && IsLineEnd(*it)) ++it;
    if (it == data.end()) break;
    decodeChunk(it, data, output);
  }
  return output;
}
