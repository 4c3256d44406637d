#ifndef KXSIMPLEPREFIXPATTERN_H
#define KXSIMPLEPREFIXPATTERN_H

#include "KxPattern.h"

// PREFIX: the text begins with the pattern, byte for byte. An empty pattern
// matches every text.
class KxSimplePrefixPattern : public KxPattern {
 public:
  explicit KxSimplePrefixPattern(const std::string& text) : KxPattern(PREFIX, text) {}
  bool match(const std::string& text) const override;
};

#endif
