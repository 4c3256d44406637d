/*
 * Builds HTTP response heads and carries out the steps the block pages share: finding the block
 * entry behind a session, choosing between a custom page and the default one, parsing Basic
 * credentials, refusing during the plain-HTTP fallback and printing counters. The functions keep
 * no state of their own; callers pass in their atomic counters, logger and module name, so the
 * counts stay with their page. ServeCustomOrDefault ties the main path together: FindBlockEntry,
 * then GetCustomUrlConfig, then the caller's respond callback. Where a helper reports a missing
 * entry or a refusal, the answer is already written and the caller must stop there.
 */
#include "KxHttpPageFunctions.h"

#include "EscapeControlBytes.h"
#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxCgi.h"
#include "KxHttpBlockMessage.h"
#include "KxBlockServerConfig.h"
#include "KxApplication.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockOption.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpRequest.h"
#include "KxQRMSvrIniParameters.h"

#include <ostream>
#include <string>
#include <string_view>

// The trailing empty line closes the head, so whatever is written next is body. Call it once,
// before any part of the page. The character set is asked from the engine on each call and not
// kept here.
void GetOKHeader(KxBStream& out) {
  out << "HTTP/1.0 200 OK\r\n"
      << "Content-Type: text/html; charset=" << KxHttpBlockPageHandler::Itself().getBlockPageCharSet() << "\r\n\r\n";
}

// The last CRLF is the empty line that ends the head. With extraHeaders empty the output is the
// status line, the Location line and that empty line; an extra header without its own CRLF would
// use it up and leave the head open. Only url is escaped, extraHeaders goes out as given.
void GetMovedHeader(KxBStream& out, const std::string& url, const std::string& extraHeaders) {
  out << "HTTP/1.0 302 Moved\r\n"
      << "Location: " << EscapeControlBytes(url) << "\r\n"
      << extraHeaders << "\r\n";
}

unsigned long GetBlockEntryId(KxHttpRequest& request) { return KxHttpBlockPageHandler::ReadSessionId(request); }

bool GetCustomUrlConfig(const std::string& protocol, std::string& url, bool& useDefault) {
  const KxBlockServerConfig* config = KxBlockServerConfig::Published();
  // Published settings decide alone, also for an unknown word; the word list below counts only
  // while the pointer is null.
  if (config != nullptr) return config->GetCustomPage(protocol, url, useDefault);
  // No settings loaded (yet): the known protocols keep the default page.
  if (protocol != "http" && protocol != "https" && protocol != "ftp" && protocol != "gopher") return false;
  // The caller's string may hold an earlier value, and a stale URL must not survive beside the
  // default switch.
  url.clear();
  useDefault = true;
  return true;
}

// An empty reference means the error page is already in `out`, so the caller must return without
// writing. The failures are counted apart: a session of "abc" reads as 0, adds to `zero` and never
// reaches the block map, while 1234 with no entry in the map adds to `timedOut`.
KxBlockMap::blockEntryRef_t FindBlockEntry(KxHttpRequest& request, KxBStream& out, const char* module,
                                           kstr::diag::KxLogger& logger, const char* zeroLog,
                                           std::atomic<std::uint32_t>& zero, std::atomic<std::uint32_t>& timedOut) {
  KxHttpBlockPageHandler& engine = KxHttpBlockPageHandler::Itself();
  const unsigned long id = GetBlockEntryId(request);
  if (id == 0) {
    engine.GetErrorPage(request, out, KxHttpBlockPageHandler::MSG_INVALID_REQUEST);
    KxHttpAgent::Trace(module, "Error : blockEntryId == 0", __FILE__, __LINE__);
    DIAG_LOG(logger, kstr::diag::LV_ERROR, zeroLog);
    ++zero;
    return KxBlockMap::blockEntryRef_t();
  }
  KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().GetBlockEntry(id);
  if (!entry) {
    engine.GetErrorPage(request, out, KxHttpBlockPageHandler::MSG_SESSION_TIMEOUT);
    ++timedOut;
  }
  return entry;
}

// The setting is tested first, so with it off the agent's state does not matter. A missing agent
// counts as no fallback, and its null test must stay ahead of the call on it.
bool SecureFallbackActive() {
  const KxHttpAgent* agent = KxHttpAgent::itself();
  return KxQRMSvrIniParameters::getSSLBlockPage() && agent != nullptr && agent->SecureManAuthFailed();
}

// Call it before the session or any credential is read; true means the request is finished.
bool RefuseAfterTlsFallback(KxHttpRequest& request, KxBStream& out, std::atomic<std::uint32_t>& refused) {
  if (!SecureFallbackActive()) return false;
  KxHttpBlockPageHandler::Itself().GetErrorPage(request, out, KxHttpBlockPageHandler::MSG_SECURE_MANUAL_AUTH_FAILED);
  ++refused;
  return true;
}

// Order matters: both parameters must be gone before message.handleRequest, because the message
// page receives this same request object and not a cleaned copy. What that page writes is the
// whole answer, so the caller adds nothing after it.
void HandCredentialsToBlockMessage(KxHttpRequest& request, KxBStream& out, const char* module,
                                   kstr::diag::KxLogger& logger, std::atomic<std::uint32_t>& invalidIP,
                                   const char* warning) {
  KxHttpAgent::Trace(module, "Bad IP Address", __FILE__, __LINE__);
  DIAG_LOG(logger, kstr::diag::LV_ERROR, "Bad IP Address");
  ++invalidIP;
  // Neither credential goes further than the page it was typed for.
  request.getCgi().removeName("kx-password");
  request.getCgi().removeName("kx-credentials");
  DIAG_LOG(logger, kstr::diag::LV_WARN, warning);
  KxHttpBlockMessage message(false);
  message.handleRequest(request, out);
}

