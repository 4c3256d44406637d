#ifndef KXSIMPLESUFFIXPATTERN_H
#define KXSIMPLESUFFIXPATTERN_H

#include "KxPattern.h"

// SUFFIX (file-type patterns too): the text ends with the pattern, byte for
// byte. An empty pattern matches every text.
class KxSimpleSuffixPattern : public KxPattern {
 public:
  explicit KxSimpleSuffixPattern(const std::string& text) : KxPattern(SUFFIX, text) {}
  bool match(const std::string& text) const override;
};

#endif
