#include "KxHttpPageFunctions.h"

#include "EscapeControlBytes.h"
#include "KxBStream.h"
#include "KxBlockServerConfig.h"
#include "KxApplication.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockOption.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpRequest.h"
#include "KxQRMSvrIniParameters.h"

#include <ostream>

void GetOKHeader(KxBStream& out) {
  out << "HTTP/1.0 200 OK\r\n"
      << "Content-Type: text/html; charset=" << KxHttpBlockPageHandler::Itself().getBlockPageCharSet() << "\r\n\r\n";
}

void GetMovedHeader(KxBStream& out, const std::string& url) {
  out << "HTTP/1.0 302 Moved\r\n"
      << "Location: " << EscapeControlBytes(url) << "\r\n\r\n";
}

unsigned long GetBlockEntryId(KxHttpRequest& request) { return KxHttpBlockPageHandler::ReadSessionId(request); }

bool GetCustomUrlConfig(const std::string& protocol, std::string& url, bool& useDefault) {
  const KxBlockServerConfig* config = KxBlockServerConfig::Published();
  if (config != nullptr) return config->GetCustomPage(protocol, url, useDefault);
  // No settings loaded (yet): the known protocols keep the default page.
  if (protocol != "http" && protocol != "https" && protocol != "ftp" && protocol != "gopher") return false;
  url.clear();
  useDefault = true;
  return true;
}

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

bool SecureFallbackActive() {
  const KxHttpAgent* agent = KxHttpAgent::itself();
  return KxQRMSvrIniParameters::getSSLBlockPage() && agent != nullptr && agent->SecureManAuthFailed();
}

bool SplitCredentials(const std::string& decoded, std::string& user, std::string& password, const char* module,
                      kstr::diag::KxLogger& logger, std::atomic<std::uint32_t>& parseErrors) {
  const std::string::size_type colon = decoded.find(':');
  if (colon == 0 || colon == std::string::npos) {
    const char* reason =
        colon == 0 ? "authentication error - no user name" : "authentication parse error - no delimiter";
    ++parseErrors;
    KxHttpAgent::Trace(module, reason, __FILE__, __LINE__);
    DIAG_LOG(logger, kstr::diag::LV_INFO, reason);
    return false;
  }
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

void HandToBlockOptions(KxHttpRequest& request, KxBStream& out) {
  KxHttpBlockOption options(false);
  options.handleRequest(request, out);
}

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
