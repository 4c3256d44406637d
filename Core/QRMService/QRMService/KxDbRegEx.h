#ifndef KXDBREGEX_H
#define KXDBREGEX_H

#include <memory>

#include "KxPattern.h"

class KxRegEx;

// REGEX: the expression, stripped of wildcard runs that cannot change a
// search and compiled case-insensitively, occurs in the text. A text that
// does not compile makes the constructor throw the library's exception.
class KxDbRegEx : public KxPattern {
 public:
  explicit KxDbRegEx(const std::string& text);
  ~KxDbRegEx() override;
  bool match(const std::string& text) const override;

 private:
  std::unique_ptr<KxRegEx> m_regex;
};

#endif
