/*
 * Matches a request URL against address and host rules, cuts an inner URL out of its text with the
 * rule's regular expression, and resolves the inner host. SetConfig turns the delivered lists into
 * three maps: address to rule id, host name to rule id, and rule id to compiled expression.
 * Extract walks them under the read lock and counts what it finds at each stage. PrintSelf and
 * HandleInspection show the counters and the maps through shared line builders, which take no lock
 * and rely on the one their caller holds.
 */
#include "KxEmbeddedUrl.h"

#include <set>
#include <sstream>

#include "KxDALTConnection.h"
#include "KxDiagManager.h"
#include "KxDiagnosticManager.h"
#include "KxDnsCache.h"
#include "KxEmbeddedUrlCache.h"
#include "KxException.h"
#include "KxInspector.h"
#include "KxUrl.h"

namespace {
const char kEmbeddedUrlInspectName[] = "FilteringService.Categories.EmbeddedUrl";
const char kEmbeddedUrlPrintSelfName[] = "Embedded URL";

// A found text made into a URL text: "://" anywhere keeps it; a leading
// slash completes the scheme separator; anything else gets "http://".
std::string Complete(const std::string& found) {
  if (found.find("://") != std::string::npos) return found;
  std::string out = !found.empty() && found[0] == '/' ? "http:/" : "http://";
  out.append(found);
  return out;
}
}  // namespace

KxEmbeddedUrl::KxEmbeddedUrl() {
  KxDiagnosticManager::getInstance()->Register(kEmbeddedUrlPrintSelfName, this);
  kstr::diag::KxDiagManager::AddInspectable(kEmbeddedUrlInspectName, this);
}

// Withdraws both registrations, in reverse order, while the maps they would print still exist.
KxEmbeddedUrl::~KxEmbeddedUrl() {
  kstr::diag::KxDiagManager::RemoveInspectable(kEmbeddedUrlInspectName, this);
  KxDiagnosticManager::getInstance()->Unregister(kEmbeddedUrlPrintSelfName, this);
}

void KxEmbeddedUrl::SetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                              PatternIndexToPatternList_t& patterns) {
  // A multimap, so an address listed with several rule ids keeps them all; the host map works the
  // same way.
  IpToRegExIndexMap_t ipMap;
  for (const auto& [addr, id] : ips) ipMap.emplace(addr, id);
  DomainToRegExIndexMap_t domainMap;
  for (const auto& [name, id] : domains) domainMap.emplace(name, id);
  RegExIndexToRegExMap_t regExMap;
  for (const auto& [id, pattern] : patterns) {
    // Skips only ids that already have a compiled rule. A first pattern that threw left no entry,
    // so a later pattern of the same id is still tried.
    if (regExMap.count(id)) continue;
    try {
      regExMap.emplace(id, UrlRegExPointer_t(new UrlRegEx(pattern.m_pattern, pattern.m_index)));
    } catch (...) {
      // The wrapper reported the pattern; only this rule is lost.
    }
  }
  // Copied before the lock is taken, so that readers wait only for the swaps.
  IpToPatternIndexList_t ipsCopy = ips;
  DomainToPatternIndexList_t domainsCopy = domains;
  PatternIndexToPatternList_t patternsCopy = patterns;
  {
    // Maps and lists change in one write section; otherwise a reader could pair rule ids of one
    // configuration with expressions of another.
    KxSemWriteLock<KxRWMutex> w(m_lock);
    m_ipMap.swap(ipMap);
    m_domainMap.swap(domainMap);
    m_regExMap.swap(regExMap);
    m_ips.swap(ipsCopy);
    m_domains.swap(domainsCopy);
    m_patterns.swap(patternsCopy);
    ++m_configCount;
  }
  // The previous rules go here, outside the lock.
}

bool KxEmbeddedUrl::Extract(const KxUrl& url, KxUrl& out, const KxEmbeddedUrlCache& cache,
                            KxDALTConnection* connection) {
  // Held until return, the name lookup included, so a concurrent SetConfig waits for it at its
  // swap.
  KxSemReadLock<KxRWMutex> r(m_lock);
  ++m_requestCount;
  // A set tries each rule id once, in ascending order, however many entries name it. Two entries
  // for id 1 add 2 to the match counter but give one candidate.
  std::set<std::uint32_t> candidates;
  const KxInetAddress& addr = url.getIpAddressReference();
  for (auto [it, end] = m_ipMap.equal_range(addr); it != end; ++it) {
    if (!cache.IsDisabled(it->second)) {
      candidates.insert(it->second);
      ++m_matchIpCount;
    }
  }
  // Host rules are a fallback for when no enabled address rule was found. A disabled address rule
  // does not block them, but an enabled one does, even if its expression then fails to match.
  if (candidates.empty() && !m_domainMap.empty()) {
    for (auto [it, end] = m_domainMap.equal_range(url.getHostname()); it != end; ++it) {
      if (!cache.IsDisabled(it->second)) {
        candidates.insert(it->second);
        ++m_matchDomainCount;
      }
    }
  }
  for (std::uint32_t id : candidates) {
    auto rule = m_regExMap.find(id);
    // The id may have no compiled rule, because its pattern failed to compile or was never
    // delivered; the next candidate is tried.
    if (rule == m_regExMap.end()) continue;
    ++m_matchRegExCount;
    std::string found;
    if (!rule->second->m_regEx.Search(url.getEscapedUrl(), rule->second->m_index, found)) continue;
    ++m_matchUrlCount;
    // The text must be set before the lookup, which takes the host name from `out`.
    out.setUrl(Complete(found));
    if (connection) connection->dns_e_Lookup();
    KxInetAddress resolved;
    if (!KxDnsCache::Itself().TryGetOneIP(out.getHostname(), false, resolved)) continue;
    if (connection) connection->dns_e_Complete();
    out.setIpAddress(resolved);
    ++m_dnsCount;
    return true;
  }
  return false;
}

