#include "IpsCommandBase.h"

#include <exception>
#include <string>

#include "KxInetRange.h"

void IpsCommandBase::AddIp(const std::string& ip) {
  if (GetAction() == DELETE_IPS && ip == "*") {
    m_ips.emplace_back("*", "*");
    return;
  }
  try {
    // Numeric only: a client must not make a request thread wait on DNS, nor
    // store whatever a name resolved to at this moment.
    const KxInetRange range = KxInetRange::FromNumericText(ip);
    m_ips.emplace_back(range.GetStart().ToString(), range.GetEnd().ToString());
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, e.what());
    RecordRejected("Invalid IP format for: ", ip);
  }
}
