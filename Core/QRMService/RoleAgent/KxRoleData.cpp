/*
 * Decides which role a request belongs to, from tables read out of the policy broker. Load fills a
 * complete set of tables in local variables and swaps them in under the data lock; the constructor
 * runs it once and registers it for later broker changes. A lookup resolves under the read lock,
 * may leave that lock to ask for the user's groups and resolve again, then counts the result and
 * caches it under the write lock. The report and inspection methods read the same tables and sum
 * the statistics shards. The find helpers and getPrecedence take no lock, so their callers must
 * hold it.
 */
#include "KxRoleData.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

#include "IClient.h"
#include "IView.h"
#include "KxApplication.h"
#include "KxBrokerAgent.h"
#include "KxDiagManager.h"
#include "KxInetRange.h"
#include "KxOutsideWait.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxReadAfterFetch.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "MakeKxWString.h"
#include "Mutex.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;
using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

// Registration and removal both use these names, so the constructor and destructor stay in step.
const char* const kRoleDataDisplayName = "Role Data";
const char* const kRoleDataInspectName = "FilteringService.Roles.RoleData";
const unsigned kComponent = 0x015A8000;
const KxBrokerNotify::TypeList_t kTypes = {kRoleType, kNetworkType, kDirectoryObjectType};

const KxOutsideWait::Site kRoleStatisticsSite;  // once per request

}  // namespace

KxRoleData::KxRoleData()
    : m_loadLogger("FilteringService.Roles.Load"),
      m_lookupLogger("FilteringService.Roles.Lookup") {
  // The slot may be empty, in which case no change registration is made and the tables change only
  // through explicit calls to Load.
  KxRegistrationFactory::getRegistrationManager(0)->Register(kRoleDataDisplayName, this);
  kstr::diag::KxDiagManager::AddInspectable(kRoleDataInspectName, this);
  Load();
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->RegisterForUpdate(this, &KxRoleData::Load, kTypes, KxUpdateOrder::RoleData);
  }
}

// Takes back the three registrations of the constructor before any member is destroyed. The update
// is deregistered with the same object, method and type list it was registered with.
KxRoleData::~KxRoleData() {
  kstr::diag::KxDiagManager::RemoveInspectable(kRoleDataInspectName, this);
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kRoleDataDisplayName, this);
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) agent->DeregisterForUpdate(this, &KxRoleData::Load, kTypes);
}

// Resolves with no groups first. If that pass reports needGroups, the groups are fetched and a
// second pass decides with them; a user matched directly, or found in the cache, costs no
// directory call.
KX_ROLE_ID KxRoleData::lookup(const KxInetAddress& address, const KxUser& user) const {
  std::vector<KxWString> groups;
  bool answered = true;  // the groups, when fetched, are the directory's answer
  Resolution r;
  // The groups may take a directory answer: fetched with no lock held, and
  // only once a read found that they decide.
  const KX_ROLE_ID role = KxReadAfterFetch(
      m_dataLock,
      [&]() -> const std::vector<KxWString>* {
        if (!r.needGroups) return nullptr;
        if (KxPolicyAgent* agent = KxPolicyAgent::itself()) {
          // False means the directory gave no answer. The role is still returned for this request
          // but is kept out of the cache below.
          answered = agent->GetCachedUserGroups(user.getPath(), groups);
        }
        // Non-null even when the list is empty: findGroupRole asks for groups only on a null
        // pointer, so the second pass always reaches a decision.
        return &groups;
      },
      [&](const std::vector<KxWString>* fetched) {
        // Replaces the whole result, so nothing provisional from the first pass survives into the
        // second.
        r = ResolveLocked(address, user, fetched);
        return r.needGroups;
      },
      [&](const std::vector<KxWString>*) {
        // Counted here and not while resolving, because one request can be resolved twice.
        CountLocked(r);
        return r.role;
      });
  // A role decided without the directory's answer would stay wrong until the
  // pair is dropped: the next lookup decides again instead.
  if (r.cached || !answered) return role;
  // The cache changes only under the write lock, since other lookups search it under the read
  // lock.
  KxSemWriteLock<KxStripedRWMutex> write(m_dataLock);
  // The policy cache drops its pairs' keys here; pairs that never reach it
  // are bounded by emptying the cache, which costs only repeated lookups.
  if (m_roleCacheMap.size() >= KxPolicyDefs::kMaxCachedBesidePairs) m_roleCacheMap.clear();
  m_roleCacheMap.emplace(KxPolicyDefs::cacheKey_t(address, user.getPath()), role);  // an entry made meanwhile stays
  return role;
}

