/*
 * Fetches what a category record does not store itself. Texts come from the manager that made the
 * record, while parent and children are looked up through the published agent.
 */
#include "cKXCategory.h"

#include "KxCategoryAgent.h"
#include "KxException.h"
#include "cKXCatManager.h"

void cKXCategory::getName(std::string& out, KX_CATEGORY_LANG language) const {
  // Throws a character pointer, so a handler for std::exception does not catch it.
  if (!m_manager) throw "NULL category manager";
  m_manager->getCategoryName(out, m_category, language);
}

void cKXCategory::getDescription(std::string& out, KX_CATEGORY_LANG language) const {
  if (!m_manager) throw "NULL category manager";
  m_manager->getCategoryDesc(out, m_category, language);
}

cKXCategory cKXCategory::getParentCategory() const {
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!agent) throw KxException("no category agent");
  return agent->createCategory(m_parent, 0);
}

void cKXCategory::getChildCategories(std::vector<cKXCategory>& out) const {
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!agent) {
    out.clear();
    return;
  }
  agent->getChildCategories(m_category, out);
}
