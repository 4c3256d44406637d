/*
 * Decides how two URLs relate and keeps a list in which a new entry replaces those it covers. Both
 * modes compare scheme, port, host suffix and path prefix in turn and stop at the first mismatch;
 * the result describes the first URL relative to the second, so the order of arguments matters.
 * Finding, adding, removing and intersecting build on that result, and both merges go through the
 * adding step, so their results are reduced the same way.
 */
#include "KxUrlList.h"

#include "KxIString.h"
#include "KxLanguages.h"
#include "KxQRMSvrIniParameters.h"

std::atomic<int> KxUrlList::m_mode{KxUrlList::COMPARE_STRICT};

KxUrlList::MatchType KxUrlList::Match(const KxUrl& url1, const KxUrl& url2) const {
  return GetMatchMode() == COMPARE_STRICT ? MatchStrict(url1, url2) : MatchLoose(url1, url2);
}

KxUrlList::MatchType KxUrlList::MatchLeft(const std::string& str1, const std::string& str2) const {
  const std::size_t n = str1.size() < str2.size() ? str1.size() : str2.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (str1[i] != str2[i]) return NOT_EQUAL;
  }
  if (str1.size() == str2.size()) return EQUAL;
  return str1.size() < str2.size() ? CONTAINS : CONTAINED_BY;
}

KxUrlList::MatchType KxUrlList::MatchRight(const std::string& str1, const std::string& str2) const {
  const bool strict = KxQRMSvrIniParameters::getStrictUrlDomainMatch();
  if (str1.size() == str2.size()) return str1 == str2 ? EQUAL : NOT_EQUAL;
  const std::string& shorter = str1.size() < str2.size() ? str1 : str2;
  const std::string& longer = str1.size() < str2.size() ? str2 : str1;
  // The sizes differ here, so start is at least 1 and the look at the byte before the suffix stays
  // in range. For y.z in x.y.z it is 2, and byte 1 is the dot.
  const std::size_t start = longer.size() - shorter.size();
  if (longer.compare(start, std::string::npos, shorter) != 0) return NOT_EQUAL;
  // Both directions test the label boundary: y.z must not cover xy.z.
  if (strict && longer[start - 1] != '.') return NOT_EQUAL;
  return str1.size() < str2.size() ? CONTAINS : CONTAINED_BY;
}

// Applied to the first argument of a match only, which is where Find puts the request. An FTP path
// that is not UTF-8 is converted from the configured language's encoding; if that throws, the path
// is compared as it came.
std::string KxUrlList::FirstPath(const KxUrl& url) const {
  const std::string& path = url.getFilename();
  if (url.getServiceType() != KxUrl::KX_SERVICE_FTP || KxIString::IsUTF8(path)) return path;
  std::string utf8;
  try {
    KxIString(path, KxLanguages::GetEncoding(KxQRMSvrIniParameters::getLanguage())).GetString(utf8, "UTF8");
  } catch (...) {
    return path;
  }
  return utf8;
}

KxUrlList::MatchType KxUrlList::MatchLoose(const KxUrl& url1, const KxUrl& url2) const {
  MatchType r[4];
  const std::string& s1 = url1.getProtocol();
  const std::string& s2 = url2.getProtocol();
  r[0] = s1 == s2 ? EQUAL : (s1 == "*" ? CONTAINS : (s2 == "*" ? CONTAINED_BY : NOT_EQUAL));
  if (r[0] == NOT_EQUAL) return NOT_EQUAL;
  const int p1 = url1.getPort(), p2 = url2.getPort();
  // A negative port stands for any port here, whereas MatchStrict replaces it by the scheme's
  // default.
  r[1] = p1 == p2 ? EQUAL : (p1 < 0 ? CONTAINS : (p2 < 0 ? CONTAINED_BY : NOT_EQUAL));
  if (r[1] == NOT_EQUAL) return NOT_EQUAL;
  r[2] = MatchRight(url1.getHostname(), url2.getHostname());
  if (r[2] == NOT_EQUAL) return NOT_EQUAL;
  r[3] = MatchLeft(FirstPath(url1), url2.getFilename());
  if (r[3] == NOT_EQUAL) return NOT_EQUAL;
  bool contains = false, containedBy = false;
  for (MatchType m : r) {
    contains = contains || m == CONTAINS;
    containedBy = containedBy || m == CONTAINED_BY;
  }
  // Wider in one part and narrower in another means that neither covers the other: scheme * with
  // path /a against http with path / on the same host ends here.
  if (contains && containedBy) return NOT_EQUAL;
  return contains ? CONTAINS : (containedBy ? CONTAINED_BY : EQUAL);
}

