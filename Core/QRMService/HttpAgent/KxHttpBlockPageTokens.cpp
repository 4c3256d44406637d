// The tokens of the block-page templates: what each writes.

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "KxBStream.h"
#include "KxBlockServerConfig.h"
#include "KxCategoryAgent.h"
#include "KxCgi.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxIString.h"
#include "KxLanguages.h"
#include "KxNetwork.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaAgent.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "Mutex.h"
#include "ReverseDnsCache.h"

namespace KxHttpBlockPageTokensFile {

// Turns one template token at a time into page output. handleToken finds the block entry through
// the session number in the request, then writes the value or calls the handler for that token;
// tokens it does not know go to HandleTextToken and, failing that, onto the page unchanged. Plain
// text passes through WriteText, which escapes it and converts it to the page's character set.
// BEGIN and END tokens enclose template sections, which are hidden in an HTML comment when they do
// not apply. The quota tokens read m_quotaTimeRemaining, which must be set before the page is
// written.
const char* const kHideBegin = "\r\n<!--\r\n";
// Closes the comment that kHideBegin opens. A BEGIN token and its END must test the same
// condition, or the page is left with an unclosed comment or a stray end mark.
const char* const kHideEnd = "\r\n-->\r\n";

bool PasswordOffered(const KxBlockEntry& e) { return e.IsPasswordOverrideAllowed(); }
bool AccountOffered(const KxBlockEntry& e) { return e.IsUserAccountOverrideAllowed(); }
bool ContinueOffered(const KxBlockEntry& e) { return e.GetDisposition().GetContinueEnabled(); }
bool QuotaOffered(const KxBlockEntry& e) { return e.GetDisposition().GetQuotaEnabled(); }
bool CloudBlock(const KxBlockEntry& e) {
  return e.GetDisposition().GetLoggingDisposition() == KxDisposition::CLOUD_APPLICATION_BLOCKED;
}

// The legacy encoding of the configured locale language.
const char* LegacyEncoding() { return KxLanguages::GetEncoding(KxQRMSvrIniParameters::getLanguage()); }

// Bytes read as UTF-8 when valid, else in the legacy encoding; as UTF-8.
std::string AsUtf8(const std::string& bytes, bool allowLegacy) {
  // Valid UTF-8 is returned untouched in either mode. Invalid bytes with allowLegacy off make a
  // round trip through wide characters instead of being read in the locale's encoding.
  if (!allowLegacy || KxIString::IsUTF8(bytes)) {
    if (KxIString::IsUTF8(bytes)) return bytes;
    KxWString wide;
    KxIString::UTF8ToWide(bytes, wide);
    std::string out;
    KxIString::WideToUTF8(wide, out);
    return out;
  }
  try {
    std::string out;
    KxIString(bytes, LegacyEncoding()).GetString(out, "UTF8");
    return out;
  } catch (const KxException&) {
    // With false the call cannot come back to this branch, so the recursion is one level deep.
    return AsUtf8(bytes, false);
  }
}

std::string AddressText(const KxBlockEntry& e) { return KxNetwork::InetNtoa(e.GetSourceIP()); }

}  // namespace KxHttpBlockPageTokensFile


// Expects unescaped UTF-8. Escaping comes before the conversion, so HtmlEscape sees UTF-8 and not
// the bytes of the page's character set.
void KxHttpBlockPageHandler::WriteText(KxBStream& stream, const std::string& utf8) {
  stream << ToCharset(HtmlEscape(utf8), m_blockPageCharSet);
}

// When the session is unknown, this writes and flushes the timeout page itself and returns an
// empty reference, so the caller has only to stop. isSessionValid is set to false here but never
// to true, so it must start out true.
KxBlockMap::blockEntryRef_t KxHttpBlockPageHandler::checkReference(KxHttpRequest& request, KxBStream& stream,
                                                                   bool& isSessionValid) {
  KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().GetBlockEntry(ReadSessionId(request));
  if (!entry) {
    WriteSessionPage(stream, false, MSG_SESSION_TIMEOUT);
    stream.Flush();
    isSessionValid = false;
    ++m_totalErrors;
  }
  return entry;
}

