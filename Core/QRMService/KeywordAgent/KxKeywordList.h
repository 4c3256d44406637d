#ifndef KXKEYWORDLIST_H
#define KXKEYWORDLIST_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "IRole.h"
#include "KxCriticalSection.h"
#include "KxIString.h"
#include "KxKeywordMatcher.h"
#include "KxLogger.h"
#include "KxRegEx.h"
#include "KxSnapshot.h"

class KxBrokerAgent;

typedef std::uint32_t KX_ROLE_ID;
typedef std::uint16_t KX_CATEGORY_NUMBER;

// The keyword expressions of every role and category, and the two switches
// that choose which part of a URL is searched: before the first '?' or '#'
// (SearchUrl), after it (SearchCgi), or both. Loads itself from the broker
// at construction and reloads on changes of keywords (type 70) and global
// settings (type 78).
//
// Threading: findMatches reads the two switches (one atomic word) and the
// current compiled set (an immutable KxKeywordMatcher, swapped whole by a
// reload) through a KxSnapshot: no lock, and no write to memory another
// searching thread reads, so searches of all threads run side by side and a
// reload never waits for them nor they for it; a search that started before
// a reload finishes on the set it started with. m_critical only
// serialises the writers (the broker callbacks and clear). The broker is
// read under the broker agent's view lock only, never together with
// m_critical. Expressions are shared: a match handed out stays valid after a
// reload drops the list's reference.
class KxKeywordList {
 public:
  typedef KxKeywordMatcher::Key catRegExCacheKey_t;
  typedef std::vector<KxRegExRef> regExList_t;
  typedef KxKeywordMatcher::Entries catRegExMap_t;

  // Both switches on, then loadSettings, loadKeywords and the broker
  // registrations (when a broker agent is published).
  KxKeywordList();
  virtual ~KxKeywordList();
  KxKeywordList(const KxKeywordList&) = delete;
  KxKeywordList& operator=(const KxKeywordList&) = delete;

  // Category number to the first matching expression of that category, for
  // the role (0: every role); returns the number of categories.
  std::size_t findMatches(const std::string& str, KX_ROLE_ID roleId,
                          std::map<unsigned short, KxRegExRef>& matches) const;
  // The category of every entry, in key order (once per role).
  void getCategories(std::vector<unsigned short>& categories) const;
  bool isSearchURL() const;
  bool isSearchCGI() const;

  // Broker callbacks. A failed read is logged and handed to the broker agent;
  // the previous keywords or switches stay.
  void loadKeywords();
  void loadSettings();

  // Compiles one keyword into `catRegMap`; a pattern the library rejects is
  // skipped with a warning.
  void addPattern(catRegExMap_t& catRegMap, const std::string& pattern, KX_ROLE_ID roleId,
                  KX_CATEGORY_NUMBER catId) const;
  void getKeywordsFromRole(catRegExMap_t& catRegMap, const kstr::PolicyBroker::MXE::IRole& role) const;
  void preprocess(const std::string& str, std::string& output) const;
  // Drops the list's references (publishes an empty set).
  void clear();

 private:
  static constexpr unsigned kSearchUrlBit = 1;
  static constexpr unsigned kSearchCgiBit = 2;

  // Runs `read` under the broker agent's view lock; a std::exception is
  // logged and handed to the broker agent, and false returned.
  bool ReadBroker(const std::function<void(KxBrokerAgent&)>& read) const;

  void Publish(std::shared_ptr<const KxKeywordMatcher> matcher);

  // The live keyword set, never null.
  KxSnapshot<KxKeywordMatcher> m_catRegMap;
  // kSearchUrlBit and kSearchCgiBit, stored together so a search never sees
  // half of a reload.
  std::atomic<unsigned> m_switches{kSearchUrlBit | kSearchCgiBit};
  // Conversion buffers: the query part is converted in a buffer of the
  // searching thread, so these two are constructed and never used.
  KxIString m_anchorIStr;
  KxIString m_urlIStr;
  mutable KxCriticalSection m_critical;
  kstr::diag::KxLogger m_logger;
};

#endif
