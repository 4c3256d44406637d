/*
 * Maps a moment to one of the week's quarter-hour slots and lets the set held there decide, and
 * merges several policies into one. Slots hold shared pointers, so one set can serve many slots
 * and policies. CombinePolicies gathers the distinct sets of a slot, shares a lone one and passes
 * several to Combine, which merges into a copy so that the inputs stay unchanged. Most restrictive
 * merging keeps what either side blocks; least restrictive merging keeps only what both block.
 * Earlier policies win where two rules agree in mode but differ in detail.
 */
#include "CloudAppPolicy.h"

#include <map>

#include "KxUTF8String.h"
#include "KxWeekSlot.h"

namespace {
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
}  // namespace

// Built on first use, so logging does not depend on the initialization order of other static
// objects.
const kstr::diag::KxLogger& CloudAppPolicy::Logger() {
  static const kstr::diag::KxLogger logger("FilteringService.PolicyAgent.CloudAppPolicy");
  return logger;
}

// The day of the week becomes the day count, which makes the result a span from the start of the
// week, as GetIndex expects.
KxTimePeriod CloudAppPolicy::Now() {
  KxDate date;
  KxTime time;
  KxDate::Now(date, time);  // one reading: two could straddle midnight
  return KxTimePeriod(date.GetDayOfWeek(), time.GetHours(), time.GetMinutes(), time.GetSeconds());
}

void CloudAppPolicy::Lookup(const KxTimePeriod& now, KxDisposition& disp) const {
  // Bound by reference, not copied; this relies on the slots no longer changing once the policy is
  // handed out.
  const cloudAppSetRef_t& set = m_cloudAppSets[GetIndex(now)];
  if (!Empty(set)) set->GetDisposition(disp);
}

void CloudAppPolicy::Lookup(KxDisposition& disp) const { Lookup(Now(), disp); }

bool CloudAppPolicy::HasDispositions(const KxTimePeriod& now) const {
  const cloudAppSetRef_t& set = m_cloudAppSets[GetIndex(now)];
  // A slot can hold a set without rules, so an occupied slot alone is not enough for true.
  return !Empty(set) && set->HasDispositions();
}

// Reads the clock on its own. A later Lookup(disp) may fall into the next slot, for instance
// 09:14:59 here and 09:15:00 there; pass one `now` to the timed overloads when both answers must
// match.
bool CloudAppPolicy::HasDispositions() const { return HasDispositions(Now()); }

// Example: day 2 at 10:20:00 is 2 * 96 slots plus 37200 / 900 = 41, so slot 233.
int CloudAppPolicy::GetIndex(const KxTimePeriod& period) const { return KxWeekSlot::Of(period); }

void CloudAppPolicy::SetCloudAppSet(const KxTimePeriod& now, const cloudAppSetRef_t& cloudAppSet) {
  // Replaces whatever the slot held; a null pointer makes it empty again.
  m_cloudAppSets[GetIndex(now)] = cloudAppSet;
}

bool CloudAppPolicy::Defined(const KxTime& time, const KxDate& date) const {
  return !Empty(m_cloudAppSets[KxWeekSlot::Of(time, date)]);
}

// Belongs after the scheduled slots are set. Once a non-null set has been filled in, no slot is
// empty and a later AddPolicyTimes adds nothing.
void CloudAppPolicy::FillInEmptySpaces(const cloudAppSetRef_t& cloudAppSet) {
  for (cloudAppSetRef_t& slot : m_cloudAppSets) {
    if (Empty(slot)) slot = cloudAppSet;
  }
}

// The first policy to claim a slot keeps it, so call this in priority order. The sets are shared,
// not copied.
void CloudAppPolicy::AddPolicyTimes(const CloudAppPolicy& newPolicy) {
  for (int i = 0; i < periodsInWeek; ++i) {
    if (Empty(m_cloudAppSets[i]) && !Empty(newPolicy.m_cloudAppSets[i])) m_cloudAppSets[i] = newPolicy.m_cloudAppSets[i];
  }
}

