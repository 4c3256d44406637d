#ifndef KXPOLICY_H
#define KXPOLICY_H

#include <array>
#include <memory>
#include <vector>

#include "KxDate.h"
#include "KxStrategy.h"
#include "KxTime.h"
#include "KxTimePeriod.h"

// The web policy of a week: one strategy per quarter hour (672 slots, see
// KxWeekSlot). Built by one thread (constructor, SetStrategy,
// AddPolicyTimes, CombinePolicies, FillInEmptySpaces, SetName); once
// handed out it is only read, by any number of threads without a lock.
// A slot is empty when it holds no strategy object.
class KxPolicy {
 public:
  static constexpr int kSlots = 672;
  typedef KxSmartPointer<KxPolicy, DefaultReaper<KxPolicy> > policyRef_t;

  KxPolicy() : m_strategies(new std::array<strategyRef_t, kSlots>) {}
  virtual ~KxPolicy() = default;
  KxPolicy(const KxPolicy&) = delete;
  KxPolicy& operator=(const KxPolicy&) = delete;

  const KxWString& GetName() const { return m_name; }
  void SetName(const KxWString& name) { m_name = name; }

  // The slot of `when` (time from the start of the week) shares `strategy`.
  void SetStrategy(const KxTimePeriod& when, const strategyRef_t& strategy);
  // Every empty slot shares the strategy `newPolicy` holds there, if any.
  void AddPolicyTimes(const KxPolicy& newPolicy);
  // Every empty slot shares `strategy`.
  void FillInEmptySpaces(const strategyRef_t& strategy);
  // The strategy of the period's slot decides; an empty slot leaves
  // `disposition` as it was.
  virtual void Lookup(const std::vector<cKXCategory>& categories, const KxTimePeriod& period, const KxUrl& url,
                      KxDisposition& disposition) const;
  // The same at the current local day and time (one clock reading).
  virtual void Lookup(const std::vector<cKXCategory>& categories, const KxUrl& url, KxDisposition& disposition) const;
  // True when the slot of that local day and time holds a strategy.
  bool Defined(const KxTime& time, const KxDate& date) const;
  // The strategy of slot 0..671 (empty pointer for an empty slot).
  const strategyRef_t& GetStrategy(int slot) const { return (*m_strategies)[slot]; }

  // Writes into `outputPolicy`, slot by slot, the combination of the
  // strategies the given policies hold there (each distinct object once, in
  // vector order): one strategy is shared as it is, several are combined by
  // KxStrategySet, once per distinct list of names within this call. Slots
  // empty in every input keep what the output held.
  static void CombinePolicies(KxPolicy& outputPolicy, const std::vector<policyRef_t>& newPolicies,
                              bool useMoreRestrictiveBlocking);

 private:
  static bool Empty(const strategyRef_t& s) { return s.Get() == nullptr; }

  std::unique_ptr<std::array<strategyRef_t, kSlots> > m_strategies;
  KxWString m_name;
};

#endif
