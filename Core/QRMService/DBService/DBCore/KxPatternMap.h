#ifndef KXPATTERNMAP_H
#define KXPATTERNMAP_H

#include <iosfwd>
#include <map>
#include <mutex>
#include <vector>

#include "KxLogger.h"
#include "KxPatternGroup.h"
#include "KxSmartPointer.h"
#include "KxSnapshot.h"

class KxBStream;
class KxDBInputFile;

// The URL pattern groups of a database by category (section 296).
//
// Threading: the map is immutable once published (a KxSnapshot): lookups on
// any number of threads read it without a lock and without writing memory
// other lookups read, and a lookup that began before a load finishes on the
// map it began with. Load and addPatternGroup build a new map (a copy, for
// addPatternGroup) and publish it whole; they take turns on m_writer. A
// failed load leaves the live map as it was.
class KxPatternMap {
 public:
  typedef std::map<unsigned short, std::vector<KxSmartPointer<KxPatternGroup>>> patternMap_t;

  KxPatternMap();
  virtual ~KxPatternMap();
  KxPatternMap(const KxPatternMap&) = delete;
  KxPatternMap& operator=(const KxPatternMap&) = delete;

  // Replaces the map with section 296; a missing section empties it (with a
  // warning). Groups of one category with equal common strings are merged.
  // A section cut short throws cKXException "Couldn't read raw data.", as
  // the other section readers do.
  virtual void load(KxDBInputFile& db);
  // Clears `categories`, then the categories having a matching group,
  // ascending, each once; returns their number. The URL is lower-cased here.
  unsigned short findMatches(const std::string& url, std::vector<unsigned short>& categories) const;
  // Appends every category that has groups, ascending.
  void getCategories(std::vector<unsigned short>& categories) const;
  // Appends a copy of the group to the category's list.
  void addPatternGroup(const KxPatternGroup& group, unsigned short category);

  // Diagnostics: the map published at the call.
  virtual void Display(std::ostream& os) const;

 private:
  static void ReadGroups(KxBStream& stream, patternMap_t& fresh);

  // Never null.
  KxSnapshot<patternMap_t> m_patternMap;
  std::mutex m_writer;
  kstr::diag::KxLogger m_logger;
};

std::ostream& operator<<(std::ostream& os, const KxPatternMap& map);

#endif
