#ifndef KXPROTOCOLRULESET_H
#define KXPROTOCOLRULESET_H

#include <map>
#include <vector>

#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxPortHostLkup.h"
#include "KxProtocolRule.h"

class KxProtocolMgtDefn;

// The rules of one protocol set, by protocol id. Built by the policy load,
// then only read. Does not keep the definitions it was built with (they
// die with the load), only their shared port and host lookup.
// Inspection "FilteringService.Policies.ProtocolRuleSet".
class KxProtocolRuleSet : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxInt16, KxProtocolRule> ProtocolRuleSetDefn_t;

  explicit KxProtocolRuleSet(const KxProtocolMgtDefn& definitions);
  ~KxProtocolRuleSet() override;
  // Memberwise: the rules, the shared lookup and the name (the start of a
  // combined rule set); the copy registers itself.
  KxProtocolRuleSet(const KxProtocolRuleSet& other);
  KxProtocolRuleSet& operator=(const KxProtocolRuleSet&) = delete;

  // Takes the name and one rule per entry; the first entry for an id wins.
  void Load(const ProtocolSet_t& set);
  // A copy of the rule, or an undefined KxProtocolRule(0).
  KxProtocolRule GetRule(KxInt16 protocolId) const;
  // The rule of the protocol the lookup assigns to the port or host (id 0
  // when none does).
  KxProtocolRule GetRule(KxUInt16 port) const;
  KxProtocolRule GetRule(const KxInetAddress& destination) const;
  // For each rule of this set whose id the other set also has, merges the
  // other's rule into it; rules only the other lists are not added.
  void CombineWithRuleSet(const KxSmartPointer<KxProtocolRuleSet, DefaultReaper<KxProtocolRuleSet> >& other,
                          bool mostRestrictive);
  // Every protocol id of the set, ascending.
  void GetProtocols(std::vector<KxInt16>& protocols) const;
  const KxWString& GetProtocolRuleSetName() const { return m_myName; }

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  ProtocolRuleSetDefn_t m_myProtoRuleSet;
  KxPortHostLkupRef_t m_pMyLkup;
  KxWString m_myName;
};

#endif
