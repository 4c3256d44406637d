/*
 * Converts between UTF-8 and wide text, putting U+FFFD in place of ill-formed input instead of
 * failing. Encoding sends each wide character through AppendUTF8. Decoding and validity checking
 * share one state machine, Decode, which hands code points to a callable, so DecodeUTF8 and IsUTF8
 * agree on what is valid.
 */
#include "KxUTF8String.h"

namespace kstr {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so a bad value comes out as the three bytes of U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The bounds on the second byte exclude overlong forms (E0, F0), surrogates
// (ED) and values above U+10FFFF (F4) at the first byte where they show, so
// each maximal ill-formed subsequence yields exactly one replacement.
template <class Emit>
bool Decode(std::string_view utf8, Emit emit) {
  bool valid = true;
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // Range allowed for the next continuation byte; a lead byte may narrow it for the second byte
  // only, after which it is widened again.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        emit(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // Bytes 80 to C1 and F5 to FF cannot start a sequence.
        emit(kReplacement);
        valid = false;
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence broke off; this byte starts afresh.
      emit(kReplacement);
      valid = false;
      // The index has not moved, so the next pass reads this byte as a lead: E2 82 41 yields
      // U+FFFD and then "A".
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      emit(cp);
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence; the bytes read of it count as one ill-formed part.
  if (needed != 0) {
    emit(kReplacement);
    valid = false;
  }
  return valid;
}

}  // namespace

bool DecodeUTF8(std::string_view utf8, std::wstring& out) {
  // Each code point emitted uses up at least one byte, so the byte count is enough room.
  out.reserve(out.size() + utf8.size());
  return Decode(utf8, [&out](char32_t cp) { out += static_cast<wchar_t>(cp); });
}

bool IsUTF8(std::string_view utf8) {
  return Decode(utf8, [](char32_t) {});
}

}  // namespace kstr

std::string makeString(std::wstring_view wide) {
  std::string out;
  kstr::AssignUTF8(wide, out);
  return out;
}

namespace kstr {

void AssignUTF8(std::wstring_view wide, std::string& out) {
  out.clear();
  // A lower bound only: text beyond ASCII takes more bytes and lets the string grow.
  out.reserve(wide.size());
  for (wchar_t wc : wide) AppendUTF8(out, static_cast<char32_t>(wc));
}

}  // namespace kstr

KxWString makeWideString(std::string_view utf8) {
  KxWString out;
  kstr::DecodeUTF8(utf8, out);
  return out;
}
