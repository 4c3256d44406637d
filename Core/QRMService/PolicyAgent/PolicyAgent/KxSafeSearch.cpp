/*
 * Rewrites search URLs so that they carry the required parameters, and keeps the switch for this
 * in step with a broker setting. UpdateUrl tests the switch, collects the parameters under the
 * lock through GetKeyValuePairs, and then edits the query with the lock released. SetConfig
 * replaces the three tables together, so a reader never joins indices of one configuration with
 * keys of another. The updater touches nothing but the switch.
 */
#include "KxSafeSearch.h"

#include <mutex>

#include "IWebFiltering.h"
#include "KxBrokerAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTokenizer.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker::MXE;

namespace {

const char* const kEnabledSetting = "QRMServer/Global/Policy/SafeSearch/Enabled";

// Empty pieces between separators are kept, so "q=a&&b" gives three parts and Join restores it
// exactly. An empty text gives no parts, which keeps a stray '&' out of a query that was empty.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  KxTokenizer::Tokenize(text.begin(), text.end(), separator, parts, false);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

void KxSafeSearch::SetConfig(const IpMap_t& ipMap, const DomainMap_t& domainMap, const KeyMap_t& keyMap) {
  // The copies are made before the lock is taken, so readers wait just for the swaps. The old
  // tables end up in these locals and are destroyed after the lock is released.
  IpMap_t ips(ipMap);
  DomainMap_t domains(domainMap);
  KeyMap_t keys(keyMap);
  std::lock_guard<KxCriticalSection> g(m_lock);
  m_ipMap.swap(ips);
  m_domainMap.swap(domains);
  m_keyMap.swap(keys);
  ++m_configCount;
}

void KxSafeSearch::GetConfig(IpMap_t& ipMap, DomainMap_t& domainMap, KeyMap_t& keyMap) const {
  std::lock_guard<KxCriticalSection> g(m_lock);
  ipMap = m_ipMap;
  domainMap = m_domainMap;
  keyMap = m_keyMap;
}

unsigned KxSafeSearch::GetConfigCount() const {
  std::lock_guard<KxCriticalSection> g(m_lock);
  return m_configCount;
}

bool KxSafeSearch::GetKeyValuePairs(const KxUrl& url, KeyValuePairs_t& pairs) const {
  std::lock_guard<KxCriticalSection> g(m_lock);
  std::vector<std::uint32_t> indices;
  auto byHost = m_domainMap.equal_range(url.getHostname());
  for (auto it = byHost.first; it != byHost.second; ++it) indices.push_back(it->second);
  // The address is a fallback: its indices are used when the host has none and are not merged with
  // the host's.
  if (indices.empty()) {
    auto byIp = m_ipMap.equal_range(url.getIpAddressReference());
    for (auto it = byIp.first; it != byIp.second; ++it) indices.push_back(it->second);
  }
  for (std::uint32_t index : indices) {
    auto key = m_keyMap.find(index);
    // An index without a key entry adds nothing; the engine's other indices still count.
    if (key == m_keyMap.end()) continue;
    KeyValuePair_t pair;
    pair.key = key->second.first;
    if (key->second.second != "NULL") {
      pair.value = key->second.second;
    } else if (!KxQRMSvrIniParameters::getSafeSearchCustomValue(index, pair.value)) {
      // A parameter whose custom value is not configured is left out instead of being enforced
      // with an empty value.
      continue;
    }
    pairs.push_back(pair);
  }
  return !pairs.empty();
}

KxSafeSearch::Result_t KxSafeSearch::UpdateUrl(KxUrl& url) const {
  if (!m_active.load()) return NOT_CHANGED;
  const std::string text = url.getEscapedUrl();
  const std::string::size_type cgiStart = text.find('?');
  if (cgiStart == std::string::npos) return NOT_CHANGED;
  KeyValuePairs_t keyValuePairs;
  if (!GetKeyValuePairs(url, keyValuePairs)) return NOT_CHANGED;
  const std::string::size_type cgiEnd = text.find('#');
  // A '#' before the '?' does not end the query: in "/s#a?q=x" the query is "q=x" and no anchor is
  // put back.
  const bool anchored = cgiEnd != std::string::npos && cgiEnd > cgiStart;
  const std::string cgi = anchored ? text.substr(cgiStart + 1, cgiEnd - cgiStart - 1) : text.substr(cgiStart + 1);
  std::vector<std::string> cgiPairs = Split(cgi, '&');
  bool changed = false;
  for (std::string& piece : cgiPairs) {
    // Just the first two parts are compared, so "safe=active=1" counts as having the value
    // "active". A bare "safe" has an empty value.
    const std::vector<std::string> cgiParts = Split(piece, '=');
    if (cgiParts.empty()) continue;
    std::string cgiKey;
    std::string cgiValue;
    // Names and values are compared unescaped, so "s%61fe=off" is recognised as "safe" and cannot
    // slip past as another parameter.
    KxUrl::unescapeString(cgiParts[0], cgiKey);
    if (cgiParts.size() > 1) KxUrl::unescapeString(cgiParts[1], cgiValue);
    for (KeyValuePair_t& kv : keyValuePairs) {
      if (kv.key != cgiKey) continue;
      // Marked even when the value is already right, otherwise the parameter would be appended a
      // second time. The loops do not stop at a match, so each repeat of a parameter is corrected.
      kv.found = true;
      if (kv.value != cgiValue) {
        piece = kv.key + "=" + kv.value;
        changed = true;
      }
    }
  }
  std::size_t numFound = 0;
  for (const KeyValuePair_t& kv : keyValuePairs) {
    if (kv.found) {
      ++numFound;
    } else {
      cgiPairs.push_back(kv.key + "=" + kv.value);
    }
  }
  // Both tests are needed: a parameter may be present with a wrong value, or be missing while the
  // others are right.
  if (numFound == keyValuePairs.size() && !changed) return NOT_CHANGED;
  const std::string anchor = anchored ? text.substr(cgiEnd) : std::string();
  url.setUrl(text.substr(0, cgiStart) + "?" + Join(cgiPairs, '&') + anchor);
  return CHANGED;
}

KxSafeSearchUpdater::KxSafeSearchUpdater(KxSafeSearch& safeSearch) : m_safeSearch(safeSearch) {
  LoadSafeSearchEnabled();
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->RegisterForUpdate(this, &KxSafeSearchUpdater::LoadSafeSearchEnabled, kSettingType,
                             KxUpdateOrder::PolicyData);
  }
}

KxSafeSearchUpdater::~KxSafeSearchUpdater() {
  // The registration holds a pointer to this object, so it has to be withdrawn with the same
  // method and setting type before the object goes.
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->DeregisterForUpdate(this, &KxSafeSearchUpdater::LoadSafeSearchEnabled, kSettingType);
  }
}

void KxSafeSearchUpdater::LoadSafeSearchEnabled() {
  KxBrokerAgent* agent = KxBrokerAgent::Slot();
  if (!agent) return;
  try {
    kstr::Lock<kstr::Mutex> viewLock(agent->GetViewLock());
    // Declared after the lock, so the reference to the settings is released while the view is
    // still locked.
    kstr::refcnt_ptr<ISettings> settings = agent->GetWebFiltering()->GetSettings();
    for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == kEnabledSetting) {
        m_safeSearch.SetActive(it.Current()->GetValue().GetBool());
        break;
      }
    }
    // Reached without the setting too, but not when GetBool() throws for a value of another kind.
    agent->Loaded("a safe search settings load");
  } catch (const std::exception& e) {
    agent->HandleException(e);
  }
}
