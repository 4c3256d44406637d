/*
 * Lets a blocked user sign in with another account and starts an override for the blocked
 * computer. handleRequest filters the request in steps: TLS state, block entry, source address,
 * time allowed by the policy, then the credentials. testAuthentication splits and widens the
 * credentials, and Authenticate asks the user service and then has the policy agent start the
 * override. The cancel key travels back through the reference parameters into the cookie of the
 * redirect. Failures in the last two steps come back as false and end in the same alert page, with
 * separate counters and log lines telling them apart.
 */
#include "KxHttpUserAccountOverride.h"

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "KxBStream.h"
#include "KxCgi.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpCancelUserAccountOverride.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpPasswordOverride.h"
#include "KxHttpRequest.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxUTF8String.h"
#include "KxUser.h"

namespace KxHttpUserAccountOverrideFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpUserAccountOverride";
const char* const kModule = "KxHttpUserAccountOverride";
const char* const kPrefix = "Basic-";
}  // namespace KxHttpUserAccountOverrideFile

KxHttpUserAccountOverride::KxHttpUserAccountOverride() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpUserAccountOverrideFile::kInspectName, this);
}

KxHttpUserAccountOverride::~KxHttpUserAccountOverride() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpUserAccountOverrideFile::kInspectName, this);
}

void KxHttpUserAccountOverride::sendErrorPage(int messageIndex, KxBStream& out) {
  KxHttpPasswordOverride::WriteAlertPage(out, messageIndex);
}

