#include "KxSelectiveAuth.h"

#include <mutex>
#include <sstream>

#include "KxDiagManager.h"
#include "KxQRMSvrIniParameters.h"

namespace {

const char* const kSelectiveAuthInspectName = "FilteringService.Policies.SelectiveAuth";
const wchar_t* const kChangedKey = L"SelectiveAuth";
const wchar_t* const kConnectionKey = L"Connection";

}  // namespace

std::ostream& operator<<(std::ostream& os, KxSelectiveAuth::AuthType type) {
  switch (type) {
    case KxSelectiveAuth::AuthType_Default:
      return os << "Default";
    case KxSelectiveAuth::AuthType_NeverAuthIgnoreXID:
      return os << "NeverAuthIgnoreXID";
    case KxSelectiveAuth::AuthType_AlwaysAuthIgnoreXID:
      return os << "AlwaysAuthIgnoreXID";
    case KxSelectiveAuth::AuthType_NeverAuthIfXIDFails:
      return os << "NeverAuthIfXIDFails";
    case KxSelectiveAuth::AuthType_AlwaysAuthIfXIDFails:
      return os << "AlwaysAuthIfXIDFails";
  }
  return os << "unknown type";
}

std::ostream& operator<<(std::ostream& os, const SelectiveAuthConfig_wt& config) {
  os << "Selective Auth Client List: " << config.selectiveAuthClientList.size() << "\n";
  for (const SelectiveAuthEntry_wt& e : config.selectiveAuthClientList) {
    os << "[" << e.startIP << "-" << e.endIP << "] " << static_cast<KxSelectiveAuth::AuthType>(e.type) << "\n";
  }
  return os;
}

KxSelectiveAuth::KxSelectiveAuth()
    : m_changedCallback(this, &KxSelectiveAuth::Load),
      m_connectionCallback(this, &KxSelectiveAuth::Connection),
      m_logger("FilteringService.Policies.SelectiveAuth") {
  kstr::diag::KxDiagManager::AddInspectable(kSelectiveAuthInspectName, this);
  try {
    m_proxy->RegisterCallback(kChangedKey, &m_changedCallback);
    m_proxy->RegisterCallback(kConnectionKey, &m_connectionCallback);
    m_registered = true;
    GetFromAccessor();
  } catch (const std::exception& e) {
    // Without the service no address is set for manual authentication.
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "KxSelectiveAuth: no user identification service - " << e.what());
  }
}

KxSelectiveAuth::~KxSelectiveAuth() {
  kstr::diag::KxDiagManager::RemoveInspectable(kSelectiveAuthInspectName, this);
  if (!m_registered) return;
  m_proxy->DeregisterCallback(kConnectionKey, &m_connectionCallback);
  m_proxy->DeregisterCallback(kChangedKey, &m_changedCallback);
}

bool KxSelectiveAuth::IsEnabled() const {
  return m_useCachedEnableFlag ? m_cachedEnableFlag : KxQRMSvrIniParameters::getSelectiveManualAuthEnabled();
}

bool KxSelectiveAuth::GetUseManualAuth() const {
  return m_useCachedGlobalFlag ? m_cachedGlobalFlag : KxManualAuthCache::Instance().GetUseManualAuth();
}

KxSelectiveAuth::AuthType KxSelectiveAuth::Lookup(const KxInetAddress& address) {
  std::lock_guard<KxCriticalSection> g(m_critical);
  ++m_lookups;
  if (!IsEnabled() || m_rangeMap.empty()) return AuthType_Default;
  auto cached = m_authTypeCacheMap.find(address);
  if (cached != m_authTypeCacheMap.end()) {
    ++m_cacheHits;
    const AuthType type = static_cast<AuthType>(cached->second);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "  cache hit for " << address << ", returning " << type);
    ++m_authTypeCountMap[cached->second];
    return type;
  }
  AuthType type = AuthType_Default;
  for (const auto& range : m_rangeMap) {
    if (address >= range.first.first && address <= range.first.second) {
      type = range.second;
      break;
    }
  }
  ++m_authTypeCountMap[static_cast<std::uint16_t>(type)];
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "  cache miss for " << address << ", returning " << type);
  if (m_authTypeCacheMap.size() >= kMaxCachedAddresses) m_authTypeCacheMap.clear();
  m_authTypeCacheMap.emplace(address, static_cast<std::uint16_t>(type));
  return type;
}

KxSelectiveAuth::AuthType KxSelectiveAuth::Lookup(const KxInetAddress& address, const KxUser& user) {
  if (user.getDSType() == L"RFUSER") return AuthType_Default;
  return Lookup(address);
}

bool KxSelectiveAuth::CheckManualAuth(AuthType type, const KxUser& user) const {
  if (user.getDSType() == L"RFUSER") return GetUseManualAuth();
  if (!user.getPath().empty()) return false;
  if (type == AuthType_Default && GetUseManualAuth()) return true;
  return type == AuthType_AlwaysAuthIgnoreXID || type == AuthType_AlwaysAuthIfXIDFails;
}

void KxSelectiveAuth::Load(const SelectiveAuthConfig_wt& config) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "KxSelectiveAuth::Load");
  std::lock_guard<KxCriticalSection> g(m_critical);
  m_rangeMap.clear();
  m_authTypeCacheMap.clear();
  for (const SelectiveAuthEntry_wt& e : config.selectiveAuthClientList) {
    const AuthType type = static_cast<AuthType>(e.type);
    m_rangeMap[std::make_pair(e.startIP, e.endIP)] = type;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "  adding range [" << e.startIP << "," << e.endIP << "] type = " << type);
  }
}

void KxSelectiveAuth::GetFromAccessor() {
  SelectiveAuthConfig_wt config;
  if (m_proxy->GetSelectiveAuthConfig(config) == 0) Load(config);
}

void KxSelectiveAuth::Connection(KxRemoteObject::KxConnectionStatus status) {
  if (status == KxRemoteObject::CONNECTED) GetFromAccessor();
}

void KxSelectiveAuth::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::lock_guard<KxCriticalSection> g(m_critical);
  inspector.report("Enabled", IsEnabled() ? "true" : "false");
  inspector.report("numLookups", static_cast<unsigned>(m_lookups));
  inspector.report("numCacheHits", static_cast<unsigned>(m_cacheHits));
  std::ostringstream counts;
  for (const auto& c : m_authTypeCountMap) counts << static_cast<AuthType>(c.first) << ": " << c.second << "\n";
  inspector.reportMultiLineValue("authTypeCountMap", counts.str());
}
