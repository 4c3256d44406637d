/*
 * Substring test through strstr, after a size check that rejects longer patterns early.
 */
#include "KxSimplePattern.h"

#include <cstring>

bool KxSimplePattern::match(const std::string& text) const {
  const std::string& p = getPattern();
  if (p.size() > text.size()) return false;
  return std::strstr(text.c_str(), p.c_str()) != nullptr;
}
