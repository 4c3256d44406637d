/*
 * Decides whether a client may lift a block with a password, and checks the password entered. A
 * load walks the broker's view into local containers and exchanges them for the members in one
 * step, so a lookup works on either the old set or the new one. Both queries run through Check and
 * differ only in the accept function they pass. The broker calls back into this object, so the
 * destructor has to take back both registrations the constructor made.
 */
#include "KxPasswordOverriders.h"

#include <vector>

#include "ClearPassword.h"
#include "IRole.h"
#include "IWebFiltering.h"
#include "KxBrokerViewRequired.h"
#include "KxGroup.h"
#include "KxLogger.h"
#include "KxNumericNetwork.h"
#include "KxPolicyAgent.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "MakeKxWString.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;

namespace {

const char* const kTimeoutSetting = "QRMServer/Global/PasswordOverriders/Timeout";
// Shared by registration and deregistration, so that both name the same types.
const KxBrokerNotify::TypeList_t kPasswordTypes{MXE::kDirectoryObjectType, MXE::kNetworkType};

}  // namespace

KxPasswordOverriders::KxPasswordOverriders(bool) {
  LoadPasswords();
  LoadSettings();
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  broker.RegisterForUpdate(this, &KxPasswordOverriders::LoadPasswords, kPasswordTypes,
                           KxUpdateOrder::PasswordOverrider);
  broker.RegisterForUpdate(this, &KxPasswordOverriders::LoadSettings, MXE::kSettingType,
                           KxUpdateOrder::PasswordOverrider);
}

KxPasswordOverriders::~KxPasswordOverriders() {
  // An object built through NoLoad never registered, so there is nothing to take back.
  if (!m_loaded) return;
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  broker.DeregisterForUpdate(this, &KxPasswordOverriders::LoadPasswords, kPasswordTypes);
  broker.DeregisterForUpdate(this, &KxPasswordOverriders::LoadSettings, MXE::kSettingType);
}

// The string is built from pointer and length, so zero bytes inside a password are kept.
std::string KxPasswordOverriders::GetPassword(const kstr::Password& holder) const {
  if (holder.empty()) return std::string();
  PolicyDB::ClearPassword clear(holder);
  return std::string(reinterpret_cast<const char*>(clear.data()), clear.size());
}

void KxPasswordOverriders::LoadPasswords() {
  kstr::diag::KxLogger log("FilteringService.Policies.Load");
  kstr::Lock<kstr::Mutex> viewLock(KxBrokerAgent::itself().GetViewLock());
  // These outlive the write lock taken below: after the exchange they hold the old contents, which
  // are destroyed when queries no longer wait.
  userMap_t users;
  groupMap_t groups;
  ipMap_t ips;
  rangeMap_t ranges;
  try {
    IViewPtr view = KxRequireBrokerView();
    for (auto role = view->GetAllObjects<MXE::IRole>()->GetIterator(); !role.AtEnd(); role.Next()) {
      for (auto it = role.Current()->GetDirectoryObjects()->GetIterator(); !it.AtEnd(); it.Next()) {
        kstr::refcnt_ptr<MXE::IClientRule> rule = it.Current()->GetClientRule();
        if (!rule) continue;
        const KxWString path = MakeKxWString(it.Current()->GetPath());
        kstr::Password password = rule->GetOverridePassword();
        // Because empty passwords are left out here, IsOverrideEnabled can take the mere presence
        // of an entry as its answer.
        if (password.empty()) continue;
        switch (it.Current()->GetAccount()) {
          case MXE::IDirectoryObject::User:
            users.emplace(KxUser(path).getLowerPath(), password);
            break;
          case MXE::IDirectoryObject::Group:
            groups.emplace(KxGroup(path).getLowerPath(), password);
            break;
          default:
            break;
        }
      }
      for (auto it = role.Current()->GetNetworks()->GetIterator(); !it.AtEnd(); it.Next()) {
        kstr::refcnt_ptr<MXE::IClientRule> rule = it.Current()->GetClientRule();
        if (!rule) continue;
        const MXE::IPRange range = it.Current()->GetRange();
        kstr::Password password = rule->GetOverridePassword();
        if (password.empty()) continue;
        KxInetAddress low, high;
        if (!KxNumericNetwork(range, low, high, log, "override password")) continue;
        if (range.GetFirst() == range.GetLast()) {
          ips.emplace(low, password);
        } else {
          RangePassword r;
          r.lowIP = low;
          r.highIP = high;
          r.password = password;
          ranges.Add(r);
        }
      }
    }
    // Sorted while still local, so no query meets a half-ordered list.
    ranges.Sort();
    KxBrokerAgent::itself().Loaded("an override password load");
    KxSemWriteLock<KxRWMutex> write(m_rwLock);
    m_users.swap(users);
    m_groups.swap(groups);
    m_ips.swap(ips);
    m_ranges.swap(ranges);
    // Set under the same write lock as the containers it sums up; it is atomic because Check reads
    // it before taking the lock.
    m_overrideEnabled = !m_users.empty() || !m_groups.empty() || !m_ips.empty() || !m_ranges.empty();
  } catch (const std::exception& e) {
    KxBrokerAgent::itself().HandleException(e);
  }
}

