/*
 * Runs the HTTP Basic logon that ties a block entry's address to a user. handleRequest settles the
 * cases that need no credentials, then testAuthentication splits the header and feeds Authenticate
 * one reading of the bytes after another until a result is final. Two flags carry the outcome
 * back: one for accepted, one for accepted but not recorded, and they choose between redirect,
 * error page and a new challenge. Several encodings are tried because the header does not say
 * which one the browser used.
 */
#include "KxHttpCoreAuthenticator.h"

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "KxBStream.h"
#include "KxBasicMessageFile.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxI18nDefs.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxLanguages.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUTF8String.h"
#include "KxUserMap.h"

namespace KxHttpCoreAuthenticatorFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpCoreAuthenticator";
const char* const kModule = "HttpCoreAuthenticator";
// Matched with its case and trailing space, so a "basic " header counts as a parse error.
const char* const kPrefix = "Basic ";

// The service language, then the language of the first five characters of
// Accept-Language when it is a plain code or one of the three regional
// codes the product knows, and differs from the first.
std::vector<int> CandidateLanguages(const std::string& acceptLanguage) {
  // The service language is always present, so front() below is valid and at least one attempt is
  // made.
  std::vector<int> languages{KxQRMSvrIniParameters::getLanguage()};
  if (acceptLanguage.empty()) return languages;
  // Five characters hold one regional code: "zh-cn,zh" is cut to "zh-cn" and gives zh_CN. "fr-FR"
  // is neither a two-letter code nor one of the three regional ones, so it adds nothing.
  std::string prefix = acceptLanguage.substr(0, 5);
  for (char& c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string code;
  if (prefix.size() <= 2) {
    code = prefix;
  } else if (prefix == "zh-cn") {
    code = "zh_CN";
  } else if (prefix == "zh-tw") {
    code = "zh_TW";
  } else if (prefix == "pt-br") {
    code = "pt_BR";
  }
  int value = 0;
  // A code the product does not know, such as "xx", is dropped here. One equal to the service
  // language is skipped, as it would only send the same reading to the user service twice.
  if (!code.empty() && KxI18nDefs::LanguageValFromEnum(code, value) && value != languages.front()) {
    languages.push_back(value);
  }
  return languages;
}

// `bytes` read as the language's text; Japanese bytes have their encoding
// detected (EUC-JP or Shift-JIS).
void ReadInLanguage(KxIString& text, const std::string& bytes, int language) {
  if (language == KxLanguages::ja) {
    // The encoding detected here is what testAuthentication later asks for in order to try the
    // other one.
    text.AssignJapanese(bytes);
  } else {
    text.Assign(bytes, KxLanguages::GetEncoding(language));
  }
}
}  // namespace KxHttpCoreAuthenticatorFile

KxHttpCoreAuthenticator::KxHttpCoreAuthenticator() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpCoreAuthenticatorFile::kInspectName, this);
}

KxHttpCoreAuthenticator::~KxHttpCoreAuthenticator() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpCoreAuthenticatorFile::kInspectName, this);
}

void KxHttpCoreAuthenticator::RecordUser(const KxInetAddress& address, const KxWString& name) {
  KxUserMap::Itself().Set(address, name);
}

// Used both for a request without credentials and for rejected ones. The 401 status together with
// WWW-Authenticate makes the browser prompt and repeat the request with an Authorization header.
void KxHttpCoreAuthenticator::WriteChallenge(KxBStream& out) {
  KxHttpBlockPageHandler& engine = KxHttpBlockPageHandler::Itself();
  const std::string charset = engine.getBlockPageCharSet();
  KxBasicMessageFile messages = engine.GetMessageFile();
  out << "HTTP/1.0 401 Unauthorized\r\n"
      << "WWW-Authenticate: Basic realm=\"Valdermoor\"\r\n"
      << "Content-Type: text/html\r\n\r\n"
      << "<HTML>\r\n<HEAD>\r\n"
      << "<meta http-equiv=\"Content-Type\" content=\"text/html\"; charset=\"" << charset << "\">\r\n"
      << "<TITLE>" << messages.Get(MSG_AUTHENTICATION_REQUIRED) << "</Title></HEAD>\r\n"
      << "<body text=black bgcolor=white>\r\n"
      << "<h2>" << messages.Get(MSG_HTTP_ERROR_401) << "</h2>\r\n"
      << "<p><strong>" << messages.Get(MSG_AUTHENTICATION_REQUIRED) << "</strong></p>\r\n"
      << "</body></html>\r\n";
  out.Flush();
}