KxRoleData::Resolution KxRoleData::ResolveLocked(const KxInetAddress& address, const KxUser& user,
                                                 const std::vector<KxWString>* groups) const {
  // Works through the sources in order and stops at the first match. The result is provisional
  // when needGroups is set: the caller must fetch the groups and call again.
  Resolution r;
  auto cached = m_roleCacheMap.find(KxPolicyDefs::cacheKeyRef_t{address, user.getPath()});
  if (cached != m_roleCacheMap.end()) {
    r.role = cached->second;
    // A cached answer counts as found even if it was the fallback. An address that matches nothing
    // adds one role miss on its first lookup, and a cache hit but no second miss on the next.
    r.cached = r.found = true;
    return r;
  }
  // The fallback. The find helpers write the role only when they match, so it stands if all of
  // them fail.
  r.role = m_SARoleID;
  // Without a user path only the address can decide; groups and domains are not tried.
  if (user.getPath().empty()) {
    r.found = findIpRole(address, r.role) || findNetworkRole(address, r.role);
    return r;
  }
  // A direct assignment wins over groups, domains and addresses, whatever the precedence setting
  // says.
  r.found = findUserRole(user, r.role);
  if (r.found) return r;
  // Chooses whether the user's memberships or the address come first. With a group in role 5 and
  // an address range in role 7, the setting on gives 5 and off gives 7. In both orders needGroups
  // ends the chain, or a later source would answer before the groups were known. That makes found
  // true for a moment, which does no harm as the result is resolved again.
  if (KxQRMSvrIniParameters::getUserGroupIpPrecedence()) {
    r.found = findGroupRole(groups, r.role, r.needGroups) || r.needGroups || findDomainRole(user, r.role) ||
              findIpRole(address, r.role) || findNetworkRole(address, r.role);
  } else {
    r.found = findIpRole(address, r.role) || findNetworkRole(address, r.role) ||
              findGroupRole(groups, r.role, r.needGroups) || r.needGroups || findDomainRole(user, r.role);
  }
  return r;
}

void KxRoleData::CountLocked(const Resolution& r) const {
  if (!KxOutsideWait::Counts(kRoleStatisticsSite)) return;  // counted by the run handed off
  // Takes the calling thread's shard. Threads can share one, so its lock is still needed, and
  // DumpRoleData and Load reach the same counters from other threads.
  StatShard& stats = m_statShards->Mine();
  std::lock_guard<KxCriticalSection> stat(stats.lock);
  ++stats.lookups;
  if (r.cached) ++stats.cacheHits;
  if (!r.found) ++stats.roleMisses;
  ++stats.roleCounts[r.role];
}

bool KxRoleData::findUserRole(const KxUser& user, KX_ROLE_ID& role) const {
  auto it = m_userMap.find(user);
  if (it == m_userMap.end()) return false;
  role = it->second;
  DIAG_LOG(m_lookupLogger, LV_DEBUG, "  matched user, role id: " << role);
  return true;
}

bool KxRoleData::findIpRole(const KxInetAddress& address, KX_ROLE_ID& role) const {
  // Exact addresses only; Load puts a range here when its two ends are equal.
  auto it = m_IPMap.find(address);
  if (it == m_IPMap.end()) return false;
  role = it->second;
  DIAG_LOG(m_lookupLogger, LV_DEBUG, "  matched IP, role id: " << role);
  return true;
}

