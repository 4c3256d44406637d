/*
 * Turns a policy record into the rule for one protocol and folds a second rule into it, towards
 * either the stricter or the laxer outcome. A merge settles the log flag first and the block mode
 * next. When either side is BLOCK it ends there, and otherwise it goes on to combine the bandwidth
 * modes and thresholds. The merged result stays in the rule the call was made on, and the other
 * rule is only read.
 */
#include "KxProtocolRule.h"

#include <algorithm>
#include <ostream>

void KxProtocolRule::Load(const ProtocolBlocking_t& record) {
  m_logRule = record.log;
  const std::uint8_t blocking = record.blockingInfo.blocking;
  m_blockRule = blocking == KxPolicyDefs::BLOCK || blocking == KxPolicyDefs::PERMIT
                    ? static_cast<KxPolicyDefs::KxBlockingMode>(blocking)
                    : KxPolicyDefs::CONTINUE;
  m_bwDefault = record.blockingInfo.useDefaultBandwidth;
  const KxByte v = record.blockingInfo.bandwidthBlockingValue;
  // Only the thresholds a mode uses are written. Mode 7 with value 9 matches no case, so a fresh
  // rule stays at NONE with both thresholds 0.
  switch (record.blockingInfo.bandwidthBlocking) {
    case KxPolicyDefs::NONE:
      m_bwRule = KxPolicyDefs::NONE;
      break;
    case KxPolicyDefs::PROTOCOL:
      m_bwRule = KxPolicyDefs::PROTOCOL;
      m_bwProtoValue = v;
      break;
    case KxPolicyDefs::NETWORK:
      m_bwRule = KxPolicyDefs::NETWORK;
      m_bwNetValue = v;
      break;
    case KxPolicyDefs::BOTH:
      m_bwRule = KxPolicyDefs::BOTH;
      m_bwNetValue = v;
      m_bwProtoValue = v;
      break;
    default:
      break;
  }
  // Nothing else sets this flag, so a rule built through the setters alone still reports itself as
  // undefined.
  m_ruleDefined = true;
}

void KxProtocolRule::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Protocol Rule", level);
  os << "\r\n";
  if (level == eDetails) {
    os << "    Defined   " << (m_ruleDefined ? 1 : 0) << " , for Protocol ID: " << m_protocolID << "\n";
    os << "    Block:          " << static_cast<int>(m_blockRule) << "\n";
    os << "    Log:            " << (m_logRule ? 1 : 0) << "\n";
    os << "    BW:             " << static_cast<int>(m_bwRule) << "\n";
    os << "    BW Net Value:   " << static_cast<int>(m_bwNetValue) << "\n";
    os << "    BW Proto Value: " << static_cast<int>(m_bwProtoValue) << "\n";
  }
  os << "Protocol Rule complete\n";
}

void KxProtocolRule::CombineWithRule(KxProtocolRule other, bool mostRestrictive) {
  if (mostRestrictive) {
    // Done ahead of the early returns, so the log flags combine even when a BLOCK ends the merge.
    m_logRule = m_logRule || other.m_logRule;
    if (other.m_blockRule == KxPolicyDefs::BLOCK) {
      m_blockRule = KxPolicyDefs::BLOCK;
      return;
    }
    // Only BLOCK outranks the other modes. Between PERMIT and CONTINUE this rule keeps its own.
    if (m_blockRule == KxPolicyDefs::BLOCK) return;
  } else {
    m_logRule = m_logRule && other.m_logRule;
    if (other.m_blockRule == KxPolicyDefs::BLOCK) return;
    if (m_blockRule == KxPolicyDefs::BLOCK) {
      // A blocked rule gives way as a whole: BLOCK with NONE 0/0 merged with PERMIT and BOTH 20/10
      // (net/proto) becomes PERMIT with BOTH 20/10.
      m_blockRule = other.m_blockRule;
      m_bwRule = other.m_bwRule;
      m_bwNetValue = other.m_bwNetValue;
      m_bwProtoValue = other.m_bwProtoValue;
      return;
    }
  }
  MergeBandwidth(other, mostRestrictive);
}

void KxProtocolRule::MergeBandwidth(const KxProtocolRule& other, bool mostRestrictive) {
  const unsigned mine = m_bwRule, theirs = other.m_bwRule;
  if (mine > KxPolicyDefs::BOTH || theirs > KxPolicyDefs::BOTH) return;
  if (!mostRestrictive && (mine == KxPolicyDefs::NONE || theirs == KxPolicyDefs::NONE)) {
    // The kept thresholds have no effect under NONE: a later merge overwrites a threshold whose
    // bit is not set here.
    m_bwRule = KxPolicyDefs::NONE;  // thresholds kept
    return;
  }
  // The modes are two-bit sets: a threshold only the other rule has is
  // taken over, one both have takes the lower (most) or higher (least).
  auto merge = [&](unsigned bit, KxByte& value, KxByte otherValue) {
    if (!(theirs & bit)) return;
    if (!(mine & bit)) {
      value = otherValue;
    } else {
      value = mostRestrictive ? std::min(value, otherValue) : std::max(value, otherValue);
    }
  };
  // PROTOCOL 40/30 (net/proto) merged with NETWORK 20/50 gives BOTH 20/30 in either direction,
  // since each side supplies the one threshold it uses.
  merge(KxPolicyDefs::NETWORK, m_bwNetValue, other.m_bwNetValue);
  merge(KxPolicyDefs::PROTOCOL, m_bwProtoValue, other.m_bwProtoValue);
  m_bwRule = static_cast<KxPolicyDefs::KxBandwidthMode>(mine | theirs);
}
