/*
 * Builds the policy that applies to a user and a source address, in web, protocol and
 * cloud-application form, and caches it under the list of policy names it came from. The public
 * Create methods each pass a Kind, which binds the caches, locks and operations of one form, to
 * the shared CreateCombined template. On a cache miss the sources are added one after another,
 * from the user's own policy down to the role's Default, and remaining gaps are filled last. A
 * user with several group policies has them merged first, and that result has a cache of its own.
 */
#include <functional>
#include <mutex>

#include "KxDALTConnection.h"
#include "KxPolicyLoader.h"
#include "KxPolicySetData.h"
#include "KxProtocolRuleSet.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxSemReadLock.h"

using kstr::diag::LV_DEBUG;

// What differs between the web, protocol and cloud-application builds.
template <class Object>
struct KxPolicySetData::Kind {
  typedef KxSmartPointer<Object, DefaultReaper<Object> > Ref;
  typedef std::unordered_map<KxWString, Ref, KxWStringHasher> Cache;

  // A Kind only refers to the caches and locks of its policy set and must not outlive it. It is
  // filled by position in the three functions below, so a field added or moved here has to be
  // matched there.
  Cache& combined;
  KxCriticalSection& combinedLock;
  Cache& group;
  KxCriticalSection& groupLock;
  KxCriticalSection* groupBuildLock;  // serialises group builds when set
  const char* createMessage;          // null: no message at entry
  const char* foundMessage;
  // Builds the policy of one KxPolicyData; this is the step that turns stored data into an Object.
  Ref (KxPolicyData::*perPolicy)(const KxPolicySetData&);
  std::function<void(Object&, const KxWString&)> setName;
  std::function<void(Object&, const KxWString&)> setGroupName;
  // The flag asks for the more restrictive outcome when the listed policies differ; AddGroupTimes
  // passes m_useMoreRestrictiveBlocking.
  std::function<void(Object&, const std::vector<Ref>&, bool)> combineGroups;
  // Fills the gaps left after the Default policy from the set of that name.
  std::function<void(Object&, const KxWString&)> fillDefault;
};

namespace {

// Composes a message at debug level also when debug is off and `trace`
// asks for it; the logger then drops it.
void LogFound(const kstr::diag::KxLogger& logger, bool trace, const char* text, const KxWString& names) {
  if (!trace && !logger.isEnabled(LV_DEBUG)) return;
  // A failure while composing goes to LogComposeFailure instead of out of the lookup, which
  // already has its cached policy to return.
  try {
    kstr::diag::KxLogStream stream(logger, LV_DEBUG);
    stream << text << names;
    stream.flush(__FILE__, __func__, __LINE__);
  } catch (const std::exception& e) {
    kstr::diag::LogComposeFailure(logger, e.what(), true, __FILE__, __func__, __LINE__);
  } catch (...) {
    kstr::diag::LogComposeFailure(logger, nullptr, false, __FILE__, __func__, __LINE__);
  }
}

}  // namespace

// Has no group build lock, so two threads that miss the same group key may both build it, and the
// later insertion replaces the earlier.
KxPolicySetData::Kind<KxPolicy> KxPolicySetData::WebKind() {
  return Kind<KxPolicy>{m_combinedPolicyCacheMap,
                        m_combinedPolicyCacheLock,
                        m_groupPolicyCacheMap,
                        m_groupPolicyCacheLock,
                        nullptr,
                        "Create policy for ",
                        "Found combined Category set policy, name: ",
                        &KxPolicyData::CreatePolicy,
                        [](KxPolicy& p, const KxWString& n) { p.SetName(n); },
                        [](KxPolicy& p, const KxWString& n) { p.SetName(n); },
                        [](KxPolicy& p, const std::vector<policyRef_t>& list, bool restrictive) {
                          KxPolicy::CombinePolicies(p, list, restrictive);
                        },
                        [this](KxPolicy& p, const KxWString& name) {
                          // When no set has this name, the policy simply keeps its gaps.
                          auto it = m_strategyMap.find(name);
                          if (it != m_strategyMap.end()) p.FillInEmptySpaces(it->second);
                        }};
}

