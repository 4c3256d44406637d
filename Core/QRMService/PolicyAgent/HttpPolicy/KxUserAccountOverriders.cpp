/*
 * Decides whether a client may lift a block with another account, using tables copied out of the
 * broker. A load fills local tables while it holds the broker's view lock and then swaps them in
 * under m_rwLock, so a lookup sees the old set or the new one but no mixture. IsOverrideEnabled
 * searches the tables under the read lock in order of precedence and replaces a stored 0 by the
 * default at the very end. That default comes from a separate load, so either can be refreshed
 * without the other.
 */
#include "KxUserAccountOverriders.h"

#include <vector>

#include "IRole.h"
#include "IWebFiltering.h"
#include "KxBrokerViewRequired.h"
#include "KxGroup.h"
#include "KxLogger.h"
#include "KxNumericNetwork.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "MakeKxWString.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;

namespace {

const char* const kAccountTimeoutSetting = "QRMServer/Global/UserAccountOverride/Timeout";
const KxBrokerNotify::TypeList_t kAccountTypes{MXE::kNetworkType, MXE::kDirectoryObjectType};

}  // namespace

// Both loads run here once before the broker is told to repeat them. Without the broker the tables
// stay empty and m_overrideEnabled stays false, which is what makes the queries answer false.
KxUserAccountOverriders::KxUserAccountOverriders(bool, bool loadBroker) : m_loadBroker(loadBroker) {
  if (!m_loadBroker) return;
  LoadClientTimeouts();
  LoadSettings();
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  broker.RegisterForUpdate(this, &KxUserAccountOverriders::LoadClientTimeouts, kAccountTypes,
                           KxUpdateOrder::UserAccountOverrider);
  broker.RegisterForUpdate(this, &KxUserAccountOverriders::LoadSettings, MXE::kSettingType,
                           KxUpdateOrder::UserAccountOverrider);
}

// The registrations hold a pointer to this object, so they must be removed with the same methods
// and types before it goes away. The guard mirrors the constructor, which registers nothing when
// m_loadBroker is false.
KxUserAccountOverriders::~KxUserAccountOverriders() {
  if (!m_loadBroker) return;
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  broker.DeregisterForUpdate(this, &KxUserAccountOverriders::LoadClientTimeouts, kAccountTypes);
  broker.DeregisterForUpdate(this, &KxUserAccountOverriders::LoadSettings, MXE::kSettingType);
}

// Collects into locals, so an exception before the swaps leaves the previous tables in use.
void KxUserAccountOverriders::LoadClientTimeouts() {
  kstr::diag::KxLogger log("FilteringService.Policies.Load");
  kstr::Lock<kstr::Mutex> viewLock(KxBrokerAgent::itself().GetViewLock());
  userMap_t users;
  groupMap_t groups;
  domainMap_t domains;
  ipMap_t ips;
  rangeMap_t ranges;
  try {
    IViewPtr view = KxRequireBrokerView();
    for (auto role = view->GetAllObjects<MXE::IRole>()->GetIterator(); !role.AtEnd(); role.Next()) {
      for (auto it = role.Current()->GetDirectoryObjects()->GetIterator(); !it.AtEnd(); it.Next()) {
        kstr::refcnt_ptr<MXE::IClientRule> rule = it.Current()->GetClientRule();
        if (!rule) continue;
        const KxWString path = MakeKxWString(it.Current()->GetPath());
        if (!rule->GetAccountOverride()) continue;
        const KxUInt32 timeout = rule->GetAccountOverrideTimeout();
        switch (it.Current()->GetAccount()) {
          case MXE::IDirectoryObject::User:
            // emplace does not overwrite: if one role gives a user 60 and a later role gives the
            // same user 120, 60 stays. The key is the lower-case path, and IsOverrideEnabled
            // searches with the same form.
            users.emplace(KxUser(path).getLowerPath(), timeout);
            break;
          case MXE::IDirectoryObject::Group:
            groups.emplace(KxGroup(path).getLowerPath(), timeout);
            break;
          case MXE::IDirectoryObject::Domain:
            domains.emplace(KxDirectoryPath(path), timeout);
            break;
          default:
            break;
        }
      }
      for (auto it = role.Current()->GetNetworks()->GetIterator(); !it.AtEnd(); it.Next()) {
        kstr::refcnt_ptr<MXE::IClientRule> rule = it.Current()->GetClientRule();
        if (!rule || !rule->GetAccountOverride()) continue;
        const MXE::IPRange range = it.Current()->GetRange();
        const KxUInt32 timeout = rule->GetAccountOverrideTimeout();
        KxInetAddress low, high;
        if (!KxNumericNetwork(range, low, high, log, "account override")) continue;
        // A network of one address goes into the hash table, which is searched before the ranges
        // in both precedence orders. A single address therefore wins over a wider range that
        // contains it.
        if (range.GetFirst() == range.GetLast()) {
          ips.emplace(low, timeout);
        } else {
          IPRangeTimeout r;
          r.lowIP = low;
          r.highIP = high;
          r.timeout = timeout;
          ranges.Add(r);
        }
      }
    }
    // Sorting is done while the table is still local, so readers are not held up by it.
    ranges.Sort();
    KxBrokerAgent::itself().Loaded("an account override load");
    // Declared after the local tables and in an inner scope, so the lock is released before the
    // old contents, now in the locals, are destroyed.
    KxSemWriteLock<KxRWMutex> write(m_rwLock);
    m_users.swap(users);
    m_groups.swap(groups);
    m_domains.swap(domains);
    m_ips.swap(ips);
    m_ranges.swap(ranges);
    m_overrideEnabled =
        !m_users.empty() || !m_groups.empty() || !m_domains.empty() || !m_ips.empty() || !m_ranges.empty();
  } catch (const std::exception& e) {
    KxBrokerAgent::itself().HandleException(e);
  }
}

