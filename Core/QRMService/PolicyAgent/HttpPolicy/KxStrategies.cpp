#include <stdexcept>

#include "KxAlwaysBlock.h"
#include "KxCategorySet.h"
#include "KxNeverBlock.h"
#include "KxYesList.h"

// Decisions come with the policy evaluation; until then no request may be
// decided by these strategies.
void KxAlwaysBlock::GetDisposition(const std::vector<cKXCategory>&, const KxUrl&, KxDisposition&) const {
  throw std::logic_error("KxAlwaysBlock::GetDisposition is not available yet");
}

void KxNeverBlock::GetDisposition(const std::vector<cKXCategory>&, const KxUrl&, KxDisposition&) const {
  throw std::logic_error("KxNeverBlock::GetDisposition is not available yet");
}

void KxYesList::GetDisposition(const std::vector<cKXCategory>&, const KxUrl&, KxDisposition&) const {
  throw std::logic_error("KxYesList::GetDisposition is not available yet");
}

void KxCategorySet::GetDisposition(const std::vector<cKXCategory>&, const KxUrl&, KxDisposition&) const {
  throw std::logic_error("KxCategorySet::GetDisposition is not available yet");
}

KxCategorySet::KxCategorySet(const KxWString& name) : KxStrategy(name), m_logger("FilteringService.Policies.Lookup") {}

void KxCategorySet::SetBlockResponse(std::uint16_t categoryNumber, const KxBlockResponse& response) {
  if (categoryNumber == 65535) return;
  m_responses.insert_or_assign(categoryNumber, response);
}

const KxBlockResponse& KxCategorySet::GetBlockResponse(std::uint16_t categoryNumber) const {
  static const KxBlockResponse neutral = KxBlockResponse::Neutral();
  auto it = m_responses.find(categoryNumber);
  return it == m_responses.end() ? neutral : it->second;
}
