/*
 * Suffix test; the size check keeps the start offset from wrapping below zero.
 */
#include "KxSimpleSuffixPattern.h"

bool KxSimpleSuffixPattern::match(const std::string& text) const {
  const std::string& p = getPattern();
  return p.size() <= text.size() && text.compare(text.size() - p.size(), p.size(), p) == 0;
}
