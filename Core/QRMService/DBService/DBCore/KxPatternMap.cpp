/*
 * Reads URL pattern groups from a database section into a map by category and answers which
 * categories a URL falls into. A load parses into a local map and swaps it in as the last step;
 * addPatternGroup copies the current map, extends the copy and swaps that in. Lookups and the dump
 * each take one snapshot and work on it to the end.
 */
#include "KxPatternMap.h"

#include <cctype>
#include <ios>
#include <ostream>

#include "KxBStream.h"
#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxException.h"
#include "cKXException.h"

using namespace kstr::diag;

KxPatternMap::KxPatternMap()
    : m_patternMap(std::make_shared<const patternMap_t>()), m_logger("FilteringService.Database.Load") {}

KxPatternMap::~KxPatternMap() = default;

void KxPatternMap::load(KxDBInputFile& db) {
  const KxDBDirectoryEntryType* entry = db.GetDirectoryEntry(KXDB_DB_REGEX_LIST);
  if (!entry) {
    {
      // The lock keeps this publish from falling between the copy and the publish in
      // addPatternGroup, which would bring the old groups back.
      std::lock_guard<std::mutex> w(m_writer);
      m_patternMap.Publish(std::make_shared<const patternMap_t>());
    }
    DIAG_LOG(m_logger, LV_WARN, "KxPatternMap::Load: directory entry not found: 0x" << std::hex << KXDB_DB_REGEX_LIST);
    return;
  }
  db.SetFilePosition(entry->m_headerOffset.GetValue());
  KxBStream stream(db.GetInputStream());
  // Filled locally, so an exception while reading leaves the published map untouched.
  patternMap_t fresh;
  try {
    ReadGroups(stream, fresh);
  } catch (const KxStreamException&) {
    // Callers of a load handle the database's own errors, not stream ones.
    throw cKXException("KxPatternMap::load()", "Couldn't read raw data.", "", 0);
  }
  auto published = std::make_shared<const patternMap_t>(std::move(fresh));
  // Taken after the parsing, so a long read does not hold up addPatternGroup.
  std::lock_guard<std::mutex> w(m_writer);
  m_patternMap.Publish(std::move(published));
}

void KxPatternMap::ReadGroups(KxBStream& stream, patternMap_t& fresh) {
  std::uint16_t records = 0;
  stream >> records;
  for (std::uint16_t r = 0; r < records; ++r) {
    std::uint16_t category = 0, groups = 0;
    stream >> category >> groups;
    for (std::uint16_t g = 0; g < groups; ++g) {
      // Looked up inside the loop: a record with zero groups creates no category, and a category
      // that occurs in two records continues the same list.
      std::vector<KxSmartPointer<KxPatternGroup>>& list = fresh[category];
      KxSmartPointer<KxPatternGroup> group(new KxPatternGroup);
      group->load(stream);
      bool merged = false;
      for (KxSmartPointer<KxPatternGroup>& existing : list) {
        if (existing->CompareCommonString(*group)) {
          // For example, "foo" with pattern a and then "foo" with pattern b become one group "foo"
          // with a and b.
          existing->Merge(*group);
          merged = true;
          break;
        }
      }
      if (!merged) list.push_back(group);
    }
  }
}

unsigned short KxPatternMap::findMatches(const std::string& url, std::vector<unsigned short>& categories) const {
  // Lower-cased into a buffer the thread keeps between requests.
  thread_local std::string lowered;
  lowered.assign(url);
  // The cast matters for bytes above 0x7F: tolower is undefined for negative values other than
  // EOF.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  categories.clear();
  const KxSnapshot<patternMap_t>::Reader map(m_patternMap);
  for (const auto& entry : *map) {
    for (const KxSmartPointer<KxPatternGroup>& g : entry.second) {
      if (g->findMatches(lowered)) {
        categories.push_back(entry.first);
        // One matching group is enough; going on could list the category twice.
        break;
      }
    }
  }
  return static_cast<unsigned short>(categories.size());
}

void KxPatternMap::getCategories(std::vector<unsigned short>& categories) const {
  const KxSnapshot<patternMap_t>::Reader map(m_patternMap);
  for (const auto& entry : *map) {
    if (!entry.second.empty()) categories.push_back(entry.first);
  }
}

void KxPatternMap::addPatternGroup(const KxPatternGroup& group, unsigned short category) {
  // A private copy, so that patterns the caller adds to its group later do not reach the published
  // map.
  KxSmartPointer<KxPatternGroup> copy(new KxPatternGroup(group));
  std::lock_guard<std::mutex> w(m_writer);
  // Copy and publish happen under one lock; otherwise two writers could start from the same map
  // and one addition would be lost.
  auto next = std::make_shared<patternMap_t>(*m_patternMap.Copy());
  (*next)[category].push_back(copy);
  m_patternMap.Publish(std::move(next));
}

void KxPatternMap::Display(std::ostream& os) const {
  const std::shared_ptr<const patternMap_t> map = m_patternMap.Copy();
  os << "Num Categories: " << map->size() << "\n";
  for (const auto& entry : *map) {
    os << "Category " << entry.first << ", Num Groups: " << entry.second.size() << "\n";
    int n = 0;
    for (const KxSmartPointer<KxPatternGroup>& g : entry.second) {
      os << "\tGroup " << ++n << ": ";
      g->Display(os);
    }
  }
}

std::ostream& operator<<(std::ostream& os, const KxPatternMap& map) {
  map.Display(os);
  return os;
}