namespace {
// Lines joined by "\n"; an entry whose printing throws KxException is left
// out.
template <class Map, class Print>
std::string Lines(const Map& map, Print print) {
  std::ostringstream text;
  bool first = true;
  for (const auto& entry : map) {
    try {
      // Each entry is printed to its own stream first, so one that throws halfway leaves neither
      // partial text nor a stray separator.
      std::ostringstream line;
      print(line, entry);
      if (!first) text << '\n';
      text << line.str();
      first = false;
    } catch (const KxException&) {
    }
  }
  return text.str();
}
}  // namespace

std::string KxEmbeddedUrl::PatternLines() const {
  return Lines(m_regExMap,
               [](std::ostream& o, const auto& e) { o << "ID " << e.first << " - " << e.second->m_regEx.Original(); });
}

std::string KxEmbeddedUrl::IpLines() const {
  return Lines(m_ipMap, [](std::ostream& o, const auto& e) { o << e.first.ToString() << " - " << e.second; });
}

std::string KxEmbeddedUrl::DomainLines() const {
  return Lines(m_domainMap, [](std::ostream& o, const auto& e) { o << e.first << " - " << e.second; });
}

void KxEmbeddedUrl::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  PrintHeader(stream, "Embedded URLs", level);
  stream << "\r\n";
  KxSemReadLock<KxRWMutex> r(m_lock);
  if (level == eGeneral) {
    stream << "Total Requests   : " << m_requestCount << "\r\n"
           << "Matching IP      : " << m_matchIpCount << "\r\n"
           << "Matching Domain  : " << m_matchDomainCount << "\r\n"
           << "Matching RegEx   : " << m_matchRegExCount << "\r\n"
           << "Matching URL     : " << m_matchUrlCount << "\r\n"
           << "Succeeded        : " << m_dnsCount << "\r\n";
  } else if (level == eDetails) {
    // Splits a block at "\n" and ends each line with "\r\n"; an empty block writes nothing.
    auto lines = [&](const std::string& block) {
      std::istringstream in(block);
      for (std::string line; std::getline(in, line);) stream << line << "\r\n";
    };
    stream << "Patterns\r\n";
    lines(PatternLines());
    stream << "\r\nIP Addresses\r\n";
    lines(IpLines());
    stream << "Domains\r\n";
    lines(DomainLines());
  }
}

void KxEmbeddedUrl::HandleInspection(kstr::diag::KxInspector& inspector) {
  // The counters are atomic and could be read without it; the maps printed below need it.
  KxSemReadLock<KxRWMutex> r(m_lock);
  inspector.report("requestCount", static_cast<int>(m_requestCount));
  inspector.report("matchIpCount", static_cast<int>(m_matchIpCount));
  inspector.report("matchDomainCount", static_cast<int>(m_matchDomainCount));
  inspector.report("matchRegExCount", static_cast<int>(m_matchRegExCount));
  inspector.report("matchUrlCount", static_cast<int>(m_matchUrlCount));
  inspector.report("dnsCount", static_cast<int>(m_dnsCount));
  auto orNone = [](const std::string& s) { return s.empty() ? std::string("<none>") : s; };
  inspector.reportMultiLineValue("patterns", orNone(PatternLines()));
  inspector.reportMultiLineValue("ipAddresses", orNone(IpLines()));
  inspector.reportMultiLineValue("domains", orNone(DomainLines()));
}

void KxEmbeddedUrl::GetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                              PatternIndexToPatternList_t& patterns) const {
  KxSemReadLock<KxRWMutex> r(m_lock);
  // These are the lists as delivered, so they still hold duplicates and patterns that did not
  // compile, which the maps leave out.
  ips = m_ips;
  domains = m_domains;
  patterns = m_patterns;
}

unsigned KxEmbeddedUrl::GetConfigCount() const {
  KxSemReadLock<KxRWMutex> r(m_lock);
  return m_configCount;
}
