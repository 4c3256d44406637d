/*
 * Fills, merges and reads the quarter-hour slots of a weekly policy. The slots hold shared
 * references, so filling many of them copies no strategy. AddPolicyTimes and FillInEmptySpaces
 * write only to empty slots, so the order of calls decides which strategy stands; once
 * FillInEmptySpaces has set a strategy everywhere, AddPolicyTimes has nothing left to fill.
 */
#include "KxPolicy.h"

#include <map>

#include "KxStrategySet.h"
#include "KxWeekSlot.h"

void KxPolicy::SetStrategy(const KxTimePeriod& when, const strategyRef_t& strategy) {
  (*m_strategies)[KxWeekSlot::Of(when)] = strategy;
}

void KxPolicy::AddPolicyTimes(const KxPolicy& newPolicy) {
  for (int i = 0; i < kSlots; ++i) {
    strategyRef_t& slot = (*m_strategies)[i];
    const strategyRef_t& other = (*newPolicy.m_strategies)[i];
    if (Empty(slot) && !Empty(other)) slot = other;
  }
}

void KxPolicy::FillInEmptySpaces(const strategyRef_t& strategy) {
  for (strategyRef_t& slot : *m_strategies) {
    if (Empty(slot)) slot = strategy;
  }
}

void KxPolicy::Lookup(const std::vector<cKXCategory>& categories, const KxTimePeriod& period, const KxUrl& url,
                      KxDisposition& disposition) const {
  const strategyRef_t& strategy = (*m_strategies)[KxWeekSlot::Of(period)];
  if (!Empty(strategy)) strategy->GetDisposition(categories, url, disposition);
}

void KxPolicy::Lookup(const std::vector<cKXCategory>& categories, const KxUrl& url, KxDisposition& disposition) const {
  KxDate date;
  KxTime time;
  // Day and time from one reading: two could straddle midnight.
  KxDate::Now(date, time);
  Lookup(categories, KxTimePeriod(date.GetDayOfWeek(), time.GetHours(), time.GetMinutes(), time.GetSeconds()), url,
         disposition);
}

bool KxPolicy::Defined(const KxTime& time, const KxDate& date) const {
  return !Empty((*m_strategies)[KxWeekSlot::Of(time, date)]);
}

void KxPolicy::CombinePolicies(KxPolicy& outputPolicy, const std::vector<policyRef_t>& newPolicies,
                               bool useMoreRestrictiveBlocking) {
  std::map<KxWString, strategyRef_t> combined;  // for this call only
  std::vector<strategyRef_t> gathered;
  for (int i = 0; i < kSlots; ++i) {
    gathered.clear();
    KxWString key;
    for (const policyRef_t& policy : newPolicies) {
      if (!policy) continue;
      const strategyRef_t& s = (*policy->m_strategies)[i];
      if (Empty(s)) continue;
      bool seen = false;
      // Compared by object address, so a strategy shared by three policies is gathered once.
      for (const strategyRef_t& g : gathered) seen = seen || g.Get() == s.Get();
      if (seen) continue;
      gathered.push_back(s);
      key += s->GetName();
      key += L"_ _ _";
    }
    if (gathered.empty()) continue;
    // Slot 5 becomes 5 * 900 = 4500 seconds, the quarter hour starting at 01:15 on the first day;
    // slot 671 becomes 603900, the last one of the week.
    const KxTimePeriod when(0, 0, 0, static_cast<long>(i) * 900);
    if (gathered.size() == 1) {
      outputPolicy.SetStrategy(when, gathered.front());
      continue;
    }
    // Slots holding A then B share the key "A_ _ _B_ _ _" and thus one combined object; B then A
    // gets its own.
    auto it = combined.find(key);
    if (it == combined.end()) {
      it = combined.emplace(key, KxStrategySet().Combine(gathered, useMoreRestrictiveBlocking)).first;
    }
    outputPolicy.SetStrategy(when, it->second);
  }
}
