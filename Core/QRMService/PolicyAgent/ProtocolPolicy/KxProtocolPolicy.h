#ifndef KXPROTOCOLPOLICY_H
#define KXPROTOCOLPOLICY_H

#include <array>
#include <memory>

#include "KxPolicyDefs.h"
#include "KxWString.h"

// The protocol policy of a week: one rule set per quarter hour (672 slots).
class KxProtocolPolicy {
 public:
  static constexpr int kSlots = 672;
  KxProtocolPolicy();
  // Out of line: the rule sets are complete only there.
  virtual ~KxProtocolPolicy();
  KxProtocolPolicy(const KxProtocolPolicy&) = delete;
  KxProtocolPolicy& operator=(const KxProtocolPolicy&) = delete;

  const KxWString& GetName() const { return m_policyName; }
  void SetName(const KxWString& name) { m_policyName = name; }

 private:
  std::unique_ptr<std::array<KxPolicyDefs::RuleSetRef_t, kSlots> > m_pMyRulesByTime;
  KxWString m_policyName;
};

#endif