void CloudAppPolicy::CombinePolicies(CloudAppPolicy& combinedPolicy, const std::vector<CloudAppPolicyRef_t>& policyList,
                                     bool useMoreRestrictiveBlocking) {
  // Combined sets by key. Slots with the same sets in the same order share one merged object
  // instead of repeating the merge.
  std::map<KxWString, cloudAppSetRef_t> combined;  // for this call only
  std::vector<cloudAppSetRef_t> sets;
  for (int i = 0; i < periodsInWeek; ++i) {
    sets.clear();
    KxWString key;
    GetCloudAppSetFromPolicies(policyList, i, sets, key);
    if (sets.empty()) continue;
    // The inverse of GetIndex: slot 41 gives 36900 s, which is 10:15:00 on the first day and maps
    // back to 41. The largest span is 671 * 900 = 603900 s.
    const KxTimePeriod when(0, 0, 0, static_cast<long>(i) * periodSeconds);
    // No merge is needed, so the slot shares the original object under its own name.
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
    // Null policies in the list are skipped.
    if (!policy) continue;
    const cloudAppSetRef_t& s = policy->m_cloudAppSets[periodIndex];
    if (Empty(s)) continue;
    // Compared by object, not by name. Two policies sharing one set count once, so CombinePolicies
    // can still take its single-set path.
    bool seen = false;
    for (const cloudAppSetRef_t& g : cloudAppSetList) seen = seen || g.Get() == s.Get();
    if (seen) continue;
    cloudAppSetList.push_back(s);
    comboNames += s->GetName();
    // Follows each name, so "A" and "B" give "A_ _ _B_ _ _"; without it the names "AB", "C" and
    // "A", "BC" would make the same key.
    comboNames += L"_ _ _";
  }
}

cloudAppSetRef_t CloudAppPolicy::Combine(const std::vector<cloudAppSetRef_t>& cloudAppSetList,
                                         bool useMoreRestrictiveBlocking) {
  // CombinePolicies comes here with at least two sets; this case and the next serve direct
  // callers.
  if (cloudAppSetList.empty()) return cloudAppSetRef_t(new CloudApplicationSet(L"CombineFailure", true));
  if (cloudAppSetList.size() == 1) return cloudAppSetList.front();
  // The first set may be in use by other slots and policies, so the merge works on a copy.
  cloudAppSetRef_t combined(new CloudApplicationSet(*cloudAppSetList.front()));
  // Each round merges into the result of the earlier ones, so list order decides whose rule
  // details survive.
  for (std::size_t i = 1; i < cloudAppSetList.size(); ++i) {
    CombineAppBlockResponses(cloudAppSetList[i], combined, useMoreRestrictiveBlocking);
    CombineAppTypeBlockResponses(cloudAppSetList[i], combined, useMoreRestrictiveBlocking);
    CombineRiskLevelBlockResponses(cloudAppSetList[i], combined, useMoreRestrictiveBlocking);
  }
  // Renamed only after the merges, so their log lines do not show the joined name.
  combined->SetName(CombineNames(cloudAppSetList));
  return combined;
}

KxWString CloudAppPolicy::CombineNames(const std::vector<cloudAppSetRef_t>& cloudAppSetList) {
  KxWString names;
  for (std::size_t i = 0; i < cloudAppSetList.size(); ++i) {
    if (i != 0) names += L",";
    names += cloudAppSetList[i]->GetName();
  }
  return names;
}

// A rule with any other blocking mode lands in neither map, so a rebuild in
// CombineAppBlockResponses leaves it out of the built set.
void CloudAppPolicy::BreakAppBlockMapFromSet(const cloudAppSetRef_t& cloudAppSet, appBlockResponseMap_t& blockOnlyMap,
                                             appBlockResponseMap_t& permitOnlyMap) {
  for (const auto& rule : cloudAppSet->GetAppBlockMap()) {
    if (rule.second.BlockingMode() == KxPolicyDefs::CLOUDAPP_BLOCK) {
      blockOnlyMap.emplace(rule.first, rule.second);
    } else if (rule.second.BlockingMode() == KxPolicyDefs::CLOUDAPP_PERMIT) {
      permitOnlyMap.emplace(rule.first, rule.second);
    }
  }
}

// The two maps come from opposite sides of a merge. Only the losing map is changed while the other
// is walked, so the iteration stays valid.
void CloudAppPolicy::CheckConflictAndRemoveApps(appBlockResponseMap_t& blockMap, appBlockResponseMap_t& permitMap,
                                                bool useMoreRestrictiveBlocking) {
  if (useMoreRestrictiveBlocking) {
    for (const auto& rule : blockMap) {
      if (permitMap.erase(rule.first) != 0) {
        DIAG_LOG(Logger(), LV_DEBUG, "Doing most restrictive, removing app ID:" << rule.first << " from the permit map");
      }
    }
  } else {
    for (const auto& rule : permitMap) {
      if (blockMap.erase(rule.first) != 0) {
        DIAG_LOG(Logger(), LV_DEBUG, "Doing least restrictive, removing app ID:" << rule.first << " from the block map");
      }
    }
  }
}

