/*
 * Answers how many quota minutes are configured for a user, group, domain or address, and gives
 * with each answer the key of the configuration it came from. A caller keeps that key and later
 * passes it to configDataHasChanged; a different key means its minutes may be stale. Loaders build
 * new tables aside and swap them in, moving the key on inside the same write lock, so the minutes
 * and the key of one lookup belong together. The default time has its own version counter, which
 * is read without the lock.
 */
#include "KxQuotaData.h"

#include <sstream>

#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"

using kstr::diag::LV_DEBUG;

namespace {

const char kQuotaDataInspectName[] = "FilteringService.Quota";

std::string Utf8(const KxWString& text) {
  std::string out;
  KxIString::WideToUTF8(text, out);
  return out;
}

template <class Map, class Key>
short Find(const Map& map, const Key& key) {
  // Minutes above 32767 wrap in the cast: 40000 comes out as -25536 and 65535 as -1, the same
  // answer as for a missing key.
  auto it = map.find(key);
  return it == map.end() ? -1 : static_cast<short>(it->second);
}

}  // namespace

KxQuotaData::KxQuotaData(kstr::diag::KxLogger* logger) : m_rwLock(""), m_pLogger(logger) {
  kstr::diag::KxDiagManager::AddInspectable(kQuotaDataInspectName, this);
}

KxQuotaData::~KxQuotaData() { kstr::diag::KxDiagManager::RemoveInspectable(kQuotaDataInspectName, this); }

void KxQuotaData::Debug(const std::string& text) const {
  if (m_pLogger) DIAG_LOG(*m_pLogger, LV_DEBUG, text);
}

bool KxQuotaData::configDataHasChanged(std::uint32_t configKey) const { return configKey != m_currentConfigKey; }

short KxQuotaData::getConfigIntervalTime() const { return m_intervalTime; }

short KxQuotaData::getConfigDefaultTime() const {
  // One read into a local, so the test and the returned value cannot come from two different
  // settings.
  const short d = m_defaultTime;
  return d == 0 ? -1 : d;
}

short KxQuotaData::getConfigDefaultTime(std::uint32_t& version) const {
  // The version is read before the time, while loads store the time before they move the version
  // on. A change in between leaves the caller with an old version, so it asks again; the other
  // order could pair the new version with the old time and hide the change.
  version = m_curDefaultTimeVer;
  return getConfigDefaultTime();
}

bool KxQuotaData::DefaultTimeHasChanged(std::uint32_t version) const { return version != m_curDefaultTimeVer; }

void KxQuotaData::incrementCurrentConfigKey() {
  std::uint32_t next = m_currentConfigKey + 1;
  // 0xFFFFFFFF + 1 wraps to 0 and is stored as 1, so a caller that starts with key 0 finds a
  // change at its first check.
  m_currentConfigKey = next == 0 ? 1 : next;
}

void KxQuotaData::incrementCurDefaultTimeVer() {
  std::uint32_t next = m_curDefaultTimeVer + 1;
  m_curDefaultTimeVer = next == 0 ? 1 : next;
}

void KxQuotaData::getConfigQuotaTime(const KxUser& user, std::uint32_t& configKey, short& minutes) {
  KxSemReadLock<KxRWMutex> lock(m_rwLock);
  minutes = Find(m_userNames, user);
  configKey = m_currentConfigKey;
  // Tested here as well as in Debug, so that the text is not built when debug lines are off.
  if (m_pLogger && m_pLogger->isEnabled(LV_DEBUG))
    Debug("KxQuotaNames::getConfigQuotaTime: config quota time: " + std::to_string(minutes));
}

void KxQuotaData::getConfigQuotaTime(const KxWString& group, std::uint32_t& configKey, short& minutes) {
  KxSemReadLock<KxRWMutex> lock(m_rwLock);
  minutes = Find(m_groups, group);
  configKey = m_currentConfigKey;
  if (m_pLogger && m_pLogger->isEnabled(LV_DEBUG))
    Debug("KxQuotaGroups::getConfigQuotaTime: quota time for group: " + Utf8(group) + " = " + std::to_string(minutes));
}

void KxQuotaData::getConfigQuotaTime(const KxDirectoryPath& domain, std::uint32_t& configKey, short& minutes) {
  KxSemReadLock<KxRWMutex> lock(m_rwLock);
  minutes = Find(m_domains, domain);
  configKey = m_currentConfigKey;
  if (m_pLogger && m_pLogger->isEnabled(LV_DEBUG))
    Debug("KxQuotaData::getConfigQuotaTime: quota time for domain: " + Utf8(domain.getPath()) + " = " +
          std::to_string(minutes));
}

