/*
 * Prefix test: a size check, then a comparison of the leading bytes.
 */
#include "KxSimplePrefixPattern.h"

bool KxSimplePrefixPattern::match(const std::string& text) const {
  const std::string& p = getPattern();
  return p.size() <= text.size() && text.compare(0, p.size(), p) == 0;
}