// Asks the quota agent for the current figure for this user and address; without an agent the
// value already held by the handler is returned.
short KxHttpBlockPageHandler::QuotaMinutesLeft(const KxBlockEntry& entry) {
  KxQuotaAgent* quota = KxQuotaAgent::itself();
  if (quota == nullptr) return m_quotaTimeRemaining;
  return quota->getQuotaTimeAvailable(KxUser(makeWideString(entry.GetUsername())), entry.GetSourceIP());
}

void KxHttpBlockPageHandler::handleToken(const std::string& token, KxHttpRequest& request, KxBStream& stream,
                                         bool& isSessionValid, bool acceptsWmlContent) {
  (void)acceptsWmlContent;
  // The entry is looked up again for each token, so a session that disappears halfway through a
  // page is noticed at the next token. ref has to stay in scope as long as entry and disp are
  // used.
  KxBlockMap::blockEntryRef_t ref = checkReference(request, stream, isSessionValid);
  if (!ref) return;
  const KxBlockEntry& entry = *ref;
  const KxDisposition& disp = entry.GetDisposition();

  if (token == "*KX_URL*") {
    handleURL(entry, stream);
  } else if (token == "*KX_USERNAME*") {
    handleName(entry, stream, true);
  } else if (token == "*KX_USERDOMAIN*") {
    handleName(entry, stream, false);
  } else if (token == "*KX_IPADDR*") {
    WriteText(stream, KxHttpBlockPageTokensFile::AddressText(entry));
  } else if (token == "*KX_WORKSTATION*") {
    handleWorkstation(entry, stream);
  } else if (token == "*KX_DATE*") {
    char date[32] = {0};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%x", &local);
    // "%x" follows the locale and may yield bytes in its older encoding, hence the legacy reading.
    WriteText(stream, KxHttpBlockPageTokensFile::AsUtf8(date, true));
  } else if (token == "*KX_SESSIONID*") {
    stream << std::to_string(ReadSessionId(request));
  } else if (token == "*KX_CATEGORY*") {
    WriteCategoryName(disp.GetBlockCategory(), entry.GetUrl(), stream);
  } else if (token == "*KX_CATEGORYID*") {
    stream << std::to_string(disp.GetBlockCategory().getNumber());
  } else if (token == "*KX_REALTIME_CATEGORY*" || token == "*KX_STATIC_CATEGORY*") {
    const bool realtime = token == "*KX_REALTIME_CATEGORY*";
    const cKXCategory& deciding = disp.GetBlockCategory();
    const cKXCategory* found = nullptr;
    // The deciding category is used when it is of the wanted kind. Otherwise the first of that
    // kind is taken, from the original categories for the realtime token and from the current ones
    // for the static token. If a realtime result decided the block, the static token thus shows
    // the first category whose reason is not CAT_REALTIME.
    if ((deciding.getReason() == cKXCategory::CAT_REALTIME) == realtime) {
      found = &deciding;
    } else {
      for (const cKXCategory& c : realtime ? entry.GetOriginalCategories() : entry.GetCategories()) {
        if ((c.getReason() == cKXCategory::CAT_REALTIME) == realtime) {
          found = &c;
          break;
        }
      }
    }
    // A deciding category with reason CAT_NONE counts as static in the test above, so it has to be
    // caught here.
    if (found == nullptr || found->getReason() == cKXCategory::CAT_NONE) {
      stream << "None";
    } else {
      WriteCategoryName(*found, entry.GetUrl(), stream);
    }
  } else if (token == "*KX_ISSECURITY*") {
    stream << (disp.GetIsSecurityRisk() ? "true" : "false");
  } else if (token == "*KX_CONTINUELINK-BEGIN*" || token == "*KX_CONTINUELINK-END*") {
    // Writes nothing when continuing is offered, which leaves the template's section visible.
    if (!KxHttpBlockPageTokensFile::ContinueOffered(entry)) stream << (token.find("BEGIN") != std::string::npos ? KxHttpBlockPageTokensFile::kHideBegin : KxHttpBlockPageTokensFile::kHideEnd);
  } else if (token == "*KX_QUOTALINK-BEGIN*" || token == "*KX_QUOTALINK-END*") {
    if (!KxHttpBlockPageTokensFile::QuotaOffered(entry)) stream << (token.find("BEGIN") != std::string::npos ? KxHttpBlockPageTokensFile::kHideBegin : KxHttpBlockPageTokensFile::kHideEnd);
  } else if (token == "*KX_BLOCKFRAME-BEGIN*" || token == "*KX_BLOCKFRAME-END*") {
    // The reverse of the link tokens: this section is hidden when continue or quota is offered and
    // shown when neither is.
    if (KxHttpBlockPageTokensFile::ContinueOffered(entry) || KxHttpBlockPageTokensFile::QuotaOffered(entry)) {
      stream << (token.find("BEGIN") != std::string::npos ? KxHttpBlockPageTokensFile::kHideBegin : KxHttpBlockPageTokensFile::kHideEnd);
    }
  } else if (token == "*KX_PASSWORDOVERRIDE-BEGIN*") {
    // An offered override is framed by texts from the message file, not merely left visible; the
    // END token adds the not-supported text after the closing one.
    if (KxHttpBlockPageTokensFile::PasswordOffered(entry)) {
      stream << "\r\n" << m_messageFile.Get(MSG_DALT_PASSWORD_BEGIN) << "\r\n";
    } else {
      stream << KxHttpBlockPageTokensFile::kHideBegin;
    }
  } else if (token == "*KX_PASSWORDOVERRIDE-END*") {
    if (KxHttpBlockPageTokensFile::PasswordOffered(entry)) {
      stream << "\r\n" << m_messageFile.Get(MSG_DALT_PASSWORD_END) << "\r\n"
             << "\r\n" << m_messageFile.Get(MSG_DALT_PASSWORD_NOT_SUPPORTED) << "\r\n";
    } else {
      stream << KxHttpBlockPageTokensFile::kHideEnd;
    }
  } else if (token == "*KX_USERACCOUNTOVERRIDE-BEGIN*" || token == "*KX_USERACCOUNTOVERRIDE-END*") {
    if (KxHttpBlockPageTokensFile::AccountOffered(entry)) {
      stream << "\r\n";
    } else {
      stream << (token.find("BEGIN") != std::string::npos ? KxHttpBlockPageTokensFile::kHideBegin : KxHttpBlockPageTokensFile::kHideEnd);
    }
  } else if (token == "*KX_TOLMERIN_LINK-BEGIN*" || token == "*KX_TOLMERIN_LINK-END*") {
    KxBlockServerConfig* config = KxBlockServerConfig::Published();
    // With no published configuration the link is hidden, as if it were switched off.
    if (config != nullptr && config->IsTolmerinLinkEnabled()) {
      stream << "\r\n";
    } else {
      stream << (token.find("BEGIN") != std::string::npos ? KxHttpBlockPageTokensFile::kHideBegin : KxHttpBlockPageTokensFile::kHideEnd);
    }
  } else if (token == "*KX_TOLMERIN_LINK_URL*") {
    handleTolmerinLinkURL(entry, stream);
  } else if (token == "*KX_PWOVERRIDECGIDATA*" || token == "*KX_QUOTACGIDATA*" ||
             token == "*KX_CONTINUECGIDATA*" || token == "*KX_MOREINFOCGIDATA*") {
    handleCGIData(token, entry, request, stream);
  } else if (token == "*KX_BLOCKMESSAGE_PAGE*" || token == "*KX_BLOCKOPTION_PAGE*" ||
             token == "*KX_AFTERWORK_PAGE*") {
    handleBlockAfterPage(token, entry, stream);
  } else if (token == "*KX_BLOCKMESSAGE_INLINE*" || token == "*KX_BLOCKOPTION_INLINE*" ||
             token == "*KX_AFTERWORK_INLINE*") {
    handleBlockAfterInlineText(token, entry, request, stream);
  } else if (token == "*KX_TOPFRAMESIZE*") {
    handleTopFrame(entry, stream);
  } else if (token == "*KX_QUOTATIME*") {
    // The remaining time can be negative; the page shows 0 then.
    stream << std::to_string(m_quotaTimeRemaining < 1 ? 0 : m_quotaTimeRemaining);
  } else if (token == "*KX_QUOTAINTERVALTIME*") {
    KxQuotaAgent* quota = KxQuotaAgent::itself();
    const short interval = quota != nullptr ? quota->getQuotaIntervalTime() : 0;
    // The smaller of the remaining time and one interval. With an interval of 10, 25 minutes left
    // give 10, 7 give 7 and -1 gives 0; without a quota agent the result is 0.
    short value = m_quotaTimeRemaining >= interval ? interval : m_quotaTimeRemaining;
    if (value < 0) value = 0;
    stream << std::to_string(value);
  } else if (token == "*KX_QUOTABUTTONSTATE*") {
    // Written inside the button's tag, where it disables the button once no quota is left.
    if (m_quotaTimeRemaining <= 0) stream << "DISABLED onclick=\"return false\"";
  } else if (token == "*KX_USERACCOUNTOVERRIDE-TIME*") {
    handleUserAccountOverrideTimeout(entry, stream);
  } else if (token == "*KX_CASB_APP*") {
    WriteText(stream, disp.GetCloudAppName());
  } else if (token == "*KX_CASB_APPTYPE*") {
    std::string type = disp.GetCloudAppTypeName();
    for (char& c : type) {
      if (c == '_') c = ' ';
    }
    WriteText(stream, type);
  } else if (token == "*KX_CASB_RISKLEVEL*") {
    const std::int16_t level = disp.GetCloudAppRiskLevel();
    // Levels 1 to 3 map to three consecutive messages starting at MSG_CLOUD_APP_RISK_LOW, so level
    // 2 reads the one after it. Any other level writes nothing.
    if (level >= 1 && level <= 3) stream << m_messageFile.Get(MSG_CLOUD_APP_RISK_LOW + level - 1);
  } else if (token == "*KX_CASB_RISKLEVEL_ID*") {
    stream << std::to_string(disp.GetCloudAppRiskLevel());
  } else if (token == "*KX_CASB_IS_BLOCK*") {
    // HandleTextToken has to be asked last, since its false result is what sends the raw token to
    // the page.
    stream << (KxHttpBlockPageTokensFile::CloudBlock(entry) ? "true" : "false");
  } else if (!HandleTextToken(token, entry, request, stream, acceptsWmlContent)) {
    stream << token;
  }
}