void KxHttpCoreAuthenticator::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpCoreAuthenticatorFile::kModule;
  KxHttpBlockPageHandler& engine = KxHttpBlockPageHandler::Itself();
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  const KxHttpAgent* agent = KxHttpAgent::itself();
  // Comes before the Authorization header is read, so no credentials are used in this state.
  // Without an agent the request goes on.
  if (agent != nullptr && agent->SecureManAuthFailed()) {
    ++m_secureManAuthFailDisplayed;
    engine.GetErrorPage(request, out, KxHttpBlockPageHandler::MSG_SECURE_MANUAL_AUTH_FAILED);
    KxHttpAgent::Trace(module, "secure manual auth fail message displayed", __FILE__, __LINE__);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "secure manual auth fail message displayed");
    return;
  }
  const std::string authorization = request.getHeader("authorization");
  const std::string acceptLanguage = request.getHeader("accept-language");
  const unsigned long id = GetBlockEntryId(request);
  if (id == 0) {
    ++m_invalidRequestCount;
    engine.GetErrorPage(request, out, KxHttpBlockPageHandler::MSG_INVALID_REQUEST);
    KxHttpAgent::Trace(module, "invalid request received", __FILE__, __LINE__);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "invalid request received");
    return;
  }
  // The reference is held to the end of the request, since testAuthentication and the redirect
  // both work on the entry.
  KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().GetBlockEntry(id);
  if (!entry) {
    engine.GetErrorPage(request, out, KxHttpBlockPageHandler::MSG_SESSION_TIMEOUT);
    return;
  }
  bool recordFailed = false;
  if (authorization.empty()) {
    WriteChallenge(out);
  } else if (testAuthentication(authorization, acceptLanguage, *entry, recordFailed)) {
    // The address now has a user in the map, so the browser can be sent to the URL that was
    // blocked.
    GetMovedHeader(out, entry->GetUrl());
    out.Flush();
  } else if (recordFailed) {
    // A redirect would only bring the browser back here.
    engine.GetErrorPage(request, out, KxHttpBlockPageHandler::MSG_ERROR);
  } else {
    WriteChallenge(out);
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

// Returns the flag left by the last attempt. A header that cannot be parsed returns false without
// any call to the user service and leaves `recordFailed` alone, so the caller challenges again.
bool KxHttpCoreAuthenticator::testAuthentication(const std::string& authorization, const std::string& acceptLanguage,
                                                 const KxBlockEntry& entry, bool& recordFailed) {
  using namespace KxHttpCoreAuthenticatorFile;
  bool flag = false;
  std::string userBytes, passwordBytes;
  if (!ParseBasicCredentials(authorization, kPrefix, userBytes, passwordBytes, kModule, m_logger, m_parseErrorCount)) {
    return false;
  }
  // Bytes that are UTF-8 beyond ASCII are read as UTF-8 in every attempt.
  const bool userUtf8 = KxIString::IsExtendedUTF8InString(userBytes);
  const bool passwordUtf8 = KxIString::IsExtendedUTF8InString(passwordBytes);
  KxWString userWide, passwordWide;
  if (userUtf8) KxIString::UTF8ToWide(userBytes, userWide);
  if (passwordUtf8) KxIString::UTF8ToWide(passwordBytes, passwordWide);

  // With service language en and browser language ja, rejected EUC-JP bytes make three attempts:
  // Windows-1252, then EUC-JP as detected, then Shift-JIS. With ja for both there are two.
  for (int language : CandidateLanguages(acceptLanguage)) {
    KxIString userText, passwordText;
    ReadInLanguage(userText, userBytes, language);
    ReadInLanguage(passwordText, passwordBytes, language);
    const KxWString user = userUtf8 ? userWide : userText.Wide();
    const KxWString password = passwordUtf8 ? passwordWide : passwordText.Wide();
    // True means stop, not accepted: a service failure or a refused map entry also ends the
    // attempts, with the verdict in `flag`.
    if (Authenticate(user, password, entry, flag, recordFailed)) break;
    if (language == KxLanguages::ja) {
      // The choice rests on what was detected for the user name alone, and the password is then
      // read in the same encoding.
      const char* other = userText.GetAutoDetectedEncoding() == "EUC-JP" ? "SJIS" : "EUC-JP";
      userText.Clear();
      passwordText.Clear();
      userText.Assign(userBytes, other);
      passwordText.Assign(passwordBytes, other);
      if (Authenticate(userText.Wide(), passwordText.Wide(), entry, flag, recordFailed)) break;
    }
  }
  return flag;
}

// The return value says whether to stop trying and `flag` whether the user is let in. Rejected
// credentials give false and false, a service failure that is not let through gives true and
// false, a recorded user gives true and true.
bool KxHttpCoreAuthenticator::Authenticate(const KxWString& user, const KxWString& password, const KxBlockEntry& entry,
                                           bool& flag, bool& recordFailed) {
  const char* module = KxHttpCoreAuthenticatorFile::kModule;
  KxWString resolved;
  // A nonzero result means the service itself failed; zero with `flag` still false means it
  // answered and rejected the credentials.
  if (m_userServiceProxy->AuthenticateUser(user, password, resolved, flag) != 0) {
    ++m_failedUserServiceAuth;
    if (!KxQRMSvrIniParameters::getUserServiceFailAuth()) {
      flag = false;
      // Another encoding would not help against a failing service, so the attempts end here.
      return true;
    }
    // The administrator's opt-in: a failing service lets the user through.
    flag = true;
  } else if (!flag) {
    // Counts attempts, not requests: one request can add three when each reading is rejected.
    ++m_failedAuthCount;
    const std::string text = "user " + makeString(user) + " authentication failed";
    KxHttpAgent::TraceStr(module, text, __FILE__, __LINE__);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, text);
    return false;
  }
  try {
    // Keyed by the block entry's address and not the peer's, and stored under the name the service
    // returned. A logon let through on a service failure comes here too, with whatever name was
    // returned.
    RecordUser(entry.GetSourceIP(), resolved);
  } catch (const KxException& e) {
    ++m_failedSetUserCount;
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "user not recorded: " << e.what());
    // `flag` was true up to here. Clearing it and setting `recordFailed` leads handleRequest to
    // the error page instead of the redirect.
    flag = false;
    recordFailed = true;
    return true;
  }
  // Includes logons let through on a service failure, so such a request raises both this and
  // m_failedUserServiceAuth.
  ++m_successAuthCount;
  KxHttpAgent::TraceStr(module, "user recorded for " + entry.GetSourceIP().ToString(), __FILE__, __LINE__);
  return true;
}

