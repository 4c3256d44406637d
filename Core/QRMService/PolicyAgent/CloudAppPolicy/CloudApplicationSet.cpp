#include "CloudApplicationSet.h"

#include <stdexcept>

namespace {
const char* const kLoggerName = "FilteringService.Policies.CloudApplicationSetLookup";
}

CloudApplicationSet::CloudApplicationSet(const KxWString& name, bool neverBlock)
    : BaseStrategy(name), m_neverBlock(neverBlock), m_logger(kLoggerName) {}

CloudApplicationSet::CloudApplicationSet(const CloudApplicationSet& set)
    : BaseStrategy(set.m_name),
      m_appResponses(set.m_appResponses),
      m_typeResponses(set.m_typeResponses),
      m_riskLevelResponses(set.m_riskLevelResponses),
      m_neverBlock(set.m_neverBlock),
      m_logger(kLoggerName) {}

void CloudApplicationSet::GetDisposition(KxDisposition&) const {
  throw std::logic_error("CloudApplicationSet::GetDisposition is not available yet");
}

bool CloudApplicationSet::HasDispositions() const {
  return !m_appResponses.empty() || !m_typeResponses.empty() || !m_riskLevelResponses.empty();
}

void CloudApplicationSet::SetAppBlockResponse(const int& appId, const KxBlockResponse& response) {
  m_appResponses.insert_or_assign(appId, response);
}

void CloudApplicationSet::SetTypeBlockResponse(const KxWString& appType, const KxBlockResponse& response) {
  m_typeResponses.insert_or_assign(appType, response);
}

void CloudApplicationSet::SetRiskLevelBlockResponse(const short& appRiskLevel, const KxBlockResponse& response) {
  m_riskLevelResponses.insert_or_assign(appRiskLevel, response);
}