// Stops at the first setting with the wanted name. If there is none, the default in force stays:
// 300 at first, later the last value read.
void KxUserAccountOverriders::LoadSettings() {
  kstr::Lock<kstr::Mutex> viewLock(KxBrokerAgent::itself().GetViewLock());
  try {
    IViewPtr view = KxRequireBrokerView();
    kstr::refcnt_ptr<MXE::IWebFiltering> wf = view->GetGlobalContext().GetExtension<MXE::IWebFiltering>();
    if (!wf) throw kstr::InvalidState("LoadSettings", "no web-filtering object");
    for (auto it = wf->GetSettings()->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() != kAccountTimeoutSetting) continue;
      const KxUInt32 value = it.Current()->GetValue().GetUnit();
      KxSemWriteLock<KxRWMutex> write(m_rwLock);
      m_defaultTimeout = value;
      break;
    }
    KxBrokerAgent::itself().Loaded("an account override settings load");
  } catch (const std::exception& e) {
    KxBrokerAgent::itself().HandleException(e);
  }
}

bool KxUserAccountOverriders::IsOverrideEnabled(const KxInetAddress& address, const KxUser& user,
                                                KxUInt32& timeout) {
  // This check takes no lock, which keeps requests cheap when no client is listed. If a reload
  // empties the tables right after it, the searches below just find nothing.
  if (!m_overrideEnabled) return false;
  KxSemReadLock<KxRWMutex> read(m_rwLock);
  timeout = 0;
  // A separate flag is needed because 0 is a valid stored timeout and cannot mean "not found". An
  // entry for the user itself wins whatever the precedence setting says.
  bool hit = false;
  if (!user.getLowerPath().empty()) {
    auto it = m_users.find(user.getLowerPath());
    if (it != m_users.end()) {
      timeout = it->second;
      hit = true;
    }
  }
  if (!hit) {
    if (KxQRMSvrIniParameters::getUserGroupIpPrecedence()) {
      hit = FindInGroups(user, timeout) || FindInDomains(user, timeout) || FindInIp(address, timeout) ||
            FindInRange(address, timeout);
    } else {
      hit = FindInIp(address, timeout) || FindInRange(address, timeout) || FindInGroups(user, timeout) ||
            FindInDomains(user, timeout);
    }
  }
  if (!hit) return false;
  // Read under the lock because LoadSettings writes it under the write lock. With a default of
  // 300, a stored 0 gives 300 and a stored 60 stays 60.
  if (timeout == 0) timeout = m_defaultTimeout;
  return true;
}

bool KxUserAccountOverriders::FindInIp(const KxInetAddress& ip, KxUInt32& timeout) {
  auto it = m_ips.find(ip);
  if (it == m_ips.end()) return false;
  timeout = it->second;
  return true;
}

bool KxUserAccountOverriders::FindInRange(const KxInetAddress& ip, KxUInt32& timeout) {
  const int i = m_ranges.Find(ip);
  if (i < 0) return false;
  timeout = m_ranges[static_cast<std::size_t>(i)].timeout;
  return true;
}

// The group names are compared as the agent delivers them, so they must have the lower-case form
// used as key by the load. Without an agent the list stays empty and no group matches. The first
// listed group in the table decides, even if a later one has a longer timeout.
bool KxUserAccountOverriders::FindInGroups(const KxUser& user, KxUInt32& timeout) {
  if (user.getLowerPath().empty()) return false;
  std::vector<KxWString> groups;
  if (KxPolicyAgent* agent = KxPolicyAgent::itself()) agent->GetCachedUserGroups(user.getPath(), groups);
  for (const KxWString& g : groups) {
    auto it = m_groups.find(g);
    if (it != m_groups.end()) {
      timeout = it->second;
      return true;
    }
  }
  return false;
}

bool KxUserAccountOverriders::FindInDomains(const KxUser& user, KxUInt32& timeout) {
  for (const KxWString& domain : user.getDomains()) {
    // The key is rebuilt from the user's directory type, server and domain with an empty last
    // part, so it has to equal the path stored by the load in its parts.
    auto it = m_domains.find(KxDirectoryPath(user.getDSType(), user.getServerName(), domain, KxWString()));
    if (it != m_domains.end()) {
      timeout = it->second;
      return true;
    }
  }
  return false;
}
