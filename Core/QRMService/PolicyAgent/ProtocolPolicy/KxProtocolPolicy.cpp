/*
 * Keeps a week of shared rule sets and decides protocol requests from the one in force. While
 * building, CombineWithPolicies overwrites a slot whenever an input has a set for it, whereas
 * AddPolicyTimes and FillInEmptySpaces write only empty slots, so filling belongs last. Lookup
 * picks the slot and the rule, Evaluate turns the rule into a disposition, and Lookup then derives
 * the cache time from that disposition. Printing and inspection both render the list of changes
 * made by GetRuleSetTimes.
 */
#include "KxProtocolPolicy.h"

#include <map>
#include <ostream>
#include <sstream>

#include "KxCommException.h"
#include "KxDate.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxPolicyAgent.h"
#include "KxTime.h"
#include "KxInspector.h"
#include "KxProtocolRuleSet.h"
#include "KxUTF8String.h"
#include "KxWeekSlot.h"

namespace {
const char* const kProtocolPolicyInspectName = "FilteringService.Policies.ProtocolPolicy";
// Indexed by myRuleSetTime::day, so the order must stay Sunday first.
const char* const kDayNames[7] = {"Sun", "Mon", "Tues", "Wed", "Thur", "Fri", "Sat"};
}  // namespace

KxProtocolPolicy::KxProtocolPolicy() : m_bandwidthProxy(NONE), m_pMyRulesByTime(new std::array<KxPolicyDefs::RuleSetRef_t, kSlots>) {
  kstr::diag::KxDiagManager::AddInspectable(kProtocolPolicyInspectName, this);
}

KxProtocolPolicy::~KxProtocolPolicy() { kstr::diag::KxDiagManager::RemoveInspectable(kProtocolPolicyInspectName, this); }

void KxProtocolPolicy::SetRuleSet(const KxTimePeriod& when, const KxPolicyDefs::RuleSetRef_t& ruleSet) {
  (*m_pMyRulesByTime)[KxWeekSlot::Of(when)] = ruleSet;
}

// Sets already present win: when several policies are added in turn, the first to hold a set for a
// slot keeps it.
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

void KxProtocolPolicy::CombineWithPolicies(const std::vector<protocolPolicyRef_t>& newPolicies, bool moreRestrictive) {
  // The key does not contain moreRestrictive, so an entry is valid only while that flag stays the
  // same.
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
      // Compares objects, not names. A set that two policies share counts once, so the slot can
      // still take the one-set path below and needs no copy.
      for (const KxPolicyDefs::RuleSetRef_t& g : ruleSets) seen = seen || g.Get() == r.Get();
      if (seen) continue;
      ruleSets.push_back(r);
      comboNames += r->GetProtocolRuleSetName();
      // Ends each name, so that "A", "BC" and "AB", "C" give different keys. Order counts too,
      // since the first set is the base of the merge.
      comboNames += L"_ _ _";
    }
    if (ruleSets.empty()) continue;
    KxPolicyDefs::RuleSetRef_t& slot = (*m_pMyRulesByTime)[i];
    if (ruleSets.size() == 1) {
      slot = ruleSets.front();
      continue;
    }
    auto it = combos.find(comboNames);
    if (it == combos.end()) {
      // The first set still belongs to its input policy as well; merging into it directly would
      // change that policy.
      KxPolicyDefs::RuleSetRef_t combined(new KxProtocolRuleSet(*ruleSets.front()));
      for (std::size_t n = 1; n < ruleSets.size(); ++n) combined->CombineWithRuleSet(ruleSets[n], moreRestrictive);
      it = combos.emplace(comboNames, combined).first;
    }
    slot = it->second;
  }
}

void KxProtocolPolicy::Lookup(KxInt16 protocolID, KxUInt16 port, const KxInetAddress& destIP, KxProtocolResult& rslt,
                              const KxTimePeriod* currPeriod) const {
  KxDate date;
  KxTime time;
  KxDate::Now(date, time);  // one reading: the slot and the cache time agree
  const int secondsToday = time.GetHours() * 3600 + time.GetMinutes() * 60 + time.GetSeconds();
  const KxTimePeriod now(date.GetDayOfWeek(), time.GetHours(), time.GetMinutes(), time.GetSeconds());
  // A given period moves only the slot. The cache time below still comes from the clock.
  const KxPolicyDefs::RuleSetRef_t& rules = (*m_pMyRulesByTime)[KxWeekSlot::Of(currPeriod ? *currPeriod : now)];
  if (Empty(rules)) return;
  KxDisposition& disp = rslt.m_disp;
  if (protocolID != 0) {
    Evaluate(rules->GetRule(protocolID), rslt);
  } else if (!destIP.IsAnyAddress()) {
    Evaluate(rules->GetRule(destIP), rslt);
    // Evaluate resets the disposition and block flag at its start, so a second call on the same
    // result replaces what the host rule left.
    if (disp.GetLoggingDisposition() == KxDisposition::PROTO_NO_RULE) Evaluate(rules->GetRule(port), rslt);
  } else if (port == 0) {
    // Nothing to look a rule up by: protocol id, log flag and block flag keep the caller's values,
    // but the cache time is still set.
    disp.SetLoggingDisposition(KxDisposition::PROTO_NO_RULE);
  } else {
    Evaluate(rules->GetRule(port), rslt);
  }
  const KxDisposition::eDisposition code = disp.GetLoggingDisposition();
  if (code == KxDisposition::NETWORK_BANDWIDTH_BLOCKED || code == KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED) {
    rslt.m_cacheTime = 0;
  } else {
    // At 10:07:30 the day is 36450 seconds old, 450 into its quarter, which gives 449. The last
    // second of a quarter gives 0, so the value never reaches into the next slot.
    rslt.m_cacheTime = static_cast<KxUInt16>(899 - secondsToday % 900);
  }
}

