// The block redirect, the safe-search redirect and the next permitted time.
#include "EscapeControlBytes.h"
#include "Clock.h"
#include "IntegerText.h"
#include "KxBlockEntry.h"
#include "KxBlockMap.h"
#include "KxHttpAgent.h"
#include "KxIString.h"
#include "KxPasswordOverriders.h"
#include "KxPolicy.h"
#include "KxPolicyAgent.h"
#include "KxProtocolLookup.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaAgent.h"
#include "KxUserAccountOverriders.h"

namespace {

// A week has 7 * 24 * 4 = 672 quarter hours of 900 seconds. Slot numbers times 900 therefore give
// seconds from the start of day 0, up to 671 * 900 = 603900.
constexpr int kBlockSlotsPerWeek = 672;
constexpr int kBlockSlotSeconds = 900;

// The quarter hour of the week that holds (dayOfWeek, time).
int SlotOfWeek(int dayOfWeek, const KxTime& time) {
  // Day 1 at 09:40 gives (24 + 9) * 4 + 40 / 15 = 134, the slot that starts at 09:30. Days count
  // from 0, so days 0 to 6 give slots 0 to 671.
  return (dayOfWeek * 24 + time.GetHours()) * 4 + time.GetMinutes() / 15;
}

}  // namespace

// Settles which of the two decisions holds, the category one already in commonData.m_disp or the
// cloud-application one, then acts on the winner: a block redirect, a safe-search redirect, or
// only the allowed count. The result goes back through the m_disp reference. A block needs the
// policy cache and the value classes to be in place.
void KxPolicyAgent::HandleBlockPageResponse(HttpLookupCommonData& commonData, const KxDisposition& cloudAppDisp,
                                            const KxUrl& embeddedUrl, const std::vector<cKXCategory>& categories,
                                            const std::vector<cKXCategory>& originalCategories, const time_t& now,
                                            bool cloudAppPolicyMatched, HttpLookupCategoryCommonFlags& categoryFlags,
                                            KxDALTConnection* connection) {
  KxDisposition& disp = commonData.m_disp;
  const bool cloudPath =
      cloudAppPolicyMatched || cloudAppDisp.m_loggingDisposition == KxDisposition::SANCTIONED_APPLICATION_FORWARD;
  if (cloudPath) {
    // With no security category or override found, the cloud decision replaces the category one
    // whole, even a block. Otherwise it replaces it only where the category decision lets the
    // request through.
    if (!categoryFlags.m_foundSecurityCats && !categoryFlags.m_foundSecurityOverride) {
      disp = cloudAppDisp;
    } else if (!disp.m_blockRequest) {
      disp = cloudAppDisp;
      if (disp.m_loggingDisposition == KxDisposition::SANCTIONED_APPLICATION_FORWARD) {
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
                 "Setting Sanctioned Apps forward dispostion for the current request, Cloud App ID: "
                     << disp.m_cloudAppId << ", Name:" << disp.m_cloudAppName);
      }
    } else {
      // Nothing is assigned here: the category block stands, while cloudPath stays true for the
      // steps below.
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "Security risk category: " << disp.m_blockCategory.getNumber()
                                          << " is overriding CASB filter, app ID: " << cloudAppDisp.m_cloudAppId);
    }
  }
  if (disp.m_blockRequest) {
    ++m_blockedRateCounter;
    // One clock reading serves both the connection's stage mark and the age of the block entry;
    // the caller's `now` goes to the policy cache instead.
    const std::time_t blockedAt = MarkAndTime(connection, &KxDALTConnection::createBlockRedirect);
    createBlockRedirect(disp, commonData.m_url, embeddedUrl, commonData.m_user, commonData.m_method,
                        commonData.m_sourceAddress, categories, originalCategories, blockedAt);
    // On the cloud path the cache is not told of the block, even when the category block won
    // above.
    if (!cloudPath) m_cache->UserBlocked(commonData.m_user, commonData.m_sourceAddress, now);
    return;
  }
  if (categoryFlags.m_isSafeSearch) {
    // The rewrite works on a copy, so the request's own URL stays as it was asked. Only CHANGED
    // leads to a redirect, which counts as neither blocked nor allowed; any other result falls
    // through to the allowed count.
    KxUrl rewritten(commonData.m_url);
    if (m_safeSearch.UpdateUrl(rewritten) == KxSafeSearch::CHANGED) {
      HandleSafeSearch(disp, rewritten);
      return;
    }
  }
  if (!cloudPath) ++m_allowedRateCounter;
}

