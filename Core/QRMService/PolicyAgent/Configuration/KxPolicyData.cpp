#include "KxPolicyData.h"

KxPolicyData::KxPolicyData(KX_ROLE_ID roleId) : m_roleId(roleId) {}

KxPolicyData::KxPolicyData(const KxPolicyData& other) : m_roleId(0) { *this = other; }

KxPolicyData& KxPolicyData::operator=(const KxPolicyData& other) {
  if (this == &other) return *this;
  m_name = other.m_name;
  m_periods = other.m_periods;
  m_policy = other.m_policy;
  m_protocolPolicy = other.m_protocolPolicy;
  m_cloudAppPolicy = other.m_cloudAppPolicy;
  m_roleId = other.m_roleId;
  return *this;
}

void KxPolicyData::Load(const Policy_t& policy) {
  m_name = policy.name;
  for (const PolicyPeriod_t& p : policy.periods) {
    period_t period;
    period.days = p.days;
    period.startTime = period_t::ReadTime(p.startTime);
    period.endTime = period_t::ReadTime(p.endTime);
    m_periods.emplace_back(period, AppHttpProto_t(p.cloudApplicationSetName, p.categorySetName, p.protocolSetName));
  }
}

void KxPolicyData::AddPeriod(unsigned long startTime, unsigned long endTime, unsigned char days,
                             const KxWString& cloudAppStratName, const KxWString& httpStratName,
                             const KxWString& protoStratName) {
  period_t period;
  period.days = days;
  period.startTime = startTime;
  period.endTime = endTime;
  m_periods.emplace_back(period, AppHttpProto_t(cloudAppStratName, httpStratName, protoStratName));
}
