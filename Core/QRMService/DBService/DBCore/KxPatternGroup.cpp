/*
 * Matches a URL against a list of patterns that may share one required common string. A group is
 * filled from a binary stream or pattern by pattern, and can be written back in the same field
 * order. An absent common string is a null pointer in memory and a zero length in the stream. Text
 * read from a stream is lowercased, while text given to the constructor or AddPattern is kept as
 * it comes.
 */
#include "KxPatternGroup.h"

#include <cctype>
#include <cstdint>
#include <iostream>

#include "KxBStream.h"
#include "KxDbRegEx.h"
#include "KxSimplePrefixPattern.h"
#include "KxSimpleSuffixPattern.h"

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 have where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* TypeName(int type) {
  switch (type) {
    case KxPattern::SUBSTRING:
      return "SUBSTRING";
    case KxPattern::REGEX:
      return "REGEX";
    case KxPattern::FILETYPE:
      return "FILETYPE";
    case KxPattern::SUFFIX:
      return "SUFFIX";
    case KxPattern::PREFIX:
      return "PREFIX";
    default:
      return "UNKNOWN!";
  }
}

}  // namespace

KxPatternGroup::KxPatternGroup(const std::string& common) {
  if (!common.empty()) m_commonStr = std::make_unique<KxSimplePattern>(common);
}

// The common string is held by a unique_ptr, which cannot be copied, so a new pattern is built
// from its text.
KxPatternGroup::KxPatternGroup(const KxPatternGroup& other) : m_patternList(other.m_patternList) {
  if (other.m_commonStr) m_commonStr = std::make_unique<KxSimplePattern>(other.m_commonStr->getPattern());
}

void KxPatternGroup::load(KxBStream& stream) {
  m_commonStr.reset();
  std::uint16_t length = 0;
  stream >> length;
  std::string text;
  if (length != 0) {
    stream.ReadString(text, length);
    m_commonStr = std::make_unique<KxSimplePattern>(Lower(text));
  }
  std::uint16_t count = 0;
  stream >> count;
  m_patternList.clear();
  patternList_t patterns;
  for (std::uint16_t i = 0; i < count; ++i) {
    unsigned char type = 0;
    stream >> type >> length;
    // A zero length has no text after it, so the entry is dropped and reading goes on at the next
    // type byte.
    if (length == 0) continue;
    stream.ReadString(text, length);
    text = Lower(text);
    KxPattern* p = nullptr;
    switch (type) {
      case KxPattern::SUBSTRING:
        p = new KxSimplePattern(text);
        break;
      case KxPattern::REGEX:
        p = new KxDbRegEx(text);
        break;
      case KxPattern::FILETYPE:
      case KxPattern::SUFFIX:
        p = new KxSimpleSuffixPattern(text);
        break;
      case KxPattern::PREFIX:
        p = new KxSimplePrefixPattern(text);
        break;
      default:
        std::cout << "Unknown db regex type: " << static_cast<int>(type) << " for pattern: <" << text << ">"
                  << std::endl;
        // The text has already been read, so skipping an unknown type leaves the stream at the
        // next entry.
        continue;
    }
    patterns.push_back(KxSmartPointer<KxPattern>(p));
  }
  // Patterns gather in a local list, so an exception midway leaves the group with none rather than
  // some.
  m_patternList.swap(patterns);
}

void KxPatternGroup::save(KxBStream& stream) const {
  const std::string common = m_commonStr ? m_commonStr->getPattern() : std::string();
  stream << static_cast<std::uint16_t>(common.size()) << common;
  stream << static_cast<std::uint16_t>(m_patternList.size());
  for (const KxSmartPointer<KxPattern>& p : m_patternList) {
    stream << static_cast<unsigned char>(p->getType()) << static_cast<std::uint16_t>(p->getPattern().size())
           << p->getPattern();
  }
  stream.Flush();
}

// The common string is a precondition, not a match in itself: a group without patterns returns
// false even when it is found.
bool KxPatternGroup::findMatches(const std::string& url) const {
  if (m_commonStr && !m_commonStr->match(url)) return false;
  for (const KxSmartPointer<KxPattern>& p : m_patternList) {
    if (p->match(url)) return true;
  }
  return false;
}

bool KxPatternGroup::CompareCommonString(const KxPatternGroup& other) const {
  if (!m_commonStr || !other.m_commonStr) return !m_commonStr && !other.m_commonStr;
  return m_commonStr->getPattern() == other.m_commonStr->getPattern();
}

// The other group's common string is ignored, so its patterns keep their meaning only if
// CompareCommonString holds.
void KxPatternGroup::Merge(const KxPatternGroup& other) {
  for (const KxSmartPointer<KxPattern>& p : other.m_patternList) AddPattern(p);
}

void KxPatternGroup::AddPattern(const KxSmartPointer<KxPattern>& pattern) {
  for (const KxSmartPointer<KxPattern>& p : m_patternList) {
    // Equal text under another type is not a duplicate.
    if (p->getType() == pattern->getType() && p->getPattern() == pattern->getPattern()) return;
  }
  m_patternList.push_back(pattern);
}

void KxPatternGroup::Display(std::ostream& os) const {
  os << "Common String ";
  if (!m_commonStr) {
    os << "size 0 -><-, ";
  } else {
    os << "size " << m_commonStr->getPattern().size() << " ->" << m_commonStr->getPattern() << "<-, ";
  }
  os << "Num Patterns: " << m_patternList.size() << "\n";
  int n = 0;
  for (const KxSmartPointer<KxPattern>& p : m_patternList) {
    os << "\t\t" << ++n << ": " << TypeName(p->getType()) << " size " << p->getPattern().size() << " ->"
       << p->getPattern() << "<-\n";
  }
}

std::ostream& operator<<(std::ostream& os, const KxPatternGroup& group) {
  group.Display(os);
  return os;
}