// The URL is unescaped before it is split, so an escaped "?" or "#" also marks the cut. Path and
// query are converted separately because they may be in different encodings: legacy bytes in the
// query do not change how the path is read. The path itself is read as legacy text only for ftp.
void KxHttpBlockPageHandler::handleURL(const KxBlockEntry& entry, KxBStream& stream) {
  std::string decoded;
  KxCgi::unescapeString(entry.GetUrl(), decoded);
  const std::size_t cut = decoded.find_first_of("#?");
  const std::string head = cut == std::string::npos ? decoded : decoded.substr(0, cut);
  const std::string tail = cut == std::string::npos ? std::string() : decoded.substr(cut);
  const std::string text = KxHttpBlockPageTokensFile::AsUtf8(head, entry.GetProtocol() == "ftp") + KxHttpBlockPageTokensFile::AsUtf8(tail, true);
  KxWString wide;
  KxIString::UTF8ToWide(text, wide);
  const std::size_t n = wide.size() / 80;
  // Blanks give the browser places to wrap a long URL. n is fixed before the loop, so position 80
  // * k never passes the end: 160 characters get blanks at 80 and 160. Counting wide characters
  // avoids cutting through a UTF-8 sequence, and doing it before WriteText escapes avoids cutting
  // through an entity.
  for (std::size_t k = 1; k <= n; ++k) wide.insert(80 * k, 1, L' ');
  std::string wrapped;
  KxIString::WideToUTF8(wide, wrapped);
  WriteText(stream, wrapped);
}

