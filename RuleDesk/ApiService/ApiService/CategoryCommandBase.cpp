/*
 * Builds the category text used in messages; an empty name or an id of 0 counts as not set.
 */
#include "CategoryCommandBase.h"

#include <string>

std::string CategoryCommandBase::GetIdentification() const {
  if (!m_name.empty() && m_externalId != 0)
    return m_name + " (name), " + std::to_string(m_externalId) + " (external ID)";
  if (!m_name.empty()) return m_name + " (name)";
  if (m_externalId != 0) return std::to_string(m_externalId) + " (external ID)";
  return "no category identification available";
}
