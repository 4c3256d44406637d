#ifndef RULEDESK_CATEGORYNUMBER_H
#define RULEDESK_CATEGORYNUMBER_H

#include <cstdint>
#include <string>

namespace ruledesk {

// A category number as boost::lexical_cast<uint16_t> reads it: decimal
// digits after an optional sign, "-" negating modulo 65536. Anything else,
// nothing, or a value above 65535 throws boost::bad_lexical_cast. Written
// out because Boost 1.74's converter overflows a signed int on some inputs
// (a long digit run, or a low non-digit byte before five digits).
std::uint16_t CategoryNumber(const std::string& text);

}  // namespace ruledesk

#endif  // RULEDESK_CATEGORYNUMBER_H
