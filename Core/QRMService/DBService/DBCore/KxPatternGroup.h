#ifndef KXPATTERNGROUP_H
#define KXPATTERNGROUP_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "KxPattern.h"
#include "KxSimplePattern.h"
#include "KxSmartPointer.h"

class KxBStream;

// One URL pattern group: an optional common string that must occur in the
// URL, and patterns of which one must match. Texts are kept lower-cased; the
// URL arrives lower-cased. Pattern objects are shared between groups. Read
// from any number of threads once built.
class KxPatternGroup {
 public:
  typedef std::vector<KxSmartPointer<KxPattern>> patternList_t;

  KxPatternGroup() = default;
  // A group with `common` as its common string (none when empty).
  explicit KxPatternGroup(const std::string& common);
  // Copies the common string; shares the patterns.
  KxPatternGroup(const KxPatternGroup& other);
  KxPatternGroup& operator=(const KxPatternGroup&) = delete;

  // One group in the section's layout (u16 common length, common string, u16
  // pattern count, per pattern u8 type, u16 length, text), replacing the
  // content. Empty texts and unknown types are skipped (the latter with a
  // line on standard output). The stream's or the regex's exception passes on.
  void load(KxBStream& stream);
  // Writes the same layout and flushes.
  void save(KxBStream& stream) const;

  bool findMatches(const std::string& url) const;
  // Both without a common string, or both with the same one.
  bool CompareCommonString(const KxPatternGroup& other) const;
  // AddPattern of each of the other group's patterns, in order.
  void Merge(const KxPatternGroup& other);
  // Appends unless a pattern of the same type and text is held.
  void AddPattern(const KxSmartPointer<KxPattern>& pattern);

  void Display(std::ostream& os) const;
  const patternList_t& GetPatterns() const { return m_patternList; }
  const KxSimplePattern* GetCommonString() const { return m_commonStr.get(); }

 private:
  std::unique_ptr<KxSimplePattern> m_commonStr;
  patternList_t m_patternList;
};

std::ostream& operator<<(std::ostream& os, const KxPatternGroup& group);

#endif
