#ifndef KXEMBEDDEDURL_H
#define KXEMBEDDEDURL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxPrintSelf.h"
#include "KxRWMutex.h"
#include "KxRegEx.h"
#include "KxSmartPointer.h"

class KxDALTConnection;
class KxEmbeddedUrlCache;
class KxUrl;

// Finds a URL embedded in a request URL. The rules come from the master
// database (SetConfig, replaced whole at each load): server addresses and
// host names known to carry an embedded URL, each pointing at a rule id,
// and per id a regular expression one of whose sub-expressions is the inner
// URL. Which rules are off comes from the embedded-URL configuration cache
// given to every Extract.
//
// Threading: Extract holds the read lock (also while it resolves the found
// host); SetConfig compiles outside the lock and exchanges under the write
// lock. The counters are diagnostics (atomics). Registered as print-self
// "Embedded URL" and inspectable "FilteringService.Categories.EmbeddedUrl".
class KxEmbeddedUrl : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  // A pattern and the number of the sub-expression that is the embedded URL
  // (0 the whole match).
  struct UrlPattern {
    UrlPattern(const std::string& pattern, int index) : m_pattern(pattern), m_index(static_cast<std::uint32_t>(index)) {}
    std::string m_pattern;
    std::uint32_t m_index;
  };
  // A compiled rule (case-insensitive). Throws when the pattern does not
  // compile.
  struct UrlRegEx {
    UrlRegEx(const std::string& pattern, std::uint32_t index) : m_regEx(pattern, true, true), m_index(index) {}
    KxRegEx m_regEx;
    std::uint32_t m_index;
  };
  typedef KxSmartPointer<UrlRegEx, DefaultReaper<UrlRegEx>> UrlRegExPointer_t;

  typedef std::vector<std::pair<KxInetAddress, std::uint32_t>> IpToPatternIndexList_t;
  typedef std::vector<std::pair<std::string, std::uint32_t>> DomainToPatternIndexList_t;
  typedef std::vector<std::pair<std::uint32_t, UrlPattern>> PatternIndexToPatternList_t;
  typedef std::multimap<KxInetAddress, std::uint32_t> IpToRegExIndexMap_t;
  typedef std::multimap<std::string, std::uint32_t> DomainToRegExIndexMap_t;
  typedef std::map<std::uint32_t, UrlRegExPointer_t> RegExIndexToRegExMap_t;

  KxEmbeddedUrl();
  ~KxEmbeddedUrl() override;
  KxEmbeddedUrl(const KxEmbeddedUrl&) = delete;
  KxEmbeddedUrl& operator=(const KxEmbeddedUrl&) = delete;

  // Replaces every rule; the arguments are left unchanged. A pattern that
  // does not compile loses only its rule; the first pattern of an id wins.
  void SetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                 PatternIndexToPatternList_t& patterns);
  // True with `out` set (text and resolved address, empty when the host does
  // not resolve) when a rule finds an embedded URL in `url`. `connection`
  // may be null; when given, the host resolution is timed in it.
  bool Extract(const KxUrl& url, KxUrl& out, const KxEmbeddedUrlCache& cache, KxDALTConnection* connection);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // The configuration as last delivered, and how many times it was replaced.
  void GetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                 PatternIndexToPatternList_t& patterns) const;
  unsigned GetConfigCount() const;

 private:
  std::string PatternLines() const;
  std::string IpLines() const;
  std::string DomainLines() const;

  IpToRegExIndexMap_t m_ipMap;
  DomainToRegExIndexMap_t m_domainMap;
  RegExIndexToRegExMap_t m_regExMap;
  mutable KxRWMutex m_lock;
  std::atomic<std::int32_t> m_requestCount{0};
  std::atomic<std::int32_t> m_matchIpCount{0};
  std::atomic<std::int32_t> m_matchDomainCount{0};
  std::atomic<std::int32_t> m_matchRegExCount{0};
  std::atomic<std::int32_t> m_matchUrlCount{0};
  std::atomic<std::int32_t> m_dnsCount{0};

  IpToPatternIndexList_t m_ips;
  DomainToPatternIndexList_t m_domains;
  PatternIndexToPatternList_t m_patterns;
  unsigned m_configCount = 0;
};

#endif
