/*
 * Finds the authentication type set for a client address and decides from it, and from the user,
 * whether manual authentication is required. The address ranges come from a remote service: its
 * callbacks lead to Load, which builds a complete new list and publishes it, while lookups work on
 * a snapshot. Each list carries its own cache of decided addresses, so a new list starts with an
 * empty one. Lookups add to counters that HandleInspection sums up for display.
 */
#include "KxSelectiveAuth.h"

#include <mutex>
#include <sstream>

#include "KxDiagManager.h"
#include "KxOutsideWait.h"
#include "KxQRMSvrIniParameters.h"

namespace {

const char* const kSelectiveAuthInspectName = "FilteringService.Policies.SelectiveAuth";
const wchar_t* const kChangedKey = L"SelectiveAuth";
const wchar_t* const kConnectionKey = L"Connection";

const KxOutsideWait::Site kSelectiveAuthLookupSite;  // once per request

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
  // Reached for numbers outside the enum, since types are cast from the service's numeric value
  // without a range check.
  return os << "unknown type";
}

std::ostream& operator<<(std::ostream& os, const SelectiveAuthConfig_wt& config) {
  os << "Selective Auth Client List: " << config.selectiveAuthClientList.size() << "\n";
  for (const SelectiveAuthEntry_wt& e : config.selectiveAuthClientList) {
    os << "[" << e.startIP << "-" << e.endIP << "] " << static_cast<KxSelectiveAuth::AuthType>(e.type) << "\n";
  }
  return os;
}

// The list starts out empty but not null, so lookups work before the first load and return the
// default type.
KxSelectiveAuth::KxSelectiveAuth()
    : m_changedCallback(this, &KxSelectiveAuth::Load),
      m_connectionCallback(this, &KxSelectiveAuth::Connection),
      m_list(std::make_shared<const List>()),
      m_logger("FilteringService.Policies.SelectiveAuth") {
  kstr::diag::KxDiagManager::AddInspectable(kSelectiveAuthInspectName, this);
  try {
    // The callbacks are registered before the first fetch, so a change made between the two steps
    // is still announced.
    m_proxy->RegisterCallback(kChangedKey, &m_changedCallback);
    m_proxy->RegisterCallback(kConnectionKey, &m_connectionCallback);
    // Set before the fetch: if that throws, the callbacks are in place and the destructor still
    // has to remove them.
    m_registered = true;
    GetFromAccessor();
  } catch (const std::exception& e) {
    // Without the service no address is set for manual authentication.
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "KxSelectiveAuth: no user identification service - " << e.what());
  }
}

KxSelectiveAuth::~KxSelectiveAuth() {
  kstr::diag::KxDiagManager::RemoveInspectable(kSelectiveAuthInspectName, this);
  // The inspection entry is added in every case, but the callbacks may not be, so only their
  // removal depends on the flag.
  if (!m_registered) return;
  m_proxy->DeregisterCallback(kConnectionKey, &m_connectionCallback);
  m_proxy->DeregisterCallback(kChangedKey, &m_changedCallback);
}

bool KxSelectiveAuth::IsEnabled() const {
  // The cached flag, when in use, replaces the configured one altogether; the two are not
  // combined.
  return m_useCachedEnableFlag ? m_cachedEnableFlag : KxQRMSvrIniParameters::getSelectiveManualAuthEnabled();
}

bool KxSelectiveAuth::GetUseManualAuth() const {
  return m_useCachedGlobalFlag ? m_cachedGlobalFlag : KxManualAuthCache::Instance().GetUseManualAuth();
}

void KxSelectiveAuth::Count(AuthType type) {
  const std::uint16_t key = static_cast<std::uint16_t>(type);
  // Types below kCountedTypes use atomics and need no lock. Any other number goes to a map under a
  // mutex, so an unexpected type from the service is still counted and cannot index past the
  // array.
  if (key < kCountedTypes) {
    Slot().types[key].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard<std::mutex> g(m_otherTypesLock);
  ++m_otherTypes[key];
}

KxSelectiveAuth::AuthType KxSelectiveAuth::Lookup(const KxInetAddress& address) {
  // Counted once per request, not again when a handed-off one is decided again.
  const bool counts = KxOutsideWait::Counts(kSelectiveAuthLookupSite);
  if (counts) Slot().lookups.fetch_add(1, std::memory_order_relaxed);
  // The request is already counted as a lookup here, even when the feature is off or the list is
  // empty. In those cases no type is counted.
  if (!IsEnabled()) return AuthType_Default;
  // The reader holds one list for the whole call, so the ranges searched and the cache filled
  // belong together even if Load publishes a new list meanwhile.
  const KxSnapshot<List>::Reader list(m_list);
  if (list->ranges.empty()) return AuthType_Default;
  bool hit = false;
  AuthType cachedType = AuthType_Default;
  {
    // The block ends the read lock before the write lock is taken further down; asking for the
    // write lock while still reading could wait for itself. The result is copied out because the
    // iterator must not be used after the unlock.
    KxSemReadLock<KxRWMutex> read(list->cacheLock);
    auto cached = list->cache.find(address);
    if (cached != list->cache.end()) {
      hit = true;
      cachedType = static_cast<AuthType>(cached->second);
    }
  }
  if (hit) {
    if (counts) {
      Slot().cacheHits.fetch_add(1, std::memory_order_relaxed);
      Count(cachedType);
    }
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "  cache hit for " << address << ", returning " << cachedType);
    return cachedType;
  }
  AuthType type = AuthType_Default;
  for (const auto& range : list->ranges) {
    if (address >= range.first.first && address <= range.first.second) {
      type = range.second;
      break;
    }
  }
  if (counts) Count(type);
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "  cache miss for " << address << ", returning " << type);
  KxSemWriteLock<KxRWMutex> write(list->cacheLock);
  // A full cache is emptied as a whole when a new address arrives, which bounds its size and costs
  // no more than fresh searches. The count test spares the cache when another thread has stored
  // this address since the miss.
  if (list->cache.size() >= kMaxCachedAddresses && list->cache.count(address) == 0) list->cache.clear();
  // Addresses that match no range are stored too, with the default type, so they are not searched
  // for again.
  list->cache.emplace(address, static_cast<std::uint16_t>(type));
  return type;
}

