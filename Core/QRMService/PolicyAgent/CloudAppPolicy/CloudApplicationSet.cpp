/*
 * Decides what happens to a request's cloud application by looking it up in three rule maps.
 * GetDisposition deals with never-block sets and unusable ids itself, then asks GetBlockResponse
 * for a response and translates its blocking mode into a block flag and a logging disposition.
 * GetBlockResponse tries the maps through Find and falls back to a shared no-match response. The
 * decision methods take no lock, so the rules must be in place before a set is shared.
 */
#include "CloudApplicationSet.h"

#include "KxUTF8String.h"

namespace {
const char* const kLoggerName = "FilteringService.Policies.CloudApplicationSetLookup";
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;

// Built on first use and kept until the process ends, so GetBlockResponse can hand out a reference
// to it. C++ runs the initialization of a local static once, even when threads race to it.
const KxBlockResponse& NoMatchResponse() {
  static const KxBlockResponse response(KxPolicyDefs::CLOUDAPP_NO_POLICY_MATCH, KxPolicyDefs::NONE, 0, 0, false,
                                        KxFileSet_t());
  return response;
}

// SetupNeverBlock works on a copy, so the shared no-match response stays unchanged.
const KxBlockResponse& NeverBlockResponse() {
  static const KxBlockResponse response = [] {
    KxBlockResponse r = NoMatchResponse();
    r.SetupNeverBlock();
    return r;
  }();
  return response;
}

// The bound protects the index into the description table: a mode of 9 prints as "9(?)".
std::string ModeText(const KxBlockResponse& r) {
  const unsigned mode = r.BlockingMode();
  return std::to_string(mode) + "(" + (mode < 8 ? KxPolicyDefs::blockingModeDesc[mode] : "?") + ")";
}

// Looks `key` up in one rule map; `what` names the key in the log lines.
template <class Map, class Key>
const KxBlockResponse* Find(const Map& map, const Key& key, const std::string& keyText, const char* what,
                            const KxWString& setName, const kstr::diag::KxLogger& logger) {
  // An empty map is logged, while a key missing from a filled map is passed over silently. Both
  // return null, which sends the caller on to the next map.
  if (map.empty()) {
    DIAG_LOG(logger, LV_DEBUG,
             "Disposition map is empty in Cloud App set: " << makeString(setName) << ", for Cloud App " << what << ":"
                                                           << keyText);
    return nullptr;
  }
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  DIAG_LOG(logger, LV_DEBUG,
           "Got block mode: " << ModeText(it->second) << ", based on Cloud App " << what << ": " << keyText
                              << ", in Cloud App set: " << makeString(setName));
  // Points into the map. unordered_map does not move its elements when it grows, so the pointer
  // holds until the entry is erased, but setting the same key again changes the value behind it.
  return &it->second;
}
}  // namespace

CloudApplicationSet::CloudApplicationSet(const KxWString& name, bool neverBlock)
    : BaseStrategy(name), m_neverBlock(neverBlock), m_logger(kLoggerName) {}

// Copies the rule maps, so changing the copy's rules leaves the source alone.
CloudApplicationSet::CloudApplicationSet(const CloudApplicationSet& set)
    : BaseStrategy(set.m_name),
      m_appResponses(set.m_appResponses),
      m_typeResponses(set.m_typeResponses),
      m_riskLevelResponses(set.m_riskLevelResponses),
      m_neverBlock(set.m_neverBlock),
      m_logger(kLoggerName) {}

const KxBlockResponse& CloudApplicationSet::GetBlockResponse(const KX_CLOUD_APPLICATION_APP_ID& appId,
                                                             const KX_CLOUD_APPLICATION_TYPE_NAME& appType,
                                                             const KX_CLOUD_APPLICATION_RISKLEVEL_VALUE& appRiskLevel) const {
  if (m_neverBlock) return NeverBlockResponse();
  const std::string id = std::to_string(appId), type = makeString(appType), risk = std::to_string(appRiskLevel);
  // The order of these lookups is the precedence: a permit for id 42 beats a block for its type.
  if (const KxBlockResponse* r = Find(m_appResponses, appId, id, "ID", m_name, m_logger)) return *r;
  if (const KxBlockResponse* r = Find(m_typeResponses, appType, type, "type", m_name, m_logger)) return *r;
  if (const KxBlockResponse* r = Find(m_riskLevelResponses, appRiskLevel, risk, "risk level", m_name, m_logger)) {
    return *r;
  }
  DIAG_LOG(m_logger, LV_DEBUG,
           "Returning CLOUDAPP_NO_POLICY_MATCH for Cloud App ID: " << id << ", Cloud App type: " << type
                                                                   << ", Cloud App risk level: " << risk
                                                                   << ", in Cloud App set: " << makeString(m_name));
  return NoMatchResponse();
}

void CloudApplicationSet::GetDisposition(KxDisposition& disp) const {
  // Must precede the id check, or applications without an id would miss the NEVER_BLOCKED result.
  if (m_neverBlock) {
    // The arguments do not matter, as GetBlockResponse returns before reading them when the flag
    // is set.
    disp.SetBlockResponse(GetBlockResponse(0, KxWString(), 0));
    disp.SetBlockRequest(false);
    disp.SetLoggingDisposition(KxDisposition::NEVER_BLOCKED);
    return;
  }
  const KX_CLOUD_APPLICATION_APP_ID id = disp.GetCloudAppId();
  if (id <= 0) {
    DIAG_LOG(m_logger, LV_INFO, "Got Cloud App ID: " << id << ", will not update disposition");
    return;
  }
  const KxBlockResponse& response =
      GetBlockResponse(id, makeWideString(disp.GetCloudAppTypeName()), disp.GetCloudAppRiskLevel());
  disp.SetBlockResponse(response);
  switch (response.BlockingMode()) {
    case KxPolicyDefs::CLOUDAPP_BLOCK:
      disp.SetBlockRequest(true);
      disp.SetLoggingDisposition(KxDisposition::CLOUD_APPLICATION_BLOCKED);
      break;
    case KxPolicyDefs::CLOUDAPP_PERMIT:
      disp.SetBlockRequest(false);
      disp.SetLoggingDisposition(KxDisposition::CLOUD_APPLICATION_PERMITTED);
      break;
    // Takes the no-match response and any other mode, such as PERMIT. A block flag left by an
    // earlier decision is cleared here, not kept.
    default:
      disp.SetBlockRequest(false);
      disp.SetLoggingDisposition(KxDisposition::FILTERED_AND_PASSED);
      DIAG_LOG(m_logger, LV_DEBUG,
               "Got block mode: " << static_cast<unsigned>(response.BlockingMode()) << ", for Cloud App: " << id
                                  << ", will reset disposition object");
      break;
  }
}

bool CloudApplicationSet::HasDispositions() const {
  return !m_appResponses.empty() || !m_typeResponses.empty() || !m_riskLevelResponses.empty();
}

// A second rule for the same id replaces the first; the type and risk-level setters below work the
// same way.
void CloudApplicationSet::SetAppBlockResponse(const int& appId, const KxBlockResponse& response) {
  m_appResponses.insert_or_assign(appId, response);
}

void CloudApplicationSet::SetTypeBlockResponse(const KxWString& appType, const KxBlockResponse& response) {
  m_typeResponses.insert_or_assign(appType, response);
}

void CloudApplicationSet::SetRiskLevelBlockResponse(const short& appRiskLevel, const KxBlockResponse& response) {
  m_riskLevelResponses.insert_or_assign(appRiskLevel, response);
}