void KxHttpBlockPageHandler::handleName(const KxBlockEntry& entry, KxBStream& stream, bool user) {
  const std::string& name = entry.GetUsername();
  std::string domainPart, userPart;
  const std::size_t scheme = name.find("://");
  if (scheme != std::string::npos) {
    const std::string rest = name.substr(scheme + 3);
    const std::size_t slash = rest.rfind('/');
    if (slash != std::string::npos) {
      domainPart = rest.substr(0, slash);
      userPart = rest.substr(slash + 1);
    }
  }
  if (user) {
    WriteText(stream, userPart.empty() ? KxHttpBlockPageTokensFile::AddressText(entry) : userPart);
  } else if (!domainPart.empty()) {
    WriteText(stream, domainPart);
  }
}

void KxHttpBlockPageHandler::handleWorkstation(const KxBlockEntry& entry, KxBStream& stream) {
  // From the reverse DNS cache (bounded, answers and failures kept a while),
  // which the page asked before it took the engine's lock.
  KxInetAddress address(entry.GetSourceIP());
  address.SetPort(0);
  std::string name;
  // The result of the call is not looked at: a failed lookup is recognised by name still being
  // empty, and the address is shown.
  ReverseDnsCache::Itself().GetHostname(address.ToString(), name);
  const std::size_t dot = name.find('.');
  // Keeps only the host label, so "pc7.lab.local" becomes "pc7".
  if (dot != std::string::npos) name.resize(dot);
  WriteText(stream, name.empty() ? KxHttpBlockPageTokensFile::AddressText(entry) : KxHttpBlockPageTokensFile::AsUtf8(name, false));
}

