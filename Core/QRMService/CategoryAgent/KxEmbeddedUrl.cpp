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
const char kInspectName[] = "FilteringService.Categories.EmbeddedUrl";
const char kPrintSelfName[] = "Embedded URL";

// A found text made into a URL text: "://" anywhere keeps it; a leading
// slash completes the scheme separator; anything else gets "http://".
std::string Complete(const std::string& found) {
  if (found.find("://") != std::string::npos) return found;
  if (!found.empty() && found[0] == '/') return "http:/" + found;
  return "http://" + found;
}
}  // namespace

KxEmbeddedUrl::KxEmbeddedUrl() {
  KxDiagnosticManager::getInstance()->Register(kPrintSelfName, this);
  kstr::diag::KxDiagManager::AddInspectable(kInspectName, this);
}

KxEmbeddedUrl::~KxEmbeddedUrl() {
  kstr::diag::KxDiagManager::RemoveInspectable(kInspectName, this);
  KxDiagnosticManager::getInstance()->Unregister(kPrintSelfName, this);
}

void KxEmbeddedUrl::SetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                              PatternIndexToPatternList_t& patterns) {
  IpToRegExIndexMap_t ipMap;
  for (const auto& [addr, id] : ips) ipMap.emplace(addr, id);
  DomainToRegExIndexMap_t domainMap;
  for (const auto& [name, id] : domains) domainMap.emplace(name, id);
  RegExIndexToRegExMap_t regExMap;
  for (const auto& [id, pattern] : patterns) {
    if (regExMap.count(id)) continue;
    try {
      regExMap.emplace(id, UrlRegExPointer_t(new UrlRegEx(pattern.m_pattern, pattern.m_index)));
    } catch (...) {
      // The wrapper reported the pattern; only this rule is lost.
    }
  }
  IpToPatternIndexList_t ipsCopy = ips;
  DomainToPatternIndexList_t domainsCopy = domains;
  PatternIndexToPatternList_t patternsCopy = patterns;
  {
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
  KxSemReadLock<KxRWMutex> r(m_lock);
  ++m_requestCount;
  std::set<std::uint32_t> candidates;
  const KxInetAddress& addr = url.getIpAddressReference();
  for (auto [it, end] = m_ipMap.equal_range(addr); it != end; ++it) {
    if (!cache.IsDisabled(it->second)) {
      candidates.insert(it->second);
      ++m_matchIpCount;
    }
  }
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
    if (rule == m_regExMap.end()) continue;
    ++m_matchRegExCount;
    std::string found;
    if (!rule->second->m_regEx.Search(url.getEscapedUrl(), rule->second->m_index, found)) continue;
    ++m_matchUrlCount;
    out.setUrl(Complete(found));
    try {
      if (connection) connection->dns_e_Lookup();
      KxInetAddress resolved = KxDnsCache::Itself().GetOneIP(out.getHostname(), false);
      if (connection) connection->dns_e_Complete();
      out.setIpAddress(resolved);
    } catch (...) {
      continue;
    }
    ++m_dnsCount;
    return true;
  }
  return false;
}

std::string KxEmbeddedUrl::PatternLines() const {
  std::string text;
  for (const auto& [id, rule] : m_regExMap) {
    try {
      text += (text.empty() ? "" : "\n") + ("ID " + std::to_string(id) + " - " + rule->m_regEx.Original());
    } catch (const KxException&) {
    }
  }
  return text;
}

std::string KxEmbeddedUrl::IpLines() const {
  std::string text;
  for (const auto& [addr, id] : m_ipMap) {
    try {
      text += (text.empty() ? "" : "\n") + (addr.ToString() + " - " + std::to_string(id));
    } catch (const KxException&) {
    }
  }
  return text;
}

std::string KxEmbeddedUrl::DomainLines() const {
  std::string text;
  for (const auto& [name, id] : m_domainMap) text += (text.empty() ? "" : "\n") + (name + " - " + std::to_string(id));
  return text;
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
  ips = m_ips;
  domains = m_domains;
  patterns = m_patterns;
}

unsigned KxEmbeddedUrl::GetConfigCount() const {
  KxSemReadLock<KxRWMutex> r(m_lock);
  return m_configCount;
}
