#ifndef KXBASE64DECODER_H
#define KXBASE64DECODER_H

#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 section 4: "A-Za-z0-9+/", '=' padding).
class KxBase64Decoder {
 public:
  // Encodes `bytes` on one line, padded. With `lineBreaks` a "\r\n" follows
  // every 76 characters (MIME form); every caller of ours passes false.
  static std::string encode(std::string_view bytes, bool lineBreaks = false);

  // Decodes `text` into `out`. Blanks, tabs and line ends are skipped; the
  // final padding may be left out. Returns false, with `out` emptied, when
  // the text holds any other character outside the alphabet, '=' anywhere but
  // at the end, or a length that no encoding can have (one character over a
  // group of four).
  static bool decode(std::string_view text, std::string& out);

  // As above; returns the bytes, or "" when the text is not Base64. Use the
  // two-argument form where an empty result and bad input must be told apart.
  static std::string decode(std::string_view text);
};

#endif