// The one kind with a group build lock, and the one without a message at entry. Its setGroupName
// does nothing, so a merged group policy gets no name from AddGroupTimes.
KxPolicySetData::Kind<KxProtocolPolicy> KxPolicySetData::ProtocolKind() {
  return Kind<KxProtocolPolicy>{m_combinedProtocolCacheMap,
                                m_combinedProtocolCacheLock,
                                m_groupProtocolCacheMap,
                                m_groupProtocolCacheLock,
                                &m_buildingGroupProtocolCacheLock,
                                nullptr,
                                "Found combined Protocol Set policy, name: ",
                                &KxPolicyData::CreateProtocolPolicy,
                                [](KxProtocolPolicy& p, const KxWString& n) { p.SetPolicyName(n); },
                                [](KxProtocolPolicy&, const KxWString&) {},
                                [](KxProtocolPolicy& p, const std::vector<protocolPolicyRef_t>& list,
                                   bool restrictive) { p.CombineWithPolicies(list, restrictive); },
                                [this](KxProtocolPolicy& p, const KxWString& name) {
                                  auto it = m_protoMgtSetDefnMap.find(name);
                                  if (it != m_protoMgtSetDefnMap.end()) p.FillInEmptySpaces(it->second);
                                }};
}

// Works like the web kind, also without a build lock, but on its own caches and its own map of
// default sets.
KxPolicySetData::Kind<CloudAppPolicy> KxPolicySetData::CloudAppKind() {
  return Kind<CloudAppPolicy>{m_combinedCloudAppCacheMap,
                              m_combinedCloudAppCacheLock,
                              m_groupCloudAppCacheMap,
                              m_groupCloudAppCacheLock,
                              nullptr,
                              "Create Cloud App policy for ",
                              "Found combined Cloud App policy, name: ",
                              &KxPolicyData::CreateCloudAppPolicy,
                              [](CloudAppPolicy& p, const KxWString& n) { p.SetName(n); },
                              [](CloudAppPolicy& p, const KxWString& n) { p.SetName(n); },
                              [](CloudAppPolicy& p, const std::vector<cloudAppPolicyRef_t>& list, bool restrictive) {
                                CloudAppPolicy::CombinePolicies(p, list, restrictive);
                              },
                              [this](CloudAppPolicy& p, const KxWString& name) {
                                auto it = m_cloudAppSetMap.find(name);
                                if (it != m_cloudAppSetMap.end()) p.FillInEmptySpaces(it->second);
                              }};
}

// The role is resolved and the user's groups fetched before m_lock is
// taken; the names, the cache lookup, the build and the insertion then share
// one read section, so a policy is never cached under names taken from
// another load than its slots.
template <class Object>
KxSmartPointer<Object, DefaultReaper<Object> > KxPolicySetData::CreateCombined(const Kind<Object>& kind,
                                                                               const KxUser& user,
                                                                               const KxInetAddress& addr,
                                                                               KxDALTConnection* connection,
                                                                               bool trace) {
  typedef typename Kind<Object>::Ref Ref;
  const KX_ROLE_ID roleId = KxRoleAgent::itself()->lookup(addr, user);
  // The groups may be null, which is passed on as it is; CreateCombinedLocked then leaves out the
  // group step.
  return WithGroups(user, connection, [&](const std::vector<KxWString>* groups) -> Ref {
    return CreateCombinedLocked(kind, user, addr, roleId, groups, trace);
  });
}

