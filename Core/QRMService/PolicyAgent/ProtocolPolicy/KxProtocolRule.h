#ifndef KXPROTOCOLRULE_H
#define KXPROTOCOLRULE_H

#include "KxBasicTypes.h"
#include "KxPolicyDefs.h"
#include "KxPolicyRecords.h"
#include "KxPrintSelf.h"

// What happens to one protocol: blocking, logging, bandwidth thresholds.
// A small value type; rule sets hand out copies.
class KxProtocolRule : public KxPrintSelf {
 public:
  explicit KxProtocolRule(KxInt16 protocolId) : m_protocolID(protocolId) {}

  // From a policy record: BLOCK and PERMIT stay, any other mode becomes
  // CONTINUE; a bandwidth mode above BOTH leaves the bandwidth fields.
  void Load(const ProtocolBlocking_t& record);

  // Merges `other` into this rule: the log flag, the block mode and the
  // bandwidth fields (most restrictive: modes unite, shared thresholds take
  // the lower value; least restrictive: no limit on either side wins,
  // otherwise the higher value). Defined flag, id and default-bandwidth flag
  // never change; a bandwidth mode outside 0..3 leaves the bandwidth alone.
  void CombineWithRule(KxProtocolRule other, bool mostRestrictive);

  bool RuleDefined() const { return m_ruleDefined; }
  KxInt16 GetProtocolID() const { return m_protocolID; }
  void SetProtocolID(KxInt16 id) { m_protocolID = id; }
  KxPolicyDefs::KxBlockingMode GetBlockRule() const { return m_blockRule; }
  void SetBlockRule(KxPolicyDefs::KxBlockingMode mode) { m_blockRule = mode; }
  bool GetLogRule() const { return m_logRule; }
  void SetLogRule(bool log) { m_logRule = log; }
  bool GetBWDefault() const { return m_bwDefault; }
  void SetBWDefault(bool on) { m_bwDefault = on; }
  KxPolicyDefs::KxBandwidthMode GetBWRule() const { return m_bwRule; }
  void SetBWRule(KxPolicyDefs::KxBandwidthMode mode) { m_bwRule = mode; }
  KxByte GetBWNetValue() const { return m_bwNetValue; }
  void SetBWNetValue(KxByte v) { m_bwNetValue = v; }
  KxByte GetBWProtoValue() const { return m_bwProtoValue; }
  void SetBWProtoValue(KxByte v) { m_bwProtoValue = v; }

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 private:
  void MergeBandwidth(const KxProtocolRule& other, bool mostRestrictive);

  bool m_ruleDefined = false;
  KxInt16 m_protocolID;
  KxPolicyDefs::KxBlockingMode m_blockRule = KxPolicyDefs::PERMIT;
  bool m_logRule = false;
  bool m_bwDefault = false;
  KxPolicyDefs::KxBandwidthMode m_bwRule = KxPolicyDefs::NONE;
  KxByte m_bwNetValue = 0;
  KxByte m_bwProtoValue = 0;
};

#endif
