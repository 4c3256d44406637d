/*
 * Reads a category number digit by digit, with one exception type for each refusal.
 */
#include "CategoryNumber.h"

#include <typeinfo>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

namespace ruledesk {

std::uint16_t CategoryNumber(const std::string& text) {
  const auto refuse = [] { return boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t)); };
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  // Catches both empty text and a sign alone.
  if (i == text.size()) throw refuse();
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw refuse();
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    // Checking at each digit bounds the next value to 65535 * 10 + 9, so a long run cannot wrap.
    if (value > 65535) throw refuse();
  }
  // "-1" gives 65535; the mask turns "-0" from 65536 into 0.
  return static_cast<std::uint16_t>(negative ? (65536 - value) & 0xFFFF : value);
}

}  // namespace ruledesk
