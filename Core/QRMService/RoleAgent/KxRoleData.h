#ifndef KXROLEDATA_H
#define KXROLEDATA_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "IRole.h"
#include "KxCriticalSection.h"
#include "KxDirectoryPath.h"
#include "KxGroup.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPolicyDefs.h"
#include "KxPrintSelf.h"
#include "KxStripedRWMutex.h"
#include "KxThreadStripes.h"
#include "KxUser.h"
#include "KxWString.h"
#include "KxWStringHasher.h"

typedef std::uint32_t KX_ROLE_ID;

// The delegated-administration roles: which role each user, group, directory
// domain, address and address range belongs to, read from the policy broker,
// and the role of a request's user and client address.
//
// Construction loads the data at once and registers the load for broker
// changes of roles, networks and directory objects; a load builds every
// table aside under the broker agent's view lock and exchanges them under
// m_dataLock, so a failed load changes nothing. Lookups never fail: no match
// gives the super-administrator role (0 before the first load). The
// lookup cache of (address, user) pairs loses a pair when the policy cache
// drops it, and is emptied when it would pass
// KxPolicyDefs::kMaxCachedBesidePairs pairs.
//
// Thread-safe. The lookup statistics are counted per thread, in shards
// (threads spread over kStatShards shards, each with its own lock), so
// lookups on different CPUs share no lock or counter; reports sum them.
// Lock order: m_dataLock (level KxLockLevel::kRoleData), then a shard's lock
// (several in index order); the view lock is never held with either. The
// user's groups (a directory call) are asked for with neither held; a role
// decided while the directory could not be asked is not cached.
class KxRoleData : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::unordered_map<KX_ROLE_ID, KxWString> roleMap_t;
  typedef std::unordered_map<KX_ROLE_ID, std::uint32_t> rolePrecedenceMap_t;
  typedef std::unordered_map<KxDirectoryPath, KX_ROLE_ID, KxDirectoryPath::KxDirectoryPathHasher> directoryMap_t;
  typedef std::unordered_map<KxInetAddress, KX_ROLE_ID, hash_KxInetAddress, eq_KxInetAddress> ipMap_t;
  typedef std::pair<KxInetAddress, KxInetAddress> networkRange_t;
  typedef std::map<networkRange_t, KX_ROLE_ID> rangeMap_t;
  typedef std::unordered_map<KxWString, KX_ROLE_ID, KxWStringHasher> groupMap_t;
  typedef std::unordered_map<KxPolicyDefs::cacheKey_t, KX_ROLE_ID, KxPolicyDefs::cacheKeyHasher_t,
                             KxPolicyDefs::cacheKeyEquals_t>
      roleCacheMap_t;
  typedef std::map<KX_ROLE_ID, std::uint32_t> roleCountMap_t;

  static constexpr std::uint32_t kNoPrecedence = 0xFFFFFFFFu;

  KxRoleData();
  ~KxRoleData() override;
  KxRoleData(const KxRoleData&) = delete;
  KxRoleData& operator=(const KxRoleData&) = delete;

  // The role of the client; caches the answer and counts it.
  KX_ROLE_ID lookup(const KxInetAddress& address, const KxUser& user) const;
  // Direct assignments only (no cache, no statistics); else the SA role.
  KX_ROLE_ID GetUserRole(const KxUser& user) const;
  KX_ROLE_ID GetGroupRole(const KxGroup& group) const;
  KX_ROLE_ID GetDomainRole(const KxDirectoryPath& domain) const;
  // "" for an unknown id.
  KxWString GetRoleName(KX_ROLE_ID id) const;
  // kNoPrecedence (with a warning) for a role without one. Caller holds the
  // read lock.
  std::uint32_t getPrecedence(KX_ROLE_ID id) const;
  void clearCacheByRoleKey(KxPolicyDefs::cacheKey_t key);
  void reloadCache() { Load(); }
  // Reads the whole role data again; broker errors are logged and handed to
  // the broker agent, and leave the data as it was.
  void Load();

  void DumpRoleData(std::ostream& os, KxPrintSelf::PrintSelfLevel level) const;
  void PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  // One read of the tables for a lookup.
  struct Resolution {
    KX_ROLE_ID role = 0;
    bool cached = false;      // found in the lookup cache
    bool found = false;       // something matched (else the SA role)
    bool needGroups = false;  // the user's groups decide, and none were given
  };

  // Under the read lock; `groups` null when not fetched yet.
  Resolution ResolveLocked(const KxInetAddress& address, const KxUser& user,
                           const std::vector<KxWString>* groups) const;
  // Counts a decided lookup; under the read lock.
  void CountLocked(const Resolution& resolution) const;

  struct groupPrecedence {
    KX_ROLE_ID id;
    std::uint32_t prec;
    bool operator<(const groupPrecedence& o) const { return prec < o.prec; }
  };

  bool findUserRole(const KxUser& user, KX_ROLE_ID& role) const;
  bool findIpRole(const KxInetAddress& address, KX_ROLE_ID& role) const;
  bool findNetworkRole(const KxInetAddress& address, KX_ROLE_ID& role) const;
  // The user's groups are fetched by the caller, without the lock: with
  // none yet, sets `needGroups` when the groups would decide.
  bool findGroupRole(const std::vector<KxWString>* groups, KX_ROLE_ID& role, bool& needGroups) const;
  bool findDomainRole(const KxUser& user, KX_ROLE_ID& role) const;

  template <class Map>
  static void AddDirectoryObject(Map& directoryMap, const KxWString& clientName,
                                 const kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::IRole>& managingRole,
                                 rolePrecedenceMap_t& rolePrecedenceMap);

  struct StatShard {
    mutable KxCriticalSection lock;
    roleCountMap_t roleCounts;  // guarded by lock, as the counts
    std::uint32_t lookups = 0;
    std::uint32_t cacheHits = 0;
    std::uint32_t roleMisses = 0;
  };
  typedef KxThreadStripes<StatShard> StatShards;
  const std::unique_ptr<StatShards> m_statShards{std::make_unique<StatShards>()};
  mutable KxStripedRWMutex m_dataLock{KxLockLevel::kRoleData, "KxRoleData::m_dataLock"};
  roleMap_t m_roleMap;
  rolePrecedenceMap_t m_rolePrecedenceMap;
  directoryMap_t m_userMap;
  ipMap_t m_IPMap;
  rangeMap_t m_rangeMap;
  groupMap_t m_groupMap;
  directoryMap_t m_domainMap;
  mutable roleCacheMap_t m_roleCacheMap;
  KX_ROLE_ID m_SARoleID = 0;
  kstr::diag::KxLogger m_loadLogger;
  kstr::diag::KxLogger m_lookupLogger;
};

#endif
