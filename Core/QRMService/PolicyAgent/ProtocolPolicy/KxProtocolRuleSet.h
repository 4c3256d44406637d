#ifndef KXPROTOCOLRULESET_H
#define KXPROTOCOLRULESET_H

#include <map>
#include <vector>

#include "KxInspectable.h"
#include "KxProtocolRule.h"

class KxProtocolMgtDefn;

// The rules of one protocol set, by protocol id. Built by the policy load,
// then only read. Does not keep the definitions it was built with (they
// die with the load). Inspection "FilteringService.Policies.ProtocolRuleSet".
class KxProtocolRuleSet : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxInt16, KxProtocolRule> ProtocolRuleSetDefn_t;

  explicit KxProtocolRuleSet(const KxProtocolMgtDefn& definitions);
  ~KxProtocolRuleSet() override;
  KxProtocolRuleSet(const KxProtocolRuleSet&) = delete;
  KxProtocolRuleSet& operator=(const KxProtocolRuleSet&) = delete;

  // Takes the name and one rule per entry; the first entry for an id wins.
  void Load(const ProtocolSet_t& set);
  // A copy of the rule, or an undefined KxProtocolRule(0).
  KxProtocolRule GetRule(KxInt16 protocolId) const;
  // Every protocol id of the set, ascending.
  void GetProtocols(std::vector<KxInt16>& protocols) const;
  const KxWString& GetProtocolRuleSetName() const { return m_myName; }

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  ProtocolRuleSetDefn_t m_myProtoRuleSet;
  KxWString m_myName;
};

#endif
