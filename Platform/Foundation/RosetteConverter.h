#ifndef KSTR_ROSETTECONVERTER_H
#define KSTR_ROSETTECONVERTER_H

#include <string>

#include "KxIString.h"
#include "KxWString.h"

namespace kstr {

// Text conversion between encodings, by code-unit types. Only the UTF-32
// (wide text) to UTF-8 direction exists.
template <class From, class To>
class RosetteConverter;

template <>
class RosetteConverter<unsigned int, char> {
 public:
  // UTF-8 of `wide`; values that are not Unicode scalars become U+FFFD.
  static std::string Convert(const KxWString& wide) {
    std::string out;
    KxIString::WideToUTF8(wide, out);
    return out;
  }
};

}  // namespace kstr

#endif
