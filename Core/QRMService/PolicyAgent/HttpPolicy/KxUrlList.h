#ifndef KXURLLIST_H
#define KXURLLIST_H

#include <atomic>
#include <string>
#include <vector>

#include "KxRWMutex.h"
#include "KxUrl.h"

// URLs that each cover a part of the URL space (same or wider scheme, port,
// host suffix and path prefix). Entries stay free of duplicates and of
// entries covered by earlier ones under the mode in force when added.
//
// Threading: each list has its own reader/writer lock; Find runs in
// parallel. Union and Intersect merge a list still being built by one
// thread with a list that is only read, never a list with itself. The match
// mode is process-wide and read without a lock.
class KxUrlList {
 public:
  enum Mode { COMPARE_STRICT = 0, COMPARE_LOOSE = 1 };
  // The relation of a first value to a second one.
  enum MatchType { EQUAL = 0, NOT_EQUAL = 1, CONTAINS = 2, CONTAINED_BY = 3 };
  typedef std::vector<KxUrl> KxUrlList_t;

  KxUrlList() : m_lock("") {}
  virtual ~KxUrlList() = default;
  KxUrlList(const KxUrlList&) = delete;
  KxUrlList& operator=(const KxUrlList&) = delete;

  static void SetMatchMode(Mode mode) { m_mode.store(mode, std::memory_order_relaxed); }
  static Mode GetMatchMode() { return static_cast<Mode>(m_mode.load(std::memory_order_relaxed)); }

  MatchType Match(const KxUrl& url1, const KxUrl& url2) const;
  MatchType MatchStrict(const KxUrl& url1, const KxUrl& url2) const;
  MatchType MatchLoose(const KxUrl& url1, const KxUrl& url2) const;
  // Bytewise prefix comparison.
  MatchType MatchLeft(const std::string& str1, const std::string& str2) const;
  // Bytewise suffix comparison of host names; with StrictUrlDomainMatch on,
  // a suffix must start at a label boundary in either direction.
  MatchType MatchRight(const std::string& str1, const std::string& str2) const;

  virtual void Clear();
  // Adds `url` unless covered; it replaces the first entry it covers and
  // removes the others.
  virtual void AddUrl(const KxUrl& url);
  // Removes the first entry equal to `url`.
  virtual void RemoveUrl(const KxUrl& url);
  // Keeps only the URL space both lists cover.
  virtual void Intersect(const KxUrlList& urlList);
  virtual void Union(const KxUrlList& urlList);
  // True when some entry covers or equals `url`.
  virtual bool Find(const KxUrl& url) const;

  // A copy of the entries (tests, diagnostics).
  KxUrlList_t GetUrls() const;

 private:
  void AddUrlLocked(const KxUrl& url);
  std::string FirstPath(const KxUrl& url) const;

  KxUrlList_t m_urls;
  mutable KxRWMutex m_lock;
  static std::atomic<int> m_mode;
};

#endif
