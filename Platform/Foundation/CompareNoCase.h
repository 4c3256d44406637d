#ifndef KSTR_COMPARENOCASE_H
#define KSTR_COMPARENOCASE_H

#include <string>

namespace kstr {

// Three-way comparison of two texts ignoring ASCII letter case: negative,
// zero or positive. Bytes outside ASCII compare as they stand.
int CompareNoCase(const std::string& a, const std::string& b);

}  // namespace kstr

#endif