void CloudAppPolicy::DoAppMapUnion(const appBlockResponseMap_t& sourceMap, const appBlockResponseMap_t& newMap,
                                   cloudAppSetRef_t& newCloudAppSet, bool isBlockList,
                                   bool useMoreRestrictiveBlocking) {
  // Lets one call pattern serve both modes: the call goes on for blocked rules when most
  // restrictive and for permitted rules when least restrictive.
  if (isBlockList != useMoreRestrictiveBlocking) return;
  appBlockResponseMap_t& target = newCloudAppSet->GetAppBlockMap();
  for (const auto& rule : sourceMap) {
    // An id already in the target keeps its rule there, so the set merged earlier wins.
    if (newMap.count(rule.first) != 0 || !target.emplace(rule.first, rule.second).second) continue;
    DIAG_LOG(Logger(), LV_DEBUG,
             "For app map, inserting the target using the item in source set:"
                 << rule.first << ", most restrictive =" << (useMoreRestrictiveBlocking ? 1 : 0)
                 << ", isBlockList=" << (isBlockList ? 1 : 0));
  }
}

void CloudAppPolicy::DoAppMapIntersection(const appBlockResponseMap_t& sourceMap, const appBlockResponseMap_t& newMap,
                                          cloudAppSetRef_t& newCloudAppSet, bool isBlockList,
                                          bool useMoreRestrictiveBlocking) {
  // The opposite condition to DoAppMapUnion, so for a given list and mode exactly one of the two
  // acts.
  if (isBlockList == useMoreRestrictiveBlocking) return;
  appBlockResponseMap_t& target = newCloudAppSet->GetAppBlockMap();
  // Walks the separate `newMap`, not the target, so erasing from the target does not disturb the
  // loop.
  for (const auto& rule : newMap) {
    if (sourceMap.count(rule.first) != 0) continue;
    target.erase(rule.first);
    DIAG_LOG(Logger(), LV_DEBUG,
             "For app map, removing:" << rule.first << " from the target" << ", most restrictive ="
                                      << (useMoreRestrictiveBlocking ? 1 : 0)
                                      << ", isBlockList =" << (isBlockList ? 1 : 0));
  }
}

// Most restrictive example: the source blocks 1 and permits 2, the target permits 1, 2 and 3. The
// conflict step takes 1 from the target's permits and the rebuild leaves 2 and 3. The intersection
// removes 3, which the source does not permit, and the union adds the block of 1. The result
// blocks 1 and permits 2.
void CloudAppPolicy::CombineAppBlockResponses(const cloudAppSetRef_t& sourceSet, cloudAppSetRef_t& newCloudAppSet,
                                              bool useMoreRestrictiveBlocking) {
  appBlockResponseMap_t sourceBlock, sourcePermit, targetBlock, targetPermit;
  BreakAppBlockMapFromSet(sourceSet, sourceBlock, sourcePermit);
  BreakAppBlockMapFromSet(newCloudAppSet, targetBlock, targetPermit);
  // Both directions are needed, since either side may hold the block. With ids settled here, the
  // steps below can treat permits and blocks separately.
  CheckConflictAndRemoveApps(sourceBlock, targetPermit, useMoreRestrictiveBlocking);
  CheckConflictAndRemoveApps(targetBlock, sourcePermit, useMoreRestrictiveBlocking);
  appBlockResponseMap_t& target = newCloudAppSet->GetAppBlockMap();
  // The sizes differ when a rule of the target lost a conflict or has another mode. The rebuild
  // must come before the unions: a losing rule left in the target would make their emplace fail
  // and keep the wrong mode.
  if (targetPermit.size() + targetBlock.size() != target.size()) {
    target.clear();
    target.insert(targetPermit.begin(), targetPermit.end());
    target.insert(targetBlock.begin(), targetBlock.end());
    DIAG_LOG(Logger(), LV_DEBUG, "Rebuilding app block map in set:" << makeString(newCloudAppSet->GetName()));
  }
  const std::string source = makeString(sourceSet->GetName()), built = makeString(newCloudAppSet->GetName());
  DIAG_LOG(Logger(), LV_DEBUG, "Combining:" << source << ", with:" << built << ", for permitted apps");
  // Two of these four calls take effect: permit intersection and block union when most
  // restrictive, permit union and block intersection when least.
  DoAppMapIntersection(sourcePermit, targetPermit, newCloudAppSet, false, useMoreRestrictiveBlocking);
  DoAppMapUnion(sourcePermit, targetPermit, newCloudAppSet, false, useMoreRestrictiveBlocking);
  DIAG_LOG(Logger(), LV_DEBUG, "Combining:" << source << ", with:" << built << ", for blocked apps");
  DoAppMapUnion(sourceBlock, targetBlock, newCloudAppSet, true, useMoreRestrictiveBlocking);
  DoAppMapIntersection(sourceBlock, targetBlock, newCloudAppSet, true, useMoreRestrictiveBlocking);
}