// Returns the name unescaped; WriteCategoryName and formatString do the escaping. It is empty for
// category number 0 and when the lookup throws, and for the protocol category it is the protocol
// of the URL.
std::string KxHttpBlockPageHandler::GetCategoryName(const cKXCategory& category, const std::string& url) {
  std::string name;
  const auto number = category.getNumber();
  if (number == 0) return name;
  if (number == KxCategoryAgent::s_protocolCatNumber) return KxUrl(url).getProtocol();
  try {
    category.getName(name, static_cast<KX_CATEGORY_LANG>(KxQRMSvrIniParameters::getKestrionLanguage()));
  } catch (...) {  // the category lookup throws more than KxException
    // The lookup may have filled part of the name before it threw.
    name.clear();
  }
  return name;
}

void KxHttpBlockPageHandler::WriteCategoryName(const cKXCategory& category, const std::string& url,
                                               KxBStream& stream) {
  WriteText(stream, GetCategoryName(category, url));
}

void KxHttpBlockPageHandler::handleTolmerinLinkURL(const KxBlockEntry& entry, KxBStream& stream) {
  std::string url = entry.GetUrl();
  // The query of an https URL is left out of the link, while other URLs keep theirs. The
  // comparison covers five characters, so HTTPS_PREFIX must be exactly that long.
  if (url.compare(0, 5, HTTPS_PREFIX) == 0) {
    const std::size_t query = url.find('?', 5);
    if (query != std::string::npos) url.resize(query);
  }
  std::string shown;
  for (char c : url) {
    if (c == '<') {
      shown += "%3C";
    } else if (c == '>') {
      shown += "%3E";
    } else {
      shown += c;
    }
  }
  std::string link = std::string(TOLMERIN_LINK_BASE) + "?url=" + shown + "&lang=" + m_currentLanguage +
                     "&blockcat=" + std::to_string(entry.GetDisposition().GetBlockCategory().getNumber());
  int i = 1;
  for (const cKXCategory& c : entry.GetOriginalCategories()) {
    // The original categories are numbered from 1 as number-reason pairs: a first category 12 with
    // reason 3 adds "&cat1=12-3".
    link += "&cat" + std::to_string(i++) + "=" + std::to_string(c.getNumber()) + "-" + std::to_string(c.getReason());
  }
  // The link stands in an attribute: its quotes and markup must not end it.
  stream << HtmlEscape(link);
}

void KxHttpBlockPageHandler::handleCGIData(const std::string& token, const KxBlockEntry& entry,
                                           KxHttpRequest& request, KxBStream& stream) {
  // This is a reference into the request, so what is added for one token is still there when a
  // later token builds its string.
  KxCgi& cgi = request.getCgi();
  const std::string address = KxHttpBlockPageTokensFile::AddressText(entry);
  const std::string category = std::to_string(entry.GetDisposition().GetBlockCategory().getNumber());
  if (token == "*KX_CONTINUECGIDATA*") {
    // The parameter is added only when the entry offers continuing; otherwise it is absent rather
    // than "0".
    if (KxHttpBlockPageTokensFile::ContinueOffered(entry)) cgi.addParameter("kx-continue-enabled", "1", false);
    cgi.addParameter("kx-userip", address, false);
    cgi.addParameter("kx-cat", category, false);
  } else if (token == "*KX_MOREINFOCGIDATA*") {
    cgi.addParameter("kx-userip", address, false);
    cgi.addParameter("kx-cat", category, false);
    cgi.addParameter("kx-reason", std::to_string(entry.GetDisposition().GetLoggingDisposition()), false);
  } else {
    cgi.addParameter("kx-userip", address, false);
  }
  stream << cgi.createCgiString(true, true, false, false);
}

