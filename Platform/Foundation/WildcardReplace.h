#ifndef KSTR_WILDCARDREPLACE_H
#define KSTR_WILDCARDREPLACE_H

#include <string>

namespace kstr {

// Matches `text` against `pattern` as a whole ('?' one byte, a run of '*'
// any bytes, other bytes equal with ASCII case ignored) and, on a match,
// builds `output` from `replace`, a template aligned with the pattern whose
// '?' and '*' take the matched text. Returns false (output unspecified) when
// any of the three is empty or the text does not match. A text that ends
// exactly where a star run of the pattern begins is a match with the output
// built so far. The output ends at its first NUL byte.
bool WildcardReplace(const std::string& pattern, const std::string& text, const std::string& replace,
                     std::string& output);

}  // namespace kstr

#endif
