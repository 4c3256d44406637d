/*
 * Turns keyword matches in a URL into categories. setYourself puts the agent into the shared slot
 * and init creates the keyword list; before init both lookups find nothing, and shutdown leaves
 * the list in place. The list yields category numbers, from which KxCategoryAgent creates the
 * categories.
 */
#include "KxKeywordAgent.h"

#include "KxAgentProbe.h"
#include "KxCategoryAgent.h"

KxKeywordAgent::KxKeywordAgent() : m_logger("FilteringService.Keywords") {
  KxAgentProbe::Note("KxKeywordAgent", "create");
}

KxKeywordAgent::~KxKeywordAgent() {
  KxAgentProbe::Note("KxKeywordAgent", "delete");
  m_keywordList.reset();
  // An agent that has since taken the slot stays registered.
  if (Slot() == this) Slot() = nullptr;
}

void KxKeywordAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxKeywordAgent", "setYourself");
}

void KxKeywordAgent::init() {
  KxAgentProbe::Note("KxKeywordAgent", "init");
  m_keywordList = std::make_unique<KxKeywordList>();
}

void KxKeywordAgent::shutdown() { KxAgentProbe::Note("KxKeywordAgent", "shutdown"); }

int KxKeywordAgent::matchKeywords(const std::string& url, KX_ROLE_ID roleId,
                                  std::map<cKXCategory, KxRegExRef>& result) const {
  result.clear();
  if (!m_keywordList) return 0;
  std::map<unsigned short, KxRegExRef> found;
  if (m_keywordList->findMatches(url, roleId, found) == 0) return 0;
  for (const auto& [number, re] : found) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Creating category " << number);
    // Caught per number, so one category that cannot be created does not lose the others.
    try {
      KxCategoryAgent* categories = KxCategoryAgent::itself();
      if (!categories) throw std::logic_error("no category agent");
      cKXCategory category = categories->createCategory(number, 0);
      category.setKeyword(true);
      result.emplace(category, re);
    } catch (...) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Failed creating category " << number);
    }
  }
  // Can be lower than the number of matches, as failed categories are left out.
  return static_cast<int>(result.size());
}

void KxKeywordAgent::getCategories(std::vector<cKXCategory>& categories) {
  if (!m_keywordList) return;
  std::vector<unsigned short> numbers;
  m_keywordList->getCategories(numbers);
  // Results are appended; what the caller's vector already holds stays, unlike in matchKeywords.
  for (unsigned short number : numbers) {
    try {
      KxCategoryAgent* agent = KxCategoryAgent::itself();
      if (!agent) throw std::logic_error("no category agent");
      cKXCategory category = agent->createCategory(number, 0);
      category.setKeyword(true);
      categories.push_back(category);
    } catch (const std::exception&) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Failed creating category " << number);
    }
  }
}
