/*
 * Decodes UTF-8 one sequence at a time into wide characters, after a test that turns the whole
 * text NULL into an empty string.
 */
#include "MakeKxWString.h"

namespace kstr {
namespace PolicyBroker {

const char* const kNullText = "NULL";

KxWString MakeKxWString(const std::string& utf8) {
  KxWString out;
  if (utf8 == kNullText) return out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // Continuation bytes that follow, or -1 for no lead byte. 0xC3 0xA9: 0xC3 >> 5 is 6, so one
    // follows, and (3 << 6) | 0x29 gives 0xE9.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = extra >= 0 && i + extra < utf8.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return out;
}

}  // namespace PolicyBroker
}  // namespace kstr