void KxPolicyAgent::createBlockRedirect(KxDisposition& disp, const KxUrl& url, const KxUrl& embeddedUrl,
                                        const KxUser& user, Method method, const KxInetAddress& sourceAddress,
                                        const std::vector<cKXCategory>& categories,
                                        const std::vector<cKXCategory>& originalCategories) {
  createBlockRedirect(disp, url, embeddedUrl, user, method, sourceAddress, categories, originalCategories,
                      kstr::Clock::Time());
}

// Files a block entry under a new session id and writes the HTTP response into
// disp.m_responseData. The agent's own page address carries that id, which ties the browser's next
// request to the entry.
void KxPolicyAgent::createBlockRedirect(KxDisposition& disp, const KxUrl& url, const KxUrl& embeddedUrl,
                                        const KxUser& user, Method method, const KxInetAddress& sourceAddress,
                                        const std::vector<cKXCategory>& categories,
                                        const std::vector<cKXCategory>& originalCategories, std::time_t now) {
  // Per thread: the texts are rebuilt for every block, their storage stays.
  thread_local std::string name, location;
  // Filled whole before it is published: the block-page threads read it as
  // soon as they find its id.
  const KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().NewBlockEntry();
  entry->SetSourceIP(sourceAddress);
  entry->SetProtocol(url.getProtocol());
  entry->SetUrl(url.getEscapedUrl());
  entry->SetEmbeddedUrl(embeddedUrl.getEscapedUrl());
  // The string is kept per thread and still holds the path from the previous block.
  name.clear();
  KxIString::WideToUTF8(user.getPath(), name);
  entry->SetUsername(name);
  // The risk flag and the override code are set in disp before SetDisposition, so the entry is
  // given their final values. The response text is written only afterwards.
  disp.m_isSecurityRisk = m_pValueClassData->IsSecurityRisk(disp.m_blockCategory.getNumber());
  const bool passwordOverride =
      m_pPasswordOverriders && m_pPasswordOverriders->IsOverrideEnabled(sourceAddress, user);
  // Only a plain category block changes its code; other blocks keep theirs, though the entry's
  // override flag is set for them too.
  if (passwordOverride && disp.m_loggingDisposition == KxDisposition::CATEGORY_BLOCKED) {
    disp.m_loggingDisposition = KxDisposition::PASSWORD_OVERRIDE_PAGE_RETURNED;
  }
  entry->SetPasswordOverride(passwordOverride);
  KxUInt32 accountTimeout = 0;
  const bool accountOverride =
      m_pUserAccountOverriders && m_pUserAccountOverriders->IsOverrideEnabled(sourceAddress, user, accountTimeout);
  entry->SetUserAccountOverrideTimeout(accountOverride ? accountTimeout : 0);
  entry->SetUserAccountOverride(accountOverride);
  entry->SetDisposition(disp);
  entry->SetPageProcessed(false);
  entry->SetCategories(categories);
  entry->SetOriginalCategories(originalCategories);
  unsigned long sessionId = 0;
  // Fills in sessionId, which the address below needs, so the entry is published before the
  // response is built.
  KxBlockMap::Itself().AddBlockEntry(entry, sessionId, now);

  const bool authenticate = disp.m_loggingDisposition == KxDisposition::AUTHENTICATION_REQUIRED_BLOCKED;
  std::string& response = disp.m_responseData;
  response.clear();
  response.reserve(1024);
  // Manual authentication uses the agent's own page even when a user-defined page is configured,
  // because only the address built here leads to the authentication script and carries the session
  // id.
  if (!KxQRMSvrIniParameters::getUsingUserDefinedBlockPage() || authenticate) {
    const KxHttpAgent* http = KxHttpAgent::itself();
    if (authenticate) {
      location = http ? http->GetManAuthProtocol() : "http://";
    } else {
      location = http ? http->GetBlockPageProtocol() : "http://";
    }
    const unsigned port =
        http ? (authenticate ? http->GetManAuthPort() : http->GetBlockPagePort()) : m_blockPageServerPort;
    location += m_blockPageServerName;
    location += ':';
    location += std::to_string(port);
    location += authenticate ? "/cgi-bin/authenticate.cgi?kx-session=" : "/cgi-bin/blockpage.cgi?kx-session=";
    // In place: an id's 19 or 20 digits would make a heap string.
    kstr::AppendDecimal(location, sessionId);
    // A client that sent CONNECT waits for a tunnel and cannot be relied on to follow a 302. It
    // gets a 403 whose body leads to the page by a refresh tag and a link.
    if (method == CONNECT) {
      response += "HTTP/1.0 403 Blocked by Kestrion\r\nContent-Type: text/html\r\nPragma: no-cache\r\n"
                  "Cache-Control: no-cache\r\nLocation: ";
      response += location;
      response += "\r\n\r\n<html><head><meta http-equiv=\"refresh\" content=\"0;url=";
      response += location;
      response += "\"><title>Blocked by Kestrion</title></head><body><h4>You have been blocked by Kestrion.</h4>"
                  "<p>Click <a href=\"";
      response += location;
      response += "\">here</a> for details</p></body></html>";
    } else {
      response += "HTTP/1.0 302 Moved\r\nLocation: ";
      response += location;
      response += "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
    }
  } else {
    // The configured address is sent as it stands, without the session id.
    response += "HTTP/1.0 302 Moved\r\nLocation: ";
    response += m_UserDefinedBlockPage;
    response += "\r\n\r\n";
  }
}

