#ifndef OLDBASE64DECODER_H
#define OLDBASE64DECODER_H

#include <string>

// Self-contained Base64 (RFC 4648 section 4) with optional MIME line breaks.
// Stateless; all members are static and thread-safe.
class OldBase64Decoder {
 public:
  typedef std::string::const_iterator iterator;

  // Appends the Base64 form of `data`; with `addNewlines` "\r\n" follows
  // every 76 characters (also at the very end when the length is a multiple
  // of 76). Returns `output`.
  static std::string& encode(const std::string& data, std::string& output, bool addNewlines);
  // Appends the bytes `data` stands for. CR and LF are skipped anywhere; '='
  // and a text that ends inside a group stand for missing values. A text with
  // any other character outside the alphabet is rejected: nothing is
  // appended (guessing a value for it would hand back corrupted bytes).
  static std::string& decode(const std::string& data, std::string& output);
  // The alphabet character of a 6-bit value; '=' for any other value.
  static char AsciiToBase64(char c);
  // Encodes the group of up to three bytes at `it` and advances it.
  static void encodeChunk(iterator& it, const std::string& data, std::string& value);
};

#endif
