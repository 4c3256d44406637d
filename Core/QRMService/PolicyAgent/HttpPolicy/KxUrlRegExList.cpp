/*
 * Holds compiled patterns that are searched in turn against a URL's unescaped text until one hits.
 * Patterns go through the optimiser before they are compared and stored, and both merges work on
 * that stored form. A pattern that does not compile is left out.
 */
#include "KxUrlRegExList.h"

#include <strings.h>

#include "KxUrl.h"

void KxUrlRegExList::AddUrlRegEx(const KxString& pattern) {
  std::string p(pattern);
  std::string optimized;
  if (KxRegEx::Optimize(p, optimized)) p = optimized;
  {
    KxSemReadLock<KxRWMutex> lock(m_lock);
    for (const auto& r : m_regexs) {
      if (strcasecmp(r->Original().c_str(), p.c_str()) == 0) return;
    }
  }
  std::unique_ptr<KxRegEx> compiled;
  try {
    // Compiled with no lock held, so searches go on meanwhile. The duplicate check used an earlier
    // lock, so only one thread at a time may add.
    compiled = std::make_unique<KxRegEx>(p, true, false);
  } catch (...) {
    return;  // the wrapper has reported the pattern
  }
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  m_regexs.push_back(std::move(compiled));
}

bool KxUrlRegExList::Search(const KxUrl& url) const {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  for (const auto& r : m_regexs) {
    if (r->Search(url.getUnescapedUrl())) return true;
  }
  return false;
}

void KxUrlRegExList::Union(const KxUrlRegExList& RegExList) {
  KxSemReadLock<KxRWMutex> other(RegExList.m_lock);
  for (const auto& r : RegExList.m_regexs) AddUrlRegEx(r->Original());
}

void KxUrlRegExList::Intersect(const KxUrlRegExList& RegExList) {
  KxSemWriteLock<KxRWMutex> mine(m_lock);
  KxSemReadLock<KxRWMutex> other(RegExList.m_lock);
  KxUrlRegExList_t kept;
  for (auto& r : m_regexs) {
    bool held = false;
    // An exact comparison, unlike the caseless one when adding.
    for (const auto& o : RegExList.m_regexs) held = held || o->Original() == r->Original();
    if (held) kept.push_back(std::move(r));
  }
  m_regexs.swap(kept);
}

std::vector<std::string> KxUrlRegExList::GetPatterns() const {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  std::vector<std::string> out;
  for (const auto& r : m_regexs) out.push_back(r->Original());
  return out;
}
