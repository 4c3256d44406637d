#ifndef CLOUDAPPPOLICY_H
#define CLOUDAPPPOLICY_H

#include <vector>

#include "CloudApplicationSet.h"
#include "KxDate.h"
#include "KxLogger.h"
#include "KxTime.h"
#include "KxTimePeriod.h"

// The cloud-application policy of a week: one set per quarter hour (672
// slots, see KxWeekSlot). Built by one thread; once handed out it is only
// read, by any number of threads without a lock. A slot is empty when it
// holds no set object. The combination logs to
// "FilteringService.PolicyAgent.CloudAppPolicy".
class CloudAppPolicy {
 public:
  static constexpr int periodsInWeek = 672;
  static constexpr int periodSeconds = 900;
  typedef KxSmartPointer<CloudAppPolicy, DefaultReaper<CloudAppPolicy> > CloudAppPolicyRef_t;

  CloudAppPolicy() : m_cloudAppSets(periodsInWeek) {}
  explicit CloudAppPolicy(const KxWString& policyName) : m_cloudAppSets(periodsInWeek), m_name(policyName) {}
  virtual ~CloudAppPolicy() = default;
  CloudAppPolicy(const CloudAppPolicy&) = delete;
  CloudAppPolicy& operator=(const CloudAppPolicy&) = delete;

  const KxWString& GetName() const { return m_name; }
  void SetName(const KxWString& name) { m_name = name; }

  // The slot of a time span from the start of the week, 0..671.
  int GetIndex(const KxTimePeriod& period) const;
  // The slot of `now` shares `cloudAppSet` (which may be null).
  void SetCloudAppSet(const KxTimePeriod& now, const cloudAppSetRef_t& cloudAppSet);
  // True when the slot of that local day and time holds a set.
  bool Defined(const KxTime& time, const KxDate& date) const;
  // Every empty slot shares `cloudAppSet`.
  void FillInEmptySpaces(const cloudAppSetRef_t& cloudAppSet);
  // Every empty slot shares the set `newPolicy` holds there, if any.
  void AddPolicyTimes(const CloudAppPolicy& newPolicy);
  // The slot's set decides the disposition; an empty slot leaves it.
  void Lookup(const KxTimePeriod& now, KxDisposition& disp) const;
  // The same for the current local time (day and time from one reading).
  virtual void Lookup(KxDisposition& disp) const;
  // True when the slot holds a set with rules.
  bool HasDispositions(const KxTimePeriod& now) const;
  virtual bool HasDispositions() const;

  // The set of slot 0..671 (empty pointer for an empty slot).
  const cloudAppSetRef_t& GetCloudAppSet(int slot) const { return m_cloudAppSets[slot]; }

  // Fills `combinedPolicy` slot by slot from the policies (in priority
  // order): one set is shared as it is, several are combined by Combine,
  // once per distinct key within this call. Slots empty in every input keep
  // what the target held.
  static void CombinePolicies(CloudAppPolicy& combinedPolicy, const std::vector<CloudAppPolicyRef_t>& policyList,
                              bool useMoreRestrictiveBlocking);
  // Appends the distinct sets (by identity) the policies hold in slot
  // `periodIndex`, and each one's name followed by "_ _ _" to `comboNames`.
  static void GetCloudAppSetFromPolicies(const std::vector<CloudAppPolicyRef_t>& policyList, int periodIndex,
                                         std::vector<cloudAppSetRef_t>& cloudAppSetList, KxWString& comboNames);
  // None: a never-block set "CombineFailure"; one: that set, shared.
  // Several: a copy of the first with each further set merged into it in
  // order (ids, then types, then risk levels), named by CombineNames.
  static cloudAppSetRef_t Combine(const std::vector<cloudAppSetRef_t>& cloudAppSetList,
                                  bool useMoreRestrictiveBlocking);
  // The names joined by ",".
  static KxWString CombineNames(const std::vector<cloudAppSetRef_t>& cloudAppSetList);
  // Merge the source's id, type or risk-level rules into the set being built.
  static void CombineAppBlockResponses(const cloudAppSetRef_t& sourceSet, cloudAppSetRef_t& newCloudAppSet,
                                       bool useMoreRestrictiveBlocking);
  static void CombineAppTypeBlockResponses(const cloudAppSetRef_t& sourceSet, cloudAppSetRef_t& newCloudAppSet,
                                           bool useMoreRestrictiveBlocking);
  static void CombineRiskLevelBlockResponses(const cloudAppSetRef_t& sourceSet, cloudAppSetRef_t& newCloudAppSet,
                                             bool useMoreRestrictiveBlocking);
  typedef CloudApplicationSet::appBlockResponseMap_t appBlockResponseMap_t;
  // Copies the set's CLOUDAPP_BLOCK and CLOUDAPP_PERMIT id rules apart (an
  // id already in an output keeps its rule).
  static void BreakAppBlockMapFromSet(const cloudAppSetRef_t& cloudAppSet, appBlockResponseMap_t& blockOnlyMap,
                                      appBlockResponseMap_t& permitOnlyMap);
  // Drops each id found in both maps from the permit map (most restrictive)
  // or the block map (least restrictive).
  static void CheckConflictAndRemoveApps(appBlockResponseMap_t& blockMap, appBlockResponseMap_t& permitMap,
                                         bool useMoreRestrictiveBlocking);
  // Blocked rules when most restrictive, permitted ones when least: ids of
  // `sourceMap` missing from `newMap` join the built set's id map.
  static void DoAppMapUnion(const appBlockResponseMap_t& sourceMap, const appBlockResponseMap_t& newMap,
                            cloudAppSetRef_t& newCloudAppSet, bool isBlockList, bool useMoreRestrictiveBlocking);
  // Permitted rules when most restrictive, blocked ones when least: ids of
  // `newMap` missing from `sourceMap` leave the built set's id map.
  static void DoAppMapIntersection(const appBlockResponseMap_t& sourceMap, const appBlockResponseMap_t& newMap,
                                   cloudAppSetRef_t& newCloudAppSet, bool isBlockList,
                                   bool useMoreRestrictiveBlocking);

 private:
  static bool Empty(const cloudAppSetRef_t& s) { return s.Get() == nullptr; }
  static KxTimePeriod Now();
  static const kstr::diag::KxLogger& Logger();

  std::vector<cloudAppSetRef_t> m_cloudAppSets;
  KxWString m_name;
};

#endif
