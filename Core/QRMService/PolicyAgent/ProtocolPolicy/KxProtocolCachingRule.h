#ifndef KXPROTOCOLCACHINGRULE_H
#define KXPROTOCOLCACHINGRULE_H

#include <cstdint>
#include <map>

#include "KxBasicTypes.h"
#include "KxDALTRequest.h"
#include "KxPolicyDefs.h"
#include "KxPrintSelf.h"

// Per protocol id, whether integration partners may cache its answer: a
// protocol keeps a non-zero code only when every rule set in use that lists
// it gives the same one. Built and read on the policy set's load thread
// only (loads run one at a time); no lock of its own.
class KxProtocolCachingRule : public KxPrintSelf {
 public:
  typedef std::map<KxInt16, KxDALTRequest::protocolCache> cacheResult_wt;

  KxProtocolCachingRule() = default;

  // Rebuilds the table from the named rule sets; when a name has no rule
  // set the build is abandoned, counted, and the old table stays.
  void BuildRule(const KxPolicyDefs::cacheNameSet_t& names, const KxPolicyDefs::ProtocolMgtSetDefn_t& ruleSets);
  // DALT_PROTO_UNKNOWN for a protocol without an entry.
  KxDALTRequest::protocolCache GetCacheRule(short protocolID) const;
  std::uint16_t InvalidProtoNameCount() const { return invalidProtoName; }

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 private:
  cacheResult_wt myCacheResult;
  std::uint16_t invalidProtoName = 0;
  std::uint16_t dupEntry = 0;
};

#endif