void KxHttpCoreAuthenticator::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  std::ostringstream errors;
  errors << "  number of parse errors: " << m_parseErrorCount << "\r\n"
         << "  number of usermap failures: " << m_failedSetUserCount << "\r\n"
         << "  number of invalid requests: " << m_invalidRequestCount << "\r\n"
         << "  number user service failures: " << m_failedUserServiceAuth << "\r\n"
         << "  number of secure manual authentication failures: " << m_secureManAuthFailDisplayed << "\r\n";
  PrintAuthCounters(os, "HttpCoreAuthenticator", level, m_successAuthCount, m_failedAuthCount, errors.str(),
                    m_totalRequests);
}

void KxHttpCoreAuthenticator::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_successAuthCount", std::to_string(m_successAuthCount));
  inspector.report("m_failedAuthCount", std::to_string(m_failedAuthCount));
  inspector.report("m_parseErrorCount", std::to_string(m_parseErrorCount));
  inspector.report("m_failedSetUserCount", std::to_string(m_failedSetUserCount));
  inspector.report("m_invalidRequestCount", std::to_string(m_invalidRequestCount));
  inspector.report("m_failedUserServiceAuth", std::to_string(m_failedUserServiceAuth));
  inspector.report("m_secureManAuthFailDisplayed", std::to_string(m_secureManAuthFailDisplayed));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