KxSelectiveAuth::AuthType KxSelectiveAuth::Lookup(const KxInetAddress& address, const KxUser& user) {
  // Returns before the address form is called, so these users appear in neither the lookup count
  // nor the type counts.
  if (user.getDSType() == L"RFUSER") return AuthType_Default;
  return Lookup(address);
}

// The order of the tests matters. RFUSER users follow the global flag whatever their type, and
// other users with a path are already identified and not asked. For the rest, the default type
// follows the global flag, the two AlwaysAuth types ask even when it is off, and the two NeverAuth
// types do not ask even when it is on.
bool KxSelectiveAuth::CheckManualAuth(AuthType type, const KxUser& user) const {
  if (user.getDSType() == L"RFUSER") return GetUseManualAuth();
  if (!user.getPath().empty()) return false;
  if (type == AuthType_Default && GetUseManualAuth()) return true;
  return type == AuthType_AlwaysAuthIgnoreXID || type == AuthType_AlwaysAuthIfXIDFails;
}

void KxSelectiveAuth::Load(const SelectiveAuthConfig_wt& config) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "KxSelectiveAuth::Load");
  // Filled before anyone else can see it, so the ranges need no lock. If the same start and end
  // appear twice, the later entry's type stays.
  auto list = std::make_shared<List>();
  for (const SelectiveAuthEntry_wt& e : config.selectiveAuthClientList) {
    const AuthType type = static_cast<AuthType>(e.type);
    list->ranges[std::make_pair(e.startIP, e.endIP)] = type;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "  adding range [" << e.startIP << "," << e.endIP << "] type = " << type);
  }
  m_list.Publish(std::move(list));
}

void KxSelectiveAuth::GetFromAccessor() {
  SelectiveAuthConfig_wt config;
  // Any result other than 0 keeps the list already in use.
  if (m_proxy->GetSelectiveAuthConfig(config) == 0) Load(config);
}

void KxSelectiveAuth::Connection(KxRemoteObject::KxConnectionStatus status) {
  // Fetches again at each connect, since changes made while the service was away were not
  // announced. Losing the connection leaves the last list in force.
  if (status == KxRemoteObject::CONNECTED) GetFromAccessor();
}

void KxSelectiveAuth::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::uint32_t lookups = 0;
  std::uint32_t hits = 0;
  AuthTypeCountMap_t counts;
  {
    std::lock_guard<std::mutex> g(m_otherTypesLock);
    // Copied so that the mutex is not held while the report is built.
    counts = m_otherTypes;
  }
  for (std::size_t type = 0; type < kCountedTypes; ++type) {
    std::uint32_t n = 0;
    for (const Counters& c : m_counters) n += c.types[type].load(std::memory_order_relaxed);
    // Types that were not seen are left out. The assignment overwrites nothing, because Count puts
    // numbers below kCountedTypes in the atomics and the rest in the map.
    if (n != 0) counts[static_cast<std::uint16_t>(type)] = n;
  }
  // The slots are read one after another while lookups go on, so the totals are close to, but not
  // exactly, one moment's values.
  for (const Counters& c : m_counters) {
    lookups += c.lookups.load(std::memory_order_relaxed);
    hits += c.cacheHits.load(std::memory_order_relaxed);
  }
  inspector.report("Enabled", IsEnabled() ? "true" : "false");
  inspector.report("numLookups", static_cast<unsigned>(lookups));
  inspector.report("numCacheHits", static_cast<unsigned>(hits));
  std::ostringstream counted;
  for (const auto& c : counts) counted << static_cast<AuthType>(c.first) << ": " << c.second << "\n";
  inspector.reportMultiLineValue("authTypeCountMap", counted.str());
}
