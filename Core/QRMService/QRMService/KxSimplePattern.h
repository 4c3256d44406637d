#ifndef KXSIMPLEPATTERN_H
#define KXSIMPLEPATTERN_H

#include "KxPattern.h"

// SUBSTRING: the text holds the pattern (bytes, case matters; the search
// stops at a zero byte of the text). An empty pattern matches every text.
class KxSimplePattern : public KxPattern {
 public:
  explicit KxSimplePattern(const std::string& text) : KxPattern(SUBSTRING, text) {}
  bool match(const std::string& text) const override;
};

#endif
