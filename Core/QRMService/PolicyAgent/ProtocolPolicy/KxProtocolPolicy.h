#ifndef KXPROTOCOLPOLICY_H
#define KXPROTOCOLPOLICY_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "KxBandwidthServiceBase.h"
#include "KxBasicTypes.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxPolicyDefs.h"
#include "KxPrintSelf.h"
#include "KxProtocolResult.h"
#include "KxSmartProxy.h"
#include "KxTimePeriod.h"
#include "KxWString.h"

// The protocol policy of a week: one rule set per quarter hour (672 slots,
// see KxWeekSlot). Built by one thread (constructor, SetPolicyName,
// SetRuleSet, AddPolicyTimes, CombineWithPolicies, FillInEmptySpaces);
// once handed out it is only read. A slot is empty when it holds no rule
// set object. Lookup may run on any number of threads at once; the
// bandwidth proxy is bound once, on the first rule with a bandwidth limit.
// Every policy registers for inspection under
// "FilteringService.Policies.ProtocolPolicy" and removes only its own
// entry when destroyed.
class KxProtocolRule;

class KxProtocolPolicy : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static constexpr int kSlots = 672;
  typedef KxSmartPointer<KxProtocolPolicy, DefaultReaper<KxProtocolPolicy> > protocolPolicyRef_t;

  // One entry of the week's listing: where a new rule set begins.
  struct myRuleSetTime {
    int day;   // 0 Sunday
    int time;  // hours * 100 + minutes
    KxWString name;
  };

  KxProtocolPolicy();
  ~KxProtocolPolicy() override;
  KxProtocolPolicy(const KxProtocolPolicy&) = delete;
  KxProtocolPolicy& operator=(const KxProtocolPolicy&) = delete;

  const KxWString& GetPolicyName() const { return m_policyName; }
  void SetPolicyName(const KxWString& name) { m_policyName = name; }

  // The slot of `when` (time from the start of the week) shares `ruleSet`.
  void SetRuleSet(const KxTimePeriod& when, const KxPolicyDefs::RuleSetRef_t& ruleSet);
  // Every empty slot shares the rule set `newPolicy` holds there, if any.
  void AddPolicyTimes(const KxProtocolPolicy& newPolicy);
  // Every empty slot shares `ruleSet`.
  void FillInEmptySpaces(KxPolicyDefs::RuleSetRef_t ruleSet);
  // Fills this policy slot by slot from the policies' rule sets (each
  // distinct object once, in vector order): one is shared as it is; several
  // give a copy of the first merged with the others in order
  // (CombineWithRuleSet), memoised per distinct list of names within this
  // call. Inputs are not changed. Slots empty in every input are left alone.
  void CombineWithPolicies(const std::vector<protocolPolicyRef_t>& newPolicies, bool moreRestrictive);
  // Decides a request into `rslt` for the time `currPeriod` in the week, or
  // now when null: the rule by protocol id, else by destination host, then
  // port; an empty slot leaves `rslt` as it is. The cache time runs to the
  // end of the current quarter hour (0 after a bandwidth block).
  // KxCommException of the bandwidth service and the exception of a missing
  // policy set (default bandwidths) pass to the caller.
  void Lookup(KxInt16 protocolID, KxUInt16 port, const KxInetAddress& destIP, KxProtocolResult& rslt,
              const KxTimePeriod* currPeriod) const;
  // Applies one rule: blocked, logged, and for bandwidth rules compared with
  // the live usage (in percent, against the 8-bit limits).
  void Evaluate(const KxProtocolRule& rule, KxProtocolResult& rslt) const;
  // Tests: releases the bandwidth proxy; the next use binds anew.
  void CloseBandwidthProxyForTests() { m_bandwidthProxy.Close(); }

  // The rule set of slot 0..671 (empty pointer for an empty slot).
  const KxPolicyDefs::RuleSetRef_t& GetRuleSet(int slot) const { return (*m_pMyRulesByTime)[slot]; }

  // Where the rule set changes along the week, from slot 0.
  std::vector<myRuleSetTime> GetRuleSetTimes() const;
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // Reports the week's listing under "protocolPolicy".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  static bool Empty(const KxPolicyDefs::RuleSetRef_t& r) { return r.Get() == nullptr; }
  std::string Listing() const;

  mutable KxSmartProxy<KxBandwidthServiceBase> m_bandwidthProxy;
  std::unique_ptr<std::array<KxPolicyDefs::RuleSetRef_t, kSlots> > m_pMyRulesByTime;
  KxWString m_policyName;
};

#endif
