/*
 * Scores a URL against sets of weighted terms and adds a set's category once its running total
 * passes the threshold. Load compiles the terms, publishes the finished list as an immutable
 * snapshot and notes the counter sums as new zero points. Lookup works on one snapshot throughout,
 * so a load in the middle of it cannot change the sets it reads. HandleInspection reports hits and
 * misses as the distance from those zero points.
 */
#include "KxMTU.h"

#include <sstream>
#include <unordered_set>

#include "KxDbRegEx.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxSimplePattern.h"
#include "KxSimplePrefixPattern.h"
#include "KxSimpleSuffixPattern.h"
#include "KxUrl.h"
#include "Mutex.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

namespace {
const char kMTUName[] = "FilteringService.Categories.MTU";
typedef kstr::Lock<KxCriticalSection> Guard;

// Changes only A to Z, whatever the locale; other bytes pass through. Assigning into `out` lets a
// kept buffer reuse its capacity.
void LowerInto(const std::string& s, std::string& out) {
  out.assign(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string Lower(const std::string& s) {
  std::string out;
  LowerInto(s, out);
  return out;
}
}  // namespace

KxMTU::KxMTU()
    : m_sets(std::make_shared<const mtuSets_t>()),
      m_loadLogger("FilteringService.Categories.Load"), m_lookupLogger("FilteringService.Categories.Lookup") {
  kstr::diag::KxDiagManager::AddInspectable(kMTUName, this);
}

KxMTU::~KxMTU() { kstr::diag::KxDiagManager::RemoveInspectable(kMTUName, this); }

// Writes into the terms, so it must run before the list is published and shared with lookups.
void KxMTU::Compile(mtuSets_t& sets) const {
  for (mtuSet_t& set : sets) {
    DIAG_LOG(m_loadLogger, LV_DEBUG, "  cat " << set.catId << ", threshold " << set.threshold);
    for (mtuTerm_t& term : set.terms) {
      DIAG_LOG(m_loadLogger, LV_DEBUG,
               "    term " << term.str << ", type " << term.type << ", weight " << term.weight << ", target "
                           << term.target);
      const std::string text = Lower(term.str);
      // Cleared first, so a term that fails to compile or has an unknown type does not keep a
      // matcher from an earlier load.
      term.pattern.reset();
      try {
        switch (term.type) {
          case KxPattern::SUBSTRING:
            term.pattern = std::make_shared<KxSimplePattern>(text);
            break;
          case KxPattern::REGEX:
            term.pattern = std::make_shared<KxDbRegEx>(text);
            break;
          case KxPattern::FILETYPE:
          case KxPattern::SUFFIX:
            term.pattern = std::make_shared<KxSimpleSuffixPattern>(text);
            break;
          case KxPattern::PREFIX:
            term.pattern = std::make_shared<KxSimplePrefixPattern>(text);
            break;
          default:
            DIAG_LOG(m_loadLogger, LV_WARN, "    unknown term type " << static_cast<int>(term.type));
        }
      } catch (const std::exception& e) {
        DIAG_LOG(m_loadLogger, LV_WARN, "    term does not compile: " << term.str << ": " << e.what());
      } catch (...) {
        DIAG_LOG(m_loadLogger, LV_WARN, "    term does not compile: " << term.str);
      }
    }
  }
}

void KxMTU::Load(mtuSets_t& sets) {
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxMTU::Load");
  Compile(sets);
  auto fresh = std::make_shared<const mtuSets_t>(std::move(sets));
  Guard g(m_critical);
  // `sets` was moved from above and is refilled here. The old list is copied because lookups may
  // still be reading it.
  sets = *m_sets.Publish(std::move(fresh));  // the previous sets
  m_mtuCountMap.clear();
  // Lookups add to the counters without this lock, so the sum is noted instead of zeroing them:
  // 120 noted now and 125 later reads as 5 hits.
  m_hitsAtLoad = m_mtuHits.Sum();
  m_missesAtLoad = m_mtuMisses.Sum();
  ++m_loadCount;
}

void KxMTU::Lookup(const KxUrl& url, std::vector<std::uint16_t>& cats) const {
  const KxSnapshot<mtuSets_t>::Reader sets(m_sets);
  const std::string& host = url.getHostname();
  // The lower-cased subjects, in buffers the thread keeps between requests.
  thread_local std::string file, full;
  // With no sets the buffers keep the text of an earlier request, which is harmless because the
  // loop below does not run.
  if (!sets->empty()) {
    LowerInto(url.getFilename(), file);
    LowerInto(url.getUnescapedUrl(), full);
  }
  static const std::string empty;
  std::unordered_set<std::uint16_t> matched;
  bool fired = false;
  for (const mtuSet_t& set : *sets) {
    // Several sets may share a category; once one has fired, the others are skipped so the
    // category is added once.
    if (matched.count(set.catId)) {
      DIAG_LOG(m_lookupLogger, LV_DEBUG, "  already matched cat " << set.catId << ", skipping...");
      continue;
    }
    std::int16_t total = 0;
    for (const mtuTerm_t& term : set.terms) {
      // A target outside the three known values is matched against empty text.
      const std::string* subject = &empty;
      switch (term.target) {
        case TARGET_HOSTNAME:
          subject = &host;
          break;
        case TARGET_FILENAME:
          subject = &file;
          break;
        case TARGET_FULL_URL:
          subject = &full;
          break;
      }
      if (term.pattern && term.pattern->match(*subject)) total = static_cast<std::int16_t>(total + term.weight);
      // Tested after each term, so the order of terms matters. With threshold 10, weights 11 then
      // -5 fire at the first term, while -5 then 11 end at 6 and do not. Reaching exactly 10 is
      // not enough.
      if (static_cast<int>(total) > static_cast<int>(set.threshold)) {
        DIAG_LOG(m_lookupLogger, LV_INFO,
                 "MTU THRESHOLD EXCEEDED, total = " << total << ", adding category " << set.catId << " for " << full);
        cats.push_back(set.catId);
        fired = true;
        matched.insert(set.catId);
        // Taken for each set that fires and released by the break, so lookups that match nothing
        // never wait here.
        Guard g(m_critical);
        ++m_mtuCountMap[set.catId];
        if (m_urlList.size() > MAX_URL_LIST_SIZE) m_urlList.pop_front();
        m_urlList.push_back(full);
        break;
      }
    }
  }
  // Counts lookups, not sets: two sets firing for one URL make one hit.
  if (fired)
    m_mtuHits.Add(1);
  else
    m_mtuMisses.Add(1);
}

void KxMTU::HandleInspection(kstr::diag::KxInspector& inspector) {
  Guard g(m_critical);
  // Read under the lock so that a load cannot move the zero points between the two subtractions.
  const auto hits = static_cast<std::uint32_t>(m_mtuHits.Sum() - m_hitsAtLoad);
  const auto misses = static_cast<std::uint32_t>(m_mtuMisses.Sum() - m_missesAtLoad);
  inspector.report("numLookups", static_cast<unsigned>(hits + misses));
  inspector.report("mtuHits", static_cast<unsigned>(hits));
  inspector.report("mtuMisses", static_cast<unsigned>(misses));
  std::ostringstream map;
  map << "Categories hit " << m_mtuCountMap.size();
  for (const auto& [cat, count] : m_mtuCountMap) map << "\n  " << cat << " = " << count;
  inspector.reportMultiLineValue("category hit map", map.str());
  std::ostringstream urls;
  urls << "Last " << m_urlList.size() << " urls:";
  for (const std::string& u : m_urlList) urls << '\n' << u;
  inspector.reportMultiLineValue("url list", urls.str());
}

// The terms are copied, but their matchers are shared with the live sets through the shared
// pointers.
KxMTU::mtuSets_t KxMTU::GetSets() const { return *m_sets.Copy(); }

unsigned KxMTU::GetLoadCount() const {
  Guard g(m_critical);
  return m_loadCount;
}
