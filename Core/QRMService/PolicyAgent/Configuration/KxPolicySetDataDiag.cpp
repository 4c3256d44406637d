/*
 * Writes the state of a policy set as readable text. One method streams it at a chosen level of
 * detail; the other builds a single multi-line string and hands it to an inspector under the key
 * "policy". Both read the maps under a shared lock on m_lock, so the text describes one loaded
 * state.
 */
#include <ostream>
#include <sstream>

#include "DiagIds.h"
#include "KxInspector.h"
#include "KxPolicySetData.h"
#include "KxProtocolRuleSet.h"
#include "KxSemReadLock.h"

void KxPolicySetData::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Policy Set Data", level);
  os << "\r\n";
  // The lock covers just this block: the header and the closing line touch none of the guarded
  // maps and are written without it.
  if (level == eDetails) {
    KxSemReadLock<KxStripedRWMutex> lock(m_lock);
    m_protocolMgtDef.PrintSelf(os, eDetails);
    os << "Protocol Management Set Rules " << std::endl;
    for (auto& e : m_protoMgtSetDefnMap) {
      if (e.second) e.second->PrintSelf(os, eDetails);
    }
    os << "Protocol Rule Set complete" << std::endl;
  }
  os << "Protocol Rule complete" << std::endl;
}

// The lock lasts until the report has been made. Empty assignment maps write nothing, so a set
// without assignments starts at "Loaded policies: ".
void KxPolicySetData::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  using kstr::diag::wide;
  std::ostringstream text;
  for (const auto& e : m_userMap) text << "User Policy: " << wide(e.first.getPath()) << " -> " << wide(e.second) << "\n";
  for (const auto& e : m_groupMap) text << "Group Policy: " << wide(e.first) << " -> " << wide(e.second) << "\n";
  for (const auto& e : m_domainMap) {
    text << "Domain Policy: " << wide(e.first.getPath()) << " -> " << wide(e.second) << "\n";
  }
  for (const auto& e : m_ipMap) text << "IP Policy: " << e.first.ToString() << " -> " << wide(e.second) << "\n";
  for (const auto& e : m_networkMap.Map()) {
    text << "Network Policy: " << e.first.first.ToString() << "," << e.first.second.ToString() << " -> "
         << wide(e.second) << "\n";
  }
  text << "Loaded policies: \n";
  for (const auto& e : m_policyMap) text << wide(e.first) << "\n";
  text << "Loaded strategies: \n";
  for (const auto& e : m_strategyMap) text << wide(e.first) << "\n";
  text << "Loaded Cloud Application sets: \n";
  for (const auto& e : m_cloudAppSetMap) text << wide(e.first) << "\n";
  text << "Loaded Sanctioned Apps: \n";
  for (const SanctionedApp_t& a : m_sanctionedApps) {
    text << "Name: " << wide(a.name) << ", ID: " << wide(a.id) << ", Selected: " << (a.selected ? "true" : "false")
         << "\n";
  }
  text << "Loaded Sanctioned Apps domain list: \n";
  // The separator follows the last domain too: a and b give "a, b, ".
  for (const KxWString& d : m_sanctionedAppsDomainList) text << wide(d) << ", ";
  text << "\n";
  inspector.reportMultiLineValue("policy", text.str());
}
