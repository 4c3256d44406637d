/*
 * Gathers rejected entries into one result text, whose emptiness marks the first.
 */
#include "CommandBase.h"

#include <string>

void CommandBase::RecordRejected(const char* firstText, const std::string& entry) {
  if (m_result.empty()) {
    m_result = firstText + entry;
    m_errorCode = BAD_JSON_FORMAT;
  } else {
    m_result += ", " + entry;
  }
}
