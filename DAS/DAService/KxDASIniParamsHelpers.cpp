// The default attribute sets and the small helpers of the parameter set.

#include <mutex>

#include "KxDASIniParams.h"
#include "KxDASIniParamsValues.h"
#include "KxDASLogger.h"
#include "KxDSFile.h"
#include "KxFileSystem.h"
#include "KxIniFile.h"
#include "KxLDAPRecord.h"
#include "KxSemReadLock.h"

// Clears first, so a repeated call gives exactly the names KxLDAPRecord supplies, whatever the set
// held before. It works only on the v passed in and takes no lock itself.
void KxDASIniParams::SetDefIncludeAttributes(Values& v) {
  v.m_tIncludeAttributes.clear();
  const std::string names[] = {KxLDAPRecord::GetDNAttribute(),      KxLDAPRecord::GetGUIDAttribute(),
                               KxLDAPRecord::GetCNAttribute(),      KxLDAPRecord::GetMemberOfAttribute(),
                               KxLDAPRecord::GetMailAttribute(),    KxLDAPRecord::GetUserIDAttribute()};
  for (const std::string& name : names) {
    v.m_tIncludeAttributes.insert(name);
    DAS_LOG(KxDASLogger::eSeverityDebug, "Added include attribute [" << name << "]");
  }
}

void KxDASIniParams::SetDefRegexFilterAttributes(Values& v) {
  v.m_tFilterRegexAttributes.clear();
  const std::string name = KxLDAPRecord::GetMailAttribute();
  v.m_tFilterRegexAttributes.insert(name);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Added regex filter attribute [" << name << "]");
}

void KxDASIniParams::SetDefWildcardFilterAttributes(Values& v) {
  v.m_tFilterWildcardAttributes.clear();
  const std::string name = KxLDAPRecord::GetMailAttribute();
  v.m_tFilterWildcardAttributes.insert(name);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Added wildcard filter attribute [" << name << "]");
}

// The read lock spans both the lookup and the copy of the name, so the result stays usable after
// the values change. The match is case-sensitive, and an unknown host gives an empty string.
std::string KxDASIniParams::GetNetBiosName(const std::string& strHost) const {
  KxSemReadLock<KxRWMutex> lock(m_tLock);
  auto found = m_pValues->m_tNetBiosName.find(strHost);
  return found == m_pValues->m_tNetBiosName.end() ? std::string() : found->second;
}

void KxDASIniParams::NormalizePath(std::string& strPath) {
  KxDSFile::AddBackslash(strPath);
  std::string canonical = KxFileSystem::GetCanonicalPath(KxPath(strPath));
  // A path with no canonical form keeps its own text: "./missing" ends as "./missing/". The check
  // after this puts back a trailing slash that the canonical form may have lost.
  if (!canonical.empty()) strPath = canonical;
  if (!strPath.empty() && strPath.back() != '/' && strPath.back() != '\\') strPath += '/';
}

bool KxDASIniParams::ValidateRegex(std::string& strRegex, const std::string& strValdator) {
  try {
    boost::regex pattern(strRegex, boost::regex::perl | boost::regex::icase);
    boost::regex_match(strValdator, pattern);
    return true;
  } catch (...) {
    strRegex.clear();
    return false;
  }
}

// Reads the address on first use and caches it. An empty cache means "not read yet", so a failed
// read is logged and tried again on the next call. The mutex is held during the file read, so two
// threads cannot both fill the cache.
std::string KxDASIniParams::GetLocalIP() {
  std::lock_guard<KxMutex> lock(g_tMutex);
  if (g_strLocalIP.empty()) {
    if (!KxIniFile::GetIniFileStringValue("kestrion.ini", "PolicyServer", "LocalServerIP", g_strLocalIP) ||
        g_strLocalIP.empty()) {
      g_strLocalIP.clear();
      DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to get local server IP from kestrion.ini");
    }
  }
  return g_strLocalIP;
}

// Empties the cache, so the next GetLocalIP goes back to the file.
void KxDASIniParams::ResetLocalIP() {
  std::lock_guard<KxMutex> lock(g_tMutex);
  g_strLocalIP.clear();
}
