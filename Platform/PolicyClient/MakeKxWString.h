#ifndef KSTR_POLICYBROKER_MAKEKXWSTRING_H
#define KSTR_POLICYBROKER_MAKEKXWSTRING_H

#include <string>

#include "KxWString.h"

namespace kstr {
namespace PolicyBroker {

// The broker's text for "no value".
extern const char* const kNullText;

// UTF-8 to wide text; the null text becomes "". Invalid sequences become
// U+FFFD.
KxWString MakeKxWString(const std::string& utf8);

}  // namespace PolicyBroker
}  // namespace kstr

#endif