// Builds an absolute link to the block server. It stops at "kx-session=", so the template has to
// put the session number directly after this token.
void KxHttpBlockPageHandler::handleBlockAfterPage(const std::string& token, const KxBlockEntry& entry,
                                                  KxBStream& stream) {
  KxHttpAgent* agent = KxHttpAgent::itself();
  std::string server;
  KxQRMSvrIniParameters::getBlockPageServerName(server);
  // Without an agent, protocol and port fall back to plain http and the port from the settings.
  // The agent's protocol text must include "://", as the fallback does, because the server name is
  // appended directly.
  std::string link = agent != nullptr ? agent->GetBlockPageProtocol() : "http://";
  link += server + ":" +
          std::to_string(agent != nullptr ? agent->GetBlockPagePort()
                                          : static_cast<unsigned short>(KxQRMSvrIniParameters::getHTTPServerPort()));
  if (token == "*KX_BLOCKMESSAGE_PAGE*") {
    // Cloud application blocks have a message page of their own; the option and after-work tokens
    // share one page for all blocks.
    link += KxHttpBlockPageTokensFile::CloudBlock(entry) ? "/cgi-bin/casb-block.cgi?kx-session=" : "/cgi-bin/block_message.cgi?kx-session=";
  } else {
    link += "/cgi-bin/blockOptions.cgi?kx-session=";
  }
  stream << link;
}

// The message token has a fixed key. For the other two the order decides: continue comes before
// quota, so an entry offering both gets the continue part, and one offering neither gets the frame
// part.
void KxHttpBlockPageHandler::handleBlockAfterInlineText(const std::string& token, const KxBlockEntry& entry,
                                                        KxHttpRequest& request, KxBStream& stream) {
  std::string key;
  if (token == "*KX_BLOCKMESSAGE_INLINE*") {
    key = INLINE_BLOCK_KEY;
  } else if (KxHttpBlockPageTokensFile::ContinueOffered(entry)) {
    key = INLINE_CONTINUE_KEY;
  } else if (KxHttpBlockPageTokensFile::QuotaOffered(entry)) {
    key = INLINE_QUOTA_KEY;
  } else {
    key = INLINE_FRAME_KEY;
  }
  try {
    // Writes straight into the outer page's stream, so anything sent before an exception stays on
    // the page.
    sendPageParts(key, request, stream);
  } catch (const KxException&) {
    // The inline page ends here; the outer page goes on.
  }
}

// The upper frame gets the larger share when a custom page is configured for the entry's protocol,
// and the smaller one for the default page or an empty URL. For an unknown protocol the token
// writes nothing.
void KxHttpBlockPageHandler::handleTopFrame(const KxBlockEntry& entry, KxBStream& stream) {
  std::string url;
  bool useDefault = true;
  if (!GetCustomUrlConfig(entry.GetProtocol(), url, useDefault)) {
    SendBlockPageEvent("Protocol request unknown");
    return;
  }
  stream << ((!useDefault && !url.empty()) ? "65%" : "35%");
}

// Writes whole minutes, and only while an account override is in force. An unset source address is
// turned away first, since the timeout is looked up by user and address.
void KxHttpBlockPageHandler::handleUserAccountOverrideTimeout(const KxBlockEntry& entry, KxBStream& stream) {
  if (!entry.GetUserAccountOverrideOn()) return;
  if (entry.GetSourceIP().IsAnyAddress()) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Bad IP Address while getting user account override time");
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Exception : Timeout not retrieved");
    return;
  }
  try {
    KxPolicyAgent* policy = KxPolicyAgent::itself();
    if (policy == nullptr) throw KxException("no policy agent");
    const std::uint32_t seconds =
        policy->getUserAccountOverrideTimeout(KxUser(makeWideString(entry.GetUsername())), entry.GetSourceIP());
    // The division rounds down, so 359 seconds are shown as 5. Nothing reaches the stream until
    // the lookup has succeeded, so a caught failure leaves the token empty.
    stream << std::to_string(seconds / 60);
  } catch (const std::exception&) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Exception : Timeout not retrieved");
  }
}
