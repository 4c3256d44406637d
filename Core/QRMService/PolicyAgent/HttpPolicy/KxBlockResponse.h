#ifndef KXBLOCKRESPONSE_H
#define KXBLOCKRESPONSE_H

#include <bitset>
#include <vector>

#include "KxBasicTypes.h"
#include "KxPolicyDefs.h"

// Bit n set: file-type id n is blocked (ids 0 to 31).
typedef std::bitset<32> KxFileSet_t;

// How a request under one category, cloud application or protocol rule is
// answered: blocking mode, bandwidth limits, keyword and file-type blocking.
// A small value type; copies are independent.
class KxBlockResponse {
 public:
  struct KxBlocking {
    unsigned m_blockingMode : 4;
    unsigned m_bandwidthMode : 2;
    unsigned m_keywordsBlocked : 1;
  };

  // Note the order: network threshold before protocol threshold.
  KxBlockResponse(KxPolicyDefs::KxBlockingMode blockingMode, KxPolicyDefs::KxBandwidthMode bandwidthMode,
                  KxByte networkBandwidth, KxByte protocolBandwidth, bool keywordsBlocked, KxFileSet_t fileTypes);

  // PERMIT, NONE, thresholds 0, no keyword blocking, no file types.
  static KxBlockResponse Neutral();

  KxPolicyDefs::KxBlockingMode BlockingMode() const {
    return static_cast<KxPolicyDefs::KxBlockingMode>(m_blocking.m_blockingMode);
  }
  void SetBlockingMode(KxPolicyDefs::KxBlockingMode mode) { m_blocking.m_blockingMode = mode & 0xF; }
  KxPolicyDefs::KxBandwidthMode BandwidthMode() const {
    return static_cast<KxPolicyDefs::KxBandwidthMode>(m_blocking.m_bandwidthMode);
  }
  KxByte ProtocolBandwidth() const { return m_protocolBandwidth; }
  KxByte NetworkBandwidth() const { return m_networkBandwidth; }
  bool KeywordsBlocked() const { return m_blocking.m_keywordsBlocked != 0; }
  // False for ids outside 0 to 31.
  bool FileTypeBlocked(int id) const { return id >= 0 && id < 32 && m_fileTypes.test(static_cast<std::size_t>(id)); }
  const KxFileSet_t& FileTypes() const { return m_fileTypes; }

  bool ContinueEnabled() const { return BlockingMode() == KxPolicyDefs::CONTINUE; }
  bool QuotaEnabled() const { return BlockingMode() == KxPolicyDefs::QUOTA; }
  bool PostponeEnabled() const {
    return BlockingMode() == KxPolicyDefs::DEFER || BlockingMode() == KxPolicyDefs::CONTINUE;
  }
  bool BlockNetworkBandwidth() const { return (m_blocking.m_bandwidthMode & KxPolicyDefs::NETWORK) != 0; }

  bool operator==(const KxBlockResponse& o) const;
  bool operator!=(const KxBlockResponse& o) const { return !(*this == o); }

  // BLOCK with keyword blocking; the rest stays.
  void SetupAlwaysBlock();
  void SetupYesListOnly();
  // PERMIT without keyword blocking; the rest stays.
  void SetupNeverBlock();

  // Merges `response` into this one. More restrictive: the smaller mode, the
  // union of flags, bandwidth modes and file types, the smaller set
  // threshold (0 is unset). Less restrictive: a BLOCK side gives way whole to
  // the other response; otherwise the larger mode and thresholds and the
  // intersection of the rest.
  void Combine(const KxBlockResponse& response, bool moreRestrictive);
  // The neutral response for none, a copy for one, else the first with the
  // others combined into it in order.
  static KxBlockResponse CombineBlockResponses(const std::vector<KxBlockResponse>& responses,
                                               bool useMoreRestrictiveBlocking);

 private:
  KxBlocking m_blocking;
  KxByte m_protocolBandwidth;
  KxByte m_networkBandwidth;
  KxFileSet_t m_fileTypes;
};

#endif
