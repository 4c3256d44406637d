/*
 * Finds the policies that apply to a user and an address within one role, and joins their names
 * with commas. An assignment map gives a policy name, and RolePolicy turns that name into an entry
 * of m_policyMap if the role fits. GetPolicyNames obtains the user's groups through WithGroups
 * before it combines the lookups. The lookups take no lock themselves and return pointers into
 * m_policyMap, so a caller must keep the map unchanged while it uses them.
 */
#include "KxDALTConnection.h"
#include "KxPolicyAgent.h"
#include "KxPolicyLoader.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSemReadLock.h"

void KxPolicySetData::GetPolicyNames(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID roleId,
                                     KxWString& names, KxDALTConnection* connection) {
  names.clear();
  WithGroups(user, connection, [&](const std::vector<KxWString>* groups) {
    GetPolicyNamesLocked(user, addr, roleId, names, groups);
  });
}

void KxPolicySetData::NoteLockWait(KxDALTConnection* connection) {
  if (connection) connection->getPolicyDataReadLock();
}

const std::vector<KxWString>* KxPolicySetData::FetchGroups(const KxUser& user, std::vector<KxWString>& groups,
                                                           KxDALTConnection* connection) const {
  groups.clear();
  // Null means that groups play no part, either because the user has no path or because
  // m_hasGroups is false. Without an agent the result is an empty list instead, and the group
  // lookup then finds nothing.
  if (user.getPath().empty() || !m_hasGroups.load()) return nullptr;
  if (connection) connection->getUserGroups();
  if (KxPolicyAgent* agent = KxPolicyAgent::itself()) agent->GetCachedUserGroups(user.getPath(), groups);
  return &groups;
}

void KxPolicySetData::GetPolicyNamesLocked(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID roleId,
                                           KxWString& names, const std::vector<KxWString>* groups) {
  names.clear();
  std::vector<KxWString> found;
  auto collect = [&](const policyDataList_t& list) {
    for (const KxPolicyData* p : list) found.push_back(p->GetName());
  };
  if (const KxPolicyData* own = GetPolicyData(user, roleId)) found.push_back(own->GetName());
  // The user's own policy leads in both cases. With the flag set the rest follow as groups,
  // domains, address; otherwise as address, groups, domains. A policy reached in two ways is
  // listed twice.
  const bool groupsFirst = KxQRMSvrIniParameters::getUserGroupIpPrecedence();
  if (!groupsFirst) collect(GetPolicyData(addr, roleId));
  if (groups) collect(GetGroupPolicyData(*groups, roleId));
  collect(GetDomainPolicyData(user, roleId));
  if (groupsFirst) collect(GetPolicyData(addr, roleId));
  if (!found.empty()) {
    BuildCommaString(found, names);
  } else {
    // With no match the result is the role's prefixed Default name, not an empty string.
    KxPolicyLoader::AddRolePrefix("Default", KxPolicyLoader::CreateRolePrefix(roleId), names);
  }
}

void KxPolicySetData::BuildCommaString(const std::vector<KxWString>& vecStr, KxWString& commaStr) const {
  for (std::size_t i = 0; i < vecStr.size(); ++i) {
    if (i > 0) commaStr += L",";
    commaStr += vecStr[i];
  }
}

KxPolicyData* KxPolicySetData::RolePolicy(const KxWString& name, KX_ROLE_ID roleId) {
  auto it = m_policyMap.find(name);
  // An unknown name and a policy of another role both give null, so callers treat either as no
  // assignment.
  return it != m_policyMap.end() && it->second.GetRoleId() == roleId ? &it->second : nullptr;
}

KxPolicyData* KxPolicySetData::GetPolicyData(const KxUser& user, KX_ROLE_ID roleId) {
  if (user.getPath().empty()) return nullptr;
  auto it = m_userMap.find(user);
  return it == m_userMap.end() ? nullptr : RolePolicy(it->second, roleId);
}

// The exact address comes first, then the ranges that contain it; an exact match does not hide the
// ranges.
std::vector<KxPolicyData*> KxPolicySetData::GetPolicyData(const KxInetAddress& ipAddr, KX_ROLE_ID roleId) {
  policyDataList_t result;
  auto exact = m_ipMap.find(ipAddr);
  if (exact != m_ipMap.end()) {
    if (KxPolicyData* p = RolePolicy(exact->second, roleId)) result.push_back(p);
  }
  m_networkMap.ForEachContaining(ipAddr, [&](const KxNetworkRangeMap::entry_t& e) {
    if (KxPolicyData* p = RolePolicy(e.second, roleId)) result.push_back(p);
    return true;
  });
  return result;
}

std::vector<KxPolicyData*> KxPolicySetData::GetGroupPolicyData(const std::vector<KxWString>& groups,
                                                                KX_ROLE_ID roleId) {
  policyDataList_t result;
  if (m_groupMap.empty()) return result;
  for (const KxWString& group : groups) {
    auto it = m_groupMap.find(group);
    if (it == m_groupMap.end()) continue;
    if (KxPolicyData* p = RolePolicy(it->second, roleId)) result.push_back(p);
  }
  return result;
}

std::vector<KxPolicyData*> KxPolicySetData::GetDomainPolicyData(const KxUser& user, KX_ROLE_ID roleId) {
  policyDataList_t result;
  if (m_domainMap.empty() || user.getPath().empty()) return result;
  for (const KxWString& domain : user.getDomains()) {
    // The key needs the user's directory type and server as well as the domain, so a domain of the
    // same name on another server is a different key.
    auto it = m_domainMap.find(KxDirectoryPath(user.getDSType(), user.getServerName(), domain, KxWString()));
    if (it == m_domainMap.end()) continue;
    if (KxPolicyData* p = RolePolicy(it->second, roleId)) result.push_back(p);
  }
  return result;
}

bool KxPolicySetData::IsPolicyGlobal() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_ipMap.empty() && m_networkMap.empty() && m_userMap.empty() && m_groupMap.empty() && m_domainMap.empty();
}

void KxPolicySetData::AddPolicy(const KxPolicyData& policy) {
  // emplace leaves an existing entry untouched, so the old one has to go first for the new policy
  // to take its place.
  m_policyMap.erase(policy.GetName());
  m_policyMap.emplace(policy.GetName(), policy);
}

bool KxPolicySetData::AssignNetwork(const KxInetAddress& begin_ip, const KxInetAddress& end_ip,
                                    const KxWString& policy) {
  // An unknown policy name is refused before either map changes.
  if (!m_policyMap.count(policy)) return false;
  if (begin_ip == end_ip) {
    m_ipMap[begin_ip] = policy;
  } else {
    m_networkMap.Assign(begin_ip, end_ip, policy);
  }
  return true;
}