KxUrlList::MatchType KxUrlList::MatchStrict(const KxUrl& url1, const KxUrl& url2) const {
  const std::string& s1 = url1.getProtocol();
  const std::string& s2 = url2.getProtocol();
  if (s1 != s2) {
    const std::string a = s1 == "*" ? "http" : s1, b = s2 == "*" ? "http" : s2;
    if (a != b) return NOT_EQUAL;
  }
  int p1 = url1.getPort(), p2 = url2.getPort();
  if (p1 != p2) {
    // Looked up by the scheme as written, so * is not treated as http here, unlike in the scheme
    // test above.
    if (p1 < 0) p1 = KxUrl::getDefaultPort(s1);
    if (p2 < 0) p2 = KxUrl::getDefaultPort(s2);
    if (p1 != p2) return NOT_EQUAL;
  }
  const MatchType h = MatchRight(url1.getHostname(), url2.getHostname());
  if (h == NOT_EQUAL) return NOT_EQUAL;
  const MatchType p = MatchLeft(FirstPath(url1), url2.getFilename());
  if (p == NOT_EQUAL) return NOT_EQUAL;
  // Anchors count only when host and path are both equal. A longer path on a wider host, or the
  // reverse, falls through to NOT_EQUAL.
  if (h == EQUAL) return p == EQUAL ? MatchLeft(url1.getAnchor(), url2.getAnchor()) : p;
  if (p == EQUAL || p == h) return h;
  return NOT_EQUAL;
}

bool KxUrlList::Find(const KxUrl& url) const {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  for (const KxUrl& e : m_urls) {
    // The request comes first, so CONTAINED_BY means that the entry covers it.
    const MatchType m = Match(url, e);
    if (m == EQUAL || m == CONTAINED_BY) return true;
  }
  return false;
}

void KxUrlList::AddUrl(const KxUrl& url) {
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  AddUrlLocked(url);
}

void KxUrlList::AddUrlLocked(const KxUrl& url) {
  for (std::size_t i = 0; i < m_urls.size(); ++i) {
    const MatchType r = Match(url, m_urls[i]);
    if (r == EQUAL || r == CONTAINED_BY) return;
    if (r == CONTAINS) {
      m_urls[i] = url;
      // Compacts the tail in place: kept entries move down to out, covered ones are skipped, and
      // the resize cuts off the remainder.
      std::size_t out = i + 1;
      for (std::size_t j = i + 1; j < m_urls.size(); ++j) {
        if (Match(url, m_urls[j]) == CONTAINS) continue;
        if (out != j) m_urls[out] = m_urls[j];
        ++out;
      }
      m_urls.resize(out);
      return;
    }
  }
  m_urls.push_back(url);
}

void KxUrlList::RemoveUrl(const KxUrl& url) {
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  for (auto it = m_urls.begin(); it != m_urls.end(); ++it) {
    if (Match(url, *it) == EQUAL) {
      m_urls.erase(it);
      return;
    }
  }
}

void KxUrlList::Clear() {
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  m_urls.clear();
}

void KxUrlList::Union(const KxUrlList& urlList) {
  KxSemReadLock<KxRWMutex> other(urlList.m_lock);
  for (const KxUrl& url : urlList.m_urls) AddUrl(url);
}

void KxUrlList::Intersect(const KxUrlList& urlList) {
  KxUrlList_t result;
  {
    KxSemReadLock<KxRWMutex> other(urlList.m_lock);
    KxSemReadLock<KxRWMutex> mine(m_lock);
    for (const KxUrl& a : m_urls) {
      for (const KxUrl& b : urlList.m_urls) {
        const MatchType m = Match(a, b);
        if (m == EQUAL || m == CONTAINED_BY) result.push_back(a);
      }
    }
    for (const KxUrl& b : urlList.m_urls) {
      for (const KxUrl& a : m_urls) {
        // Equal pairs were already kept by the loop above.
        if (Match(b, a) == CONTAINED_BY) result.push_back(b);
      }
    }
  }
  // Taken only after the read locks are released, since one of them is on this same mutex.
  // AddUrlLocked then drops the repeats that arise when an entry of one list meets several of the
  // other.
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  m_urls.clear();
  for (const KxUrl& url : result) AddUrlLocked(url);
}

KxUrlList::KxUrlList_t KxUrlList::GetUrls() const {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  return m_urls;
}
