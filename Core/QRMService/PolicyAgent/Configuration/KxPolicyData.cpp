/*
 * Holds a policy's periods and turns them on demand into week objects for web categories,
 * protocols and cloud applications. Load and AddPeriod append periods that carry set names. The
 * three Create methods hand Build a cache member, the name to read and small functions to look up
 * and store a set, and Build does the shared work under m_lock. Periods must be in place before
 * the first Create call of a kind, since the built object does not pick up later ones.
 */
#include "KxPolicyData.h"

#include <mutex>

#include "KxPolicySetData.h"
#include "KxProtocolRuleSet.h"

KxPolicyData::KxPolicyData(KX_ROLE_ID roleId) : m_roleId(roleId) {}

// Role 0 is a placeholder that the assignment replaces at once. The new object gets a fresh
// m_lock, as operator= does not touch the lock.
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

template <class Object, class Lookup, class Store, class Finish>
KxSmartPointer<Object, DefaultReaper<Object> > KxPolicyData::Build(KxSmartPointer<Object, DefaultReaper<Object> >& cached,
                                                                   KxWString AppHttpProto_t::*name, Lookup lookup,
                                                                   Store store, Finish finish) {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  if (cached) return cached;
  KxSmartPointer<Object, DefaultReaper<Object> > built(new Object);
  for (const auto& [period, names] : m_periods) {
    const auto set = lookup(names.*name);
    // A period places nothing when its set is unknown or its end is not after its start. Times do
    // not wrap past midnight: 22:00 to 06:00 (79200 to 21600) is skipped.
    if (!set.Get() || period.startTime >= period.endTime) continue;
    for (int day = 0; day < 7; ++day) {
      // A mask of 0x3E has bits 1 to 5 set and so places the period on Monday to Friday.
      if (!(period.days & (1u << day))) continue;
      // Steps by 900 seconds from the start: for 08:00 to 09:00, t takes 28800, 29700, 30600 and
      // 31500, and stops at 32400.
      for (std::uint64_t t = period.startTime; t < period.endTime; t += 900) {
        store(*built, KxTimePeriod(day, 0, 0, static_cast<long>(t)), set);
      }
    }
  }
  finish(*built);
  cached = built;
  return cached;
}

KxSmartPointer<KxPolicy, DefaultReaper<KxPolicy> > KxPolicyData::CreatePolicy(const KxPolicySetData& data) {
  return Build(
      m_policy, &AppHttpProto_t::m_categorySetName, [&](const KxWString& n) { return data.GetKxStrategy(n); },
      [](KxPolicy& p, const KxTimePeriod& when, const strategyRef_t& s) { p.SetStrategy(when, s); },
      [&](KxPolicy& p) { p.SetName(m_name); });
}

KxSmartPointer<KxProtocolPolicy, DefaultReaper<KxProtocolPolicy> > KxPolicyData::CreateProtocolPolicy(
    const KxPolicySetData& data) {
  return Build(
      m_protocolPolicy, &AppHttpProto_t::m_protocolSetName,
      [&](const KxWString& n) { return data.GetProtocolRuleSet(n); },
      [](KxProtocolPolicy& p, const KxTimePeriod& when, const KxPolicyDefs::RuleSetRef_t& r) { p.SetRuleSet(when, r); },
      [](KxProtocolPolicy&) {});
}

KxSmartPointer<CloudAppPolicy, DefaultReaper<CloudAppPolicy> > KxPolicyData::CreateCloudAppPolicy(
    const KxPolicySetData& data) {
  return Build(
      m_cloudAppPolicy, &AppHttpProto_t::m_cloudAppSetName,
      [&](const KxWString& n) { return data.GetCloudApplicationSet(n); },
      [](CloudAppPolicy& p, const KxTimePeriod& when, const cloudAppSetRef_t& s) { p.SetCloudAppSet(when, s); },
      [&](CloudAppPolicy& p) { p.SetName(m_name); });
}
