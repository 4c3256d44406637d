#include "KxProtocolPolicy.h"

#include <map>
#include <ostream>
#include <sstream>

#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxProtocolRuleSet.h"
#include "KxUTF8String.h"
#include "KxWeekSlot.h"

namespace {
const char* const kProtocolPolicyInspectName = "FilteringService.Policies.ProtocolPolicy";
const char* const kDayNames[7] = {"Sun", "Mon", "Tues", "Wed", "Thur", "Fri", "Sat"};
}  // namespace

KxProtocolPolicy::KxProtocolPolicy() : m_pMyRulesByTime(new std::array<KxPolicyDefs::RuleSetRef_t, kSlots>) {
  kstr::diag::KxDiagManager::AddInspectable(kProtocolPolicyInspectName, this);
}

KxProtocolPolicy::~KxProtocolPolicy() { kstr::diag::KxDiagManager::RemoveInspectable(kProtocolPolicyInspectName, this); }

void KxProtocolPolicy::SetRuleSet(const KxTimePeriod& when, const KxPolicyDefs::RuleSetRef_t& ruleSet) {
  (*m_pMyRulesByTime)[KxWeekSlot::Of(when)] = ruleSet;
}

void KxProtocolPolicy::AddPolicyTimes(const KxProtocolPolicy& newPolicy) {
  for (int i = 0; i < kSlots; ++i) {
    KxPolicyDefs::RuleSetRef_t& slot = (*m_pMyRulesByTime)[i];
    const KxPolicyDefs::RuleSetRef_t& other = (*newPolicy.m_pMyRulesByTime)[i];
    if (Empty(slot) && !Empty(other)) slot = other;
  }
}

void KxProtocolPolicy::FillInEmptySpaces(KxPolicyDefs::RuleSetRef_t ruleSet) {
  for (KxPolicyDefs::RuleSetRef_t& slot : *m_pMyRulesByTime) {
    if (Empty(slot)) slot = ruleSet;
  }
}

void KxProtocolPolicy::CombineWithPolicies(const std::vector<protocolPolicyRef_t>& newPolicies, bool) {
  std::map<KxWString, KxPolicyDefs::RuleSetRef_t> combos;  // for this call only
  std::vector<KxPolicyDefs::RuleSetRef_t> ruleSets;
  for (int i = 0; i < kSlots; ++i) {
    ruleSets.clear();
    KxWString comboNames;
    for (const protocolPolicyRef_t& policy : newPolicies) {
      if (!policy) continue;
      const KxPolicyDefs::RuleSetRef_t& r = (*policy->m_pMyRulesByTime)[i];
      if (Empty(r)) continue;
      bool seen = false;
      for (const KxPolicyDefs::RuleSetRef_t& g : ruleSets) seen = seen || g.Get() == r.Get();
      if (seen) continue;
      ruleSets.push_back(r);
      comboNames += r->GetProtocolRuleSetName();
      comboNames += L"_ _ _";
    }
    if (ruleSets.empty()) continue;
    KxPolicyDefs::RuleSetRef_t& slot = (*m_pMyRulesByTime)[i];
    if (ruleSets.size() == 1) {
      slot = ruleSets.front();
      continue;
    }
    auto it = combos.find(comboNames);
    if (it == combos.end()) it = combos.emplace(comboNames, ruleSets.front()).first;
    slot = it->second;
  }
}

std::vector<KxProtocolPolicy::myRuleSetTime> KxProtocolPolicy::GetRuleSetTimes() const {
  std::vector<myRuleSetTime> times;
  KxWString previous;
  for (int slot = 0; slot < kSlots; ++slot) {
    const KxPolicyDefs::RuleSetRef_t& r = (*m_pMyRulesByTime)[slot];
    const KxWString name = Empty(r) ? KxWString() : r->GetProtocolRuleSetName();
    if (name == previous) continue;
    times.push_back({slot / 96, ((slot % 96) / 4) * 100 + (slot % 4) * 15, name});
    previous = name;
  }
  return times;
}

std::string KxProtocolPolicy::Listing() const {
  std::ostringstream os;
  for (const myRuleSetTime& t : GetRuleSetTimes()) {
    os << "    My protocol rule beginning: " << kDayNames[t.day] << ", at " << t.time << "\t is: " << makeString(t.name)
       << "\n";
  }
  return os.str();
}

void KxProtocolPolicy::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Protocol Policy", level);
  if (level == eDetails) os << Listing();
  os << "Protocol Policy complete\n";
}

void KxProtocolPolicy::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("protocolPolicy", Listing());
}