// Expects m_lock to be held for reading. The names are the whole cache key: two users with the
// same names get the same object, so whatever influences the build must also show in the names or
// be covered by clearing the cache.
template <class Object>
KxSmartPointer<Object, DefaultReaper<Object> > KxPolicySetData::CreateCombinedLocked(
    const Kind<Object>& kind, const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID roleId,
    const std::vector<KxWString>* groups, bool trace) {
  typedef typename Kind<Object>::Ref Ref;
  KxWString names;
  GetPolicyNamesLocked(user, addr, roleId, names, groups);
  if (kind.createMessage) {
    DIAG_LOG(m_lookupLogger, LV_DEBUG,
             kind.createMessage << user.getPath() << "/" << addr << " Policy names: " << names);
  }
  {
    // Held for the lookup only. The build below runs without it, so a slow build does not stop
    // other threads from finding their policies.
    std::lock_guard<KxCriticalSection> guard(kind.combinedLock);
    auto it = kind.combined.find(names);
    if (it != kind.combined.end()) {
      LogFound(m_lookupLogger, trace, kind.foundMessage, names);
      return it->second;
    }
  }
  // Threads that miss the same names at once each build a policy of their own.
  Ref policy(new Object);
  kind.setName(*policy, names);
  // GetPolicyData may return null for the user; AddTimes skips null entries, so the one-element
  // list needs no check here.
  AddTimes(kind, policyDataList_t{GetPolicyData(user, roleId)}, *policy);
  // The order of the calls sets the precedence and matches GetPolicyBlockInfo. With the switch on
  // it is user, groups, domain, address, Default; with it off, user, address, groups, domain,
  // Default. Change one place and the reported policy no longer agrees with the one applied.
  const bool groupsFirst = KxQRMSvrIniParameters::getUserGroupIpPrecedence();
  if (!groupsFirst) AddTimes(kind, GetPolicyData(addr, roleId), *policy);
  if (groups) AddGroupTimes(kind, *groups, roleId, *policy);
  AddTimes(kind, GetDomainPolicyData(user, roleId), *policy);
  if (groupsFirst) AddTimes(kind, GetPolicyData(addr, roleId), *policy);
  KxWString defaultName;
  KxPolicyLoader::AddRolePrefix("Default", KxPolicyLoader::CreateRolePrefix(roleId), defaultName);
  auto defaultPolicy = m_policyMap.find(defaultName);
  // A role without a Default policy is allowed. The gap filling below still runs, since it looks
  // the same name up in a different map.
  if (defaultPolicy != m_policyMap.end()) {
    policy->AddPolicyTimes(*(defaultPolicy->second.*kind.perPolicy)(*this));
  }
  // Must stay last: it fills what the sources left open, and run earlier it would take up room
  // meant for them.
  kind.fillDefault(*policy, defaultName);
  std::lock_guard<KxCriticalSection> guard(kind.combinedLock);
  // emplace leaves an existing entry alone, so the erase is what lets this build replace one that
  // another thread inserted meanwhile. That thread's caller keeps the policy it was given.
  kind.combined.erase(names);
  kind.combined.emplace(names, policy);
  return policy;
}

// Adds the sources in list order and skips null ones. Each source is built in the form that the
// kind's perPolicy selects.
template <class Object>
void KxPolicySetData::AddTimes(const Kind<Object>& kind, const policyDataList_t& sources, Object& policy) {
  for (KxPolicyData* source : sources) {
    if (source) policy.AddPolicyTimes(*(source->*kind.perPolicy)(*this));
  }
}