void KxPolicyAgent::HandleSafeSearch(KxDisposition& disp, const KxUrl& rewritten) {
  std::string response;
  response.reserve(256);
  response += "HTTP/1.0 302 Moved\r\nLocation: ";
  // The URL is the partner's bytes plus the engine's key and value: a CR or
  // LF in it would split the response, so control bytes are escaped.
  response += EscapeControlBytes(rewritten.getEscapedUrl());
  response += "\r\n\r\n";
  // The redirect travels as a block with a ready response; the logging code tells it from a real
  // one. disp is touched only once the text is complete.
  disp.m_blockRequest = true;
  disp.m_loggingDisposition = KxDisposition::SAFE_SEARCH_REDIRECT;
  disp.m_responseData.swap(response);
}

KxTimePeriod KxPolicyAgent::getNextOkTime(const KxUser& user, const KxInetAddress& address,
                                          const std::vector<cKXCategory>& categories, const KxUrl& url,
                                          KxDisposition& disp, int dayOfWeek, const KxTime& time) {
  // Starts with the current slot and covers a full week: from slot 134, slots 134 to 805.
  return NextSlot(user, address, categories, url, disp, SlotOfWeek(dayOfWeek, time), kBlockSlotsPerWeek, false);
}

KxTimePeriod KxPolicyAgent::getNextPromptFreeTime(const KxUser& user, const KxInetAddress& address,
                                                  const std::vector<cKXCategory>& categories, const KxUrl& url,
                                                  KxDisposition& disp, int dayOfWeek, const KxTime& time) {
  // The current slot is not offered: its start is past, and it prompts.
  return NextSlot(user, address, categories, url, disp, SlotOfWeek(dayOfWeek, time) + 1, kBlockSlotsPerWeek - 1,
                  true);
}

