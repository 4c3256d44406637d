/*
 * Builds, compares and merges the answers given to web requests. Merging is a left fold:
 * CombineBlockResponses copies the first response and runs Combine on it with each later one, in
 * one direction throughout. Both directions rely on the numeric order of the blocking modes, where
 * BLOCK is lowest and PERMIT lies above DEFER, QUOTA and CONTINUE, so among these a smaller number
 * is the stricter answer.
 */
#include "KxBlockResponse.h"

namespace KxPolicyDefs {
// Indexed by the number of the blocking mode, so index 2 gives QUOTA. Valid indexes are 0 to 7,
// while the 4-bit mode field can hold up to 15.
const char* const blockingModeDesc[8] = {"BLOCK",         "DEFER",          "QUOTA",
                                         "CONTINUE",      "PERMIT",         "CLOUDAPP_BLOCK",
                                         "CLOUDAPP_PERMIT", "CLOUDAPP_NO_POLICY_MATCH"};
}  // namespace KxPolicyDefs

KxBlockResponse::KxBlockResponse(KxPolicyDefs::KxBlockingMode blockingMode, KxPolicyDefs::KxBandwidthMode bandwidthMode,
                                 KxByte networkBandwidth, KxByte protocolBandwidth, bool keywordsBlocked,
                                 KxFileSet_t fileTypes)
    : m_blocking{static_cast<unsigned>(blockingMode) & 0xFu, static_cast<unsigned>(bandwidthMode) & 0x3u,
                 keywordsBlocked ? 1u : 0u},
      m_protocolBandwidth(protocolBandwidth),
      m_networkBandwidth(networkBandwidth),
      m_fileTypes(fileTypes) {}

KxBlockResponse KxBlockResponse::Neutral() {
  return KxBlockResponse(KxPolicyDefs::PERMIT, KxPolicyDefs::NONE, 0, 0, false, KxFileSet_t());
}

bool KxBlockResponse::operator==(const KxBlockResponse& o) const {
  // Compared field by field, since KxBlocking has no operator== and its unused bits would spoil a
  // byte comparison.
  return m_blocking.m_blockingMode == o.m_blocking.m_blockingMode &&
         m_blocking.m_bandwidthMode == o.m_blocking.m_bandwidthMode &&
         m_blocking.m_keywordsBlocked == o.m_blocking.m_keywordsBlocked &&
         m_protocolBandwidth == o.m_protocolBandwidth && m_networkBandwidth == o.m_networkBandwidth &&
         m_fileTypes == o.m_fileTypes;
}

void KxBlockResponse::SetupAlwaysBlock() {
  m_blocking.m_blockingMode = KxPolicyDefs::BLOCK;
  m_blocking.m_keywordsBlocked = 1;
}

void KxBlockResponse::SetupYesListOnly() { SetupAlwaysBlock(); }

void KxBlockResponse::SetupNeverBlock() {
  m_blocking.m_blockingMode = KxPolicyDefs::PERMIT;
  m_blocking.m_keywordsBlocked = 0;
}

void KxBlockResponse::Combine(const KxBlockResponse& response, bool moreRestrictive) {
  const unsigned mine = m_blocking.m_blockingMode, theirs = response.m_blocking.m_blockingMode;
  if (moreRestrictive) {
    m_blocking.m_blockingMode = mine < theirs ? mine : theirs;
    m_blocking.m_keywordsBlocked = m_blocking.m_keywordsBlocked | response.m_blocking.m_keywordsBlocked;
    m_blocking.m_bandwidthMode = m_blocking.m_bandwidthMode | response.m_blocking.m_bandwidthMode;
    auto smallerSet = [](KxByte& mineValue, KxByte other) {
      // 0 means no threshold and must not win as the smallest number: 0 with 40 gives 40, 60 with
      // 40 gives 40, and 40 with 0 stays 40.
      if (mineValue == 0) {
        mineValue = other;
      } else if (other != 0 && other < mineValue) {
        mineValue = other;
      }
    };
    smallerSet(m_protocolBandwidth, response.m_protocolBandwidth);
    smallerSet(m_networkBandwidth, response.m_networkBandwidth);
    m_fileTypes |= response.m_fileTypes;
    return;
  }
  // A BLOCK side is dropped before the fields are merged, because its other settings would distort
  // the result. With BLOCK and no file types here against PERMIT blocking type 3, the intersection
  // below would lose type 3; taking the other response whole keeps it.
  if (mine == KxPolicyDefs::BLOCK) {
    *this = response;
    return;
  }
  if (theirs == KxPolicyDefs::BLOCK) return;
  m_blocking.m_blockingMode = mine > theirs ? mine : theirs;
  // A bandwidth limit stays active when both sides have its bit.
  m_blocking.m_bandwidthMode = m_blocking.m_bandwidthMode & response.m_blocking.m_bandwidthMode;
  m_blocking.m_keywordsBlocked = m_blocking.m_keywordsBlocked & response.m_blocking.m_keywordsBlocked;
  if (response.m_protocolBandwidth > m_protocolBandwidth) m_protocolBandwidth = response.m_protocolBandwidth;
  if (response.m_networkBandwidth > m_networkBandwidth) m_networkBandwidth = response.m_networkBandwidth;
  m_fileTypes &= response.m_fileTypes;
}

KxBlockResponse KxBlockResponse::CombineBlockResponses(const std::vector<KxBlockResponse>& responses,
                                                       bool useMoreRestrictiveBlocking) {
  if (responses.empty()) return Neutral();
  KxBlockResponse combined = responses.front();
  for (std::size_t i = 1; i < responses.size(); ++i) combined.Combine(responses[i], useMoreRestrictiveBlocking);
  return combined;
}
