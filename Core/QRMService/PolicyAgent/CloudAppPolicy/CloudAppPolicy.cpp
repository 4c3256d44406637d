#include "CloudAppPolicy.h"

#include <map>

#include "KxWeekSlot.h"

int CloudAppPolicy::GetIndex(const KxTimePeriod& period) const { return KxWeekSlot::Of(period); }

void CloudAppPolicy::SetCloudAppSet(const KxTimePeriod& now, const cloudAppSetRef_t& cloudAppSet) {
  m_cloudAppSets[GetIndex(now)] = cloudAppSet;
}

bool CloudAppPolicy::Defined(const KxTime& time, const KxDate& date) const {
  return !Empty(m_cloudAppSets[KxWeekSlot::Of(time, date)]);
}

void CloudAppPolicy::FillInEmptySpaces(const cloudAppSetRef_t& cloudAppSet) {
  for (cloudAppSetRef_t& slot : m_cloudAppSets) {
    if (Empty(slot)) slot = cloudAppSet;
  }
}

void CloudAppPolicy::AddPolicyTimes(const CloudAppPolicy& newPolicy) {
  for (int i = 0; i < periodsInWeek; ++i) {
    if (Empty(m_cloudAppSets[i]) && !Empty(newPolicy.m_cloudAppSets[i])) m_cloudAppSets[i] = newPolicy.m_cloudAppSets[i];
  }
}

void CloudAppPolicy::CombinePolicies(CloudAppPolicy& combinedPolicy, const std::vector<CloudAppPolicyRef_t>& policyList,
                                     bool useMoreRestrictiveBlocking) {
  std::map<KxWString, cloudAppSetRef_t> combined;  // for this call only
  std::vector<cloudAppSetRef_t> sets;
  for (int i = 0; i < periodsInWeek; ++i) {
    sets.clear();
    KxWString key;
    GetCloudAppSetFromPolicies(policyList, i, sets, key);
    if (sets.empty()) continue;
    const KxTimePeriod when(0, 0, 0, static_cast<long>(i) * periodSeconds);
    if (sets.size() == 1) {
      combinedPolicy.SetCloudAppSet(when, sets.front());
      continue;
    }
    auto it = combined.find(key);
    if (it == combined.end()) it = combined.emplace(key, Combine(sets, useMoreRestrictiveBlocking)).first;
    combinedPolicy.SetCloudAppSet(when, it->second);
  }
}

void CloudAppPolicy::GetCloudAppSetFromPolicies(const std::vector<CloudAppPolicyRef_t>& policyList, int periodIndex,
                                                std::vector<cloudAppSetRef_t>& cloudAppSetList,
                                                KxWString& comboNames) {
  for (const CloudAppPolicyRef_t& policy : policyList) {
    if (!policy) continue;
    const cloudAppSetRef_t& s = policy->m_cloudAppSets[periodIndex];
    if (Empty(s)) continue;
    bool seen = false;
    for (const cloudAppSetRef_t& g : cloudAppSetList) seen = seen || g.Get() == s.Get();
    if (seen) continue;
    cloudAppSetList.push_back(s);
    comboNames += s->GetName();
    comboNames += L"_ _ _";
  }
}

cloudAppSetRef_t CloudAppPolicy::Combine(const std::vector<cloudAppSetRef_t>& cloudAppSetList, bool) {
  if (cloudAppSetList.empty()) return cloudAppSetRef_t(new CloudApplicationSet(L"CombineFailure", true));
  return cloudAppSetList.front();
}