// Replays the decision for the start of each slot in turn and returns the first that passes. disp
// is the working state and ends with the outcome of the last slot tried, so a caller that still
// needs its own values must pass a copy. Throws KxException when there is no policy set.
KxTimePeriod KxPolicyAgent::NextSlot(const KxUser& user, const KxInetAddress& address,
                                     const std::vector<cKXCategory>& categories, const KxUrl& url,
                                     KxDisposition& disp, int first, int count, bool promptFree) {
  KxInt16 protocolId = 0;
  int port = 0;
  const KxPolicySetData& data = getData();
  // The ports are the schemes' defaults, whatever port the URL names. Other schemes, or a protocol
  // id of 0, skip the protocol check.
  switch (url.getServiceType()) {
    case KxUrl::KX_SERVICE_HTTPS:
      protocolId = data.GetHTTPSProtocolId();
      port = 443;
      break;
    case KxUrl::KX_SERVICE_FTP:
      protocolId = data.GetFTPProtocolId();
      port = 21;
      break;
    case KxUrl::KX_SERVICE_GOPHER:
      protocolId = data.GetGopherProtocolId();
      port = 70;
      break;
    default:
      break;
  }
  // The policy and the remaining quota are fetched once and used for all slots.
  const KxPolicyCacheEntry entry = m_cache->GetPolicy(user, address, nullptr);
  const KxPolicyCacheEntry::policyRef_t& policy = entry.GetPolicy();
  KxQuotaAgent* quota = KxQuotaAgent::itself();
  const short quotaAvailable = quota ? quota->getQuotaTimeAvailable(user, address) : 0;
  const int today = static_cast<int>(KxDate::Now().GetDayOfWeek());
  KxInetAddress destAddress;
  url.getIpAddress(destAddress);
  for (int slot = first; slot < first + count; ++slot) {
    // Slots past the end of the week wrap round: 680 % 672 = 8, which is 7200 seconds, 02:00 on
    // day 0.
    const int seconds = (slot % kBlockSlotsPerWeek) * kBlockSlotSeconds;
    const KxTimePeriod period(0, 0, 0, seconds, 0);
    bool httpAnswers = true;
    if (protocolId != 0 && port != 0) {
      // The check works on a copy, so a protocol that passes leaves disp alone. A refusal is
      // copied back and the category policy is not asked for that slot.
      KxDisposition copy(disp);
      if (!m_protocolLookup->IsOkTime(protocolId, port, address, destAddress, user, period, copy)) {
        disp = copy;
        httpAnswers = false;
      }
    }
    if (httpAnswers) policy->Lookup(categories, period, url, disp);
    if (!disp.m_blockRequest) return period;
    // Here a continue or quota prompt counts as blocked, so the modes below are not looked at.
    if (promptFree) continue;
    // A category set blocks a continue or quota category with its own codes
    // (1054, 1055); the others keep the mode of a custom-URL or other block.
    const std::uint32_t code = disp.m_loggingDisposition;
    if (code == KxDisposition::CATEGORY_BLOCKED || code == KxDisposition::KEYWORD_BLOCKED ||
        code == KxDisposition::CATEGORY_BLOCKED_CUSTOM_DENY || code == KxDisposition::CONTINUE_USER_BLOCKED ||
        code == KxDisposition::QUOTA_USER_BLOCKED) {
      const KxPolicyDefs::KxBlockingMode mode = disp.m_blockResponse.BlockingMode();
      // The user can click through a continue block, so the slot will do.
      if (mode == KxPolicyDefs::CONTINUE) return period;
      if (mode == KxPolicyDefs::QUOTA) {
        const int slotDay = (slot % kBlockSlotsPerWeek) / 96;
        // A quota slot today needs quota left; on another day it is accepted regardless. With
        // today 1, slot 770 wraps to 98, again day 1, but being above 671 it lies in next week and
        // is accepted.
        if (quotaAvailable >= 1 || slotDay != today || slot > 671) return period;
      }
    }
  }
  // No slot passed. The -1 reads as 0xFFFFFFFF unsigned, which no real slot can give.
  return KxTimePeriod(0, 0, 0, -1, 0);
}