// `user` and `password` are assigned on success only; on false they keep the caller's values. With
// decoded text "bob:a:b" the first colon is at 3, which gives user "bob" and password "a:b";
// "bob:" gives an empty password, and ":x" is refused because its colon is at 0.
bool ParseBasicCredentials(const std::string& text, const char* prefix, std::string& user, std::string& password,
                           const char* module, kstr::diag::KxLogger& logger,
                           std::atomic<std::uint32_t>& parseErrors) {
  const std::string::size_type prefixLength = std::char_traits<char>::length(prefix);
  const char* reason = nullptr;
  std::string decoded;
  std::string::size_type colon = std::string::npos;
  // A text shorter than the prefix simply compares unequal. A match proves that at least
  // prefixLength characters are there, which keeps the substr below in range.
  if (text.compare(0, prefixLength, prefix) != 0) {
    reason = "authentication type not basic";
  } else {
    KxBase64Decoder::decode(std::string_view(text).substr(prefixLength), decoded);
    colon = decoded.find(':');
    if (colon == 0) reason = "authentication error - no user name";
    if (colon == std::string::npos) reason = "authentication parse error - no delimiter";
  }
  // The refusals meet here, so a failed parse counts once whatever its cause. The reason is one of
  // the fixed texts above and holds nothing of the credentials.
  if (reason != nullptr) {
    ++parseErrors;
    KxHttpAgent::Trace(module, reason, __FILE__, __LINE__);
    DIAG_LOG(logger, kstr::diag::LV_INFO, reason);
    return false;
  }
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

// The range test relies on eGeneral being the lowest and eDetails the highest reporting level;
// outside it only the title is printed. errorLines must bring its own line ends.
void PrintAuthCounters(std::ostream& os, const char* title, KxPrintSelf::PrintSelfLevel level, std::uint32_t success,
                       std::uint32_t failed, const std::string& errorLines, std::uint32_t total) {
  os << title << "\r\n";
  if (level < KxPrintSelf::eGeneral || level > KxPrintSelf::eDetails) return;
  if (level == KxPrintSelf::eDetails) {
    os << "  number of successful authentication attempts: " << success << "\r\n"
       << "  number of failed authentication attempts: " << failed << "\r\n";
  }
  if (level != KxPrintSelf::eGeneral) os << errorLines;
  os << "  total requests: " << total << "\r\n\r\n";
}

void HandToBlockOptions(KxHttpRequest& request, KxBStream& out) {
  KxHttpBlockOption options(false);
  options.handleRequest(request, out);
}

// eGeneral prints the name and the total, eErrors adds the two error counters, and eDetails puts
// `details` ahead of them. `details` must end its own lines, since nothing is added after it.
void PrintPageCounters(std::ostream& os, const std::string& name, KxPrintSelf::PrintSelfLevel level,
                       std::uint32_t total, std::uint32_t zero, std::uint32_t timedOut,
                       const std::string& details) {
  os << name << "\r\n";
  if (level == KxPrintSelf::eDetails) os << details;
  if (level == KxPrintSelf::eErrors || level == KxPrintSelf::eDetails) {
    os << "  block entry zero: " << zero << "\r\n"
       << "  block entry timed out: " << timedOut << "\r\n";
  }
  if (level >= KxPrintSelf::eGeneral && level <= KxPrintSelf::eDetails) {
    os << "  total requests: " << total << "\r\n\r\n";
  }
}

// Existence is tested before Itself is called, so without an application object the event is
// dropped silently. std::ends puts a zero character after the text.
void SendBlockPageEvent(const std::string& text) {
  if (!KxApplication::Exists()) return;
  KxApplication::Itself()->Log(KxHttpBlockPageHandler::KX_MSG_GENERIC, KxHttpBlockPageHandler::MODULE_HTTP_AGENT,
                               __FILE__, __LINE__, -1)
      << text << std::ends;
}

void ReportPageCounters(kstr::diag::KxInspector& inspector, std::uint32_t zero, std::uint32_t timedOut,
                        std::uint32_t total) {
  inspector.report("m_blockEntryZero", std::to_string(zero));
  inspector.report("m_blockEntryTimedOut", std::to_string(timedOut));
  inspector.report("m_totalRequests", std::to_string(total));
}

// The try block covers `respond` as well: after a KxException, bytes already written to `out` stay
// there and no error page follows. Exceptions of other types pass on to the caller.
void ServeCustomOrDefault(KxHttpRequest& request, KxBStream& out, const char* module, kstr::diag::KxLogger& logger,
                          std::atomic<std::uint32_t>& zero, std::atomic<std::uint32_t>& timedOut,
                          const std::string& exceptionText,
                          const std::function<void(const std::string& url, bool useDefault)>& respond) {
  try {
    KxBlockMap::blockEntryRef_t entry =
        FindBlockEntry(request, out, module, logger, "Error : blockEntryId == 0", zero, timedOut);
    if (!entry) return;
    std::string url;
    bool useDefault = true;
    if (GetCustomUrlConfig(entry->GetProtocol(), url, useDefault)) {
      respond(url, useDefault);
    } else {
      SendBlockPageEvent("Protocol request unknown");
    }
  } catch (const KxException&) {
    SendBlockPageEvent(exceptionText);
  }
}
