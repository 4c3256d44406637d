/*
 * Checks the password submitted from a block page and answers with a redirect to the blocked URL
 * or with a small alert page. handleRequest applies its tests in a fixed order: TLS fallback,
 * block entry of the session, source address of the entry, then the "Basic-" prefix. Only after
 * these is the password decoded, converted to UTF-8 and given to the policy agent. The first three
 * tests leave their answer to the shared page functions. Between requests the object keeps just
 * its counters and logger.
 */
#include "KxHttpPasswordOverride.h"

#include <ostream>
#include <string>

#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxBasicMessageFile.h"
#include "KxCgi.h"
#include "KxDiagManager.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxUTF8String.h"
#include "KxUser.h"

namespace KxHttpPasswordOverrideFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpPasswordOverride";
const char* const kModule = "HttpPasswordOverride";
// Ends in a hyphen, not in the blank of an HTTP Authorization header. Its length stands as the
// number 6 in the compare and the substr of handleRequest, so the three must change together.
const char* const kPrefix = "Basic-";
}  // namespace KxHttpPasswordOverrideFile

KxHttpPasswordOverride::KxHttpPasswordOverride() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpPasswordOverrideFile::kInspectName, this);
}

KxHttpPasswordOverride::~KxHttpPasswordOverride() {
  // The same constant as in the constructor, so the entry removed is the one that was added,
  // before the counters go away.
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpPasswordOverrideFile::kInspectName, this);
}

// The head names no character set; the meta element carries it. `parent` is the window itself when
// the page is not in a frame, so the step back works in both cases, and the script runs on to the
// alert after history.back().
void KxHttpPasswordOverride::WriteAlertPage(KxBStream& out, int messageIndex) {
  KxHttpBlockPageHandler& engine = KxHttpBlockPageHandler::Itself();
  const std::string charset = engine.getBlockPageCharSet();
  KxBasicMessageFile messages = engine.GetMessageFile();
  out << "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
      << "<html>" << "\r\n\r\n"
      << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" << charset << "\">" << "\r\n\r\n"
      << "<head></head>" << "<body text=black bgcolor=white>" << "<script language=\"JavaScript1.1\">"
      << "parent.history.back();" << "alert(\"" << messages.Get(messageIndex) << "\");" << "</script>"
      << "</body>" << "</html>";
  out.Flush();
}

void KxHttpPasswordOverride::handleRequest(KxHttpRequest& request, KxBStream& out) {
  using namespace KxHttpPasswordOverrideFile;
  const char* module = kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  // Comes before the session and the password are looked at, so a refused request changes only
  // m_totalRequests and m_insecureRefused.
  if (RefuseAfterTlsFallback(request, out, m_insecureRefused)) {
    KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
    return;
  }
  KxBlockMap::blockEntryRef_t entry = FindBlockEntry(request, out, module, m_logger, "Error : blockEntryId == 0",
                                                     m_blockEntryZero, m_blockEntryTimedOut);
  if (entry) {
    // The policy agent is asked about a user at a source address, so an entry holding the any
    // address is not put to it.
    if (entry->GetSourceIP().IsAnyAddress()) {
      HandCredentialsToBlockMessage(request, out, module, m_logger, m_invalidIP,
                                    "Exception : Rerouting to password override");
    } else {
      const std::string field = request.getCgi().getFirstValue("kx-password");
      if (field.compare(0, 6, kPrefix) != 0) {
        KxHttpAgent::Trace(module, "Password not encoded with type basic", __FILE__, __LINE__);
        DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Password not encoded with type basic");
      } else {
        std::string bytes;
        KxBase64Decoder::decode(std::string_view(field).substr(6), bytes);
        // Cuts at the first zero byte: the four bytes 'a', 'b', 0, 0 become "ab", and without a
        // zero byte the length stays. It must precede the conversion so that nothing behind the
        // zero is converted.
        bytes.resize(bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));
        std::string password;
        // The typed text is in the character set of the page, so it must be read with that same
        // set; otherwise a password beyond ASCII would turn into other characters.
        KxIString(bytes, KxHttpBlockPageHandler::Itself().getBlockPageCharSet().c_str()).GetString(password, "UTF8");
        const KxUser user(makeWideString(entry->GetUsername()));
        KxPolicyAgent* agent = KxPolicyAgent::itself();
        // A missing policy agent ends like a wrong password, with the alert page. User, address
        // and redirect target come from the block entry, so the submitted form cannot choose them.
        if (agent != nullptr && agent->tryPasswordOverride(user, entry->GetSourceIP(), password)) {
          GetMovedHeader(out, entry->GetUrl());
          out.Flush();
        } else {
          WriteAlertPage(out, MSG_INVALID_PASSWORD);
        }
      }
    }
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpPasswordOverride::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  os << "HttpPasswordOverride\r\n";
  if (level == eErrors || level == eDetails) {
    os << "  block entry zero: " << m_blockEntryZero << "\r\n"
       << "  block entry timed out: " << m_blockEntryTimedOut << "\r\n"
       << "  invalid IP Address: " << m_invalidIP << "\r\n";
  }
  if (level >= eGeneral && level <= eDetails) os << "  total requests: " << m_totalRequests << "\r\n\r\n";
}

void KxHttpPasswordOverride::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_blockEntryZero", std::to_string(m_blockEntryZero));
  inspector.report("m_blockEntryTimedOut", std::to_string(m_blockEntryTimedOut));
  inspector.report("m_invalidIP", std::to_string(m_invalidIP));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
  inspector.report("m_insecureRefused", std::to_string(m_insecureRefused));
}