bool KxRoleData::findNetworkRole(const KxInetAddress& address, KX_ROLE_ID& role) const {
  // A linear scan, so its cost grows with the number of ranges. The map is ordered by start and
  // then end address, and the first range holding the address wins; role precedence plays no part
  // when ranges overlap.
  auto it = std::find_if(m_rangeMap.begin(), m_rangeMap.end(), [&address](const rangeMap_t::value_type& e) {
    return KxInetAddress::IsInRange(address, e.first.first, e.first.second);
  });
  if (it == m_rangeMap.end()) return false;
  role = it->second;
  DIAG_LOG(m_lookupLogger, LV_DEBUG, "  matched IP range, role id: " << role);
  return true;
}

bool KxRoleData::findGroupRole(const std::vector<KxWString>* groups, KX_ROLE_ID& role, bool& needGroups) const {
  // With no group assigned to a role, the user's groups cannot matter, and this saves the
  // directory call.
  if (m_groupMap.empty()) return false;
  if (!groups) {
    needGroups = true;
    return false;
  }
  std::vector<groupPrecedence> matched;
  for (const KxWString& g : *groups) {
    // Load stores groups under getLowerPath(), so the names given here must have that form to
    // match.
    auto it = m_groupMap.find(g);
    if (it == m_groupMap.end()) continue;
    // The smallest number ranks highest: with role 4 at precedence 2 and role 9 at precedence 1,
    // role 9 is taken. A role without a recorded precedence gets kNoPrecedence, the largest value,
    // and sorts last.
    groupPrecedence p{it->second, getPrecedence(it->second)};
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "  matched group, role id: " << p.id << " with precedence " << p.prec);
    matched.push_back(p);
  }
  if (matched.empty()) return false;
  // Stable: among equal precedences the user's earlier group wins.
  std::stable_sort(matched.begin(), matched.end());
  role = matched.front().id;
  DIAG_LOG(m_lookupLogger, LV_DEBUG, "  group with highest precedence, role id: " << role);
  return true;
}

bool KxRoleData::findDomainRole(const KxUser& user, KX_ROLE_ID& role) const {
  if (m_domainMap.empty() || user.getDomains().empty()) return false;
  for (const KxWString& domain : user.getDomains()) {
    // Assigned domains are keyed as whole directory paths, so the key is put together from the
    // user's directory type and server, the domain, and an empty last part. The user's first
    // domain with a match wins, with no look at precedence.
    auto it = m_domainMap.find(KxDirectoryPath(user.getDSType(), user.getServerName(), domain, KxWString()));
    if (it == m_domainMap.end()) continue;
    role = it->second;
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "  matched domain, role id: " << role);
    return true;
  }
  return false;
}

KX_ROLE_ID KxRoleData::GetUserRole(const KxUser& user) const {
  KxSemReadLock<KxStripedRWMutex> read(m_dataLock);
  auto it = m_userMap.find(user);
  return it == m_userMap.end() ? m_SARoleID : it->second;
}

KX_ROLE_ID KxRoleData::GetGroupRole(const KxGroup& group) const {
  KxSemReadLock<KxStripedRWMutex> read(m_dataLock);
  // The same form of the path that Load uses as the key.
  auto it = m_groupMap.find(group.getLowerPath());
  return it == m_groupMap.end() ? m_SARoleID : it->second;
}

KX_ROLE_ID KxRoleData::GetDomainRole(const KxDirectoryPath& domain) const {
  KxSemReadLock<KxStripedRWMutex> read(m_dataLock);
  auto it = m_domainMap.find(domain);
  return it == m_domainMap.end() ? m_SARoleID : it->second;
}

KxWString KxRoleData::GetRoleName(KX_ROLE_ID id) const {
  KxSemReadLock<KxStripedRWMutex> read(m_dataLock);
  auto it = m_roleMap.find(id);
  // Returns a copy made under the lock, so it stays valid when a load swaps the table.
  return it == m_roleMap.end() ? KxWString() : it->second;
}

std::uint32_t KxRoleData::getPrecedence(KX_ROLE_ID id) const {
  // Uses find and not the index operator, which would insert into a table that other readers are
  // using. Load records a precedence only for roles that manage a policy client, so other roles in
  // the table end here.
  auto it = m_rolePrecedenceMap.find(id);
  if (it != m_rolePrecedenceMap.end()) return it->second;
  DIAG_LOG(m_lookupLogger, LV_WARN, "  no precedence for id: " << id);
  return kNoPrecedence;
}

