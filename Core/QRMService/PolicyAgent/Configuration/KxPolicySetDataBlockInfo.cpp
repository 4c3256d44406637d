/*
 * Finds which policies apply to a user and a source address right now and records them in a
 * KxPolicyBlockInfo. GetPolicyBlockInfo fixes one date, time and role, then asks the sources in
 * order of precedence; the first with a policy defined at that moment ends the search, and the
 * role's Default policy comes last. The lookups are templates that take a pointer to the
 * KxPolicyData method that builds the policy, so the web and the cloud-application wrappers share
 * one body per source. A lookup writes to info only when it returns true, which is what lets the
 * caller move on to the next source.
 */
#include "KxPolicyAgent.h"
#include "KxPolicyLoader.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxSemReadLock.h"

// When no source matches and the Default policy is missing or not defined now, info keeps what it
// held on entry.
void KxPolicySetData::GetPolicyBlockInfo(const KxUser& user, const KxInetAddress& sourceAddress,
                                         KxPolicyBlockInfo& info) {
  // One clock reading: a date and a time read apart could straddle midnight.
  KxDate d;
  KxTime t;
  KxDate::Now(d, t);
  // Resolved once, ahead of the callback, so the lookups and the Default name below all use the
  // same role.
  const KX_ROLE_ID roleId = KxRoleAgent::itself()->lookup(sourceAddress, user);
  WithGroups(user, nullptr, [&](const std::vector<KxWString>* fetched) {
    // A null list is replaced by an empty one, with which the group lookup returns false. It is
    // static so the reference bound on the next line stays valid without building a vector per
    // call.
    static const std::vector<KxWString> kNone;
    const std::vector<KxWString>& groups = fetched ? *fetched : kNone;
    // The user's own policy wins under either setting of the precedence switch.
    if (GetPolicyBlockInfoUserName(user, roleId, d, t, info)) return;
    // The switch only swaps two pairs: group and domain against address and network. If a user's
    // group and address both have a policy defined now, the group is reported with the switch on
    // and the address with it off. The || chain stops at the first success, so one source fills
    // info.
    if (KxQRMSvrIniParameters::getUserGroupIpPrecedence()) {
      if (GetPolicyBlockInfoGroupName(groups, roleId, d, t, info) ||
          GetPolicyBlockInfoDomainName(user, roleId, d, t, info) ||
          GetPolicyBlockInfoIpName(sourceAddress, roleId, d, t, info) ||
          GetPolicyBlockInfoNetworkName(sourceAddress, roleId, d, t, info)) {
        return;
      }
    } else if (GetPolicyBlockInfoIpName(sourceAddress, roleId, d, t, info) ||
               GetPolicyBlockInfoNetworkName(sourceAddress, roleId, d, t, info) ||
               GetPolicyBlockInfoGroupName(groups, roleId, d, t, info) ||
               GetPolicyBlockInfoDomainName(user, roleId, d, t, info)) {
      return;
    }
    KxWString defaultName;
    // The name carries the role prefix, so the map is searched with it directly instead of going
    // through RolePolicy as the address, network, group and domain lookups do.
    KxPolicyLoader::AddRolePrefix("Default", KxPolicyLoader::CreateRolePrefix(roleId), defaultName);
    auto it = m_policyMap.find(defaultName);
    // Default is reported only while its schedule covers this moment, the same test the other
    // sources have to pass.
    if (it != m_policyMap.end() && it->second.CreatePolicy(*this)->Defined(t, d)) info.SetPolicy(defaultName);
  });
}

template <class Object, class Build>
bool KxPolicySetData::BlockInfoUser(Build build, const KxUser& user, KX_ROLE_ID roleId, const KxDate& d,
                                    const KxTime& t, KxPolicyBlockInfo& info) {
  KxPolicyData* data = GetPolicyData(user, roleId);
  if (!data) return false;
  // build points to a KxPolicyData method such as CreatePolicy; auto takes on whatever policy type
  // it returns, so this body serves more than one kind.
  const auto policy = (data->*build)(*this);
  // Defined takes the time before the date, the reverse of this method's own parameter order.
  if (!policy->Defined(t, d)) return false;
  info.SetPolicy(user, policy->GetName());
  return true;
}

template <class Object, class Build>
bool KxPolicySetData::BlockInfoIp(Build build, const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                                  const KxTime& t, KxPolicyBlockInfo& info) {
  // Looks for an entry of this very address; ranges that contain it are the business of
  // BlockInfoNetwork.
  auto it = m_ipMap.find(addr);
  if (it == m_ipMap.end()) return false;
  // The map entry alone is not enough: there may be no data for it under this role, and the
  // address then counts as having no policy.
  KxPolicyData* data = RolePolicy(it->second, roleId);
  if (!data) return false;
  const auto policy = (data->*build)(*this);
  if (!policy->Defined(t, d)) return false;
  info.SetPolicy(addr, policy->GetName());
  return true;
}

