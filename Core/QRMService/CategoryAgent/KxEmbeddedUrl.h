#ifndef KXEMBEDDEDURL_H
#define KXEMBEDDEDURL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxInetAddress.h"
#include "KxRWMutex.h"

// The category agent's embedded-URL matcher, in the least form the database
// loader needs: it takes a whole configuration in one call and keeps it.
// Compiling the patterns and searching URLs belong to the agent's own build.
class KxEmbeddedUrl {
 public:
  // A pattern and the number of the sub-expression that is the embedded URL
  // (0 the whole match).
  struct UrlPattern {
    UrlPattern(const std::string& pattern, int index) : m_pattern(pattern), m_index(static_cast<std::uint32_t>(index)) {}
    std::string m_pattern;
    std::uint32_t m_index;
  };

  typedef std::vector<std::pair<KxInetAddress, std::uint32_t>> IpToPatternIndexList_t;
  typedef std::vector<std::pair<std::string, std::uint32_t>> DomainToPatternIndexList_t;
  typedef std::vector<std::pair<std::uint32_t, UrlPattern>> PatternIndexToPatternList_t;

  // Replaces the whole configuration; the arguments are left unchanged.
  // Readers see either the old or the new configuration.
  void SetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                 PatternIndexToPatternList_t& patterns);

  // Copies of the configuration held, and how many times it was replaced.
  void GetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                 PatternIndexToPatternList_t& patterns) const;
  unsigned GetConfigCount() const;

 private:
  mutable KxRWMutex m_lock;
  IpToPatternIndexList_t m_ips;
  DomainToPatternIndexList_t m_domains;
  PatternIndexToPatternList_t m_patterns;
  unsigned m_configCount = 0;
};

#endif