// Type rules are merged by presence alone, with no split by mode: most restrictive gives the
// union, least restrictive the intersection. A type on both sides keeps the target's response.
void CloudAppPolicy::CombineAppTypeBlockResponses(const cloudAppSetRef_t& sourceSet, cloudAppSetRef_t& newCloudAppSet,
                                                  bool useMoreRestrictiveBlocking) {
  const CloudApplicationSet::typeBlockResponseMap_t& source = sourceSet->GetTypeBlockMap();
  CloudApplicationSet::typeBlockResponseMap_t& target = newCloudAppSet->GetTypeBlockMap();
  const std::string sourceName = makeString(sourceSet->GetName()), builtName = makeString(newCloudAppSet->GetName());
  if (useMoreRestrictiveBlocking) {
    for (const auto& rule : source) {
      if (!target.emplace(rule.first, rule.second).second) continue;
      DIAG_LOG(Logger(), LV_DEBUG,
               "Combining:" << sourceName << " with:" << builtName
                            << " for app type map, inserting the target using the item in source set:"
                            << makeString(rule.first) << ", most restrictive =" << 1);
    }
    return;
  }
  for (auto it = target.begin(); it != target.end();) {
    if (source.count(it->first) != 0) {
      ++it;
      continue;
    }
    // No blank before "from": the line is kept as operators know it.
    DIAG_LOG(Logger(), LV_DEBUG,
             "Combining:" << sourceName << " with:" << builtName << " for app type map, removing item:"
                          << makeString(it->first) << "from target" << ", most restrictive =" << 0);
    // Erased after the log line, which still reads the key; erase returns the next valid position.
    it = target.erase(it);
  }
}

void CloudAppPolicy::CombineRiskLevelBlockResponses(const cloudAppSetRef_t& sourceSet,
                                                    cloudAppSetRef_t& newCloudAppSet,
                                                    bool useMoreRestrictiveBlocking) {
  const CloudApplicationSet::riskLevelBlockResponseMap_t& source = sourceSet->GetRiskLevelBlockMap();
  CloudApplicationSet::riskLevelBlockResponseMap_t& target = newCloudAppSet->GetRiskLevelBlockMap();
  // The merge is defined for at most one rule a side. With more, the target's risk-level rules
  // stay as they are, while the id and type merges of Combine still stand.
  if (source.size() > 1 || target.size() > 1) {
    DIAG_LOG(Logger(), LV_ERROR,
             "Unexpected disposition map size, source: " << source.size() << ", " << "target: " << target.size()
                                                         << ", will not do combination");
    return;
  }
  const std::string sourceName = makeString(sourceSet->GetName()), builtName = makeString(newCloudAppSet->GetName());
  // When both sides hold a rule, neither branch applies and the target's rule stays in both modes;
  // the levels are not compared.
  if (source.size() == 1 && target.empty() && useMoreRestrictiveBlocking) {
    target.insert(*source.begin());
    DIAG_LOG(Logger(), LV_DEBUG,
             "Combining:" << sourceName << " with:" << builtName
                          << " for risk level map, updating the target using the first item in source set"
                          << ", most restrictive =" << 1);
  } else if (source.empty() && !useMoreRestrictiveBlocking) {
    // Least restrictive keeps a rule only if both sides have one, so a source without any empties
    // the target.
    target.clear();
    DIAG_LOG(Logger(), LV_DEBUG,
             "Combining:" << sourceName << " with:" << builtName << " for risk level map, clearing target, most restrictive ="
                          << 0);
  }
}
