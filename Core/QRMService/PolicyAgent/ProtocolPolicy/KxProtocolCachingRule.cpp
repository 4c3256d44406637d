/*
 * Condenses the rule sets in use into one cache code per protocol id. Each build fills a local
 * table and swaps it in at the end, so a build given up halfway leaves the earlier answers in
 * force.
 */
#include "KxProtocolCachingRule.h"

#include <ostream>
#include <vector>

#include "KxProtocolRuleSet.h"

void KxProtocolCachingRule::BuildRule(const KxPolicyDefs::cacheNameSet_t& names,
                                      const KxPolicyDefs::ProtocolMgtSetDefn_t& ruleSets) {
  cacheResult_wt table;
  for (const KxWString& name : names) {
    auto found = ruleSets.find(name);
    if (found == ruleSets.end() || !found->second) {
      ++invalidProtoName;
      return;
    }
    std::vector<KxInt16> protocols;
    found->second->GetProtocols(protocols);
    for (KxInt16 p : protocols) {
      const KxProtocolRule rule = found->second->GetRule(p);
      KxDALTRequest::protocolCache code;
      // Blocking is looked at first, so a bandwidth rule matters only for a protocol that is not
      // blocked; there it makes the answer unknown.
      if (rule.GetBlockRule() == KxPolicyDefs::BLOCK) {
        code = rule.GetLogRule() ? KxDALTRequest::DALT_PROTO_ALWAYS_BLOCK_LOG : KxDALTRequest::DALT_PROTO_ALWAYS_BLOCK_NOLOG;
      } else if (rule.GetBWRule() == KxPolicyDefs::NONE) {
        code = rule.GetLogRule() ? KxDALTRequest::DALT_PROTO_NEVER_BLOCK_LOG : KxDALTRequest::DALT_PROTO_NEVER_BLOCK_NOLOG;
      } else {
        code = KxDALTRequest::DALT_PROTO_UNKNOWN;
      }
      auto at = table.emplace(p, code);
      // Unknown is final: after block and never-block have met, any later code either differs and
      // sets unknown again or is unknown itself.
      if (!at.second && at.first->second != code) at.first->second = KxDALTRequest::DALT_PROTO_UNKNOWN;
    }
  }
  myCacheResult.swap(table);
}

KxDALTRequest::protocolCache KxProtocolCachingRule::GetCacheRule(short protocolID) const {
  auto it = myCacheResult.find(protocolID);
  return it == myCacheResult.end() ? KxDALTRequest::DALT_PROTO_UNKNOWN : it->second;
}

void KxProtocolCachingRule::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "KxProtocol Caching Rule", level);
  os << "\r\n";
  os << "Protocol Caching Rule complete\n";
}