template <class Object, class Build>
bool KxPolicySetData::BlockInfoNetwork(Build build, const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                                       const KxTime& t, KxPolicyBlockInfo& info) {
  bool found = false;
  // The callback returns true to go on to the next containing range and false to stop. If an
  // address lies in two ranges and the first one's policy is not defined now, the second is still
  // tried.
  m_networkMap.ForEachContaining(addr, [&](const KxNetworkRangeMap::entry_t& e) {
    KxPolicyData* data = RolePolicy(e.second, roleId);
    if (!data) return true;
    const auto policy = (data->*build)(*this);
    if (!policy->Defined(t, d)) return true;
    // The key is a pair that identifies the range; both halves are reported, so info names the
    // range that matched and not the address asked for.
    info.SetPolicy(e.first.first, e.first.second, policy->GetName());
    found = true;
    return false;
  });
  return found;
}

// Unlike the user, address and network lookups, this one collects every match. With policies on
// groups A, B and C, of which only B's is undefined now, info receives A and C, in the order of
// the groups argument.
template <class Object, class Build>
bool KxPolicySetData::BlockInfoGroup(Build build, const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                                     const KxDate& d, const KxTime& t, KxPolicyBlockInfo& info) {
  if (m_groupMap.empty()) return false;
  std::vector<std::pair<KxGroup, KxWString> > found;
  for (const KxWString& group : groups) {
    auto it = m_groupMap.find(group);
    if (it == m_groupMap.end()) continue;
    KxPolicyData* data = RolePolicy(it->second, roleId);
    // The policy is built just for the Defined test and dropped at the end of the statement; the
    // name reported is the one stored in the map.
    if (data && (data->*build)(*this)->Defined(t, d)) found.emplace_back(KxGroup(group), it->second);
  }
  if (found.empty()) return false;
  info.SetPolicy(found);
  return true;
}

template <class Object, class Build>
bool KxPolicySetData::BlockInfoDomain(Build build, const KxUser& user, KX_ROLE_ID roleId, const KxDate& d,
                                      const KxTime& t, KxPolicyBlockInfo& info) {
  // A user without a directory path has no domain to look up, and an empty map makes building the
  // keys pointless.
  if (user.getPath().empty() || m_domainMap.empty()) return false;
  std::vector<std::pair<KxDirectoryPath, KxWString> > found;
  for (const KxWString& domain : user.getDomains()) {
    // Directory type and server come from the user, so the keys tried for one user differ only in
    // the domain. All matching domains are collected, as for groups.
    const KxDirectoryPath path(user.getDSType(), user.getServerName(), domain, KxWString());
    auto it = m_domainMap.find(path);
    if (it == m_domainMap.end()) continue;
    KxPolicyData* data = RolePolicy(it->second, roleId);
    if (data && (data->*build)(*this)->Defined(t, d)) found.emplace_back(path, it->second);
  }
  if (found.empty()) return false;
  info.SetPolicy(found);
  return true;
}

// The templates above are defined in this source file, so code elsewhere reaches them through
// plain methods such as these. The five web versions pass CreatePolicy and are the steps
// GetPolicyBlockInfo chains together.
bool KxPolicySetData::GetPolicyBlockInfoUserName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d,
                                                 const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoUser<KxPolicy>(&KxPolicyData::CreatePolicy, user, roleId, d, t, info);
}
bool KxPolicySetData::GetPolicyBlockInfoIpName(const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                                               const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoIp<KxPolicy>(&KxPolicyData::CreatePolicy, addr, roleId, d, t, info);
}
bool KxPolicySetData::GetPolicyBlockInfoNetworkName(const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                                                    const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoNetwork<KxPolicy>(&KxPolicyData::CreatePolicy, addr, roleId, d, t, info);
}
bool KxPolicySetData::GetPolicyBlockInfoGroupName(const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                                                  const KxDate& d, const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoGroup<KxPolicy>(&KxPolicyData::CreatePolicy, groups, roleId, d, t, info);
}
bool KxPolicySetData::GetPolicyBlockInfoDomainName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d,
                                                   const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoDomain<KxPolicy>(&KxPolicyData::CreatePolicy, user, roleId, d, t, info);
}

// The cloud-application versions differ only in the build method passed. Each answers for a single
// source, so the order of precedence is up to the caller.
bool KxPolicySetData::GetCloudAppBlockInfoUserName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d,
                                                   const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoUser<CloudAppPolicy>(&KxPolicyData::CreateCloudAppPolicy, user, roleId, d, t, info);
}
bool KxPolicySetData::GetCloudAppBlockInfoIpName(const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                                                 const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoIp<CloudAppPolicy>(&KxPolicyData::CreateCloudAppPolicy, addr, roleId, d, t, info);
}
bool KxPolicySetData::GetCloudAppBlockInfoNetworkName(const KxInetAddress& addr, KX_ROLE_ID roleId,
                                                      const KxDate& d, const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoNetwork<CloudAppPolicy>(&KxPolicyData::CreateCloudAppPolicy, addr, roleId, d, t, info);
}
bool KxPolicySetData::GetCloudAppBlockInfoGroupName(const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                                                    const KxDate& d, const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoGroup<CloudAppPolicy>(&KxPolicyData::CreateCloudAppPolicy, groups, roleId, d, t, info);
}
bool KxPolicySetData::GetCloudAppBlockInfoDomainName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d,
                                                     const KxTime& t, KxPolicyBlockInfo& info) {
  return BlockInfoDomain<CloudAppPolicy>(&KxPolicyData::CreateCloudAppPolicy, user, roleId, d, t, info);
}