void KxPasswordOverriders::LoadSettings() {
  kstr::Lock<kstr::Mutex> viewLock(KxBrokerAgent::itself().GetViewLock());
  try {
    IViewPtr view = KxRequireBrokerView();
    kstr::refcnt_ptr<MXE::IWebFiltering> wf = view->GetGlobalContext().GetExtension<MXE::IWebFiltering>();
    // Leaving by exception skips the Loaded call below, so the broker agent is not told of a
    // completed load.
    if (!wf) throw kstr::InvalidState("LoadSettings", "no web-filtering object");
    for (auto it = wf->GetSettings()->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
      // The first setting of this name ends the search. If there is none, the timeout keeps its
      // former value.
      if (it.Current()->GetName() != kTimeoutSetting) continue;
      const std::uint32_t value = it.Current()->GetValue().GetUnit();
      KxSemWriteLock<KxRWMutex> write(m_rwLock);
      m_overriderTimeout = value;
      break;
    }
    KxBrokerAgent::itself().Loaded("an override password settings load");
  } catch (const std::exception& e) {
    KxBrokerAgent::itself().HandleException(e);
  }
}

std::uint64_t KxPasswordOverriders::GetOverriderTimeout() {
  KxSemReadLock<KxRWMutex> read(m_rwLock);
  return m_overriderTimeout;
}

int KxPasswordOverriders::Find(const KxInetAddress& address) { return m_ranges.Find(address); }

// A refused password does not end the search. If the address has password A and the user has
// password B, entering B fails at the address step and succeeds at the user step.
template <class Accept>
bool KxPasswordOverriders::Check(const KxInetAddress& address, const KxUser& user, Accept accept) {
  if (!m_overrideEnabled) return false;
  // Held until the return, because accept receives references into the containers, which a load
  // could otherwise exchange meanwhile.
  KxSemReadLock<KxRWMutex> read(m_rwLock);
  auto ip = m_ips.find(address);
  if (ip != m_ips.end() && accept(ip->second)) return true;
  const int r = Find(address);
  if (r >= 0 && accept(m_ranges[static_cast<std::size_t>(r)].password)) return true;
  if (!user.getLowerPath().empty()) {
    auto u = m_users.find(user.getLowerPath());
    if (u != m_users.end() && accept(u->second)) return true;
  }
  std::vector<KxWString> groups;
  // Without an agent the list stays empty and the loop below finds nothing.
  if (KxPolicyAgent* agent = KxPolicyAgent::itself()) agent->GetCachedUserGroups(user.getPath(), groups);
  for (const KxWString& g : groups) {
    auto it = m_groups.find(g);
    if (it != m_groups.end() && accept(it->second)) return true;
  }
  return false;
}

bool KxPasswordOverriders::IsOverrideEnabled(const KxInetAddress& address, const KxUser& user) {
  return Check(address, user, [](const kstr::Password&) { return true; });
}

bool KxPasswordOverriders::AttemptPasswordOverride(const KxInetAddress& address, const KxUser& user,
                                                   const KxUTF8String& entered) {
  // Check tests this again; testing here first spares the masked copy when no passwords are
  // loaded.
  if (!m_overrideEnabled) return false;
  // One masked copy of the entry; the holder compares in constant time.
  const kstr::Password candidate = kstr::MakePassword(entered);
  return Check(address, user, [&candidate](const kstr::Password& stored) { return stored == candidate; });
}
