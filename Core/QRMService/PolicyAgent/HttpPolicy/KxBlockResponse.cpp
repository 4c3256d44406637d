#include "KxBlockResponse.h"

namespace KxPolicyDefs {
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
