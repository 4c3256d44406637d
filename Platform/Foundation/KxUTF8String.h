#ifndef KXUTF8STRING_H
#define KXUTF8STRING_H

#include <string>
#include <string_view>

#include "KxWString.h"

// UTF-8 encoded bytes. A plain std::string: the alias only documents intent.
using KxUTF8String = std::string;

// Wide (UTF-32) text to UTF-8. Code points that are not Unicode scalar values
// (surrogates, values above U+10FFFF) become U+FFFD.
std::string makeString(std::wstring_view wide);

// UTF-8 to wide text. Every ill-formed part of the input (stray continuation
// byte, truncated or overlong sequence, encoded surrogate, value above
// U+10FFFF) becomes one U+FFFD per maximal ill-formed subsequence, as the
// Unicode standard recommends; the rest of the text is kept.
KxWString makeWideString(std::string_view utf8);

namespace kstr {

// Appends the UTF-8 form of one code point (U+FFFD when it is not a scalar value).
void AppendUTF8(std::string& out, char32_t cp);

// Decodes UTF-8 into `out` (appending) as makeWideString does. Returns false
// when any replacement was needed, i.e. when the input was not valid UTF-8.
bool DecodeUTF8(std::string_view utf8, std::wstring& out);

// Whether DecodeUTF8 would need no replacement; decodes nothing.
bool IsUTF8(std::string_view utf8);

// `out` becomes makeString(wide), in its own storage.
void AssignUTF8(std::wstring_view wide, std::string& out);

}  // namespace kstr

#endif