void KxProtocolPolicy::Evaluate(const KxProtocolRule& rule, KxProtocolResult& rslt) const {
  KxDisposition& disp = rslt.m_disp;
  // Fields are filled in stages. If the usage query throws, the result already says not blocked
  // and carries the protocol id and log flag.
  disp.SetLoggingDisposition(KxDisposition::PROTO_NOT_BLOCKED);
  disp.SetBlockRequest(false);
  rslt.m_protocolID = rule.GetProtocolID();
  // An undefined rule leaves before the log flag is written, so the caller's value stays.
  if (!rule.RuleDefined()) {
    disp.SetLoggingDisposition(KxDisposition::PROTO_NO_RULE);
    return;
  }
  rslt.m_logRequested = rule.GetLogRule();
  if (rule.GetBlockRule() == KxPolicyDefs::BLOCK) {
    disp.SetLoggingDisposition(KxDisposition::PROTO_BLOCKED);
    disp.SetBlockRequest(true);
    return;
  }
  const KxPolicyDefs::KxBandwidthMode mode = rule.GetBWRule();
  if (mode == KxPolicyDefs::NONE) return;

  KxBandwidthUsage_wt usage;
  const KxErrorCode code = m_bandwidthProxy->GetBandwidthUsage(usage);
  // A failed query must not read as no usage.
  if (code != 0) throw KxCommException("Bandwidth usage query failed", code);
  // A protocol the service does not list counts as using 0.
  std::uint64_t protocolUsage = 0;
  for (const KxBandwidth_wt& e : usage.protocolBandwidth) {
    if (e.id == rule.GetProtocolID()) {
      protocolUsage = e.bandwidth;
      break;
    }
  }
  // Recorded before any comparison, so a request that passes carries the usage too.
  disp.SetProtocolBandwidth(static_cast<std::int32_t>(protocolUsage));
  disp.SetNetworkBandwidth(static_cast<std::int32_t>(usage.totalBandwidth));

  KxByte netLimit = rule.GetBWNetValue(), protoLimit = rule.GetBWProtoValue();
  if (rule.GetBWDefault()) {
    KxPolicyAgent* agent = KxPolicyAgent::itself();
    if (!agent) throw KxException("KxProtocolPolicy::Evaluate: no policy agent, startup/shutdown?");
    const KxPolicySetData& data = agent->getData();
    netLimit = static_cast<KxByte>(data.GetDefaultNetworkBandwidth());
    protoLimit = static_cast<KxByte>(data.GetDefaultProtocolBandwidth());
  }
  const KxBlockResponse response(KxPolicyDefs::PERMIT, mode, netLimit, protoLimit, false, KxFileSet_t());
  // Strictly greater blocks: with a limit of 50, usage 50 passes and 51 does not. Network goes
  // first, so when both limits are passed the result names the network.
  if ((mode == KxPolicyDefs::NETWORK || mode == KxPolicyDefs::BOTH) &&
      static_cast<std::int32_t>(netLimit) < disp.GetNetworkBandwidth()) {
    disp.SetBlockRequest(true);
    disp.SetBlockResponse(response);
    disp.SetLoggingDisposition(KxDisposition::NETWORK_BANDWIDTH_BLOCKED);
    return;
  }
  if ((mode == KxPolicyDefs::PROTOCOL || mode == KxPolicyDefs::BOTH) &&
      static_cast<std::int32_t>(protoLimit) < disp.GetProtocolBandwidth()) {
    disp.SetBlockRequest(true);
    disp.SetBlockResponse(response);
    disp.SetLoggingDisposition(KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED);
  }
}

std::vector<KxProtocolPolicy::myRuleSetTime> KxProtocolPolicy::GetRuleSetTimes() const {
  std::vector<myRuleSetTime> times;
  KxWString previous;
  for (int slot = 0; slot < kSlots; ++slot) {
    const KxPolicyDefs::RuleSetRef_t& r = (*m_pMyRulesByTime)[slot];
    const KxWString name = Empty(r) ? KxWString() : r->GetProtocolRuleSetName();
    // Neighbouring slots with different objects of the same name form one stretch. As `previous`
    // starts empty, empty slots at the start of the week give no entry, while a gap after a named
    // set gives one with an empty name.
    if (name == previous) continue;
    // Slot 671 is day 6 with remainder 95: 95 / 4 = 23 hours and 3 quarters, so the time is 2345.
    times.push_back({slot / 96, ((slot % 96) / 4) * 100 + (slot % 4) * 15, name});
    previous = name;
  }
  return times;
}

std::string KxProtocolPolicy::Listing() const {
  std::ostringstream os;
  for (const myRuleSetTime& t : GetRuleSetTimes()) {
    // The time prints as a plain number without leading zeros: 00:15 shows as 15.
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