// Two or more group policies are merged into one by combineGroups, whose times are then added in a
// single step, instead of being added in turn like addresses or domains.
template <class Object>
void KxPolicySetData::AddGroupTimes(const Kind<Object>& kind, const std::vector<KxWString>& userGroups,
                                    KX_ROLE_ID roleId, Object& policy) {
  typedef typename Kind<Object>::Ref Ref;
  const policyDataList_t groups = GetGroupPolicyData(userGroups, roleId);
  if (groups.empty()) return;
  // A single group needs no merging, so it bypasses the group cache and adds no entry to it.
  if (groups.size() == 1) {
    AddTimes(kind, groups, policy);
    return;
  }
  std::vector<KxWString> names;
  // The key is made from the names of the policy data, not from userGroups, so users in different
  // groups that lead to the same data in the same order share one entry.
  for (const KxPolicyData* g : groups) names.push_back(g->GetName());
  KxWString key;
  BuildCommaString(names, key);
  // Takes groupLock on each call and returns the Ref by value, so nothing touches the map entry
  // once the guard is gone. An empty Ref means a miss.
  auto lookup = [&]() {
    std::lock_guard<KxCriticalSection> guard(kind.groupLock);
    auto it = kind.group.find(key);
    return it == kind.group.end() ? Ref() : it->second;
  };
  Ref found = lookup();
  if (found) {
    policy.AddPolicyTimes(*found);
    return;
  }
  // Owns nothing until a lock is assigned. Declared outside the if so that the build lock is held
  // to the end of the method, past the insertion; released earlier, a waiting thread could miss
  // the entry and build it again.
  std::unique_lock<KxCriticalSection> building;
  if (kind.groupBuildLock) {
    building = std::unique_lock<KxCriticalSection>(*kind.groupBuildLock);
    // If two threads miss the same key, the second waits above, finds the first one's entry here
    // and skips the build. The lock is not per key, so builds for different keys wait for each
    // other too.
    found = lookup();  // built by the thread that held the build lock before
    if (found) {
      policy.AddPolicyTimes(*found);
      return;
    }
  }
  std::vector<Ref> list;
  for (KxPolicyData* g : groups) list.push_back((g->*kind.perPolicy)(*this));
  Ref combined(new Object);
  // Whether the stricter or the looser group policy prevails is decided here, once, and cached
  // with the result, so a cached entry does not follow a later change of the flag.
  kind.combineGroups(*combined, list, m_useMoreRestrictiveBlocking);
  kind.setGroupName(*combined, key);
  {
    std::lock_guard<KxCriticalSection> guard(kind.groupLock);
    // Erased first because emplace would keep an entry inserted by another thread in the meantime,
    // which can happen for kinds without a build lock.
    kind.group.erase(key);
    kind.group.emplace(key, combined);
  }
  policy.AddPolicyTimes(*combined);
}

KxPolicySetData::policyRef_t KxPolicySetData::CreatePolicy(const KxUser& user, const KxInetAddress& addr,
                                                           KxDALTConnection* connection, bool traceRequestEnabled) {
  // The Kind is a temporary that lives until the call returns, which covers the references to it
  // held inside. Its type also selects the template's Object.
  return CreateCombined(WebKind(), user, addr, connection, traceRequestEnabled);
}

KxPolicySetData::protocolPolicyRef_t KxPolicySetData::CreateProtocolPolicy(const KxUser& user,
                                                                           const KxInetAddress& addr,
                                                                           KxDALTConnection* connection,
                                                                           bool traceRequestEnabled) {
  // This kind has no createMessage, so the names are logged only when a cached policy is found.
  return CreateCombined(ProtocolKind(), user, addr, connection, traceRequestEnabled);
}

KxPolicySetData::cloudAppPolicyRef_t KxPolicySetData::CreateCloudAppPolicy(const KxUser& user,
                                                                           const KxInetAddress& addr,
                                                                           KxDALTConnection* connection,
                                                                           bool traceRequestEnabled) {
  return CreateCombined(CloudAppKind(), user, addr, connection, traceRequestEnabled);
}