void KxQuotaData::getConfigQuotaTime(const KxInetAddress& address, std::uint32_t& configKey, short& minutes) {
  KxSemReadLock<KxRWMutex> lock(m_rwLock);
  minutes = -1;
  // The search ends at the first match, so a single address must stand before a range that holds
  // it. An entry whose first address is above its last matches nothing.
  for (const _networkRange& range : m_netWorks) {
    if (range.beginIP <= address && address <= range.endIP) {
      minutes = range.quotaTime;
      break;
    }
  }
  configKey = m_currentConfigKey;
  if (m_pLogger && m_pLogger->isEnabled(LV_DEBUG)) {
    std::ostringstream os;
    os << "KxQuotaNetWorks::getConfigQuotaTime: quota time for ip: 0x" << std::hex << address << std::dec << " = "
       << minutes;
    Debug(os.str());
  }
}

void KxQuotaData::SetData(const KxUser& user, unsigned short minutes) { m_userNames.emplace(user, minutes); }

void KxQuotaData::SetData(const KxWString& group, unsigned short minutes) { m_groups.emplace(group, minutes); }

void KxQuotaData::SetData(const KxDirectoryPath& domain, unsigned short minutes) {
  m_domains.emplace(domain, minutes);
}

// Appends without looking for duplicates or overlaps; position alone decides which entry answers.
void KxQuotaData::SetData(const _networkRange& range) { m_netWorks.push_back(range); }

void KxQuotaData::ExchangeDirectoryTables(userNameMap_t& users, groupMap_t& groups, domainMap_t& domains) {
  KxSemWriteLock<KxRWMutex> lock(m_rwLock);
  m_userNames.swap(users);
  m_groups.swap(groups);
  m_domains.swap(domains);
  incrementCurrentConfigKey();
}

void KxQuotaData::ExchangeNetworks(networkVector_t& networks) {
  KxSemWriteLock<KxRWMutex> lock(m_rwLock);
  m_netWorks.swap(networks);
  incrementCurrentConfigKey();
}

std::ostream& KxQuotaData::PrintData(std::ostream& out) {
  // Held for the whole listing, so the tables printed belong to one state. Minutes from the maps
  // print unsigned: 65535 shows as 65535 here, though a lookup gives -1.
  KxSemReadLock<KxRWMutex> lock(m_rwLock);
  out << "intervalTime: " << getConfigIntervalTime() << "\n";
  out << "defaultTime: " << getConfigDefaultTime() << "\n";
  out << "\n";
  out << m_currentConfigKey << "\n";
  out << "Users:\n  numConfigured" << m_userNames.size() << "\n";
  for (const auto& [user, minutes] : m_userNames)
    out << "    User: " << Utf8(user.getPath()) << " Quota time: " << minutes << "\n";
  out << "\n";
  out << "Groups:\n  numConfigured" << m_groups.size() << "\n";
  for (const auto& [group, minutes] : m_groups) out << "    Group: " << Utf8(group) << " Quota time: " << minutes << "\n";
  out << "\n";
  out << "Domains:\n  numConfigured" << m_domains.size() << "\n";
  for (const auto& [domain, minutes] : m_domains)
    out << "    Domain: " << Utf8(domain.getPath()) << " Quota time: " << minutes << "\n";
  out << "\n";
  out << "wkstaNetWorks:\n  numConfigured" << m_netWorks.size() << "\n";
  for (const _networkRange& r : m_netWorks)
    out << "    From: " << r.beginIP << " to " << r.endIP << " Quota time: " << r.quotaTime << "\n";
  out << "\n";
  return out;
}

std::ostream& operator<<(std::ostream& out, KxQuotaData& data) { return data.PrintData(out); }

void KxQuotaData::PrintSelf(std::ostream& out, PrintSelfLevel level) {
  out << "  Quota\r\n";
  if (level >= eGeneral && level <= eDetails) {
    PrintData(out);
    out << "\r\n";
  }
  out << "\r\n";
}

void KxQuotaData::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream os;
  // The text is built first, so the read lock is released again before the inspector is called.
  PrintData(os);
  os << "\r\n";
  inspector.reportMultiLineValue("Quota", os.str());
}
