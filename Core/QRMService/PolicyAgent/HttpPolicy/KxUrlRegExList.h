#ifndef KXURLREGEXLIST_H
#define KXURLREGEXLIST_H

#include <memory>
#include <string>
#include <vector>

#include "KxRWMutex.h"
#include "KxRegEx.h"
#include "KxString.h"

class KxUrl;

// Case-insensitive regular expressions searched anywhere in a request's
// unescaped URL text. Duplicates are found ignoring case on insertion;
// Intersect compares source texts exactly. Each list has its own
// reader/writer lock; merges follow the rule of KxUrlList.
class KxUrlRegExList {
 public:
  typedef std::vector<std::unique_ptr<KxRegEx> > KxUrlRegExList_t;

  KxUrlRegExList() : m_lock("") {}
  virtual ~KxUrlRegExList() = default;
  KxUrlRegExList(const KxUrlRegExList&) = delete;
  KxUrlRegExList& operator=(const KxUrlRegExList&) = delete;

  // Stores the pattern without leading and trailing ".*" pairs; an invalid
  // pattern is dropped without an exception.
  void AddUrlRegEx(const KxString& pattern);
  bool Search(const KxUrl& url) const;
  void Union(const KxUrlRegExList& RegExList);
  // Keeps the expressions whose source text the other list holds exactly.
  void Intersect(const KxUrlRegExList& RegExList);

  // The source texts in order (tests, diagnostics).
  std::vector<std::string> GetPatterns() const;

 private:
  KxUrlRegExList_t m_regexs;
  mutable KxRWMutex m_lock;
};

#endif
