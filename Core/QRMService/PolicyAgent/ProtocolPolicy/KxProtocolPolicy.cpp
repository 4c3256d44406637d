#include "KxProtocolPolicy.h"

#include "KxProtocolRuleSet.h"

KxProtocolPolicy::KxProtocolPolicy() : m_pMyRulesByTime(new std::array<KxPolicyDefs::RuleSetRef_t, kSlots>) {}

KxProtocolPolicy::~KxProtocolPolicy() = default;