// These overloads offer the single steps of CreateCombinedLocked for a policy the caller owns.
// They dereference the pointer unchecked, so it must not be null, and the order of the calls, and
// with it the precedence, is the caller's choice.
void KxPolicySetData::AddUserPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxPolicy* policy) {
  AddTimes(WebKind(), policyDataList_t{GetPolicyData(user, roleId)}, *policy);
}
void KxPolicySetData::AddIpNetworkPolicyTimes(const KxInetAddress& addr, KX_ROLE_ID roleId, KxPolicy* policy) {
  AddTimes(WebKind(), GetPolicyData(addr, roleId), *policy);
}
void KxPolicySetData::AddGroupPolicyTimes(const std::vector<KxWString>& groups, KX_ROLE_ID roleId, KxPolicy* policy) {
  // Goes through the group cache like a full build, so with two or more group policies it can add
  // an entry to m_groupPolicyCacheMap.
  AddGroupTimes(WebKind(), groups, roleId, *policy);
}
void KxPolicySetData::AddDomainPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxPolicy* policy) {
  AddTimes(WebKind(), GetDomainPolicyData(user, roleId), *policy);
}

// The type of the last argument picks the overload and with it the kind; the sources are found in
// the same way as for web policies.
void KxPolicySetData::AddUserPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxProtocolPolicy* protocolPolicy) {
  AddTimes(ProtocolKind(), policyDataList_t{GetPolicyData(user, roleId)}, *protocolPolicy);
}
void KxPolicySetData::AddIpNetworkPolicyTimes(const KxInetAddress& addr, KX_ROLE_ID roleId,
                                              KxProtocolPolicy* protocolPolicy) {
  AddTimes(ProtocolKind(), GetPolicyData(addr, roleId), *protocolPolicy);
}
void KxPolicySetData::AddGroupPolicyTimes(const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                                          KxProtocolPolicy* protocolPolicy) {
  // On a cache miss with several groups this waits for m_buildingGroupProtocolCacheLock, so it can
  // block while another thread merges groups.
  AddGroupTimes(ProtocolKind(), groups, roleId, *protocolPolicy);
}
void KxPolicySetData::AddDomainPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxProtocolPolicy* protocolPolicy) {
  AddTimes(ProtocolKind(), GetDomainPolicyData(user, roleId), *protocolPolicy);
}

void KxPolicySetData::AddUserPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, CloudAppPolicy* cloudAppPolicy) {
  AddTimes(CloudAppKind(), policyDataList_t{GetPolicyData(user, roleId)}, *cloudAppPolicy);
}
void KxPolicySetData::AddIpNetworkPolicyTimes(const KxInetAddress& addr, KX_ROLE_ID roleId,
                                              CloudAppPolicy* cloudAppPolicy) {
  AddTimes(CloudAppKind(), GetPolicyData(addr, roleId), *cloudAppPolicy);
}
void KxPolicySetData::AddGroupPolicyTimes(const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                                          CloudAppPolicy* cloudAppPolicy) {
  // Merges and caches like the web version, in m_groupCloudAppCacheMap and without a build lock.
  AddGroupTimes(CloudAppKind(), groups, roleId, *cloudAppPolicy);
}
void KxPolicySetData::AddDomainPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, CloudAppPolicy* cloudAppPolicy) {
  AddTimes(CloudAppKind(), GetDomainPolicyData(user, roleId), *cloudAppPolicy);
}

// Each size is read under that cache's own lock, one after another. While other threads are
// building, the numbers need not belong to the same moment.
KxPolicySetData::CacheSizes KxPolicySetData::GetCacheSizesForTests() {
  auto size = [](const auto& map, KxCriticalSection& lock) {
    std::lock_guard<KxCriticalSection> guard(lock);
    return map.size();
  };
  CacheSizes sizes;
  sizes.combinedPolicy = size(m_combinedPolicyCacheMap, m_combinedPolicyCacheLock);
  sizes.groupPolicy = size(m_groupPolicyCacheMap, m_groupPolicyCacheLock);
  sizes.combinedProtocol = size(m_combinedProtocolCacheMap, m_combinedProtocolCacheLock);
  sizes.groupProtocol = size(m_groupProtocolCacheMap, m_groupProtocolCacheLock);
  sizes.combinedCloudApp = size(m_combinedCloudAppCacheMap, m_combinedCloudAppCacheLock);
  sizes.groupCloudApp = size(m_groupCloudAppCacheMap, m_groupCloudAppCacheLock);
  return sizes;
}