void KxRoleData::clearCacheByRoleKey(KxPolicyDefs::cacheKey_t key) {
  KxSemWriteLock<KxStripedRWMutex> write(m_dataLock);
  // Erasing a pair that was never cached does nothing.
  m_roleCacheMap.erase(key);
}

template <class Map>
void KxRoleData::AddDirectoryObject(Map& directoryMap, const KxWString& clientName,
                                    const kstr::refcnt_ptr<const IRole>& managingRole,
                                    rolePrecedenceMap_t& rolePrecedenceMap) {
  // Adds one user, group or domain to its table and settles the case where the same name is
  // managed by two roles. With role 5 at precedence 3 already stored, a newcomer at precedence 1
  // replaces it, while one at 3 does not.
  const KX_ROLE_ID newId = managingRole->GetID().Object();
  typename Map::key_type key(clientName);
  auto it = directoryMap.find(key);
  if (it == directoryMap.end()) {
    directoryMap.emplace(std::move(key), newId);
    return;
  }
  // The smaller precedence wins; the member met first keeps a tie.
  if (rolePrecedenceMap[it->second] > managingRole->GetPrecedence()) it->second = newId;
}

void KxRoleData::Load() {
  // These locals are declared outside the try block and the lock scope, so that they outlive both:
  // filled first, then swapped, and finally holding the old tables until the method returns.
  roleMap_t roles;
  rolePrecedenceMap_t precedences;
  roleCacheMap_t cache;
  directoryMap_t users;
  ipMap_t ips;
  rangeMap_t ranges;
  groupMap_t groups;
  directoryMap_t domains;
  KX_ROLE_ID saRoleId = 0;
  try {
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    // Held while the model is read and released at the end of the try block, before the data lock
    // is taken.
    kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
    IViewPtr view = broker.GetView();
    // Thrown so that a missing view takes the same path as a broker error and leaves the current
    // tables in place.
    if (!view) throw kstr::InvalidState("Load", "no broker view (a new workspace is awaited)");
    kstr::refcnt_ptr<IRole> rootRole = broker.GetKestrionRole();
    kstr::refcnt_ptr<IRole> saRole = broker.GetSARole();
    saRoleId = saRole->GetID().Object();

    // Precedence of a client's managing role, noted before its members.
    auto manage = [&](const IClient& client) -> kstr::refcnt_ptr<const IRole> {
      // A null result tells the loops below to skip the client, either because it is not meant for
      // policy or because no role manages it.
      if (!client.IsForPolicy()) return kstr::refcnt_ptr<const IRole>();
      kstr::refcnt_ptr<IRole> m = client.GetManagingRole();
      if (!m) return kstr::refcnt_ptr<const IRole>();
      const KX_ROLE_ID id = m->GetID().Object();
      precedences[id] = m->GetPrecedence();
      DIAG_LOG(m_loadLogger, LV_DEBUG,
               "KxRoleData::Load: pManageRole->GetName() " << m->GetName() << ", roleId " << id << ", precedence "
                                                            << precedences[id]);
      return kstr::refcnt_ptr<const IRole>(m.get(), true);
    };

    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      kstr::refcnt_ptr<IRole> role = it.Current();
      const KX_ROLE_ID roleId = role->GetID().Object();
      const KxWString name = MakeKxWString(role->GetName());
      if (m_loadLogger.isEnabled(LV_DEBUG)) {
        const IPersistentObject::ID id = role->GetID();
        const char* kind = id == rootRole->GetID() ? "Kestrion" : id == saRole->GetID() ? "SA" : "DA";
        DIAG_LOG(m_loadLogger, LV_DEBUG,
                 "KxRoleData::Load " << "Role: \"" << name << "\" id: " << roleId << " Type: " << kind << "\n");
      }
      // Each role gets a name entry, even one that manages no client.
      roles[roleId] = name;

      for (auto n = role->GetNetworks()->GetIterator(); !n.AtEnd(); n.Next()) {
        kstr::refcnt_ptr<INetwork> network = n.Current();
        kstr::refcnt_ptr<const IRole> managing = manage(*network);
        if (!managing) continue;
        // The tables store the client's managing role, not the role whose client list is being
        // walked.
        const KX_ROLE_ID managingId = managing->GetID().Object();
        const IPRange range = network->GetRange();
        // Numeric text only: a load never waits on DNS; a name is an invalid
        // range (both stay the any address).
        KxInetAddress startAddr, endAddr;
        if (!KxInetRange::NumericAddress(range.GetFirst(), startAddr) ||
            !KxInetRange::NumericAddress(range.GetLast(), endAddr)) {
          startAddr = endAddr = KxInetAddress();
        }
        if (startAddr.IsAnyAddress() || endAddr.IsAnyAddress()) {
          DIAG_LOG(m_loadLogger, LV_WARN, "KxRoleData::Load: invalid range " << startAddr << " - " << endAddr);
          // The data can be loaded with no application object present; the event is then left out.
          if (KxApplication::Exists()) {
            KxApplication::Itself()->Log(0x215A0001, kComponent, "KxRoleData.cpp", __LINE__, -1) << std::ends;
          }
          continue;
        }
        if (startAddr == endAddr) {
          DIAG_LOG(m_loadLogger, LV_DEBUG, "KxRoleData::Load: IP client " << startAddr);
          // Plain assignment: if the same address comes up again, the last one met stays. The
          // ranges below behave the same way, unlike directory objects, where precedence decides.
          ips[startAddr] = managingId;
        } else {
          DIAG_LOG(m_loadLogger, LV_DEBUG, "KxRoleData::Load: Range client 0x" << startAddr << "-" << endAddr);
          ranges[networkRange_t(startAddr, endAddr)] = managingId;
        }
      }

      for (auto d = role->GetDirectoryObjects()->GetIterator(); !d.AtEnd(); d.Next()) {
        kstr::refcnt_ptr<IDirectoryObject> object = d.Current();
        kstr::refcnt_ptr<const IRole> managing = manage(*object);
        if (!managing) continue;
        const std::uint32_t accountType = object->GetAccount();
        const KxWString clientName = MakeKxWString(object->GetPath());
        DIAG_LOG(m_loadLogger, LV_DEBUG, "KxRoleData::Load: client name " << clientName);
        // Each account type has its own table because lookups try them at different points.
        switch (accountType) {
          case IDirectoryObject::User:
            AddDirectoryObject(users, clientName, managing, precedences);
            break;
          case IDirectoryObject::Group:
            // Stored in the lowered form that group lookups use.
            AddDirectoryObject(groups, KxGroup(clientName).getLowerPath(), managing, precedences);
            break;
          case IDirectoryObject::Domain:
            AddDirectoryObject(domains, clientName, managing, precedences);
            break;
          default:
            // An unknown type costs only this object; the rest of the load continues.
            DIAG_LOG(m_loadLogger, LV_WARN, "KxRoleData::Load: invalid client type " << accountType);
            if (KxApplication::Exists()) {
              KxApplication::Itself()->Log(0x315A0002, kComponent, "KxRoleData.cpp", __LINE__, -1)
                  << accountType << std::endl;
            }
            break;
        }
      }
    }
    // Reached only when the whole model was read without an exception.
    broker.Loaded("a role load");
  } catch (const std::exception& e) {
    // The broker's outage is told through its agent's record.
    DIAG_LOG(m_loadLogger, KxBrokerAgent::IsOutage(e) ? LV_DEBUG : LV_ERROR,
             "KxRoleData::Load: policy broker error " << e.what());
    // The agent may be gone, as Slot() can return null, so it is checked before the error is
    // handed on.
    if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) agent->HandleException(e);
    // Leaves before the swap, so the tables, the cache and the statistics stay as they were.
    return;
  }

  {
    // Swapping exchanges only the containers' contents, so lookups are held up briefly however
    // large the model is. All tables change under one lock, so a reader never sees users from one
    // load beside groups from another.
    KxSemWriteLock<KxStripedRWMutex> write(m_dataLock);
    m_SARoleID = saRoleId;
    m_roleMap.swap(roles);
    m_rolePrecedenceMap.swap(precedences);
    // Swapped with an empty map, which drops the pairs decided from the old tables.
    m_roleCacheMap.swap(cache);
    m_userMap.swap(users);
    m_IPMap.swap(ips);
    m_rangeMap.swap(ranges);
    m_groupMap.swap(groups);
    m_domainMap.swap(domains);
    // The three totals start again with the new data.
    for (StatShard& stats : *m_statShards) {
      std::lock_guard<KxCriticalSection> stat(stats.lock);
      stats.lookups = 0;
      stats.cacheHits = 0;
      stats.roleMisses = 0;
    }
  }
  // The old tables go here, outside the locks.
}

