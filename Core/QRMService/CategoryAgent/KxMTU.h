#ifndef KXMTU_H
#define KXMTU_H

#include <cstdint>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPattern.h"
#include "KxSnapshot.h"
#include "KxStripedCounter.h"
#include "KxStripedCounter.h"

class KxUrl;

// The multi-term rules: sets of weighted terms, one category and threshold
// per set. A set fires for a URL when the weights of its matching terms add
// up (in signed 16 bits) to more than the threshold. The sets come from the
// master database at each load. Registered for inspection as
// "FilteringService.Categories.MTU".
//
// Threading: a load publishes a new immutable list of sets, swapped whole
// (a KxSnapshot); lookups read the list they started with and take no lock
// and write no memory other lookups read, except when a set fires (the
// per-category count and the URL list, under m_critical). The hit and miss
// counters are striped per thread; a load resets them by noting their sums.
class KxMTU : public kstr::diag::KxInspectable {
 public:
  // The part of the URL a term is matched against.
  enum Target_t : int { TARGET_HOSTNAME = 0, TARGET_FILENAME = 1, TARGET_FULL_URL = 2 };
  static constexpr std::size_t MAX_URL_LIST_SIZE = 100;

  struct mtuTerm_t {
    std::string str;
    KxPattern::Type_t type = KxPattern::SUBSTRING;
    std::int16_t weight = 0;
    Target_t target = TARGET_HOSTNAME;
    // The compiled term; null until Load builds it, and for a kind or text
    // that has no matcher.
    std::shared_ptr<KxPattern> pattern;
  };
  typedef std::vector<mtuTerm_t> mtuTerms_t;

  struct mtuSet_t {
    std::uint16_t catId = 0;
    std::uint16_t threshold = 0;
    mtuTerms_t terms;
  };
  typedef std::vector<mtuSet_t> mtuSets_t;
  typedef std::map<std::uint16_t, std::uint64_t> mtuCountMap_t;

  KxMTU();
  ~KxMTU() override;
  KxMTU(const KxMTU&) = delete;
  KxMTU& operator=(const KxMTU&) = delete;

  // Compiles the terms of `sets` (lower-cased) outside the lock, then
  // exchanges them with the sets held and resets the counters (not the URL
  // list): afterwards the caller's list holds the previous sets. A term that
  // does not compile keeps no matcher and is logged; nothing is thrown.
  void Load(mtuSets_t& sets);
  // Appends the category of every set that fires, each at most once.
  void Lookup(const KxUrl& url, std::vector<std::uint16_t>& cats) const;

  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // A copy of the sets held, and how many times they were replaced.
  mtuSets_t GetSets() const;
  unsigned GetLoadCount() const;

 private:
  void Compile(mtuSets_t& sets) const;

  // Guards the count map, the URL list and the load count.
  mutable KxCriticalSection m_critical;

  // Never null.
  KxSnapshot<mtuSets_t> m_sets;
  mutable mtuCountMap_t m_mtuCountMap;
  mutable KxStripedCounter m_mtuHits;
  mutable KxStripedCounter m_mtuMisses;
  // The counters' sums at the last load; under m_critical.
  std::uint64_t m_hitsAtLoad = 0;
  std::uint64_t m_missesAtLoad = 0;
  mutable std::list<std::string> m_urlList;
  unsigned m_loadCount = 0;
  kstr::diag::KxLogger m_loadLogger;
  kstr::diag::KxLogger m_lookupLogger;
};

#endif
