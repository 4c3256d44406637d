/*
 * Keeps the rule lists given to the policy service for tests to read back. A list is stored before
 * the scripted code is looked up, so one answered with an error is kept too.
 */
#include "KxSimPolicyConfiguration.h"

KxSimPolicyConfiguration& KxSimPolicyConfiguration::Instance() {
  static KxSimPolicyConfiguration* s = new KxSimPolicyConfiguration();
  return *s;
}

int KxSimPolicyConfiguration::SetProtocolCacheRules(const ProtocolCacheRuleList_wt& rules) {
  // Only the length enters the call text: three rules give "SetProtocolCacheRules 3".
  Record("SetProtocolCacheRules " + std::to_string(rules.size()));
  {
    std::lock_guard<std::mutex> g(m_listMutex);
    m_lists.push_back(rules);
  }
  return static_cast<int>(Code("SetProtocolCacheRules"));
}

std::vector<ProtocolCacheRuleList_wt> KxSimPolicyConfiguration::Lists() {
  std::lock_guard<std::mutex> g(m_listMutex);
  return m_lists;
}

void KxSimPolicyConfiguration::Reset() {
  KxSimService<KxPolicyConfigurationBase>::Reset();
  std::lock_guard<std::mutex> g(m_listMutex);
  m_lists.clear();
}