void KxRoleData::DumpRoleData(std::ostream& os, KxPrintSelf::PrintSelfLevel level) const {
  // Held for the whole report, so the tables printed all come from the same load.
  KxSemReadLock<KxStripedRWMutex> read(m_dataLock);
  std::uint32_t lookups = 0, cacheHits = 0, roleMisses = 0;
  roleCountMap_t roleCounts;
  // Shards are locked one after another, so the sums are not a snapshot of a single instant:
  // lookups on other threads can count in one shard while the next is read.
  for (const StatShard& stats : *m_statShards) {
    std::lock_guard<KxCriticalSection> stat(stats.lock);
    lookups += stats.lookups;
    cacheHits += stats.cacheHits;
    roleMisses += stats.roleMisses;
    // A role hit by threads of different shards is merged into one entry: 3 in one and 4 in
    // another give 7.
    for (const auto& e : stats.roleCounts) roleCounts[e.first] += e.second;
  }
  // Other levels print only the totals and table sizes; the entries themselves, including cached
  // addresses and user paths, appear at eDetails alone.
  const bool details = level == KxPrintSelf::eDetails;
  os << "Total role lookups: " << lookups << std::endl;
  os << "No role matched; assigned to SA role: " << roleMisses << std::endl;
  os << "Roles hit " << roleCounts.size() << std::endl;
  if (details) {
    for (const auto& e : roleCounts) os << "  " << e.first << " = " << e.second << std::endl;
  }
  os << "Cache hits: " << cacheHits << std::endl;
  if (details) {
    for (const auto& e : m_roleCacheMap) {
      os << "IP:  " << e.first.first << ", User: \"" << e.first.second << "\" = " << e.second << std::endl;
    }
  }
  os << "Roles (precedence) " << m_roleMap.size() << std::endl;
  if (details) {
    for (const auto& e : m_roleMap) {
      // A role with no recorded precedence shows 4294967295 and logs a warning through
      // getPrecedence.
      os << "  " << e.first << " " << e.second << " (" << getPrecedence(e.first) << ")" << std::endl;
    }
  }
  os << "Users " << m_userMap.size() << std::endl;
  if (details) {
    for (const auto& e : m_userMap) os << "  " << e.first.getPath() << " role " << e.second << std::endl;
  }
  os << "IPs " << m_IPMap.size() << std::endl;
  if (details) {
    for (const auto& e : m_IPMap) os << "  " << e.first << " role " << e.second << std::endl;
  }
  os << "IP ranges " << m_rangeMap.size() << std::endl;
  if (details) {
    for (const auto& e : m_rangeMap) {
      os << "  " << e.first.first << " " << e.first.second << " role " << e.second << std::endl;
    }
  }
  os << "Groups " << m_groupMap.size() << std::endl;
  if (details) {
    for (const auto& e : m_groupMap) os << "  " << e.first << " role " << e.second << std::endl;
  }
  os << "Domains " << m_domainMap.size() << std::endl;
  if (details) {
    for (const auto& e : m_domainMap) os << "  " << e.first.getPath() << " role " << e.second << std::endl;
  }
}

void KxRoleData::PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel level) {
  PrintHeader(os, kRoleDataDisplayName, level);
  os << "\r\n";
  // A level outside this span prints the header and blank lines, without the data.
  if (level >= eGeneral && level <= eDetails) DumpRoleData(os, level);
  os << "\r\n";
}

void KxRoleData::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  // Inspection has no level of its own, so it asks for the fullest report. The text is built first
  // and passed on after DumpRoleData has released its lock.
  DumpRoleData(text, eDetails);
  inspector.reportMultiLineValue("KxRoleData", text.str());
}
