#ifndef KXPATTERN_H
#define KXPATTERN_H

#include <string>

// A text pattern of one kind; `match` tells whether a text matches it.
// Immutable after construction: `match` may run on any number of threads.
class KxPattern {
 public:
  enum Type_t { SUBSTRING = 0, REGEX = 1, FILETYPE = 2, SUFFIX = 3, PREFIX = 4 };

  virtual ~KxPattern() = default;
  virtual bool match(const std::string& text) const = 0;

  const std::string& getPattern() const { return m_originalPattern; }
  Type_t getType() const { return m_type; }
  // Same kind and same text.
  bool operator==(const KxPattern& other) const {
    return m_type == other.m_type && m_originalPattern == other.m_originalPattern;
  }

 protected:
  KxPattern(Type_t type, const std::string& text) : m_type(type), m_originalPattern(text) {}

 private:
  Type_t m_type;
  std::string m_originalPattern;
};

#endif
