#include "KxHttpCancelUserAccountOverride.h"

#include <ostream>
#include <string>

#include "KxBStream.h"
#include "KxCgi.h"
#include "KxDiagManager.h"
#include "KxHttpAgent.h"
#include "KxHttpPasswordOverride.h"
#include "KxHttpRequest.h"
#include "KxInetAddress.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxUser.h"
#include "KxUserMap.h"

namespace KxHttpCancelUserAccountOverrideFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpCancelUserAccountOverride";
const char* const kModule = "KxHttpCancelUserAccountOverride";
}  // namespace KxHttpCancelUserAccountOverrideFile

KxHttpCancelUserAccountOverride::KxHttpCancelUserAccountOverride() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpCancelUserAccountOverrideFile::kInspectName, this);
}

KxHttpCancelUserAccountOverride::~KxHttpCancelUserAccountOverride() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpCancelUserAccountOverrideFile::kInspectName, this);
}

void KxHttpCancelUserAccountOverride::sendMessage(int messageIndex, KxBStream& out) {
  KxHttpPasswordOverride::WriteAlertPage(out, messageIndex);
}

void KxHttpCancelUserAccountOverride::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpCancelUserAccountOverrideFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  // The parameters may carry a password the user typed on the block page.
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Request string: " << KxHttpRequest::RedactCgi(request.getCgi().createCgiString(true, false, false, false)));
  KxInetAddress address = request.getRemoteAddresss();
  address.SetPort(0);
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Address to remove: " << address.ToString());
  KxWString name;
  if (KxOverrideUserMap::Itself().Get(address, name, 0)) {
    if (KxPolicyAgent* agent = KxPolicyAgent::itself()) {
      agent->setUserAccountOverride(KxUser(name), address, 0);
    } else {
      KxOverrideUserMap::Itself().Remove(address);
    }
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Address found and removed: " << address.ToString());
    sendMessage(MSG_USER_ACCOUNT_OVERRIDE_REMOVED, out);
  } else {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Address not found: " << address.ToString());
    ++m_invalidRequestCount;
    sendMessage(MSG_USER_ACCOUNT_OVERRIDE_NOT_FOUND, out);
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpCancelUserAccountOverride::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  os << "HttpCancelUserAccountOverride\r\n";
  if (level < eGeneral || level > eDetails) return;
  if (level != eGeneral) os << "  number of invalid requests: " << m_invalidRequestCount << "\r\n";
  os << "  total requests: " << m_totalRequests << "\r\n\r\n";
}

void KxHttpCancelUserAccountOverride::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_invalidRequestCount", std::to_string(m_invalidRequestCount));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