void KxHttpUserAccountOverride::handleRequest(KxHttpRequest& request, KxBStream& out) {
  using namespace KxHttpUserAccountOverrideFile;
  const char* module = kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  // This test stands before the first look at the block entry or the credentials, so a refused
  // request has no effect beyond the counters and the trace.
  if (RefuseAfterTlsFallback(request, out, m_insecureRefused)) {
    KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
    return;
  }
  KxBlockMap::blockEntryRef_t entry = FindBlockEntry(request, out, module, m_logger, "Error : blockEntryId == 0",
                                                     m_blockEntryZero, m_blockEntryTimedOut);
  if (!entry) {
    KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
    return;
  }
  if (entry->GetSourceIP().IsAnyAddress()) {
    HandCredentialsToBlockMessage(request, out, module, m_logger, m_invalidIP,
                                  "Exception : Rerouting to KxHttpUserAccountOverride");
    KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
    return;
  }
  std::string credentials;
  // The form value arrives in the character set of the block pages, while testAuthentication
  // expects UTF-8, so it is converted first.
  KxIString(request.getCgi().getFirstValue("kx-credentials"),
            KxHttpBlockPageHandler::Itself().getBlockPageCharSet().c_str())
      .GetString(credentials, "UTF8");
  const KxUser user(makeWideString(entry->GetUsername()));
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  // A missing policy agent gives 0 seconds and is therefore treated like a policy that allows no
  // override.
  const std::uint32_t seconds = agent != nullptr ? agent->getUserAccountOverrideTimeout(user, entry->GetSourceIP()) : 0;
  // The time is tested before the credentials: a computer that may not be overridden gets message
  // 64 whatever was typed, and the user service is not asked.
  if (seconds == 0) {
    sendErrorPage(MSG_CLIENT_NOT_OVERRIDABLE, out);
  } else if (credentials.empty()) {
    sendErrorPage(MSG_INVALID_CREDENTIALS, out);
  } else if (std::uint64_t cancelKey = 0; testAuthentication(credentials, *entry, seconds, cancelKey)) {
    const KxHttpAgent* http = KxHttpAgent::itself();
    // The cookie is told whether the block pages run over https, because a browser sends a cookie
    // marked secure over encrypted connections only.
    const bool secure = http != nullptr && std::string_view(http->GetBlockPageProtocol()) == "https://";
    // The redirect is written after the override has started, so the browser's next request for
    // the blocked URL already falls under it.
    GetMovedHeader(out, entry->GetUrl(), KxHttpCancelUserAccountOverride::CancelCookie(cancelKey, seconds, secure));
    out.Flush();
  } else {
    sendErrorPage(MSG_INVALID_CREDENTIALS, out);
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

bool KxHttpUserAccountOverride::testAuthentication(const std::string& credentials, const KxBlockEntry& entry,
                                                   std::uint32_t seconds, std::uint64_t& cancelKey) {
  std::string userBytes, passwordBytes;
  if (!ParseBasicCredentials(credentials, KxHttpUserAccountOverrideFile::kPrefix, userBytes, passwordBytes,
                             KxHttpUserAccountOverrideFile::kModule, m_logger, m_parseErrorCount)) {
    return false;
  }
  KxWString user, password;
  KxIString::UTF8ToWide(userBytes, user);
  KxIString::UTF8ToWide(passwordBytes, password);
  return Authenticate(user, password, entry, seconds, cancelKey);
}

bool KxHttpUserAccountOverride::Authenticate(const KxWString& user, const KxWString& password,
                                             const KxBlockEntry& entry, std::uint32_t seconds,
                                             std::uint64_t& cancelKey) {
  KxWString resolved;
  // Only the service may accept: the flag starts false.
  bool authenticated = false;
  // A status other than 0 outweighs the flag. If the service sets the flag to true but returns 5,
  // the flag is put back to false and both the service failure and the failed sign-in are counted.
  if (m_userServiceProxy->AuthenticateUser(user, password, resolved, authenticated) != 0) {
    ++m_failedUserServiceAuth;
    authenticated = false;
  }
  if (!authenticated) {
    ++m_failedAuthCount;
    // The text names the user but leaves the password out, since it goes to the trace and the log.
    const std::string text = "user " + makeString(user) + " authentication failed";
    KxHttpAgent::TraceStr(KxHttpUserAccountOverrideFile::kModule, text, __FILE__, __LINE__);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, text);
    return false;
  }
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (agent == nullptr) return false;
  try {
    // The override is started for the name the service resolved, not for the name as typed. When
    // the agent throws, the sign-in was valid but nothing is running, so neither
    // m_successAuthCount nor m_failedAuthCount is raised.
    cancelKey = agent->setUserAccountOverride(KxUser(resolved), entry.GetSourceIP(), seconds);
  } catch (const KxException& e) {
    ++m_failedSetOverrideCount;
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "account override not started: " << e.what());
    return false;
  }
  ++m_successAuthCount;
  return true;
}

void KxHttpUserAccountOverride::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  // The error lines are built at any level and handed over as one string; PrintAuthCounters
  // receives the level along with them.
  std::ostringstream errors;
  errors << "  number of parse errors: " << m_parseErrorCount << "\r\n"
         << "  number of set override failures: " << m_failedSetOverrideCount << "\r\n"
         << "  number of invalid requests: " << m_invalidRequestCount << "\r\n"
         << "  number user service failures: " << m_failedUserServiceAuth << "\r\n";
  PrintAuthCounters(os, "HttpUserAccountOverride", level, m_successAuthCount, m_failedAuthCount, errors.str(),
                    m_totalRequests);
}

void KxHttpUserAccountOverride::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_successAuthCount", std::to_string(m_successAuthCount));
  inspector.report("m_failedAuthCount", std::to_string(m_failedAuthCount));
  inspector.report("m_parseErrorCount", std::to_string(m_parseErrorCount));
  inspector.report("m_failedSetOverrideCount", std::to_string(m_failedSetOverrideCount));
  inspector.report("m_invalidRequestCount", std::to_string(m_invalidRequestCount));
  inspector.report("m_failedUserServiceAuth", std::to_string(m_failedUserServiceAuth));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
  inspector.report("m_insecureRefused", std::to_string(m_insecureRefused));
}
