/*
 * Keeps the rules of one protocol set in a map and answers queries by protocol id, port or
 * destination. Port and destination queries first become an id through the shared lookup and then
 * take the same path as a query by id. Each constructor registers the object for inspection and
 * the destructor takes it out. The map has no lock, so loading and combining must be finished
 * before other threads read the set.
 */
#include "KxProtocolRuleSet.h"

#include <ostream>

#include "DiagIds.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxProtocolMgtDefn.h"
#include "KxUTF8String.h"

namespace {
const char* const kProtocolRuleSetInspectName = "FilteringService.Policies.ProtocolRuleSet";
}

KxProtocolRuleSet::KxProtocolRuleSet(const KxProtocolMgtDefn& definitions)
    : m_pMyLkup(definitions.GetHostPortLkup()) {
  kstr::diag::KxDiagManager::AddInspectable(kProtocolRuleSetInspectName, this);
}

// The rules are copied by value, so merging into the copy leaves the source set as it was.
KxProtocolRuleSet::KxProtocolRuleSet(const KxProtocolRuleSet& other)
    : KxPrintSelf(other),
      kstr::diag::KxInspectable(other),
      m_myProtoRuleSet(other.m_myProtoRuleSet),
      m_pMyLkup(other.m_pMyLkup),
      m_myName(other.m_myName) {
  kstr::diag::KxDiagManager::AddInspectable(kProtocolRuleSetInspectName, this);
}

KxProtocolRuleSet::~KxProtocolRuleSet() { kstr::diag::KxDiagManager::RemoveInspectable(kProtocolRuleSetInspectName, this); }

// Adds to the rules already held. A second call replaces the name, but emplace never overwrites
// the rule of an id that is present.
void KxProtocolRuleSet::Load(const ProtocolSet_t& set) {
  m_myName = set.name;
  for (const ProtocolBlocking_t& entry : set.protocols) {
    KxProtocolRule rule(entry.protocolId);
    rule.Load(entry);
    m_myProtoRuleSet.emplace(entry.protocolId, rule);
  }
}

// Callers need to check RuleDefined: the rule returned for a missing id reads as PERMIT, just like
// a real one.
KxProtocolRule KxProtocolRuleSet::GetRule(KxInt16 protocolId) const {
  auto it = m_myProtoRuleSet.find(protocolId);
  return it == m_myProtoRuleSet.end() ? KxProtocolRule(0) : it->second;
}

KxProtocolRule KxProtocolRuleSet::GetRule(KxUInt16 port) const {
  // Without a lookup the id is 0, which is then searched like any other id.
  return GetRule(m_pMyLkup ? m_pMyLkup->GetProtocolFromPort(port) : KxInt16(0));
}

KxProtocolRule KxProtocolRuleSet::GetRule(const KxInetAddress& destination) const {
  return GetRule(m_pMyLkup ? m_pMyLkup->GetProtocolFromHost(destination) : KxInt16(0));
}

// The other set must not be null, as it is dereferenced for each rule held here.
void KxProtocolRuleSet::CombineWithRuleSet(
    const KxSmartPointer<KxProtocolRuleSet, DefaultReaper<KxProtocolRuleSet> >& other, bool mostRestrictive) {
  for (auto& entry : m_myProtoRuleSet) {
    auto theirs = other->m_myProtoRuleSet.find(entry.first);
    if (theirs != other->m_myProtoRuleSet.end()) entry.second.CombineWithRule(theirs->second, mostRestrictive);
  }
}

void KxProtocolRuleSet::GetProtocols(std::vector<KxInt16>& protocols) const {
  protocols.clear();
  for (const auto& e : m_myProtoRuleSet) protocols.push_back(e.first);
}

void KxProtocolRuleSet::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Protocol Rule Set", level);
  os << "\r\n";
  if (level == eDetails) {
    os << "Protocol Rule Set Name: " << makeString(m_myName) << "\n";
    for (auto& e : m_myProtoRuleSet) e.second.PrintSelf(os, eDetails);
    os << "Protocol Rule Set complete\n";
  }
  os << "Protocol Rule complete\n";
}

void KxProtocolRuleSet::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("ruleSetName", kstr::diag::wide(m_myName));
}
